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
  std::vector<std::string> get() {
    std::lock_guard lock(mutex);
    return lines;
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

struct FakeDialogs final : ta::TrayDialogs {
  explicit FakeDialogs(Journal& j) : journal(j) {}
  void show_update_result(std::string_view language, std::string_view key) override {
    journal.add("result " + std::string(key) + " " + std::string(language));
  }
  bool ask_manual(std::string_view, std::string_view version) override {
    journal.add("manual " + std::string(version));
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
    journal.add("install");
    co_return outcome;
  }
  Journal& journal;
  ui::InstallResult outcome = ui::InstallResult::started;
};

struct FakeOperations final : ta::OperationPort {
  std::optional<ta::TrayCheck> update_check() override {
    if (!has_updater) return std::nullopt;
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
  ta::ClickContext context(bool safe_mode) {
    return ta::ClickContext{io.get_executor(), &pool, "fr", safe_mode, install, dialogs, follow_up, "tray-target",
                            operations, nullptr};
  }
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
    operations->outcome = {c.kind, {1, 2, 3}};
    operations->panic = c.panic;
    dialogs->accept = c.accept;
    install->outcome = c.install;
    auto task = ta::spawn_operation(context(c.safe_mode));
    ASSERT_TRUE(task);
    finish(task);
    EXPECT_THAT(journal.get(), ElementsAreArray(c.calls));
    EXPECT_THAT(logs.lines_at_least(desktop_core::log::Level::DEBUG), ElementsAreArray(c.logs));
  }
}

TEST_F(TrayCheckTest, SafeModeWithoutAnInstallFlowEndsQuietly) {
  operations->outcome = {Kind::ready, {2, 0, 0}};
  auto ctx = context(true);
  ctx.install_flow = nullptr;
  auto task = ta::spawn_operation(std::move(ctx));
  finish(task);
  EXPECT_THAT(journal.get(), IsEmpty());
}

TEST_F(TrayCheckTest, ABuildWithoutAnUpdaterStartsNothing) {
  operations->has_updater = false;
  auto task = ta::spawn_operation(context(false));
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
  auto second = tray.check_for_updates();
  EXPECT_TRUE(first);
  EXPECT_FALSE(second);
  EXPECT_TRUE(logs.contains("INFO desktop_core::app::effects::tray_actions: updater: safe mode's check is under "
                            "way; the click is dropped"));
  finish(first);
  EXPECT_FALSE(tray.check_flag->load()) << "the end of the check frees the flag";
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
  ports.exit_request = [&](std::uint8_t kind) { exits.push_back(kind); };

  // Runs the loop until `done` holds (the operations hop through the pool), at most about 5 s.
  const auto drive_until = [&](auto done) {
    for (int i = 0; i < 5000 && !done(); ++i) {
      io.restart();
      io.run_for(1ms);
    }
    return done();
  };
  constexpr std::string_view kNotArmed =
      "WARN desktop_core::app::effects::tray_actions: safe-mode retry could not be armed; staying in safe mode";

  ta::on_safe_mode_click(tray, ports, "tray:check-updates");
  EXPECT_TRUE(drive_until([&] { return !journal.get().empty(); }));
  EXPECT_THAT(journal.get(), ElementsAre("result desktop.update_phase_up_to_date fr"));

  ta::on_safe_mode_click(tray, ports, "tray:quit");
  ta::on_safe_mode_click(tray, ports, "tray:retry");  // no retry to arm: at once
  EXPECT_THAT(exits, ElementsAre(0, 2));

  ports.arm_retry = [&] {
    ++arms;
    return arm_ok;
  };
  arm_ok = false;
  ta::on_safe_mode_click(tray, ports, "tray:retry");
  EXPECT_TRUE(drive_until([&] { return logs.contains(kNotArmed); }));
  EXPECT_THAT(exits, ElementsAre(0, 2));  // stays in safe mode
  arm_ok = true;
  ta::on_safe_mode_click(tray, ports, "tray:retry");
  EXPECT_TRUE(drive_until([&] { return exits.size() == 3; }));
  EXPECT_THAT(exits, ElementsAre(0, 2, 2));
  EXPECT_EQ(arms, 2);

  ta::on_safe_mode_click(tray, ports, "tray:open");
  EXPECT_TRUE(logs.contains("DEBUG desktop_core::app::effects::tray_actions: a tray item without a safe-mode action"));
  EXPECT_THAT(exits, ElementsAre(0, 2, 2));
}

}  // namespace
