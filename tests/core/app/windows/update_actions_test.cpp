// The dashboard's updates section: the updater gate, a check the user asked for, and the install of a ready update
// through the install flow's confirm_then_install, with every install code and its lines.

#include <deque>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/core/app/windows/window_fixture.hpp"
#include "tests/support/install_fakes.hpp"

namespace {

using namespace window_test;
using testing::ElementsAre;
using desktop_core::util::version::Version;
using Refusal = desktop_core::app::update_install::Refusal;
using Result = desktop_core::app::update_install::InstallResult;
using Admission = vq_test::FakeInstallFlow::Admission;

// The tests run the window state's check_for_updates or install_update to its end and compare the
// answer as JSON text. Updates puts a recording updater and a scripted install flow into a Harness
// before make() copies them into the state; a test then sets its script and flags, and runs the
// operation last. The outcome is read from the answer, the flow's recorded calls, the dialog's
// calls and the captured log. The code in the closing log line is needed because several outcomes
// share one answer.
const std::string kDeclined = "DEBUG desktop_core::app::update_install: updater: the install was declined";
const std::string kChanged =
    "INFO desktop_core::app::update_install: updater: the update changed during the dialog code=changed";
// Stops short of the code, so that a test appends the one it expects, as in kEnded + "busy".
const std::string kEnded = "INFO desktop_core::app::windows: updater: the dashboard's install ended code=";
const std::string kOk = R"({"ok":true})";
const std::string kRefused = R"({"ok":false})";
// The harness's lookup returns the language, a colon and the key, so the expected error is "de:"
// plus the key and not a translated sentence.
const std::string kGeneric = R"({"ok":false,"error":"de:desktop.update.error.generic"})";
// The confirmation in the flow's language, from the translations.
const std::string kConfirm =
    "confirm Update jetzt installieren?|Die Übersetzung ist aktiv. Die Installation des Updates beendet sie und "
    "startet Velquarin neu.|Später|Jetzt installieren";

// An updater that updates itself (or not) and records the checks asked of it.
class CheckingUpdater final : public as::UpdaterHost {
 public:
  asio::awaitable<desktop_core::app::shutdown::DrainOutcome> drain(rt::Duration) override {
    co_return desktop_core::app::shutdown::DrainOutcome::drained;
  }
  asio::awaitable<void> sweep_at_start() override { co_return; }
  asio::awaitable<void> sweep(std::uint8_t) override { co_return; }
  void bind(as::UpdaterBinding) override {}
  // Nothing here sends on status_, so a subscriber sees the default status and no change after it.
  rt::WatchReceiver<desktop_core::updater::machine::UpdaterStatus> status_receiver() override {
    return status_.subscribe();
  }
  // Reads supports at the call, so a test can still switch it off after the state was made.
  desktop_core::ui::windows_export::UpdateSummary dashboard_summary() const override {
    desktop_core::ui::windows_export::UpdateSummary summary;
    summary.updates_supported = supports;
    return summary;
  }
  // An asio awaitable does not start until it is awaited, so an entry proves that the check was
  // run and not merely created.
  asio::awaitable<void> check(bool user_asked) override {
    checks.push_back(user_asked);
    co_return;
  }
  bool supports = true;
  std::vector<bool> checks;

 private:
  rt::WatchSender<desktop_core::updater::machine::UpdaterStatus> status_ =
      rt::make_watch<desktop_core::updater::machine::UpdaterStatus>({}).first;
};

// The fakes must be in h before make(), which copies the pointers; one set later would not reach
// this state. h is declared first because flow is built from its executor, pool and dialogs.
struct Updates {
  Updates() {
    h.updater = updater;
    h.install_flow = flow;
    state = h.make();
  }
  // The operation has to end with a value: run() gives nullopt for a task that panicked, and the
  // result is dereferenced here.
  std::string install() { return h.run(state->install_update())->to_json_text().value(); }

