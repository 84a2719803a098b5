#pragma once

// The desktop web-view shell: windows with web views by label, page commands admitted per web view, channels from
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

#include "core/app/lifecycle/watchdog.hpp"
#include "core/json/value.hpp"
#include "shell/app_context.hpp"
#include "shell/launch_mode.hpp"
#include "shell/platform/linux/notify.hpp"
#include "shell/platform/managed_state.hpp"
#include "shell/platform/page_message.hpp"
#include "shell/platform/tray_backend.hpp"

namespace velquarin_desktop_lib::clipboard {
class ClipboardAccess;
}

namespace velquarin_desktop_lib::platform {

inline constexpr std::string_view kLogTarget = "velquarin_desktop_lib::platform";

// The scheme and host the embedded pages are served from: velquarin://localhost/dashboard.html.
inline constexpr std::string_view kAppScheme = "velquarin";
inline constexpr std::string_view kAppOrigin = "velquarin://localhost";

// The exit code a restart ends the loop with.
inline constexpr int kRestartExitCode = 8'000;

// What a page command answers: the JSON text of a value that resolves (ok) or rejects the page's promise.
struct Answer {
  bool ok = true;
  std::string json;
};

// Hands a page command's one answer back to the page. Copies share the call: the first answer counts, later ones
// are dropped. Any thread; an answer after the web view or the loop is gone is dropped.
class Resolver {
 public:
  explicit Resolver(std::function<void(Answer)> deliver);

  // Resolves with the value of a JSON text ("null", "{\"ok\":true}").
  void resolve_value(std::string json_text) const;
  // Resolves with the text itself as a string (the page reads a JSON text out of it with JSON.parse).
  void resolve_text(std::string_view text) const;
  // Rejects with the value of a JSON text ("\"not subscribed\"").
  void reject(std::string json_text) const;
  bool answered() const;

 private:
  void answer(Answer answer) const;
  struct State;
  std::shared_ptr<State> state_;
};

// A channel from native code to a callback that a page registered (transformCallback). Each accepted text reaches
// the callback as {message: <the text's JSON value>, index: n}, n counting the channel's texts from 0; when the
// channel is dropped the callback gets {end: true, index: <the next n>}. Only the app page's own top-frame web
// view receives either. Thread-safe.
class Channel {
 public:
  virtual ~Channel() = default;
  // `text` must be a JSON text. Answers whether the shell took it for the page: false once the web view or the
  // loop is gone, or when the channel refuses.
  virtual bool send(std::string_view text) = 0;
};

// A page names a channel to its callback with the text "__CHANNEL__:<callback id>".
inline constexpr std::string_view kChannelPrefix = "__CHANNEL__:";
// The callback id of a channel reference; none for any other text.
std::optional<std::uint64_t> channel_reference(std::string_view text);

struct Invocation {
  std::string name;
  Payload payload;
  std::string webview;                // label of the calling web view
  std::optional<std::string> window;  // label of its window; none when the web view is not a window's whole content
  Resolver resolver;
  // Opens a channel to the calling web view's callback with this id.
  std::function<std::unique_ptr<Channel>(std::uint64_t callback)> open_channel;
  std::shared_ptr<const ManagedState> state;
};

// Sees every invocation that the permission table admits, on the loop's thread, and answers at once whether it
// handles the name; one it handles it must answer through the resolver, now or later. One it does not handle
// the shell rejects as a command that does not exist.
using InvokeHandler = std::function<bool(Invocation)>;

// The shell's own rejections, as JSON string texts: a command the web view may not invoke, a command that does
// not exist, an argument that cannot be read (a payload that is not JSON counts as one), and a call whose web view
// is not a window.
std::string permission_error(std::string_view command, std::string_view webview);
std::string unknown_command_error(std::string_view command);
std::string argument_error(std::string_view command, std::string_view argument);
std::string window_error(std::string_view command);
// A page message the shell refuses: display(fault) as a JSON string text.
std::string page_message_error(PageMessageFault fault);

// Whether `url` is a page of the app origin (kAppOrigin followed by a path).
bool is_app_url(std::string_view url);

struct WindowSpec {
  std::string label;
  std::string path;  // the served asset path, "/dashboard.html"
  std::string title;
  int width = 800;  // the inner (content) size, in logical units
  int height = 600;
  int min_width = 0;  // the smallest inner size
  int min_height = 0;
  bool visible = true;
  bool resizable = true;
  // Scripts the window's main frame runs at the start of each page load, in this order, after the shell's own
  // (the page IPC bootstrap first).
  std::vector<std::string> init_scripts = {};
  // Admits a navigation of the window's web view to a URL, given whole; empty admits every page of the app origin.
  // A URL outside the app origin is refused either way, and so are new windows and downloads, for every window.
  std::function<bool(std::string_view url)> admits_navigation = {};
};

// A window as its state reads: no window with the label, a window that is not on screen (also when that cannot be
// told), or one that is (a minimised window counts as on screen).
enum class WindowVisibility : std::uint8_t { absent, hidden, visible };

// The native theme of the app's windows, which the pages' prefers-color-scheme follows: light, dark, or the
// desktop's own choice.
enum class NativeTheme : std::uint8_t { light, dark, system };

struct WindowEvent {
  enum class Kind : std::uint8_t { focused, unfocused, close_requested, destroyed };
  std::string window;
  Kind kind;
  bool prevent_close = false;  // a close_requested hook sets it to keep the window
  std::shared_ptr<const ManagedState> state = nullptr;  // the app's managed state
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
  std::shared_ptr<ManagedState> state = std::make_shared<ManagedState>();  // handed to commands and hooks
  std::vector<WindowHook> window_hooks;  // called in this order for every window event
  std::function<void(Shell&)> setup;   // run once on the loop's thread before the first event
  std::function<void()> on_terminate;  // SIGTERM or SIGINT reached the process, on the loop's thread
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Runs fn on the loop's thread. Once the loop is gone fn is dropped, a line is logged and false answered.
  virtual bool post(std::function<void()> fn) = 0;

