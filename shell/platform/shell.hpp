#pragma once

// The desktop web-view shell: windows with web views by label, page commands admitted per window, channels from
// native code to a page, init scripts, the embedded pages served with the content security policy, the tray,
// message dialogs, an event loop that runs closures posted from any thread, and the native exit and restart.
//
// Threads: run() is called on the main thread, which becomes the loop's thread. post(), exit() and restart()
// may be called from any thread; every other operation only on the loop's thread (post a closure to get there).

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app_context.hpp"
#include "shell/launch_mode.hpp"

namespace velquarin_desktop_lib::platform {

inline constexpr std::string_view kLogTarget = "velquarin_desktop_lib::platform";

// The scheme and host the embedded pages are served from: velquarin://localhost/dashboard.html.
inline constexpr std::string_view kAppScheme = "velquarin";
inline constexpr std::string_view kAppOrigin = "velquarin://localhost";

// The exit code a restart ends the loop with.
inline constexpr int kRestartExitCode = 8'000;

// What a page command answers: a JSON text that resolves (ok) or rejects the page's promise.
struct Answer {
  bool ok = true;
  std::string json;
};

// Hands a page command's answer back to the page. Callable once, from any thread; an answer after the window
// or the loop is gone is dropped.
using Resolver = std::function<void(Answer)>;

struct Invocation {
  std::string window;   // label of the calling window
  std::string command;
  std::string payload;  // the arguments' JSON text as the page sent it; "null" when none
  Resolver resolve;
};

// Sees every admitted invocation, on the loop's thread; it must answer through the resolver, now or later.
using InvokeHandler = std::function<void(Invocation)>;

struct WindowSpec {
  std::string label;
  std::string path;  // the served asset path, "/dashboard.html"
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool visible = true;
  bool resizable = true;
};

struct WindowEvent {
  enum class Kind : std::uint8_t { focused, unfocused, close_requested, destroyed };
  std::string window;
  Kind kind;
  bool prevent_close = false;  // a close_requested hook sets it to keep the window
};
using WindowHook = std::function<void(WindowEvent&)>;

struct RunEvent {
  enum class Kind : std::uint8_t {
    exit_requested,  // code set: exit(code) or restart() was asked; no code: the last window closed
    exit,            // the loop's final event; nothing runs on the loop after it
  };
  Kind kind;
  std::optional<int> code;
  bool prevent_exit = false;  // an exit_requested handler sets it to hold the request back
};
using RunEventHandler = std::function<void(RunEvent&)>;

struct TrayItem {
  std::string id;  // handed to the click handler; empty for a separator
  std::string label;
  bool enabled = true;
  bool separator = false;
};

struct TrayModel {
  std::vector<TrayItem> items;
  std::string tooltip;
  std::uint8_t icon_state = 0;  // one of four states, 0 to 3
};

// A message dialog: a title, its text, a level and its buttons. The custom buttons carry their labels as given
// (no mnemonics), first to last.
struct MessageDialog {
  enum class Kind : std::uint8_t { info, warning, error };
  enum class Buttons : std::uint8_t { ok, ok_cancel, yes_no, one_custom, two_custom };
  std::string title;
  std::string text;
  Kind kind = Kind::info;
  Buttons buttons = Buttons::ok;
  std::string first_label = {};   // one_custom and two_custom
  std::string second_label = {};  // two_custom
};

// How a message dialog ended: the button chosen (a closed dialog counts as cancel), or not shown at all.
struct MessageResult {
  enum class Kind : std::uint8_t { yes, no, ok, cancel, custom, not_shown };
  Kind kind = Kind::not_shown;
  std::string label;  // custom: the label of the button chosen

  static MessageResult of(Kind kind) { return {kind, {}}; }
  static MessageResult chosen(std::string label) { return {Kind::custom, std::move(label)}; }
  friend bool operator==(const MessageResult&, const MessageResult&) = default;
};

class Shell;

// Everything the shell is built from.
struct AppConfig {
  AppContext context;
  ArgList relaunch_args;               // what a restart starts the program with
  InvokeHandler invoke;                // admitted page commands
  std::vector<WindowHook> window_hooks;  // called in this order for every window event
  std::function<void(Shell&)> setup;   // run once on the loop's thread before the first event
  std::function<void(std::string_view)> on_tray_click;  // a tray menu item's id, on the loop's thread
  std::function<void()> on_terminate;  // SIGTERM or SIGINT reached the process, on the loop's thread
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Runs fn on the loop's thread. Once the loop is gone fn is dropped, a line is logged and false answered.
  virtual bool post(std::function<void()> fn) = 0;

  // Windows by label. create_window answers false when the label exists or the window cannot be made.
  virtual bool create_window(const WindowSpec& spec) = 0;
  virtual bool has_window(std::string_view label) = 0;
  virtual void show_window(std::string_view label) = 0;
  virtual void hide_window(std::string_view label) = 0;
  virtual void focus_window(std::string_view label) = 0;
  virtual void close_window(std::string_view label) = 0;

  // Sends a JSON text to the channel a page created in window; false when the window is not there.
  virtual bool send_to_channel(std::string_view window, std::uint64_t channel, std::string_view json) = 0;

  // Draws the tray, creating its icon the first time; false when the tray could not be created.
  virtual bool set_tray(const TrayModel& model) = 0;

  // Shows a message dialog; answered is called on the loop's thread with its result. Any thread: the dialog is
  // posted to the loop. Once the loop is gone, answered is called with not_shown at once.
  virtual void show_message(MessageDialog dialog, std::function<void(MessageResult)> answered) = 0;

  // Runs the loop until an exit request goes through; answers the exit code. Main thread, once.
  virtual int run(RunEventHandler on_run_event) = 0;

  // Ends the loop with code (after the exit_requested event lets it through). When the loop cannot be reached
  // the shell cleans up and ends the process with the code.
  virtual void exit(int code) = 0;
  // Marks the app for a relaunch with the relaunch arguments and ends the loop with kRestartExitCode; the
  // relaunch happens after the loop's final event. When the loop cannot be reached the process is relaunched at once.
  virtual void restart() = 0;

  // The web engine's version text ("2.42.5"), or none when the shell cannot tell. Any thread.
  virtual std::optional<std::string> engine_version() const { return std::nullopt; }
};

// Builds the shell; the error text says why it could not be built.
using ShellFactory = std::function<std::expected<std::unique_ptr<Shell>, std::string>(AppConfig)>;

// The page script that hands an answer to the page: __vq_ipc.__resolve(id, ok, "<json text>").
std::string resolve_script(std::uint64_t call_id, const Answer& answer);
// The page script that delivers a channel message: __vq_ipc.__deliver(id, "<json text>").
std::string deliver_script(std::uint64_t channel, std::string_view json);
// text as a JavaScript string literal in double quotes, every character that could end it or the script escaped.
std::string js_string_literal(std::string_view text);

// A page's message on the IPC handler: "<id>\n<command>\n<payload>".
struct PageMessage {
  std::uint64_t id;
  std::string command;
  std::string payload;
};
std::optional<PageMessage> parse_page_message(std::string_view text);

// The refusal a page gets for a command its window may not invoke.
Answer refusal_answer(std::string_view command, std::string_view window);

}  // namespace velquarin_desktop_lib::platform
