// The dashboard window as its builder makes it, in the GTK shell on a virtual display of its own, with the real page
// and the real page commands over a core that a test stands in for: its inner size and minimum, a navigation to
// another path refused, and the page adapter answering its first notification with a state request.

#include <gtk/gtk.h>

#include <atomic>
#include <thread>

#include <boost/asio/thread_pool.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/assets.hpp"
#include "shell/invoke_handler.hpp"
#include "shell/platform/gtk/gtk_shell.hpp"
#include "shell/windows/builder.hpp"
#include "shell/windows/commands/guards.hpp"
#include "shell/windows/commands/window_commands.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/patience.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/virtual_display.hpp"

namespace velquarin_desktop_lib::windows {
namespace {

namespace fs = std::filesystem;

// Reports the page's inner size at its load and at each resize, and once loaded tries to leave for another path.
constexpr std::string_view kProbe = R"((() => {
  const report = (text) => window.webkit.messageHandlers.vq_internal.postMessage("answer\n" + text);
  const size = () => report("size " + innerWidth + "x" + innerHeight + " " + location.pathname);
  addEventListener("resize", size);
  addEventListener("load", () => {
    size();
    location.href = "/appearance.css";
  });
})();)";

class RecordingHost final : public commands::CoreHost {
 public:
  RecordingHost() : CoreHost(nullptr) {}
  std::string dashboard_state_text() const override {
    ++reads;
    return "{}";
  }
  // The page reads the usage once its first state arrived.
  boost::asio::awaitable<desktop_core::ui::UsageAnswer> fetch_stt_usage() const override {
    co_return desktop_core::ui::UsageAnswer::unauthorized();
  }
  mutable std::atomic<int> reads{0};
};

TEST(DashboardWindow, HasItsSizesStaysOnItsPageAndAnswersTheFirstNotificationWithAStateRequest) {
  vq_test::VirtualDisplay display;
  ASSERT_EQ(display.error(), "");
  vq_test::TempDir runtime_dir;
  fs::permissions(runtime_dir.path(), fs::perms::owner_all);
  ::setenv("DISPLAY", display.display().c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", runtime_dir.path().c_str(), 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  vq_test::LogCapture logs;

  boost::asio::thread_pool runtime(2);
  auto link = std::make_shared<commands::CoreLink>();
  auto window_commands = commands::WindowCommands::create(link, {}, nullptr);
  auto host = std::make_shared<RecordingHost>();
  std::mutex mutex;
  std::vector<std::string> invoked;  // guarded by mutex

  platform::AppConfig config;
  config.context = app_context(assets::embedded());
  config.state->manage(window_commands);
  config.window_hooks.push_back(commands::on_window_event);
  // The core starts serving once the page has subscribed and the page's own first state request was refused: from
  // then on a state request can only answer the `state` that attaching sends.
  std::atomic<int> ready{0};
  config.invoke = [&](platform::Invocation call) {
    bool first_state_request = false;
    {
      std::lock_guard guard(mutex);
      first_state_request = call.name == "dashboard_get_state" &&
                            std::find(invoked.begin(), invoked.end(), call.name) == invoked.end();
      invoked.push_back(call.name);
    }
    if (call.name == "dashboard_subscribe" || first_state_request) {
      const platform::Resolver page = call.resolver;
      call.resolver = platform::Resolver([page, link, host, &ready](platform::Answer answer) {
        answer.ok ? page.resolve_value(answer.json) : page.reject(answer.json);
        if (ready.fetch_add(1) != 1) return;
        link->pending.set(host);
        link->attach();
      });
    }
    return invoke_handler(runtime.get_executor(), std::move(call));
  };
  config.setup = [&](platform::Shell& shell) {
    platform::WindowSpec spec = builder::dashboard_spec();
    spec.init_scripts.emplace_back(kProbe);
    ASSERT_TRUE(shell.create_window(spec));
    ASSERT_TRUE(shell.show_window(builder::kLabel));
  };
  auto built = platform::gtk::factory()(std::move(config));
  ASSERT_TRUE(built) << built.error();
  platform::Shell& shell = **built;

  const auto reported = [&](std::string_view text) {
    return logs.contains("WARN velquarin_desktop_lib::platform::gtk: the page received a command answer "
                         "window=dashboard answer=" + std::string(text));
  };
  std::atomic<bool> resized{false};
  std::thread watcher([&] {
    vq_test::eventually([&] { return reported("size 640x780 /dashboard.html"); });
    // Smaller than its minimum: the window keeps the page at 480 by 620.
    shell.post([&] {
      for (GList* it = gtk_window_list_toplevels(); it != nullptr; it = it->next) {
        if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(it->data)), "Velquarin") == 0) {
          gtk_window_resize(GTK_WINDOW(it->data), 200, 200);
        }
      }
      resized = true;
    });
    vq_test::eventually([&] {
      return resized && reported("size 480x620 /dashboard.html") && host->reads > 0 &&
             logs.contains("INFO velquarin_desktop_lib::platform::gtk: a navigation the window does not admit was "
                           "refused window=dashboard");
    });
    shell.exit(0);
  });
  EXPECT_EQ(shell.run([](platform::RunEvent&) {}), 0);
  watcher.join();
  runtime.join();

  EXPECT_TRUE(reported("size 640x780 /dashboard.html"));
  EXPECT_TRUE(reported("size 480x620 /dashboard.html"));
  EXPECT_TRUE(logs.contains(
      "INFO velquarin_desktop_lib::platform::gtk: a navigation the window does not admit was refused window=dashboard"));
  // A state request after the page's own: the answer to the notification that attaching sent.
  EXPECT_GT(host->reads.load(), 0);
  std::lock_guard guard(mutex);
  EXPECT_GE(std::count(invoked.begin(), invoked.end(), "dashboard_get_state"), 2);
}

}  // namespace
}  // namespace velquarin_desktop_lib::windows
