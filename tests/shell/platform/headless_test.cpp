/*
 * Drives the headless shell as a page, an event loop and a window system would, and checks what it
 * answers and records. A call passes the command table for its web view first, then the configured
 * handler, whose resolver fills the slot that the test reads. Channels opened by a handler collect
 * their texts in the shell until the test asks for them. Posted closures and dialogs wait for run
 * or run_posted, and once the loop has ended new ones are dropped or answered at once.
 */
#include "shell/platform/headless/headless_shell.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "core/json/writer.hpp"
#include "tests/support/log_capture.hpp"

namespace velquarin_desktop_lib::platform::headless {
namespace {

// Handles every name but "unknown"; answers the payload's JSON back, or opens the channel it names and sends one
// text on it.
AppConfig config_with(std::vector<std::string>* seen, std::vector<std::unique_ptr<Channel>>* channels) {
  AppConfig c;
  c.context = app_context(assets::embedded());
  c.invoke = [seen, channels](Invocation call) {
    // Recorded before any decision, so an empty list proves that the shell stopped the call
    // earlier. A call without a window shows as "-".
    seen->push_back(call.webview + "/" + call.window.value_or("-") + " " + call.name);
    // False means that the command is not handled. The resolver is left unused and the shell
    // itself answers that the command was not found.
    if (call.name == "start_server") return false;
    if (call.payload.kind == Payload::Kind::raw) {
      // Answers with the number of bytes, which is already valid JSON without quotes.
      call.resolver.resolve_value(std::to_string(call.payload.bytes.size()));
      return true;
    }
    const auto* reference = call.payload.json.find("channel");
    if (reference && reference->if_string()) {
      // The reference is dereferenced unchecked, so tests must pass a well-formed one such as
      // "__CHANNEL__:7".
      auto channel = call.open_channel(*channel_reference(*reference->if_string()));
      channel->send("{\"kind\":\"state\",\"seq\":0}");
      // Kept beyond the call, because destroying a channel sends its end. Were it left local, the
      // subscription would be over as soon as the handler returned.
      channels->push_back(std::move(channel));
    }
    call.resolver.resolve_value(desktop_core::json::to_compact(call.payload.json).value());
    return true;
  };
  return c;
}

TEST(HeadlessShell, AdmitsOnlyTheTablesCommandsForTheCallingWebView) {
  std::vector<std::string> seen;
  std::vector<std::unique_ptr<Channel>> channels;
  HeadlessShell shell(config_with(&seen, &channels));
  struct Case {
    const char* webview;
    std::optional<std::string> window;
    const char* command;
    std::optional<std::string> seen;  // what reached the handler
    Answer answer;
  };
  const std::vector<Case> cases = {
      {"dashboard", "dashboard", "check_for_updates", "dashboard/dashboard check_for_updates", {true, "[1]"}},
      // The table goes by the web view; the window is the command's own business.
      {"dashboard", "other", "check_for_updates", "dashboard/other check_for_updates", {true, "[1]"}},
      {"dashboard", std::nullopt, "check_for_updates", "dashboard/- check_for_updates", {true, "[1]"}},
      {"settings", "dashboard", "check_for_updates", std::nullopt,
       {false, "\"the command check_for_updates is not allowed on the web view settings\""}},
      {"Dashboard", "Dashboard", "check_for_updates", std::nullopt,
       {false, "\"the command check_for_updates is not allowed on the web view Dashboard\""}},
      {"dashboard", "dashboard", "quit", std::nullopt,
       {false, "\"the command quit is not allowed on the web view dashboard\""}},
      // Admitted by the table, not handled: rejected as a command that does not exist.
      {"dashboard", "dashboard", "start_server", "dashboard/dashboard start_server",
       {false, "\"the command start_server was not found\""}},
  };
  for (const auto& c : cases) {
    // Without this the calls of earlier rows would still be in the list compared below.
    seen.clear();
    const std::string what = std::string(c.webview) + " " + c.command;
    Payload payload;
    payload.kind = Payload::Kind::json;
    payload.json = desktop_core::json::Array{desktop_core::json::Value(1)};
    auto slot = shell.invoke({c.webview, c.window, c.command, std::move(payload)});
    // A wait of zero finds the answer only if it was given during invoke, so these calls need no
    // running loop.
    auto answer = slot->wait(std::chrono::milliseconds(0));
    ASSERT_TRUE(answer) << what;
    EXPECT_EQ(answer->ok, c.answer.ok) << what;
    EXPECT_EQ(answer->json, c.answer.json) << what;
    EXPECT_EQ(seen, c.seen ? std::vector<std::string>{*c.seen} : std::vector<std::string>{}) << what;
  }
  Payload raw;
  raw.kind = Payload::Kind::raw;
  raw.bytes = {1, 2, 3};
  // Three raw bytes reach the handler as bytes and come back as the count 3.
  EXPECT_EQ(shell.invoke({"dashboard", "dashboard", "open_logs", raw})->wait(std::chrono::milliseconds(0))->json, "3");
}

TEST(HeadlessShell, ChannelsDeliverIndexedTextsAndTheirEnd) {
  std::vector<std::string> seen;
  std::vector<std::unique_ptr<Channel>> channels;
  HeadlessShell shell(config_with(&seen, &channels));
  // The handler opens channel 7 and sends seq 0 on it before this call returns, which takes index
  // 0.
  shell.invoke("dashboard", "dashboard_subscribe", "{\"channel\":\"__CHANNEL__:7\"}");
  ASSERT_EQ(channels.size(), 1u);
  EXPECT_TRUE(channels[0]->send("{\"kind\":\"state\",\"seq\":1}"));
  // While refused, a send returns false and uses up no index: seq 2 is missing below and the end
  // still gets index 2.
  shell.refuse_channels("dashboard", true);
  EXPECT_FALSE(channels[0]->send("{\"kind\":\"state\",\"seq\":2}"));
  shell.refuse_channels("dashboard", false);
  // Destroys the channel, which produces the end entry.
  channels.clear();
  EXPECT_EQ(shell.channel("dashboard", 7),
            (std::vector<std::string>{"{\"message\":{\"kind\":\"state\",\"seq\":0},\"index\":0}",
                                      "{\"message\":{\"kind\":\"state\",\"seq\":1},\"index\":1}",
                                      "{\"end\":true,\"index\":2}"}));
  // Channel ids belong to a web view, so the same number on another one is a different channel.
  EXPECT_TRUE(shell.channel("other", 7).empty());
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
  // Posted before run, so it is the first closure the loop executes. Both closures append to order
  // on the loop's thread, so the vector needs no lock.
  shell.post([&] {
    order.push_back("first");
    other = std::thread([&] {
      shell.post([&] { order.push_back("from another thread"); });
      // Comes after the post from the same thread. The callback vetoes only code 3, so this
      // request leaves the loop running and the restart that follows ends it.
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
  // The thread must be joined before the locals it uses go away. Destroying a joinable std::thread
  // would end the process.
  other.join();
  EXPECT_EQ(setups, 1);
  EXPECT_EQ(held_back, 1);
  EXPECT_EQ(code, kRestartExitCode);
  EXPECT_EQ(order.front(), "first");
  EXPECT_EQ(order.back(), "exit event");
  EXPECT_EQ(shell.relaunched(), ArgList{"--verbose"});

  // The loop is over, so the closure is refused with false instead of waiting for a run that does
  // not come.
  EXPECT_FALSE(shell.post([] {}));
  EXPECT_TRUE(logs.contains("INFO velquarin_desktop_lib::platform: an operation was posted after the event loop "
                            "ended; dropped"));
  std::optional<MessageResult> answered;
  shell.show_message({"t", "x"}, [&](MessageResult result) { answered = std::move(result); });
  EXPECT_EQ(answered, MessageResult::of(MessageResult::Kind::not_shown));  // no loop: answered at once
  // With no loop left to end, the code is only noted for the test to read.
  shell.exit(5);
  EXPECT_EQ(shell.ended_without_loop(), 5);
}

TEST(HeadlessShell, RecordsWindowsTrayAndDialogs) {
  AppConfig c;
  std::vector<std::string> events;
  // Writes each event as label and enum value, so renumbering the kinds would change the expected
  // text. It vetoes only the dashboard's close requests.
  c.window_hooks.push_back([&](WindowEvent& ev) {
    events.push_back(ev.window + ":" + std::to_string(static_cast<int>(ev.kind)));
    if (ev.kind == WindowEvent::Kind::close_requested && ev.window == "dashboard") ev.prevent_close = true;
  });
  HeadlessShell shell(std::move(c));
  WindowSpec spec;
  spec.label = "dashboard";
  EXPECT_TRUE(shell.create_window(spec));
  EXPECT_FALSE(shell.create_window(spec));  // one window per label
  EXPECT_TRUE(shell.window_event("dashboard", WindowEvent::Kind::close_requested));
  // The hook set prevent_close, so the window is still there after the request.
  EXPECT_EQ(shell.window_visibility("dashboard"), WindowVisibility::visible);
  EXPECT_TRUE(shell.hide_window("dashboard"));
  EXPECT_EQ(shell.window_visibility("dashboard"), WindowVisibility::hidden);
  // Makes show fail and nothing else: the window stays hidden, while focus still succeeds.
  shell.fail_window_requests({"show"});
  EXPECT_FALSE(shell.show_window("dashboard"));
  EXPECT_EQ(shell.window_visibility("dashboard"), WindowVisibility::hidden);
  EXPECT_TRUE(shell.focus_window("dashboard"));
  // Removes the window although the hook refuses close requests, so closing from the program's
  // side is not subject to that veto.
  shell.close_window("dashboard");
  EXPECT_EQ(shell.window_visibility("dashboard"), WindowVisibility::absent);
  EXPECT_FALSE(shell.focus_window("dashboard"));
  EXPECT_EQ(events.back(), "dashboard:3");

  // The shell's tray is the recording one; it has no icon until the tray host makes one.
  EXPECT_FALSE(shell.tray_backend().has_icon("velquarin"));
  EXPECT_FALSE(shell.tray_backend().click("tray:quit"));

  // Two answers for three dialogs. They are used in order, and the third dialog, with no script
  // left, is answered with cancel.
  shell.script_dialogs({MessageResult::chosen("Stop"), MessageResult::of(MessageResult::Kind::not_shown)});
  std::vector<MessageResult> answers;
  for (const char* title : {"a", "b", "c"}) {
    shell.show_message({title, "text"}, [&](MessageResult result) { answers.push_back(std::move(result)); });
  }
  EXPECT_TRUE(answers.empty());  // dialogs go through the loop
  // Runs the three waiting dialogs without starting the loop and returns how many items it ran.
  EXPECT_EQ(shell.run_posted(), 3u);
  EXPECT_EQ(answers, (std::vector<MessageResult>{MessageResult::chosen("Stop"),
                                                  MessageResult::of(MessageResult::Kind::not_shown),
                                                  MessageResult::of(MessageResult::Kind::cancel)}));
  EXPECT_EQ(shell.dialogs().size(), 3u);
}

}  // namespace
}  // namespace velquarin_desktop_lib::platform::headless
