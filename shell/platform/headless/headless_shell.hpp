#pragma once

// The in-process shell that tests drive by hand: posted closures wait in a queue until the test runs them (or
// run() does), windows are records, invocations go through the same permission table as the real shell, and
// channels, the tray, dialogs, exits and restarts are recorded.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "shell/platform/headless/headless_tray.hpp"
#include "shell/platform/shell.hpp"

namespace velquarin_desktop_lib::platform::headless {

class HeadlessShell : public Shell {
 public:
  explicit HeadlessShell(AppConfig config);

  // A factory that builds a HeadlessShell and hands it to on_built; the caller of the factory gets a Shell that
  // forwards to it, so a test can keep the shell and read its records after the caller dropped its handle.
  // fail_with: answer that error instead.
  static ShellFactory factory(std::function<void(std::shared_ptr<HeadlessShell>)> on_built = {},
                              std::optional<std::string> fail_with = std::nullopt);

  // Shell.
  bool post(std::function<void()> fn) override;
  bool create_window(const WindowSpec& spec) override;
  WindowVisibility window_visibility(std::string_view label) override;
  bool show_window(std::string_view label) override;
  bool focus_window(std::string_view label) override;
  bool hide_window(std::string_view label) override;
  void close_window(std::string_view label) override;
  void set_theme(NativeTheme theme) override;
  void no_window_expected() override;
  HeadlessTray& tray_backend() override { return *tray_; }
  void show_message(MessageDialog dialog, std::function<void(MessageResult)> answered) override;
  int run(RunEventHandler on_run_event) override;
  void exit(int code) override;
  void restart() override;
  // Only tells of a passed exit deadline: the process is the test's.
  desktop_core::app::lifecycle::ExitAction watchdog_action() const override;

  // Driving by hand, on the test's thread, which plays the loop's thread.
  // Runs the setup once (run() does it too).
  void start();
  // Runs the posted closures queued so far, and those they post; answers how many ran.
  std::size_t run_posted();
  // A page's call, as the shell takes it: through the permission table to the invoke handler. The slot is filled
  // when the answer comes.
  struct AnswerSlot {
    std::mutex mutex;
    std::condition_variable answered;
    std::optional<Answer> answer;  // guarded by mutex
    // The answer, waiting up to `patience` for it.
    std::optional<Answer> wait(std::chrono::milliseconds patience);
  };
  struct Call {
    std::string webview;
    std::optional<std::string> window;  // none: a web view that is not a window's whole content
    std::string name;
    Payload payload;
  };
  std::shared_ptr<AnswerSlot> invoke(Call call);
  // A call from the web view of the window `label` with a JSON payload text (which must read) or none.
  std::shared_ptr<AnswerSlot> invoke(std::string label, std::string name,
                                     std::optional<std::string> json = std::nullopt);
  // A message text from the web view of the window `label`, as the page's IPC bootstrap posts it, taken as the
  // real shell takes it (take_page_message). The slot gets the answer of the page's call, whatever its id; it
  // stays empty for a message dropped unanswered.
  std::shared_ptr<AnswerSlot> post_page_message(std::string label, std::string_view text);
  // A window event; answers whether a hook kept the window (close_requested). A closing or destroyed window
  // is removed unless kept.
  bool window_event(std::string_view label, WindowEvent::Kind kind);
  void terminate_signal();

  struct WindowState {
    WindowSpec spec;
    bool visible = false;
    bool focused = false;
    int shows = 0;
    int focuses = 0;
  };
  std::map<std::string, WindowState, std::less<>> windows() const;
  // A navigation of the window's web view to `url`, decided as the real shell decides it: false without the
  // window, for a URL outside the app origin and for one the window's filter refuses.
  bool navigate(std::string_view label, std::string_view url) const;
  // The native themes applied, in order.
  std::vector<NativeTheme> themes() const;
  // How often the shell was told that the start opens no window.
  int no_window_notes() const;
  // What the channels to a web view's callback delivered, in order: {"message":<text>,"index":n} per accepted text
  // and {"end":true,"index":n} when the channel was dropped.
  std::vector<std::string> channel(std::string_view webview, std::uint64_t callback) const;
  // Channels to this web view refuse every text from now on (a page that is gone), or take them again.
  void refuse_channels(std::string_view webview, bool refuse);
  std::vector<MessageDialog> dialogs() const;
  std::vector<int> exit_requests() const;
  int restart_requests() const;
  // Set when a restart's relaunch would have run: the arguments it would have started with.
  std::optional<ArgList> relaunched() const;
  // Set when exit() or restart() found the loop gone and ended the process at once.
  std::optional<int> ended_without_loop() const;
  bool loop_gone() const;

  // What the channels record; shared with them, since a channel may outlive the shell.
  struct ChannelLog;

  // Scripts: the next dialogs' results, in order (cancel once they run out; not_shown plays a dialog that could not
  // be shown).
  void script_dialogs(std::deque<MessageResult> results);
  // The window requests that fail from now on, by name: "create", "show", "focus", "hide". A failed request
  // changes nothing.
  void fail_window_requests(std::set<std::string, std::less<>> names);

 private:
  void request_exit(int code, bool restart);

  AppConfig config_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool started_ = false;
  bool running_ = false;
  bool loop_gone_ = false;
  std::deque<std::pair<int, bool>> pending_exits_;  // code, restart
  bool relaunch_marked_ = false;
  RunEventHandler on_run_event_;
  std::map<std::string, WindowState, std::less<>> windows_;
  std::set<std::string, std::less<>> failing_requests_;
  std::vector<NativeTheme> themes_;
  int no_window_notes_ = 0;
  std::shared_ptr<ChannelLog> channels_;
  const std::shared_ptr<HeadlessTray> tray_ = std::make_shared<HeadlessTray>();
  std::vector<MessageDialog> dialogs_;
  std::deque<MessageResult> dialog_results_;
  std::vector<int> exit_requests_;
  int restart_requests_ = 0;
  std::optional<ArgList> relaunched_;
  std::optional<int> ended_without_loop_;
};

}  // namespace velquarin_desktop_lib::platform::headless
