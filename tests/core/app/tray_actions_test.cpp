/*
 * Sends clicks through the normal and the safe-mode tray handlers and compares what a click
 * reached, in order, and what it logged. Most fakes write into one Journal, so a table row can
 * state a sequence that crosses several ports, such as a confirmation followed by an install. A
 * ClickContext carries the ports of the update check; spawn_operation runs that check and then
 * picks a dialog, the install or the follow-up from its outcome. Operations move between the
 * io_context and the blocking pool, so a test has to settle both before it reads the results of a
 * click.
 */
#include "core/app/effects/tray_actions.hpp"

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/io_drive.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/window_fakes.hpp"

namespace {

namespace ta = desktop_core::app::effects::tray_actions;
namespace ui = desktop_core::app::update_install;
namespace rt = desktop_core::rt;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using Kind = ta::TrayCheckOutcome::Kind;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;

// Records every tray-side call in order; the dialogs run on pool threads.
struct Journal {
  void add(std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  }
  // Returns a copy made under the lock, so a matcher can walk the lines without holding the mutex.
  std::vector<std::string> get() {
    std::lock_guard lock(mutex);
    return lines;
  }
  std::mutex mutex;
  // The tables clear this directly, without the mutex, which is allowed only between rows, once
  // the pool has settled and no dialog can still be adding a line.
  std::vector<std::string> lines;
};

struct FakeDialogs final : ta::TrayDialogs {
  explicit FakeDialogs(Journal& j) : journal(j) {}
  void show_update_result(std::string_view language, std::string_view key) override {
    journal.add("result " + std::string(key) + " " + std::string(language));
  }
  bool ask_manual(std::string_view, std::string_view version) override {
    journal.add("manual " + std::string(version));
    // One accept flag answers both this question and confirm_install, so a row sets a single value
    // and the journal tells which of the two was asked.
    return accept;
  }
  bool confirm_install(std::string_view) override {
    journal.add("confirm");
    return accept;
  }
  Journal& journal;
  bool accept = true;
};

struct FakeFollowUp final : ta::FollowUpPort {
  explicit FakeFollowUp(Journal& j) : journal(j) {}
  void follow_up(std::uint8_t value, const std::string& target) override {
    journal.add("follow-up " + std::to_string(value) + " " + target);
  }
  Journal& journal;
};

struct FakeInstall final : ta::InstallPort {
  explicit FakeInstall(Journal& j) : journal(j) {}
  asio::awaitable<ui::InstallResult> install() override {
    // An asio awaitable starts when it is awaited, so this line enters the journal when the
    // install really runs and not when install() is merely called.
    journal.add("install");
    co_return outcome;
  }
  Journal& journal;
  ui::InstallResult outcome = ui::InstallResult::started;
};

struct FakeOperations final : ta::OperationPort {
  // An empty optional means there is no updater at all, which is different from a check that runs
  // and reports the updater as unavailable.
  std::optional<ta::TrayCheck> update_check() override {
    if (!has_updater) return std::nullopt;
    // The panic flag and the outcome are copied at the click, so the check does not read the fake
    // again later. The coroutine takes both from the closure, so the TrayCheck has to live until
    // the coroutine has ended.
    const bool explode = panic;
    const ta::TrayCheckOutcome answer = outcome;
    return ta::TrayCheck([explode, answer]() -> asio::awaitable<ta::TrayCheckOutcome> {
      if (explode) throw std::runtime_error("check");
      co_return answer;
    });
  }
  bool has_updater = true;
  bool panic = false;
  ta::TrayCheckOutcome outcome;
};

struct TrayCheckTest : testing::Test {
  // The fakes are handed over as shared pointers, so a test sets their fields before it spawns the
  // operation. The pool goes in as a plain pointer and has to outlive the operation.
  ta::ClickContext context(bool safe_mode) {
    return ta::ClickContext{io.get_executor(), &pool, "fr", safe_mode, install, dialogs, follow_up, "tray-target",
                            operations, nullptr};
  }
  // An ASSERT in a helper leaves only the helper, so the calling test goes on to its own checks
  // after a failure here. The task is examined after loop and pool have both come to rest.
  void finish(rt::JoinHandle<void>& task) {
    ASSERT_TRUE(vq_test::settle(io, pool));
    ASSERT_TRUE(task.finished());
  }

