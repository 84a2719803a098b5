// The page's copy of the server address in the GTK shell, on a virtual display with a small window manager (so
// that the window gets the keyboard focus and its focus events arrive): the real invoke handler, the page commands'
// state, the program's clipboard port over the shell's loop, and GTK's clipboard.

#include <brotli/encode.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/rt/runtime.hpp"
#include "shell/invoke_handler.hpp"
#include "shell/platform/gtk/clipboard.hpp"
#include "shell/platform/gtk/gtk_shell.hpp"
#include "shell/windows/commands/guards.hpp"
#include "shell/wiring/command_ports.hpp"
#include "shell/wiring/wall_clock.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/virtual_display.hpp"

// The leak suppressions of the desktop libraries are gtk_shell_test.cpp's, for the whole binary.

namespace velquarin_desktop_lib::platform {
namespace {

namespace cmd = windows::commands;
namespace fs = std::filesystem;

constexpr const char* kPage = R"(<!doctype html><html><head><meta charset="utf-8">
<script src="/copy.js"></script></head><body><p>copy</p></body></html>)";

// Asks until the window holds the focus (the guard refuses before), at most 200 times 300 ms apart.
constexpr const char* kCopy = R"((async () => {
  const ipc = window.__ZELMO_INTERNALS__;
  const report = (text) => window.webkit.messageHandlers.vq_internal.postMessage("answer\n" + text);
  for (let i = 0; i < 200; i++) {
    const answer = await ipc.invoke("copy_server_url");
    if (answer.ok) { report("copied " + JSON.stringify(answer)); return; }
    await new Promise((resolve) => setTimeout(resolve, 300));
  }
  report("never copied");
})();
)";

constexpr std::string_view kAnswered = "the page received a command answer";

std::vector<unsigned char> compressed(const std::string& text) {
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                        reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
  out.resize(size);
  return out;
}

// The core as far as the copy asks it: the exit is not under way.
class ServingCore final : public cmd::CoreHost {
 public:
  ServingCore() : CoreHost(nullptr) {}
  bool is_closing() const override { return false; }
};

TEST(GtkCopy, TheServerAddressReachesTheClipboardThroughTheLoop) {
  vq_test::VirtualDisplay display;
  ASSERT_EQ(display.error(), "");
  vq_test::TempDir runtime_dir;
  fs::permissions(runtime_dir.path(), fs::perms::owner_all);
  ::setenv("DISPLAY", display.display().c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", runtime_dir.path().c_str(), 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  vq_test::ChildOptions wm_options;
  wm_options.env = vq_test::current_env();
  wm_options.args = {"-use_titlebar", "no"};
  vq_test::TempDir wm_dir;
  vq_test::RunningChild window_manager("/usr/bin/matchbox-window-manager", wm_options, wm_dir.path());

  auto runtime = desktop_core::rt::Runtime::build();
  ASSERT_TRUE(runtime);
  const auto slot = std::make_shared<wiring::ShellSlot>();
  auto link = std::make_shared<cmd::CoreLink>();
  auto commands =
      cmd::WindowCommands::create(link, {}, std::make_shared<wiring::WallClock>(),
                                  wiring::command_ports((*runtime)->blocking(), desktop_core::rt::steady_clock(), slot,
                                                        cmd::no_os_version));
  link->pending.set(std::make_shared<ServingCore>());
  ASSERT_TRUE(link->attach());

  const std::string page = kPage, script = kCopy;
  const std::vector<unsigned char> page_bytes = compressed(page), script_bytes = compressed(script);
  const std::vector<assets::EmbeddedAsset> table = {{"/copy.html", page_bytes, page.size()},
                                                     {"/copy.js", script_bytes, script.size()}};
  AppConfig config;
  config.context = app_context(table);
  config.invoke = [runtime = (*runtime)->executor()](Invocation call) {
    return invoke_handler(runtime, std::move(call));
  };
  config.state->manage(commands);
  config.window_hooks.push_back(cmd::on_window_event);
  config.setup = [slot](Shell& shell) {
    slot->set(&shell);
    WindowSpec spec;
    spec.label = "dashboard";
    spec.path = "/copy.html";
    EXPECT_TRUE(shell.create_window(spec));
  };
  vq_test::LogCapture logs;
  auto built = gtk::factory()(std::move(config));
  ASSERT_TRUE(built) << built.error();
  auto& shell = **built;

  std::optional<std::string> on_clipboard;
  std::thread watcher([&] {
    logs.wait_for(
        [](const std::vector<vq_test::CapturedEvent>& events) {
          return std::any_of(events.begin(), events.end(), [](const auto& e) { return e.message == kAnswered; });
        },
        std::chrono::seconds(90));
    shell.post([&] {
      on_clipboard = gtk::GtkClipboardAccess().read_text();
      shell.exit(0);
    });
  });
  EXPECT_EQ(shell.run([](RunEvent&) {}), 0);
  watcher.join();
  slot->clear();
  (*runtime)->shutdown();

  std::vector<std::string> reports;
  for (const auto& e : logs.events())
    if (e.message == kAnswered) reports.push_back(*e.field("answer"));
  EXPECT_THAT(reports, testing::ElementsAre("copied {\"ok\":true}"));
  EXPECT_EQ(on_clipboard, std::optional<std::string>("ws://127.0.0.1:18900"));
}

}  // namespace
}  // namespace velquarin_desktop_lib::platform
