// The normal start in this process over the headless shell: the gate, the dashboard, page commands, the native exit.

#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "build_settings.hpp"
#include "core/app/instance_lock.hpp"
#include "tests/support/log_capture.hpp"
#include "shell/app_context.hpp"
#include "shell/entry.hpp"
#include "shell/platform/headless/headless_shell.hpp"
#include "tests/support/patience.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace velquarin_desktop_lib {
namespace {

using platform::headless::HeadlessShell;
namespace fs = std::filesystem;
namespace lock = desktop_core::app::instance_lock;

// Runs fn on the shell's loop and waits for it.
template <class F>
void on_loop(HeadlessShell& shell, F fn) {
  std::promise<void> done;
  ASSERT_TRUE(shell.post([&] {
    fn();
    done.set_value();
  }));
  ASSERT_EQ(done.get_future().wait_for(vq_test::kPatience), std::future_status::ready);
}

std::optional<platform::Answer> answer_of(const std::shared_ptr<HeadlessShell::AnswerSlot>& slot) {
  std::lock_guard guard(slot->mutex);
  return slot->answer;
}

TEST(StartApp, ServesTheDashboardAndEndsThroughTheNativeExit) {
  vq_test::LogCapture logs;
  vq_test::TempDir tmp;
  vq_test::ScopedEnv env({{"APPDATA", (tmp / "roaming").string()}, {"LOCALAPPDATA", (tmp / "local").string()}});
  const fs::path data_dir = tmp / "roaming" / std::string(flavour_app_id(build_settings::kDevBuild));

  std::promise<std::shared_ptr<HeadlessShell>> built;
  auto factory = HeadlessShell::factory([&](std::shared_ptr<HeadlessShell> s) { built.set_value(std::move(s)); });
  std::uint8_t code = 255;
  std::thread program([&] { code = start_app(std::nullopt, {"--keep", "--handoff=x"}, factory); });
  auto future = built.get_future();
  ASSERT_EQ(future.wait_for(vq_test::kPatience), std::future_status::ready);
  auto kept = future.get();
  HeadlessShell& shell = *kept;

  // A first start opens the dashboard by itself once the core serves and the tray is shown.
  ASSERT_TRUE(vq_test::eventually([&] {
    bool opened = false;
    on_loop(shell, [&] { opened = shell.windows().contains("dashboard"); });
    return opened;
  }));

  // The page commands run on the runtime: the state read answers a text, the state or "null" before the core serves.
  std::shared_ptr<HeadlessShell::AnswerSlot> state;
  on_loop(shell, [&] { state = shell.invoke("dashboard", "dashboard_get_state"); });
  const auto admitted = state->wait(vq_test::kPatience);
  ASSERT_TRUE(admitted);
  EXPECT_TRUE(admitted->ok);
  EXPECT_TRUE(admitted->json == "\"null\"" || admitted->json.starts_with("\"{\\\"appVersion\\\":")) << admitted->json;

  on_loop(shell, [&] {
    auto windows = shell.windows();
    ASSERT_TRUE(windows.contains("dashboard"));
    EXPECT_EQ(windows.at("dashboard").spec.path, "/dashboard.html");

    auto other_window = answer_of(shell.invoke("settings", "start_server"));
    ASSERT_TRUE(other_window);
    EXPECT_FALSE(other_window->ok);
    auto unknown = answer_of(shell.invoke("dashboard", "format_disk"));
    ASSERT_TRUE(unknown);
    EXPECT_FALSE(unknown->ok);

    // Closing the dashboard keeps it, and once the core's notice that the app runs on in the tray was answered
    // hides it.
    EXPECT_TRUE(shell.window_event("dashboard", platform::WindowEvent::Kind::close_requested));
  });
  EXPECT_TRUE(vq_test::eventually([&] {
    bool hidden = false;
    on_loop(shell, [&] { hidden = !shell.windows().at("dashboard").visible; });
    return hidden;
  }));

  // A second launch's request shows it again (the watcher looks every 500 ms).
  std::ofstream(data_dir / "activate-request").flush();
  EXPECT_TRUE(vq_test::eventually([&] {
    bool shown = false;
    on_loop(shell, [&] { shown = shell.windows().at("dashboard").visible; });
    return shown;
  }));
  EXPECT_FALSE(fs::exists(data_dir / "activate-request"));
  EXPECT_TRUE(logs.contains("INFO velquarin_desktop_lib::ui: a second launch was handed to this instance"));
  // The lock is this process's while it runs.
  EXPECT_TRUE(std::holds_alternative<lock::Held>(lock::acquire(data_dir)));

  shell.terminate_signal();
  program.join();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(shell.exit_requests(), std::vector<int>{0});
  EXPECT_EQ(shell.relaunched(), std::nullopt);
  EXPECT_TRUE(logs.contains("INFO velquarin_desktop_lib::restart: the native exit is requested"));
  auto lines = logs.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "INFO velquarin_desktop_lib::restart: final line: the process hands over to the native exit");
  EXPECT_TRUE(shell.loop_gone());
  EXPECT_FALSE(shell.post([] {}));
}

TEST(RunGuarded, APanicOnTheMainThreadEndsWith101) {
  vq_test::TempDir tmp;
  // No local data root at all (nor a HOME to find the XDG state folder under): logs on standard error only.
  vq_test::ScopedEnv env({{"APPDATA", (tmp / "roaming").string()}}, {"LOCALAPPDATA", "XDG_STATE_HOME", "HOME"});
  platform::ShellFactory panicking = [](platform::AppConfig) -> std::expected<std::unique_ptr<platform::Shell>,
                                                                                std::string> {
    throw std::runtime_error("the shell blew up");
  };
  EXPECT_EQ(run_guarded({}, panicking), 101);
  // Everything it held went with the unwinding: the lock is free again.
  const fs::path data_dir = tmp / "roaming" / std::string(flavour_app_id(build_settings::kDevBuild));
  EXPECT_TRUE(std::holds_alternative<lock::Acquired>(lock::acquire(data_dir)));
  EXPECT_EQ(run_guarded({"--handoff"}, panicking), 2);
}

}  // namespace
}  // namespace velquarin_desktop_lib
