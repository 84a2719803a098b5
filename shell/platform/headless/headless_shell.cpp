/*
 * Plays a desktop shell in memory, recording what it is asked to do so that a test can read it
 * back. Posted closures wait in a queue that either run() or run_posted() drains, while exit and
 * restart requests go to a separate queue that only run() serves. Page calls go through dispatch
 * or take_page_message, and their answers land in a shared AnswerSlot. The shell's records are
 * guarded by mutex_, and the channels' records by a mutex of their own in ChannelLog. Hooks,
 * handlers and posted closures are called with mutex_ released, so they can call the shell again.
 */
#include "shell/platform/headless/headless_shell.hpp"

#include <set>

#include <fmt/format.h>

#include "core/log/log.hpp"

namespace velquarin_desktop_lib::platform::headless {

// Shared with the channels, which may outlive the shell.
struct HeadlessShell::ChannelLog {
  std::mutex mutex;
  std::map<std::pair<std::string, std::uint64_t>, std::vector<std::string>, std::less<>> delivered;
  std::set<std::string, std::less<>> refusing;
  // The channels' own copy of the flag, so that send need not reach into a shell that may be gone.
  bool loop_gone = false;
};

HeadlessShell::HeadlessShell(AppConfig config)
    : config_(std::move(config)), channels_(std::make_shared<ChannelLog>()) {}

namespace {

// Records one callback's texts as JSON lines. Sending "a" in quotes, then 7, then dropping the
// channel leaves {"message":"a","index":0}, {"message":7,"index":1} and {"end":true,"index":2}.
class HeadlessChannel final : public Channel {
 public:
  using Log = std::shared_ptr<HeadlessShell::ChannelLog>;
  HeadlessChannel(Log log, std::string webview, std::uint64_t callback)
      : log_(std::move(log)), key_(std::move(webview), callback) {}
  // The end is recorded even for a refusing web view or after the loop has ended, and also when no
  // text was sent.
  ~HeadlessChannel() override {
    std::lock_guard guard(log_->mutex);
    log_->delivered[key_].push_back(fmt::format("{{\"end\":true,\"index\":{}}}", next_));
  }
  bool send(std::string_view text) override {
    std::lock_guard guard(log_->mutex);
    // A refused text uses up no index, so the recorded indexes have no gaps.
    if (log_->loop_gone || log_->refusing.contains(key_.first)) return false;
    // The text goes in unquoted, so it must itself be JSON for the line to be JSON.
    log_->delivered[key_].push_back(fmt::format("{{\"message\":{},\"index\":{}}}", text, next_++));
    return true;
  }

 private:
  Log log_;
  std::pair<std::string, std::uint64_t> key_;
  std::uint64_t next_ = 0;  // guarded by the log's mutex
};

// The test's process is not the program's: a passed exit deadline is only told.
void tell_watchdog_end(int code) {
  VQ_WARN(kLogTarget, "the exit watchdog's deadline passed; the headless shell leaves the process running",
          {"code", std::int64_t{code}});
}

// The handle the factory's caller owns. Dropping it releases one share of the HeadlessShell, which
// lives on only if someone, such as on_built, kept another.
class Forwarding final : public Shell {
 public:
  explicit Forwarding(std::shared_ptr<HeadlessShell> shell) : s_(std::move(shell)) {}
  bool post(std::function<void()> fn) override { return s_->post(std::move(fn)); }
  bool create_window(const WindowSpec& spec) override { return s_->create_window(spec); }
  WindowVisibility window_visibility(std::string_view label) override { return s_->window_visibility(label); }
  bool show_window(std::string_view label) override { return s_->show_window(label); }
  bool focus_window(std::string_view label) override { return s_->focus_window(label); }
  bool hide_window(std::string_view label) override { return s_->hide_window(label); }
  void close_window(std::string_view label) override { s_->close_window(label); }
  void set_theme(NativeTheme theme) override { s_->set_theme(theme); }
  void no_window_expected() override { s_->no_window_expected(); }
  TrayBackend& tray_backend() override { return s_->tray_backend(); }
  void show_message(MessageDialog dialog, std::function<void(MessageResult)> answered) override {
    s_->show_message(std::move(dialog), std::move(answered));
  }
  int run(RunEventHandler on_run_event) override { return s_->run(std::move(on_run_event)); }
  void exit(int code) override { s_->exit(code); }
  void restart() override { s_->restart(); }
  desktop_core::app::lifecycle::ExitAction watchdog_action() const override { return s_->watchdog_action(); }

