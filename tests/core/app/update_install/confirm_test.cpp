// The install the user asks for (the dashboard's button, the tray's entry): admission, the confirmation while
// translation is on, the second admission after it and the install task, over the scripted flow and a scripted
// dialog port on the virtual clock; and the three install dialogs as the port receives them.

#include "core/app/update_install/confirm.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/install_fakes.hpp"
#include "tests/support/io_drive.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/window_fakes.hpp"

namespace {

namespace ui = desktop_core::app::update_install;
namespace lc = desktop_core::app::lifecycle;
namespace rt = desktop_core::rt;
namespace asio = boost::asio;
using desktop_core::util::version::Version;
using Refusal = ui::Refusal;
using Result = ui::InstallResult;
using Admission = vq_test::FakeInstallFlow::Admission;
using testing::ElementsAre;
using testing::IsEmpty;

const rt::PanicNote kNote{"tests::confirm", "test task panicked"};
// Full captured lines, level and target included. A declined install is logged at DEBUG, so the
// table below has to read the log from DEBUG upwards to see it.
const std::string kDeclined = "DEBUG desktop_core::app::update_install: updater: the install was declined";
const std::string kChanged =
    "INFO desktop_core::app::update_install: updater: the update changed during the dialog code=changed";
// The flow's language is "de".
const std::string kConfirmation =
    "confirm Update jetzt installieren?|Die Übersetzung ist aktiv. Die Installation des Updates beendet sie und "
    "startet Velquarin neu.|Später|Jetzt installieren";

// The order of the members matters: the gate keeps to the pool, and the flow is built from the
// executor, the pool's address and the dialogs. Each is declared after what it is built from, and
// since members are destroyed in reverse, it also goes first.
struct ConfirmTest : testing::Test {
  // Spawns one request and drives the loop until that task has finished, so another request may
  // stay parked in its dialog meanwhile. The fixture's gate is passed along for that case.
  Result run(bool confirmed) {
    auto task = rt::spawn(io.get_executor(), ui::confirm_then_install(flow, confirmed), kNote);
    EXPECT_TRUE(vq_test::drive(
        io, clock, pool, [&] { return task.finished(); }, &gate));
    auto end = task.take();
    // An end that is missing or carries no value is reported here, not only through the fallback
    // result. One row below expects failed, and a request that itself broke down would otherwise
    // pass for it.
    EXPECT_TRUE(end && end->has_value());
    return end && end->has_value() ? **end : Result::failed;
  }
  void hand_back() { flow->lock_state()->handed_back = true; }
  // An attached attempt is simply a non-null current; the watch is still undecided, as while an
  // install is under way.
  void attach_attempt() { flow->lock_state()->current = lc::ExitWatch::create(lc::kUndecided, std::nullopt); }