  // Windows by label. create_window answers false when the label exists or the window cannot be made.
  virtual bool create_window(const WindowSpec& spec) = 0;
  virtual WindowVisibility window_visibility(std::string_view label) = 0;
  // show_window restores the window from minimised, then shows it; focus_window restores it, then gives it the
  // keyboard focus. Each of these and hide_window answers false when there is no such window or a request failed.
  virtual bool show_window(std::string_view label) = 0;
  virtual bool focus_window(std::string_view label) = 0;
  virtual bool hide_window(std::string_view label) = 0;
  virtual void close_window(std::string_view label) = 0;
  // Applies the theme to every window of the app, the ones made later too.
  virtual void set_theme(NativeTheme theme) = 0;
  // The start opens no window: what the shell readied ahead of the first one (a web engine's process) can go.
  // Loop's thread.
  virtual void no_window_expected() {}

  // The tray icons, as the tray host draws them. Loop's thread only.
  virtual TrayBackend& tray_backend() = 0;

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

  // What shows this process's toasts, made with the shell on the loop's thread; none without a notification
  // centre. Any thread: it never changes.
  virtual std::shared_ptr<linux_ports::notify::ToastPresenter> toast_presenter() const { return nullptr; }

  // The system clipboard, to be used on the loop's thread only; none when the shell has none. Any thread: it
  // never changes.
  virtual std::shared_ptr<clipboard::ClipboardAccess> clipboard() const { return nullptr; }

  // What the exit watchdog does when its deadline passes: end this process (flushing the log first). A shell that
  // runs inside another program's process (the headless double in a test) answers something that leaves it alone.
  virtual desktop_core::app::lifecycle::ExitAction watchdog_action() const {
    return &desktop_core::app::lifecycle::end_process;
  }
};

// Builds the shell; the error text says why it could not be built.
using ShellFactory = std::function<std::expected<std::unique_ptr<Shell>, std::string>(AppConfig)>;

// The shell's part of every invocation, the same in each shell: the permission table admits the name for the
// calling web view's label, then the handler decides; a refused or unhandled call is rejected here.
void dispatch(const AppConfig& config, Invocation call);

// Where a page message came from, as the shell that took it knows it.
struct PageSource {
  std::string webview;
  std::optional<std::string> window;
  std::function<Resolver(std::uint64_t id)> resolver;  // the answer of the page's call `id`
  std::function<std::unique_ptr<Channel>(std::uint64_t callback)> open_channel;
};

// The shell's part of one page message (page_message.hpp), the same in each shell: a refused message is logged
// and, when its call id could be read, answered with page_message_error; a payload that cannot be read is
// answered with argument_error; any other call goes to dispatch. A shell that refuses a message unread (too
// large, or a string its engine cannot convert whole) hands in the refusal, with the id from the message's head.
void take_page_message(const AppConfig& config, const PageSource& source,
                       const std::expected<PageMessage, PageMessageRefusal>& message);

// The page scripts through which native code reaches the page's IPC object: the answer of call `id`, and the text
// (a JSON text) and the end of the channel to callback `callback`.
std::string answer_script(std::uint64_t id, const Answer& answer);
std::string channel_message_script(std::uint64_t callback, std::uint64_t index, std::string_view json_text);
std::string channel_end_script(std::uint64_t callback, std::uint64_t index);
// text as a JavaScript string literal in double quotes, every character that could end it or the script escaped.
std::string js_string_literal(std::string_view text);

}  // namespace velquarin_desktop_lib::platform