  Harness h;
  std::shared_ptr<CheckingUpdater> updater = std::make_shared<CheckingUpdater>();
  std::shared_ptr<vq_test::FakeInstallFlow> flow =
      std::make_shared<vq_test::FakeInstallFlow>(desktop_core::app::RuntimeHandle{h.io.get_executor(), &h.pool},
                                                 h.dialogs);
  std::shared_ptr<win::WindowState> state;
};

// Walks the install path: admission, then a dialog if translation is on, then a second admission,
// then the attempt. The dialog takes time, so what was admitted before it may no longer hold after
// it.
TEST(UpdateActions, AnInstallEndsWithItsCodeAsTheTableSays) {
  const Version ready{3, 1, 0};
  struct Case {
    const char* what;
    bool translation_on;
    std::deque<Admission> admissions;
    bool confirmed;  // the dialog's answer
    // Matters only in rows that reach "spawn"; the rows that stop earlier carry started as a
    // filler.
    Result install;
    bool panics;
    std::string answer;
    // Separates what the answer merges: not_ready, declined, changed and started all answer kOk,
    // though only started means that the install went ahead.
    std::string code;
    std::vector<std::string> calls;
    std::vector<std::string> lines;  // besides the final one
  };
  const std::vector<std::string> admit_only{"admit"};
  // Rows whose install fails, panics or is withdrawn expect "spawn" too, since their result comes
  // out of the spawned task.
  const std::vector<std::string> installed{"admit", "attempt 3.1.0", "spawn"};
  const std::vector<std::string> confirmed_install{"admit", "admit", "attempt 3.1.0", "spawn"};
  // held covers two refusals, an open attempt and a busy store. If 3.1.0 was confirmed and the
  // second admission gives 3.2.0, the code is changed and there is no attempt, so the user does
  // not get a version the dialog was not about.
  const Case cases[] = {
      {"nothing ready", false, {std::unexpected(Refusal::not_ready)}, false, Result::started, false, kOk, "not_ready",
       admit_only, {}},
      {"an earlier attempt open", false, {std::unexpected(Refusal::held)}, false, Result::started, false, kRefused,
       "held", admit_only, {}},
      {"the launch state being written", false, {std::unexpected(Refusal::store_busy)}, false, Result::started, false,
       kRefused, "held", admit_only, {}},
      {"translation off", false, {ready}, false, Result::started, false, kOk, "started", installed, {}},
      {"declined", true, {ready}, false, Result::started, false, kOk, "declined", admit_only, {kDeclined}},
      {"confirmed", true, {ready}, true, Result::started, false, kOk, "started", confirmed_install, {}},
      {"a newer update during the dialog", true, {ready, Version{3, 2, 0}}, true, Result::started, false, kOk,
       "changed", {"admit", "admit"}, {kChanged}},
      {"no update after the dialog", true, {ready, std::unexpected(Refusal::not_ready)}, true, Result::started, false,
       kOk, "changed", {"admit", "admit"}, {kChanged}},
      {"held after the dialog", true, {ready, std::unexpected(Refusal::held)}, true, Result::started, false, kRefused,
       "held", {"admit", "admit"}, {}},
      {"the install task panics", false, {ready}, false, Result::started, true, kGeneric, "failed", installed, {}},
      {"the install fails", false, {ready}, false, Result::failed, false, kGeneric, "failed", installed, {}},
      {"the install was withdrawn", false, {ready}, false, Result::changed, false, kOk, "changed", installed, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh fixture per row keeps the call lists and log counts at zero and leaves no attempt
    // attached from the row before, which would make the install busy.
    Updates u;
    u.flow->script(c.admissions);
    u.flow->translation_on = c.translation_on;
    u.flow->install_result = c.install;
    u.flow->install_panics = c.panics;
    u.h.dialogs->answer = c.confirmed;
    EXPECT_EQ(u.install(), c.answer);
    EXPECT_EQ(u.flow->calls(), c.calls);
    // One confirmation is expected even when the second admission refuses: the user is not asked
    // again.
    EXPECT_EQ(u.h.dialogs->calls(), c.translation_on ? std::vector<std::string>{kConfirm} : std::vector<std::string>{});
    for (const std::string& line : c.lines) EXPECT_TRUE(u.h.logs.contains(line)) << line;
    EXPECT_EQ(u.h.logs.count(kEnded + c.code), 1u);
    // The flag has to be cleared on the declined and refused paths as well as after an install.
    EXPECT_FALSE(u.flow->lock_state()->dialog_open);
  }
}

TEST(UpdateActions, ASecondInstallDuringTheDialogOrBesideAnAttachedAttemptIsBusy) {
  Updates u;
  u.flow->script({Version{3, 1, 0}});
  u.flow->translation_on = true;
  // The dialog waits at the harness's own gate, which run() and settle() pass to the driver, so
  // both can return while the confirmation is held.
  u.h.dialogs->gate = &u.h.gate;
  u.h.dialogs->answer = true;
  // Spawned and not run(), which would wait for an end that the closed gate holds back.
  auto first = rt::spawn(u.h.io.get_executor(), u.state->install_update(), kNote);
  u.h.settle();
  ASSERT_EQ(u.h.gate.waiting(), 1u) << "the confirmation is up";
  EXPECT_EQ(u.install(), kRefused);
  EXPECT_EQ(u.h.logs.count(kEnded + "busy"), 1u);
  EXPECT_EQ(u.h.dialogs->count(), 1u);

  u.h.gate.open();
  u.h.settle();
  ASSERT_TRUE(first.finished());
  EXPECT_EQ(first.take()->value().to_json_text().value(), kOk);
  EXPECT_EQ(u.h.logs.count(kEnded + "started"), 1u);

  // The attempt stays attached until the flow settles it: a further install is busy, whatever admission says.
  EXPECT_TRUE(u.flow->lock_state()->current);
  // In the table not_ready answers kOk, so kRefused for it here shows that the attached attempt
  // decides before the admission does.
  for (const Admission& admission : {Admission(Version{3, 1, 0}), Admission(std::unexpected(Refusal::not_ready))}) {
    u.flow->script({admission});
    EXPECT_EQ(u.install(), kRefused);
  }
  // One from the install during the dialog and two from the loop.
  EXPECT_EQ(u.h.logs.count(kEnded + "busy"), 3u);
}

TEST(UpdateActions, TheGateRefusesDuringTheExitAndWithoutAnUpdaterAndTheCheckIsAskedAsTheUsers) {
  {
    Updates u;
    EXPECT_EQ(u.h.run(u.state->check_for_updates())->to_json_text().value(), kOk);
    EXPECT_EQ(u.updater->checks, std::vector<bool>{true});
  }
  {
    Updates u;
    u.updater->supports = false;
    const std::string unavailable = R"({"ok":false,"error":"de:desktop.update.error.updater_unavailable"})";
    EXPECT_EQ(u.h.run(u.state->check_for_updates())->to_json_text().value(), unavailable);
    EXPECT_EQ(u.install(), unavailable);
    EXPECT_TRUE(u.updater->checks.empty());
    // The gate stands before the flow, so not even an admission is asked for.
    EXPECT_TRUE(u.flow->calls().empty());
    EXPECT_EQ(u.h.logs.count(kEnded + "not_ready"), 0u) << "no install line after the gate";
  }
  {
    // The program's flow until the install flow is built: nothing is admitted, and that is no error.
    Harness h;
    // An updater is still needed: without one the gate would answer updater_unavailable before the
    // missing flow mattered.
    h.updater = std::make_shared<CheckingUpdater>();
    const auto state = h.make();
    EXPECT_EQ(h.run(state->install_update())->to_json_text().value(), kOk);
    EXPECT_EQ(h.logs.count(kEnded + "not_ready"), 1u);
    EXPECT_TRUE(h.dialogs->calls().empty());
  }
  {
    Updates u;
    // The updater still supports updates here, so the refusal comes from the exit alone, and it
    // carries no error text.
    u.h.flags->set_closing();
    EXPECT_EQ(u.h.run(u.state->check_for_updates())->to_json_text().value(), kRefused);
    EXPECT_EQ(u.install(), kRefused);
    EXPECT_TRUE(u.updater->checks.empty());
    EXPECT_TRUE(u.flow->calls().empty());
  }
}

}  // namespace
