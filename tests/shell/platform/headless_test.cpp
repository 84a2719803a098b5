#include "shell/platform/headless/headless_shell.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "tests/support/log_capture.hpp"

namespace velquarin_desktop_lib::platform::headless {
namespace {

AppConfig config_with(std::vector<Invocation>* seen) {
  AppConfig c;
  c.context = app_context(assets::embedded());
  c.invoke = [seen](Invocation call) {
    seen->push_back(call);
    call.resolve(Answer{true, "{\"echo\":" + call.payload + "}"});
  };
  return c;
}

TEST(HeadlessShell, AdmitsOnlyTheTablesCommandsForTheirWindow) {
  std::vector<Invocation> seen;
  HeadlessShell shell(config_with(&seen));
  struct Case {
    const char* window;
    const char* command;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"dashboard", "start_server", true},
      {"dashboard", "dashboard_subscribe", true},
      {"settings", "start_server", false},
      {"Dashboard", "start_server", false},
      {"dashboard", "quit", false},
      {"dashboard", "", false},
  };
  for (const auto& c : cases) {
    seen.clear();
    auto slot = shell.invoke(c.window, c.command, "[1]");
    std::lock_guard lock(slot->mutex);
    ASSERT_TRUE(slot->answer) << c.window << " " << c.command;
    EXPECT_EQ(slot->answer->ok, c.admitted) << c.window << " " << c.command;
    EXPECT_EQ(seen.size(), c.admitted ? 1u : 0u) << c.window << " " << c.command;
    if (c.admitted) EXPECT_EQ(slot->answer->json, "{\"echo\":[1]}");
  }
}

TEST(HeadlessShell, RunsPostedClosuresUntilAnExitGoesThrough) {
  vq_test::LogCapture logs;
  AppConfig c;
  c.relaunch_args = {"--verbose"};
  int setups = 0;
  c.setup = [&](Shell&) { ++setups; };
  HeadlessShell shell(std::move(c));
  std::vector<std::string> order;
  int held_back = 0;
  std::thread other;
  shell.post([&] {
    order.push_back("first");
    other = std::thread([&] {
      shell.post([&] { order.push_back("from another thread"); });
      shell.exit(3);   // held back once
      shell.restart();
    });
  });
  int code = shell.run([&](RunEvent& ev) {
    if (ev.kind == RunEvent::Kind::exit_requested && ev.code == 3) {
      ++held_back;
      ev.prevent_exit = true;
    }
    if (ev.kind == RunEvent::Kind::exit) order.push_back("exit event");
  });
  other.join();
  EXPECT_EQ(setups, 1);
  EXPECT_EQ(held_back, 1);
  EXPECT_EQ(code, kRestartExitCode);
  EXPECT_EQ(order.front(), "first");
  EXPECT_EQ(order.back(), "exit event");
  EXPECT_EQ(shell.relaunched(), ArgList{"--verbose"});

  EXPECT_FALSE(shell.post([] {}));
  EXPECT_TRUE(logs.contains("INFO velquarin_desktop_lib::platform: an operation was posted after the event loop "
                            "ended; dropped"));
  std::optional<MessageResult> answered;
  shell.show_message({"t", "x"}, [&](MessageResult result) { answered = std::move(result); });
  EXPECT_EQ(answered, MessageResult::of(MessageResult::Kind::not_shown));  // no loop: answered at once
  shell.exit(5);
  EXPECT_EQ(shell.ended_without_loop(), 5);
}

TEST(HeadlessShell, RecordsWindowsChannelsTrayAndDialogs) {
  AppConfig c;
  std::vector<std::string> events;
  c.window_hooks.push_back([&](WindowEvent& ev) {
    events.push_back(ev.window + ":" + std::to_string(static_cast<int>(ev.kind)));
    if (ev.kind == WindowEvent::Kind::close_requested && ev.window == "dashboard") ev.prevent_close = true;
  });
  std::vector<std::string> clicks;
  c.on_tray_click = [&](std::string_view id) { clicks.emplace_back(id); };
  HeadlessShell shell(std::move(c));
  WindowSpec spec;
  spec.label = "dashboard";
  EXPECT_TRUE(shell.create_window(spec));
  EXPECT_FALSE(shell.create_window(spec));  // one window per label
  EXPECT_TRUE(shell.window_event("dashboard", WindowEvent::Kind::close_requested));
  EXPECT_TRUE(shell.has_window("dashboard"));
  EXPECT_TRUE(shell.send_to_channel("dashboard", 4, "{\"seq\":1}"));
  EXPECT_FALSE(shell.send_to_channel("other", 4, "{}"));
  EXPECT_EQ(shell.channel_messages("dashboard", 4), std::vector<std::string>{"{\"seq\":1}"});
  shell.close_window("dashboard");
  EXPECT_FALSE(shell.has_window("dashboard"));
  EXPECT_EQ(events.back(), "dashboard:3");

  shell.fail_tray(true);
  EXPECT_FALSE(shell.set_tray({}));
  shell.fail_tray(false);
  EXPECT_TRUE(shell.set_tray({{{"quit", "Quit"}}, "Velquarin", 2}));
  EXPECT_EQ(shell.tray()->icon_state, 2);
  shell.click_tray("quit");
  EXPECT_EQ(clicks, std::vector<std::string>{"quit"});

  shell.script_dialogs({MessageResult::chosen("Stop"), MessageResult::of(MessageResult::Kind::not_shown)});
  std::vector<MessageResult> answers;
  for (const char* title : {"a", "b", "c"}) {
    shell.show_message({title, "text"}, [&](MessageResult result) { answers.push_back(std::move(result)); });
  }
  EXPECT_TRUE(answers.empty());  // dialogs go through the loop
  EXPECT_EQ(shell.run_posted(), 3u);
  EXPECT_EQ(answers, (std::vector<MessageResult>{MessageResult::chosen("Stop"),
                                                  MessageResult::of(MessageResult::Kind::not_shown),
                                                  MessageResult::of(MessageResult::Kind::cancel)}));
  EXPECT_EQ(shell.dialogs().size(), 3u);
}

}  // namespace
}  // namespace velquarin_desktop_lib::platform::headless