 private:
  std::shared_ptr<HeadlessShell> s_;
};

}  // namespace

// The action is a free function that holds nothing of the shell.
desktop_core::app::lifecycle::ExitAction HeadlessShell::watchdog_action() const { return &tell_watchdog_end; }

ShellFactory HeadlessShell::factory(std::function<void(std::shared_ptr<HeadlessShell>)> on_built,
                                    std::optional<std::string> fail_with) {
  return [on_built = std::move(on_built),
          fail_with = std::move(fail_with)](AppConfig config) -> std::expected<std::unique_ptr<Shell>, std::string> {
    if (fail_with) return std::unexpected(*fail_with);
    auto shell = std::make_shared<HeadlessShell>(std::move(config));
    // Runs before the caller receives its handle and before any setup, so a test can script
    // dialogs or failures in time.
    if (on_built) on_built(shell);
    return std::make_unique<Forwarding>(std::move(shell));
  };
}

// Accepts closures before run() has started too; they wait in the queue. After the loop's end the
// closure is destroyed without being run.
bool HeadlessShell::post(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    if (!loop_gone_) {
      queue_.push_back(std::move(fn));
      wake_.notify_all();
      return true;
    }
  }
  VQ_INFO(kLogTarget, "an operation was posted after the event loop ended; dropped");
  return false;
}

bool HeadlessShell::create_window(const WindowSpec& spec) {
  std::lock_guard lock(mutex_);
  // A label already in use is refused and leaves the existing window as it is.
  if (loop_gone_ || windows_.contains(spec.label) || failing_requests_.contains("create")) return false;
  // A window created visible counts as shown once, a hidden one as zero times; neither starts
  // focused.
  WindowState state{spec, spec.visible, false, spec.visible ? 1 : 0, 0};
  windows_.emplace(spec.label, std::move(state));
  return true;
}

WindowVisibility HeadlessShell::window_visibility(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return WindowVisibility::absent;
  return it->second.visible ? WindowVisibility::visible : WindowVisibility::hidden;
}

bool HeadlessShell::show_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end() || failing_requests_.contains("show")) return false;
  it->second.visible = true;
  // Counts accepted requests, not changes: showing a visible window twice adds two.
  ++it->second.shows;
  return true;
}

bool HeadlessShell::hide_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end() || failing_requests_.contains("hide")) return false;
  // Only visibility changes; the focused flag stays as it was.
  it->second.visible = false;
  return true;
}

bool HeadlessShell::focus_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end() || failing_requests_.contains("focus")) return false;
  // Neither shows a hidden window nor clears the flag on other windows; that takes an unfocused
  // event.
  it->second.focused = true;
  ++it->second.focuses;
  return true;
}

void HeadlessShell::set_theme(NativeTheme theme) {
  std::lock_guard lock(mutex_);
  themes_.push_back(theme);
}

bool HeadlessShell::navigate(std::string_view label, std::string_view url) const {
  std::function<bool(std::string_view)> admits;
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return false;
    // Copied out so the filter runs without the lock: it may call back into the shell, and mutex_
    // is not recursive.
    admits = it->second.spec.admits_navigation;
  }
  // The origin is checked first, so the filter sees only app URLs. A window without a filter
  // admits them all.
  return is_app_url(url) && (!admits || admits(url));
}

void HeadlessShell::no_window_expected() {
  std::lock_guard lock(mutex_);
  ++no_window_notes_;
}

int HeadlessShell::no_window_notes() const {
  std::lock_guard lock(mutex_);
  return no_window_notes_;
}

std::vector<NativeTheme> HeadlessShell::themes() const {
  std::lock_guard lock(mutex_);
  return themes_;
}

void HeadlessShell::fail_window_requests(std::set<std::string, std::less<>> names) {
  std::lock_guard lock(mutex_);
  // Replaces the whole set, so an empty one lets every request succeed again.
  failing_requests_ = std::move(names);
}

// Goes straight to destroyed, without close_requested, so a hook cannot keep the window. An
// unknown label returns before any hook runs.
void HeadlessShell::close_window(std::string_view label) {
  {
    std::lock_guard lock(mutex_);
    if (!windows_.contains(label)) return;
  }
  window_event(label, WindowEvent::Kind::destroyed);
}

void HeadlessShell::show_message(MessageDialog dialog, std::function<void(MessageResult)> answered) {
  // Shared because the posted closure and the fallback below both need the handler; moved into the
  // closure alone, it would be lost when post refuses.
  auto shared = std::make_shared<std::function<void(MessageResult)>>(std::move(answered));
  bool posted = post([this, dialog = std::move(dialog), shared] {
    MessageResult result = MessageResult::of(MessageResult::Kind::cancel);
    {
      std::lock_guard lock(mutex_);
      dialogs_.push_back(dialog);
      if (!dialog_results_.empty()) {
        result = std::move(dialog_results_.front());
        dialog_results_.pop_front();
      }
    }
    // Called after the lock is released, so the handler may show another dialog or exit.
    if (*shared) (*shared)(std::move(result));
  });
  // With the loop gone the handler is answered at once, on the caller's thread.
  if (!posted && *shared) (*shared)(MessageResult::of(MessageResult::Kind::not_shown));
}