  vq_test::LogCapture logs;
  rt::VirtualClock clock;
  asio::io_context io;
  rt::BlockingPool pool{2, "confirm-test"};
  vq_test::Gate gate{&pool};
  std::shared_ptr<vq_test::FakeDialogs> dialogs = std::make_shared<vq_test::FakeDialogs>();
  std::shared_ptr<vq_test::FakeInstallFlow> flow =
      std::make_shared<vq_test::FakeInstallFlow>(desktop_core::app::RuntimeHandle{io.get_executor(), &pool}, dialogs);
};

// Each row scripts the admissions and the disturbance, then compares the result, the flow's calls,
// the dialogs shown, the log, the dialog mark and the attached attempt. A row therefore also pins
// what must not happen.
TEST_F(ConfirmTest, EachPathEndsWithItsResultAndInstallsOnlyWhatWasAdmittedTwice) {
  const Version ready{3, 1, 0};
  // What else happens: an attempt attached or the exit handed back before the request or inside its dialog, or an
  // install task that panics.
  enum class Setup { plain, attempt_before, handed_back_before, attempt_during, handed_back_during, install_panics };
  struct Case {
    const char* what;
    bool translation_on;
    bool confirmed;  // the caller's flag
    Setup setup;
    // The answers to successive admissions. A single entry serves later ones too: "install now"
    // scripts one version and is admitted twice.
    std::deque<Admission> admissions;
    // Without effect in rows where no dialog is shown; those carry true.
    bool install_now;  // the dialog's answer
    Result expected;
    std::vector<std::string> calls;
    // Compared as a whole, so an empty list demands that nothing is logged at DEBUG or above.
    std::vector<std::string> lines;
  };
  const std::vector<std::string> installed{"admit", "attempt 3.1.0", "spawn"};
  const std::vector<std::string> twice{"admit", "admit", "attempt 3.1.0", "spawn"};
  // Covers refusals at the first admission, a declined dialog, and an attempt or hand-back that
  // arrives during the dialog: that last kind ends as busy before a second admission is made.
  const std::vector<std::string> once{"admit"};
  // The dialog was accepted, but the second admission stopped the install, so no attempt follows.
  const std::vector<std::string> admitted_twice{"admit", "admit"};
  // The same refusal reads differently by moment: not_ready before the dialog, changed after it,
  // and busy when an attempt is already attached.
  const Admission not_ready = std::unexpected(Refusal::not_ready);
  // Both held and store_busy come out as held, before or after the dialog. An attached attempt or
  // a handed-back exit takes precedence over store_busy and turns it into busy.
  const Admission held = std::unexpected(Refusal::held);
  const Admission store_busy = std::unexpected(Refusal::store_busy);
  const std::string panicked = "WARN tests::install: the install task panicked";
  // For the newer update, the first admission gives 3.1.0 and the second 3.2.0. The user agreed to
  // 3.1.0, so the result is changed and neither version is installed.
  const Case cases[] = {
      {"translation off: no dialog, installed at once", false, false, Setup::plain, {ready}, true, Result::started,
       installed, {}},
      {"confirmed by the caller: no dialog", true, true, Setup::plain, {ready}, true, Result::started, installed, {}},
      {"install now", true, false, Setup::plain, {ready}, true, Result::started, twice, {}},
      {"later", true, false, Setup::plain, {ready}, false, Result::declined, once, {kDeclined}},
      {"a newer update staged during the dialog", true, false, Setup::plain, {ready, Version{3, 2, 0}}, true,
       Result::changed, admitted_twice, {kChanged}},
      {"no update ready after the dialog", true, false, Setup::plain, {ready, not_ready}, true, Result::changed,
       admitted_twice, {kChanged}},
      {"an attempt opened during the dialog", true, false, Setup::plain, {ready, held}, true, Result::held,
       admitted_twice, {}},
      {"the launch state written after the dialog", true, false, Setup::plain, {ready, store_busy}, true,
       Result::held, admitted_twice, {}},
      {"an install attached during the dialog", true, false, Setup::attempt_during, {ready}, true, Result::busy, once,
       {}},
      {"the exit handed back during the dialog", true, false, Setup::handed_back_during, {ready}, true, Result::busy,
       once, {}},
      {"nothing ready", true, false, Setup::plain, {not_ready}, true, Result::not_ready, once, {}},
      {"an open stored attempt: no dialog", true, false, Setup::plain, {held}, true, Result::held, once, {}},
      {"the launch state being written", true, false, Setup::plain, {store_busy}, true, Result::held, once, {}},
      {"the launch state being written beside an install", true, false, Setup::attempt_before, {store_busy}, true,
       Result::busy, once, {}},
      {"the launch state being written after the hand-back", true, false, Setup::handed_back_before, {store_busy},
       true, Result::busy, once, {}},
      {"nothing ready beside an install", false, false, Setup::attempt_before, {not_ready}, true, Result::busy, once,
       {}},
      {"ready beside an install: no dialog", true, false, Setup::attempt_before, {ready}, true, Result::busy, once,
       {}},
      {"confirmed after the hand-back", false, true, Setup::handed_back_before, {ready}, true, Result::busy,
       {"admit", "attempt 3.1.0"}, {}},
      {"the install task panics", false, false, Setup::install_panics, {ready}, true, Result::failed, installed,
       {panicked}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // New fakes for each row, since calls, state and attempts would carry over. The dialogs come
    // first because the flow is constructed with them.
    dialogs = std::make_shared<vq_test::FakeDialogs>();
    flow = std::make_shared<vq_test::FakeInstallFlow>(desktop_core::app::RuntimeHandle{io.get_executor(), &pool},
                                                      dialogs);
    // The capture belongs to the fixture and is shared by the rows.
    logs.clear();
    flow->script(c.admissions);
    flow->translation_on = c.translation_on;
    flow->install_panics = c.setup == Setup::install_panics;
    if (c.setup == Setup::attempt_before) attach_attempt();
    if (c.setup == Setup::handed_back_before) hand_back();
    // The hook reads the fixture's flow when it runs, which is this row's flow, and changes the
    // state between the two admissions.
    if (c.setup == Setup::attempt_during) dialogs->during = [this] { attach_attempt(); };
    if (c.setup == Setup::handed_back_during) dialogs->during = [this] { hand_back(); };
    dialogs->answer = c.install_now;

    EXPECT_EQ(run(c.confirmed), c.expected);
    EXPECT_EQ(flow->calls(), c.calls);
    const bool before = c.setup == Setup::attempt_before || c.setup == Setup::handed_back_before;
    // The dialog is due only if translation is on, the caller has not confirmed, nothing was
    // pending beforehand and the first admission gave a version. "Later" meets all four; "ready
    // beside an install" fails on the third.
    const bool asked = c.translation_on && !c.confirmed && !before && c.admissions.front();
    EXPECT_EQ(dialogs->calls(), asked ? std::vector<std::string>{kConfirmation} : std::vector<std::string>{});
    EXPECT_EQ(logs.lines_at_least(desktop_core::log::Level::DEBUG), c.lines);
    // Holds for every row, including those that never opened a dialog.
    EXPECT_FALSE(flow->lock_state()->dialog_open);
    // An install that ran left its attempt attached; a refused one attached none of its own.
    const bool spawned = c.calls.back() == "spawn";
    // A hand-back attaches nothing. "Confirmed after the hand-back" ends its calls with "attempt
    // 3.1.0" and no spawn, so current must still be null there, while the panicking install did
    // spawn and keeps its attempt.
    const bool attached = c.setup == Setup::attempt_before || c.setup == Setup::attempt_during;
    EXPECT_EQ(flow->lock_state()->current != nullptr, spawned || attached);
  }
}

// The dashboard and the tray at once: while the first confirmation is open, a second request (confirmed or not)
// is busy without a dialog; the first then installs.
TEST_F(ConfirmTest, ASecondRequestWhileTheDialogIsOpenIsBusy) {
  flow->script({Version{3, 1, 0}});
  flow->translation_on = true;
  dialogs->answer = true;
  // Holds the dialog open until the gate is opened, which keeps the first request between its two
  // admissions.
  dialogs->gate = &gate;
  auto first = rt::spawn(io.get_executor(), ui::confirm_then_install(flow, false), kNote);
  ASSERT_TRUE(vq_test::settle(io, pool, &gate));
  ASSERT_EQ(gate.waiting(), 1u) << "the confirmation is up";
  EXPECT_TRUE(flow->lock_state()->dialog_open);

  EXPECT_EQ(run(false), Result::busy);
  // The one dialog is the first request's.
  EXPECT_EQ(dialogs->count(), 1u);
  EXPECT_FALSE(flow->lock_state()->current) << "a busy request attaches nothing";

  gate.open();
  ASSERT_TRUE(vq_test::drive(io, clock, pool, [&] { return first.finished(); }));
  EXPECT_EQ(first.take()->value(), Result::started);
  // Three admissions: the first request, the busy one, and the first again after its dialog. The
  // busy request is thus admitted before it is turned away.
  EXPECT_THAT(flow->calls(), ElementsAre("admit", "admit", "admit", "attempt 3.1.0", "spawn"));
  EXPECT_FALSE(flow->lock_state()->dialog_open);
}

// A request cut while its dialog is open (the runtime stops) leaves no dialog mark behind: the next request asks.
TEST_F(ConfirmTest, ACutRequestClearsItsDialogMark) {
  flow->script({Version{3, 1, 0}});
  flow->translation_on = true;
  dialogs->gate = &gate;
  {
    auto first = rt::spawn(io.get_executor(), ui::confirm_then_install(flow, false), kNote);
    ASSERT_TRUE(vq_test::settle(io, pool, &gate));
    ASSERT_TRUE(flow->lock_state()->dialog_open);
    first.abort();
    // The abort takes effect on the loop, so the loop has to run before the cut request is gone.
    vq_test::drain(io);
  }
  // Only now may the parked dialog return; its request no longer exists to take the answer.
  gate.open();
  ASSERT_TRUE(vq_test::settle(io, pool));
  EXPECT_FALSE(flow->lock_state()->dialog_open);
  // The next dialog must answer at once instead of waiting at the gate.
  dialogs->gate = nullptr;
  dialogs->answer = false;
  // Declined can only come from a dialog that was shown. A leftover mark would give busy, as in
  // the test before.
  EXPECT_EQ(run(false), Result::declined);
  // The cut request's dialog and the new one.
  EXPECT_EQ(dialogs->count(), 2u);
}

TEST_F(ConfirmTest, TheThreeDialogsAskWithTheirTextsInOrderAndAnswerTheSecondButton) {
  struct Case {
    ui::InstallDialog dialog;
    const char* language;
    // Shown only by the download offer, which has no message text of its own; the confirmations
    // leave it empty.
    std::string message;
    // The port's record: title, message, first button and second button, separated by bars.
    std::string call;
  };
  const Case cases[] = {
      {ui::InstallDialog::confirmation, "en", "",
       "confirm Install update now?|Translation is on. Installing the update turns it off and restarts "
       "Velquarin.|Later|Install now"},
      {ui::InstallDialog::confirmation, "de", "", kConfirmation},
      {ui::InstallDialog::confirmation_idle, "en", "",
       "confirm Install update now?|Installing the update restarts Velquarin.|Later|Install now"},
      {ui::InstallDialog::confirmation_idle, "de", "",
       "confirm Update jetzt installieren?|Die Installation des Updates startet Velquarin neu.|Später|Jetzt "
       "installieren"},
      {ui::InstallDialog::download_offer, "en", "the caller's message",
       "confirm Velquarin|the caller's message|Later|Download the installer from the website"},
      {ui::InstallDialog::download_offer, "de", "die Nachricht",
       "confirm Velquarin|die Nachricht|Später|Installationsprogramm von der Website herunterladen"},
      // A language without the texts falls back to English.
      {ui::InstallDialog::confirmation_idle, "xx", "",
       "confirm Install update now?|Installing the update restarts Velquarin.|Later|Install now"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    // Both answers are tried, so a fixed or inverted return value fails one of them.
    for (const bool second : {false, true}) {
      // A new port for each answer, so exactly one recorded call is expected.
      vq_test::FakeDialogs port;
      port.answer = second;
      EXPECT_EQ(ui::show_install_dialog(port, c.language, c.dialog, c.message), second);
      EXPECT_THAT(port.calls(), ElementsAre(c.call));
    }
  }
}

}  // namespace