  vq_test::LogCapture logs;
  asio::io_context io;
  rt::BlockingPool pool{2};
  Journal journal;
  std::shared_ptr<FakeDialogs> dialogs = std::make_shared<FakeDialogs>(journal);
  std::shared_ptr<FakeFollowUp> follow_up = std::make_shared<FakeFollowUp>(journal);
  std::shared_ptr<FakeInstall> install = std::make_shared<FakeInstall>(journal);
  std::shared_ptr<FakeOperations> operations = std::make_shared<FakeOperations>();
};

TEST_F(TrayCheckTest, OutcomeTable) {
  using IO = ui::InstallResult;
  // In the normal tray a ready update is offered by hand: the manual question, then the follow-up.
  // In safe mode the same outcome asks for confirmation and runs the install. Its answer is
  // logged, and of the three answers tried only held also shows the generic error. A check that
  // throws is logged as a warning and then shown like a failed one.
  const struct {
    std::string_view name;
    Kind kind;
    bool panic;
    bool safe_mode;
    bool accept;
    IO install;
    std::vector<std::string> calls;
    std::vector<std::string> logs;
  } cases[] = {
      {"up to date", Kind::up_to_date, false, false, true, IO::started, {"result desktop.update_phase_up_to_date fr"}, {}},
      {"unavailable", Kind::updater_unavailable, false, false, true, IO::started,
       {"result desktop.update.error.updater_unavailable fr"}, {}},
      {"failed", Kind::failed, false, false, true, IO::started, {"result desktop.update.error.generic fr"}, {}},
      {"check panics", Kind::up_to_date, true, false, true, IO::started, {"result desktop.update.error.generic fr"},
       {"WARN desktop_core::app::effects: an app operation panicked or was cancelled what=update check"}},
      {"ready in the normal tray", Kind::ready, false, false, true, IO::started,
       {"manual 1.2.3", "follow-up 1 tray-target"}, {}},
      {"manual declined", Kind::manual, false, false, false, IO::started, {"manual 1.2.3"}, {}},
      {"manual in safe mode", Kind::manual, false, true, true, IO::started,
       {"manual 1.2.3", "follow-up 1 tray-target"}, {}},
      {"safe mode, declined", Kind::ready, false, true, false, IO::started, {"confirm"}, {}},
      {"safe mode, busy", Kind::ready, false, true, true, IO::busy, {"confirm", "install"},
       {"INFO desktop_core::app::effects::tray_actions: updater: the safe-mode install ended code=busy"}},
      {"safe mode, started", Kind::ready, false, true, true, IO::started, {"confirm", "install"},
       {"INFO desktop_core::app::effects::tray_actions: updater: the safe-mode install ended code=started"}},
      {"safe mode, held", Kind::ready, false, true, true, IO::held,
       {"confirm", "install", "result desktop.update.error.generic fr"},
       {"INFO desktop_core::app::effects::tray_actions: updater: the safe-mode install ended code=held"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    journal.lines.clear();
    logs.clear();
    // The three numbers are the version found; the dialogs receive them joined as "1.2.3".
    operations->outcome = {c.kind, {1, 2, 3}};
    operations->panic = c.panic;
    dialogs->accept = c.accept;
    install->outcome = c.install;
    auto task = ta::spawn_operation(context(c.safe_mode));
    ASSERT_TRUE(task);
    finish(task);
    EXPECT_THAT(journal.get(), ElementsAreArray(c.calls));
    // Compares the complete list from DEBUG up, so a row with no expected lines also proves that
    // the click logged nothing at those levels.
    EXPECT_THAT(logs.lines_at_least(desktop_core::log::Level::DEBUG), ElementsAreArray(c.logs));
  }
}

// A run without an install flow cannot install a ready update from safe mode's tray: it is offered to install
// by hand, as a manual one is, and never silently dropped.
TEST_F(TrayCheckTest, SafeModeWithoutAnInstallFlowOffersTheReadyUpdateByHand) {
  operations->outcome = {Kind::ready, {2, 0, 0}};
  auto ctx = context(true);
  // This is the one change from the safe-mode rows with a ready update: with no flow to run,
  // confirm and install give way to the manual question, and the accepted offer leads to the
  // follow-up.
  ctx.install_flow = nullptr;
  auto task = ta::spawn_operation(std::move(ctx));
  finish(task);
  EXPECT_THAT(journal.get(), ElementsAre("manual 2.0.0", "follow-up 1 tray-target"));
}

// The trays' follow-up opens the page of its kind in the language handed as its target.
TEST_F(TrayCheckTest, ThePageOpenerOpensTheDownloadPageInTheTargetsLanguage) {
  operations->outcome = {Kind::manual, {1, 2, 3}};
  auto ctx = context(true);
  // The context's own language stays "fr", so the "pt-BR" in the journal shows that the page takes
  // its language from the target and not from the click.
  ctx.target = "pt-BR";
  ctx.follow_up = ta::FollowUpPort::page_opener([this](std::uint8_t kind, const std::string& language) {
    journal.add("page " + std::to_string(kind) + " " + language);
  });
  auto task = ta::spawn_operation(std::move(ctx));
  finish(task);
  EXPECT_THAT(journal.get(), ElementsAre("manual 1.2.3", "page 1 pt-BR"));
  // An opener without a function opens nothing and does not fail.
  ta::FollowUpPort::page_opener({})->follow_up(1, "en");
}

// The safe-mode tray's dialogs as the shell's port receives them: the confirmation in its translation-off form
// (safe mode runs no translation), the manual update as the installer download offer, the result as information.
TEST_F(TrayCheckTest, SafeModeDialogsReachThePortWithTheirTexts) {
  // The port's fake joins the arguments of a call with '|': title, text, the label that declines
  // and the label that accepts.
  const std::string confirm_idle =
      "confirm Install update now?|Installing the update restarts Velquarin.|Later|Install now";
  const std::string offer =
      "confirm Velquarin|Version 1.2.3 is available. Download the installer to update.|Later|Download the installer "
      "from the website";
  const struct {
    std::string_view name;
    Kind kind;
    bool accept;
    std::vector<std::string> port;
    std::vector<std::string> calls;
  } cases[] = {
      {"ready, confirmed", Kind::ready, true, {confirm_idle}, {"install"}},
      {"ready, later", Kind::ready, false, {confirm_idle}, {}},
      {"manual, accepted", Kind::manual, true, {offer}, {"follow-up 1 tray-target"}},
      {"manual, later", Kind::manual, false, {offer}, {}},
      {"up to date", Kind::up_to_date, true, {"inform Velquarin|Velquarin is up to date."}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    journal.lines.clear();
    // This fake stands behind the dialogs, at the port that shows them, unlike the FakeDialogs
    // above, which replaces the dialogs themselves. The journal therefore holds only the install
    // and follow-up calls here.
    const auto port = std::make_shared<vq_test::FakeDialogs>();
    port->answer = c.accept;
    operations->outcome = {c.kind, {1, 2, 3}};
    auto ctx = context(true);
    // Set to English because the expected texts are the English ones; context() would otherwise
    // give "fr".
    ctx.language = "en";
    ctx.dialogs = ta::TrayDialogs::over(port);
    auto task = ta::spawn_operation(std::move(ctx));
    finish(task);
    EXPECT_THAT(port->calls(), ElementsAreArray(c.port));
    EXPECT_THAT(journal.get(), ElementsAreArray(c.calls));
  }
  const auto port = std::make_shared<vq_test::FakeDialogs>();
  // Called directly with "de" to show that the wording follows the language argument. The fresh
  // port has no answer set, and the confirmation counts as refused.
  EXPECT_FALSE(ta::TrayDialogs::over(port)->confirm_install("de"));
  EXPECT_THAT(port->calls(), ElementsAre("confirm Update jetzt installieren?|Die Installation des Updates startet "
                                        "Velquarin neu.|Später|Jetzt installieren"));
}

TEST_F(TrayCheckTest, ABuildWithoutAnUpdaterStartsNothing) {
  operations->has_updater = false;
  auto task = ta::spawn_operation(context(false));
  // The empty handle tells the caller that nothing was spawned, so there is no task to finish; the
  // click leaves one DEBUG line and no dialog.
  EXPECT_FALSE(task);
  EXPECT_THAT(logs.lines(), ElementsAre("DEBUG desktop_core::app::null: no updater in this build; the tray click does "
                                        "nothing"));
  EXPECT_THAT(journal.get(), IsEmpty());
}

TEST_F(TrayCheckTest, SafeModeDropsASecondClickWhileItsCheckRuns) {
  operations->outcome = {Kind::up_to_date, {}};
  const auto tray = ta::SafeModeTrayContext::create(context(true));
  EXPECT_FALSE(tray.check_flag->load());
  auto first = tray.check_for_updates();
  // The loop has not been run between the two clicks, so the flag must be taken by the click
  // itself. Were it taken when the check starts running, this second click would get through as
  // well.
  auto second = tray.check_for_updates();
  EXPECT_TRUE(first);
  EXPECT_FALSE(second);
  EXPECT_TRUE(logs.contains("DEBUG desktop_core::app::effects::tray_actions: updater: safe mode's check is under "
                            "way; the click is dropped"));
  finish(first);
  EXPECT_FALSE(tray.check_flag->load()) << "the end of the check frees the flag";
  // Goes beyond reading the flag: a click made after the first check has ended must start a new
  // check.
  auto third = tray.check_for_updates();
  EXPECT_TRUE(third);
  finish(third);
}

// The safe-mode tray's items: the update entry reaches the check, quit and retry ask the exit adapter, the retry
// only once it is armed, and an item without an action only logs.
TEST_F(TrayCheckTest, SafeModeClicksReachTheCheckTheRetryAndQuit) {
  operations->outcome = {Kind::up_to_date, {}};
  const auto tray = ta::SafeModeTrayContext::create(context(true));
  std::vector<int> exits;
  int arms = 0;
  bool arm_ok = true;
  ta::SafeModeClickPorts ports;
  // The number tells the exit adapter which exit was asked for: here 0 comes from quit and 2 from
  // retry.
  ports.exit_request = [&](std::uint8_t kind) { exits.push_back(kind); };

  // Runs the loop until `done` holds (the operations hop through the pool), at most about 5 s.
  const auto drive_until = [&](auto done) {
    for (int i = 0; i < 5000 && !done(); ++i) {
      // An io_context that ran out of work is stopped, and run_for would then return at once, so
      // it has to be restarted before each slice.
      io.restart();
      io.run_for(1ms);
    }
    return done();
  };
  constexpr std::string_view kNotArmed =
      "WARN desktop_core::app::effects::tray_actions: safe-mode retry could not be armed; staying in safe mode";

  ta::on_safe_mode_click(tray, ports, "tray:check-updates");
  // The result dialog runs on a pool thread, so the test polls the journal instead of expecting
  // the line directly after the click.
  EXPECT_TRUE(drive_until([&] { return !journal.get().empty(); }));
  EXPECT_THAT(journal.get(), ElementsAre("result desktop.update_phase_up_to_date fr"));

  ta::on_safe_mode_click(tray, ports, "tray:quit");
  ta::on_safe_mode_click(tray, ports, "tray:retry");  // no retry to arm: at once
  // Checked without driving the loop: quit, and a retry with no arm_retry port, ask for the exit
  // within the click itself.
  EXPECT_THAT(exits, ElementsAre(0, 2));

  // With this port set, a retry has to be armed before the exit is requested. A false answer must
  // leave the exit list as it was and log the warning.
  ports.arm_retry = [&] {
    ++arms;
    return arm_ok;
  };
  arm_ok = false;
  ta::on_safe_mode_click(tray, ports, "tray:retry");
  EXPECT_TRUE(drive_until([&] { return logs.contains(kNotArmed); }));
  EXPECT_THAT(exits, ElementsAre(0, 2));  // stays in safe mode
  // Changed only after the warning has appeared, when the refused attempt is over, so it cannot
  // turn that attempt into a success.
  arm_ok = true;
  ta::on_safe_mode_click(tray, ports, "tray:retry");
  EXPECT_TRUE(drive_until([&] { return exits.size() == 3; }));
  EXPECT_THAT(exits, ElementsAre(0, 2, 2));
  // Two clicks, two attempts: a refused arming is not repeated until the user clicks again.
  EXPECT_EQ(arms, 2);

  ta::on_safe_mode_click(tray, ports, "tray:open");
  EXPECT_TRUE(logs.contains("DEBUG desktop_core::app::effects::tray_actions: a tray item without a safe-mode action"));
  EXPECT_THAT(exits, ElementsAre(0, 2, 2));
}

// The normal tray's handler over fakes that write to the journal: each click, what it reached, and the lines.
struct FakeServer final : ta::ServerPort {
  explicit FakeServer(Journal& j) : journal(j) {}
  bool is_running() override { return running; }
  bool would_interrupt_session() override { return session; }
  void start() override { journal.add("start"); }
  asio::awaitable<void> stop() override {
    // Written before the throw, so a row whose stop fails still shows that the stop was reached.
    journal.add("stop");
    if (stop_panics) throw std::runtime_error("stop");
    co_return;
  }
  Journal& journal;
  bool running = false;
  bool session = false;
  bool stop_panics = false;
};

struct FakeUpdater final : ta::UpdaterTrayPort {
  explicit FakeUpdater(Journal& j) : journal(j) {}
  desktop_core::i18n::UpdaterTrayStatus status() override { return {tag, 0, {}}; }
  void start() override { journal.add("check"); }
  asio::awaitable<ui::InstallResult> tray_install(std::uint8_t asked_by) override {
    // The number passes on which item asked: the rows below expect 0 from the update item and 1
    // from the restart item.
    journal.add("install " + std::to_string(asked_by));
    co_return outcome;
  }
  Journal& journal;
  desktop_core::i18n::UpdaterTrayStatus::Tag tag = desktop_core::i18n::UpdaterTrayStatus::Tag::idle;
  ui::InstallResult outcome = ui::InstallResult::started;
};

struct FakeDialogPort final : desktop_core::app::windows::DialogPort {
  explicit FakeDialogPort(Journal& j) : journal(j) {}
  bool confirm(std::string_view, std::string_view, std::string_view, std::string_view) override {
    // The texts are ignored, as this test is concerned with whether the question was asked. The
    // row sets the answer, and a refusal must keep the server running.
    journal.add("confirm stop");
    return accept;
  }
  desktop_core::app::windows::ConfirmAnswer confirm_tristate(std::string_view, std::string_view, std::string_view,
                                                             std::string_view) override {
    return desktop_core::app::windows::ConfirmAnswer::not_shown;
  }
  void inform(std::string_view, std::string_view) override {}
  void inform_with_label(std::string_view, std::string_view, std::string_view) override {}
  Journal& journal;
  bool accept = false;
};

struct NormalTrayTest : TrayCheckTest {
  // Builds a new handler over the same fakes for each call. The callbacks capture the fixture, so
  // they write to its journal and read its fields at the time they are invoked.
  ta::TrayActions actions() {
    ta::NormalClickPorts ports;
    // These ports say "fr" while the tray model says "de". The rows expect "de" even for the
    // check's result dialog, so the normal tray takes the language from the model at the click.
    ports.check = context(false);
    ports.tray_model = [this] {
      desktop_core::i18n::TrayModel model;
      model.language = "de";
      // Read when the model is requested, not when the handler is built, so the stale toggle row
      // sees the state as it is at the click.
      model.worker_unavailable = worker_unavailable;
      return model;
    };
    ports.open_dashboard = [this](std::uint8_t reveal) { journal.add("open " + std::to_string(reveal)); };
    ports.server = server;
    ports.updater = updater;
    ports.dialogs = dialog_port;
    ports.open_page = [this](std::uint8_t kind, const std::string& language) {
      journal.add("page " + std::to_string(kind) + " " + language);
    };
    ports.exit_request = [this](std::uint8_t kind) { journal.add("exit " + std::to_string(kind)); };
    return ta::TrayActions::normal(std::move(ports));
  }

  bool worker_unavailable = false;
  std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>(journal);
  std::shared_ptr<FakeUpdater> updater = std::make_shared<FakeUpdater>(journal);
  std::shared_ptr<FakeDialogPort> dialog_port = std::make_shared<FakeDialogPort>(journal);
};

TEST_F(NormalTrayTest, EachItemByTheStateAtTheClick) {
  using Item = desktop_core::i18n::TrayItemId;
  using Tag = desktop_core::i18n::UpdaterTrayStatus::Tag;
  using IO = ui::InstallResult;
  constexpr std::string_view kTarget = "desktop_core::app::effects::tray_actions: ";
  const auto line = [&](std::string_view level, std::string_view text) {
    return std::string(level) + " " + std::string(kTarget) + std::string(text);
  };
  // The update item depends on the updater's tag: idle or error starts a check, checking or
  // downloading only logs, manual opens the page, ready installs. Restart tries a ready install
  // first: busy gives "install 1" and then "exit 1", whereas started gives "install 1" alone. A
  // running server with a session is stopped only after a yes.
  const struct {
    std::string_view name;
    Item item;
    // The rows name their fields, and a field left out takes the default given here. Designated
    // initialisers must follow the order of declaration, so moving a member means reordering the
    // rows that use it.
    Tag tag = Tag::idle;
    IO install = IO::started;
    bool running = false;
    bool session = false;
    bool accept = false;
    bool unavailable = false;
    bool stop_panics = false;
    std::vector<std::string> calls;
    std::vector<std::string> logs;
  } cases[] = {
      {.name = "status", .item = Item::status, .calls = {}, .logs = {}},
      {.name = "separator", .item = Item::separator, .calls = {}, .logs = {}},
      {.name = "open without reveal", .item = Item::open, .calls = {"open 2"}, .logs = {}},
      {.name = "update when idle", .item = Item::update, .calls = {"check"}, .logs = {}},
      {.name = "update after an error", .item = Item::update, .tag = Tag::error, .calls = {"check"}, .logs = {}},
      {.name = "update while checking", .item = Item::update, .tag = Tag::checking, .calls = {},
       .logs = {line("DEBUG", "updater: a check or a download is under way; the click waits")}},
      {.name = "update while downloading", .item = Item::update, .tag = Tag::downloading, .calls = {},
       .logs = {line("DEBUG", "updater: a check or a download is under way; the click waits")}},
      {.name = "update when manual", .item = Item::update, .tag = Tag::manual, .calls = {"page 1 de"}, .logs = {}},
      {.name = "update when ready", .item = Item::update, .tag = Tag::ready, .install = IO::declined, .calls = {"install 0"},
       .logs = {line("INFO", "updater: the tray's install ended code=declined")}},
      {.name = "restart", .item = Item::restart, .calls = {"exit 1"}, .logs = {}},
      {.name = "restart, ready, busy", .item = Item::restart, .tag = Tag::ready, .install = IO::busy, .calls = {"install 1", "exit 1"},
       .logs = {line("INFO", "updater: nothing was installed; restarting code=busy")}},
      {.name = "restart, ready, started", .item = Item::restart, .tag = Tag::ready, .calls = {"install 1"}, .logs = {}},
      {.name = "toggle a stopped server", .item = Item::toggle, .calls = {"start"}, .logs = {}},
      {.name = "stale toggle", .item = Item::toggle, .unavailable = true, .calls = {},
       .logs = {line("DEBUG", "a stale toggle under a lock starts nothing")}},
      {.name = "toggle without a session", .item = Item::toggle, .running = true, .calls = {"stop"}, .logs = {}},
      {.name = "toggle in a session, declined", .item = Item::toggle, .running = true, .session = true, .calls = {"confirm stop"},
       .logs = {}},
      {.name = "toggle in a session, confirmed", .item = Item::toggle, .running = true, .session = true, .accept = true,
       .calls = {"confirm stop", "stop"}, .logs = {}},
      {.name = "a stop that fails", .item = Item::toggle, .running = true, .stop_panics = true, .calls = {"stop"},
       .logs = {"WARN desktop_core::app::effects: an app operation panicked or was cancelled what=tray stop"}},
      {.name = "download", .item = Item::download, .calls = {"page 1 de"}, .logs = {}},
      {.name = "download the installer", .item = Item::download_installer, .calls = {"page 1 de"}, .logs = {}},
      {.name = "support", .item = Item::support, .calls = {"page 2 de"}, .logs = {}},
      {.name = "quit", .item = Item::quit, .calls = {"exit 0"}, .logs = {}},
      {.name = "check for updates", .item = Item::check_updates, .calls = {"result desktop.update_phase_up_to_date de"}, .logs = {}},
  };
  // Needed by the check_updates row, which goes through the check's own dialogs; the update item
  // uses the updater port instead.
  operations->outcome = {Kind::up_to_date, {}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    journal.lines.clear();
    logs.clear();
    updater->tag = c.tag;
    updater->outcome = c.install;
    server->running = c.running;
    server->session = c.session;
    server->stop_panics = c.stop_panics;
    dialog_port->accept = c.accept;
    worker_unavailable = c.unavailable;
    // The handler is a temporary that is gone at the end of this statement, before the loop is
    // settled. Whatever the click started must therefore own or share what it still needs.
    actions().on_click(c.item);
    ASSERT_TRUE(vq_test::settle(io, pool));
    EXPECT_THAT(journal.get(), ElementsAreArray(c.calls));
    EXPECT_THAT(logs.lines_at_least(desktop_core::log::Level::DEBUG), ElementsAreArray(c.logs));
  }
}

TEST_F(NormalTrayTest, APanickingClickIsLoggedAsThePanickedEffect) {
  ta::NormalClickPorts ports;
  // The other ports stay empty, since quit needs only this one. The exception must not leave
  // on_click: it ends there as a warning that names the tray menu.
  ports.exit_request = [](std::uint8_t) { throw std::runtime_error("exit"); };
  ta::TrayActions::normal(std::move(ports)).on_click(desktop_core::i18n::TrayItemId::quit);
  EXPECT_THAT(logs.lines_at_least(desktop_core::log::Level::WARN), testing::Contains(testing::HasSubstr("tray menu")));
}

// The safe-mode handler through the same click entry: its pages in the run's language, and items it has no action
// for.
TEST_F(TrayCheckTest, SafeModeClicksByItem) {
  using Item = desktop_core::i18n::TrayItemId;
  // Holds the page opener alone, which is enough for the items clicked below.
  ta::SafeModeClickPorts ports;
  ports.open_page = [this](std::uint8_t kind, const std::string& language) {
    journal.add("page " + std::to_string(kind) + " " + language);
  };
  const auto actions = ta::TrayActions::safe_mode(ta::SafeModeTrayContext::create(context(true)), ports);
  // Five items, two kinds of result: both download items open page 1 and support opens page 2,
  // while open and toggle have no safe-mode action and leave one DEBUG line each.
  for (Item item : {Item::download, Item::download_installer, Item::support, Item::open, Item::toggle}) {
    actions.on_click(item);
  }
  // Neither the loop nor the pool has been run, so the pages must have been opened within the
  // click. They use the context's "fr".
  EXPECT_THAT(journal.get(), ElementsAre("page 1 fr", "page 1 fr", "page 2 fr"));
  EXPECT_EQ(logs.count("DEBUG desktop_core::app::effects::tray_actions: a tray item without a safe-mode action"), 2u);
}

}  // namespace