void HeadlessShell::start() {
  {
    std::lock_guard lock(mutex_);
    if (started_) return;
    // Set before the setup runs, so a nested or later start() does nothing.
    started_ = true;
  }
  if (config_.setup) config_.setup(*this);
}

// Takes one closure at a time and runs it unlocked, so it may post more: two queued closures, the
// first posting a third, give 3. A closure that keeps posting itself would keep this from
// returning. Exit requests are not looked at here.
std::size_t HeadlessShell::run_posted() {
  std::size_t ran = 0;
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return ran;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn();
    ++ran;
  }
}

int HeadlessShell::run(RunEventHandler on_run_event) {
  {
    std::lock_guard lock(mutex_);
    on_run_event_ = on_run_event;
    // Set before the setup runs, so an exit() called from the setup is queued for the loop below
    // instead of being recorded as ended without one.
    running_ = true;
  }
  start();
  int code = 0;
  for (;;) {
    std::function<void()> fn;
    std::optional<int> exit_code;
    bool restart = false;
    {
      std::unique_lock lock(mutex_);
      // The condition is tested before sleeping, so work queued earlier, for example by the setup,
      // is not missed.
      wake_.wait(lock, [&] { return !queue_.empty() || !pending_exits_.empty(); });
      // Exits overtake closures: with both waiting, the exit is handled first.
      if (!pending_exits_.empty()) {
        exit_code = pending_exits_.front().first;
        restart = pending_exits_.front().second;
        pending_exits_.pop_front();
      } else {
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
    }
    if (fn) {
      fn();
      continue;
    }
    RunEvent ev{RunEvent::Kind::exit_requested, exit_code, false};
    if (on_run_event) on_run_event(ev);
    // A handler that sets prevent_exit uses up this request and the loop goes on; a refused
    // restart therefore leaves no relaunch mark.
    if (ev.prevent_exit) continue;
    if (restart) {
      std::lock_guard lock(mutex_);
      relaunch_marked_ = true;
    }
    code = *exit_code;
    break;
  }
  RunEvent last{RunEvent::Kind::exit, code, false};
  // Closures posted during this event are still accepted, but the clear below drops them unrun.
  if (on_run_event) on_run_event(last);
  {
    std::lock_guard lock(channels_->mutex);
    // Closed only after the exit event, so texts sent while it is handled are still recorded.
    channels_->loop_gone = true;
  }
  std::lock_guard lock(mutex_);
  loop_gone_ = true;
  running_ = false;
  queue_.clear();
  if (relaunch_marked_) relaunched_ = config_.relaunch_args;
  return code;
}

void HeadlessShell::request_exit(int code, bool restart) {
  std::lock_guard lock(mutex_);
  // Restarts are counted apart, so their exit code does not show up in exit_requests().
  if (restart) {
    ++restart_requests_;
  } else {
    exit_requests_.push_back(code);
  }
  // True both before run() and after it. For example, exit(3) before run() sets
  // ended_without_loop_ to 3 and queues nothing, so a later run() does not see it.
  if (loop_gone_ || !running_) {
    // The loop cannot be reached: a real shell would end the process (or relaunch) here.
    ended_without_loop_ = code;
    if (restart) relaunched_ = config_.relaunch_args;
    return;
  }
  pending_exits_.emplace_back(code, restart);
  wake_.notify_all();
}

void HeadlessShell::exit(int code) { request_exit(code, false); }
void HeadlessShell::restart() { request_exit(kRestartExitCode, true); }

std::optional<Answer> HeadlessShell::AnswerSlot::wait(std::chrono::milliseconds patience) {
  std::unique_lock guard(mutex);
  // Returns at once if the answer is already there, and ends with none when the patience runs out.
  // The answer is copied, so it can be read again.
  answered.wait_for(guard, patience, [&] { return answer.has_value(); });
  return answer;
}

namespace {

// The resolver shares ownership of the slot, so an answer that comes after the test dropped its
// own pointer still has somewhere to go.
Resolver resolver_into(const std::shared_ptr<HeadlessShell::AnswerSlot>& slot) {
  return Resolver([slot](Answer a) {
    {
      std::lock_guard lock(slot->mutex);
      slot->answer = std::move(a);
    }
    // Notified after unlocking, so the woken waiter can take the mutex straight away.
    slot->answered.notify_all();
  });
}

}  // namespace

std::shared_ptr<HeadlessShell::AnswerSlot> HeadlessShell::invoke(Call call) {
  auto slot = std::make_shared<AnswerSlot>();
  // The web view's label is copied, not moved, because the channel factory below needs it too.
  Invocation invocation{std::move(call.name), std::move(call.payload), call.webview, std::move(call.window),
                        resolver_into(slot), nullptr, config_.state};
  // Captures the channel log rather than the shell, so channels can be opened and used without it.
  invocation.open_channel = [log = channels_, webview = call.webview](std::uint64_t callback) {
    return std::make_unique<HeadlessChannel>(log, webview, callback);
  };
  dispatch(config_, std::move(invocation));
  return slot;
}

std::shared_ptr<HeadlessShell::AnswerSlot> HeadlessShell::post_page_message(std::string label,
                                                                            std::string_view text) {
  auto slot = std::make_shared<AnswerSlot>();
  // The label serves as both web view and window. The resolver factory ignores the id it is given,
  // so any answer fills the one slot.
  PageSource source{label, label, [slot](std::uint64_t) { return resolver_into(slot); },
                    [log = channels_, webview = label](std::uint64_t callback) {
                      return std::make_unique<HeadlessChannel>(log, webview, callback);
                    }};
  take_page_message(config_, source, parse_page_message(text));
  return slot;
}

std::shared_ptr<HeadlessShell::AnswerSlot> HeadlessShell::invoke(std::string label, std::string name,
                                                                  std::optional<std::string> json) {
  Call call{label, label, std::move(name), {}};
  if (json) {
    auto payload = decode_payload('j', *json);
    // Text that does not decode leaves the payload as it is without JSON, and the call still goes
    // out.
    if (payload) call.payload = std::move(*payload);
  }
  return invoke(std::move(call));
}

bool HeadlessShell::window_event(std::string_view label, WindowEvent::Kind kind) {
  WindowEvent ev{std::string(label), kind, false, config_.state};
  // All hooks share one event and run in order, even after one has set prevent_close. They run
  // without the lock and before the lookup, so also for an unknown label, and one of them may
  // itself remove the window.
  for (auto& hook : config_.window_hooks) hook(ev);
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return false;
  switch (kind) {
    case WindowEvent::Kind::focused: it->second.focused = true; break;
    case WindowEvent::Kind::unfocused: it->second.focused = false; break;
    case WindowEvent::Kind::close_requested:
      // A kept window answers true and stays in the records; otherwise it is erased and the answer
      // is false, as it is for the other kinds.
      if (ev.prevent_close) return true;
      windows_.erase(it);
      break;
    case WindowEvent::Kind::destroyed: windows_.erase(it); break;
  }
  return false;
}

void HeadlessShell::terminate_signal() {
  // No signal is raised: the handler runs directly on the calling thread.
  if (config_.on_terminate) config_.on_terminate();
}

std::map<std::string, HeadlessShell::WindowState, std::less<>> HeadlessShell::windows() const {
  std::lock_guard lock(mutex_);
  // A copy taken under the lock, so the test's view does not change as the shell goes on.
  return windows_;
}

std::vector<std::string> HeadlessShell::channel(std::string_view webview, std::uint64_t callback) const {
  std::lock_guard lock(channels_->mutex);
  auto it = channels_->delivered.find(std::pair<std::string, std::uint64_t>(webview, callback));
  // A callback that never had a delivery and an unknown web view both give an empty list.
  return it == channels_->delivered.end() ? std::vector<std::string>{} : it->second;
}

void HeadlessShell::refuse_channels(std::string_view webview, bool refuse) {
  std::lock_guard lock(channels_->mutex);
  if (refuse) {
    // Applies to all callbacks of the web view, including channels already open; what was
    // delivered before stays recorded.
    channels_->refusing.emplace(webview);
  } else if (auto it = channels_->refusing.find(webview); it != channels_->refusing.end()) {
    channels_->refusing.erase(it);
  }
}

std::vector<MessageDialog> HeadlessShell::dialogs() const {
  std::lock_guard lock(mutex_);
  return dialogs_;
}

std::vector<int> HeadlessShell::exit_requests() const {
  std::lock_guard lock(mutex_);
  return exit_requests_;
}

int HeadlessShell::restart_requests() const {
  std::lock_guard lock(mutex_);
  return restart_requests_;
}

std::optional<ArgList> HeadlessShell::relaunched() const {
  std::lock_guard lock(mutex_);
  return relaunched_;
}

std::optional<int> HeadlessShell::ended_without_loop() const {
  std::lock_guard lock(mutex_);
  return ended_without_loop_;
}

bool HeadlessShell::loop_gone() const {
  std::lock_guard lock(mutex_);
  return loop_gone_;
}

void HeadlessShell::script_dialogs(std::deque<MessageResult> results) {
  std::lock_guard lock(mutex_);
  // Replaces results not yet used instead of adding to them.
  dialog_results_ = std::move(results);
}

}  // namespace velquarin_desktop_lib::platform::headless
