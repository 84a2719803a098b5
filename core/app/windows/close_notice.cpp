// The dashboard's close button: the one-time notice that the app keeps running in the tray, and the
// dashboardIntroShownV1 flag that remembers it (stored after the notice, after a hide and at the exit).

#include <string>
#include <utility>

#include "core/app/windows/blocking_step.hpp"
#include "core/app/windows/window_state.hpp"
#include "core/log/log.hpp"

namespace desktop_core::app::windows {
namespace {

namespace cs = store::config_store;

const rt::PanicNote kExitWriteNote{kLogTarget, "the dashboard intro flag write panicked"};

// Anything but a stored true reads as not shown yet.
bool stored_flag(const cs::ConfigStore& config) {
  return config.read([](const store::config::ConfigDocument& doc) { return doc.dashboard_intro_shown_v1 == true; });
}

asio::awaitable<void> write_flag(std::shared_ptr<const WindowState> state) {
  // The job shares ownership of the state, so the write can finish after the window's other owners
  // are gone. It returns true because blocking_step takes no void jobs.
  auto job = [state] {
    state->store_intro_flag();
    return true;
  };
  auto writing = blocking_step(state->runtime(), std::move(job));
  co_await std::move(writing);
}

}  // namespace

void WindowState::store_intro_flag() const {
  // A flag that is already set is not written again, so the callers need not check it first.
  if (stored_flag(*in_.config)) return;
  auto written = cs::update(*in_.config, [](store::config::ConfigDocument& doc) { doc.dashboard_intro_shown_v1 = true; });
  if (!written) {
    VQ_WARN(kLogTarget, "the dashboard intro flag could not be stored", {"error", written.error().display()});
  }
}

bool WindowState::intro_shown() const { return stored_flag(*in_.config); }

asio::awaitable<CloseAnswer> WindowState::close_requested() {
  const auto self = shared_from_this();
  // The exit is tested before the open notice, so a close during the exit gets keep_for_exit even
  // with the dialog up.
  if (is_closing()) co_return CloseAnswer::keep_for_exit;
  if (intro_flag_->is_set()) co_return CloseAnswer::keep_for_notice;

  auto read_job = [config = in_.config] { return stored_flag(*config); };
  auto reading = blocking_step(in_.runtime, std::move(read_job));
  const std::optional<bool> stored = co_await std::move(reading);
  // A read that failed counts as not shown: the notice may then appear once too often, but is not
  // lost.
  if (stored.value_or(false)) co_return CloseAnswer::hide;

  // Two close requests can both pass the first test while their reads run. Only one gets the
  // guard; the other leaves the window to the open notice.
  std::optional<DialogGuard> held = DialogGuard::try_acquire(intro_flag_);
  if (!held) co_return CloseAnswer::keep_for_notice;

  const std::string language = ui_language();
  auto notice = [dialogs = in_.dialogs, title = looked_up(language, "desktop.title"),
                 body = looked_up(language, "desktop.ux.trayNotice"),
                 label = looked_up(language, "desktop.ux.hideToTray"),
                 hold = std::optional<DialogGuard>(*held)]() mutable {
    // The job's own copy keeps the flag held while the dialog is open, even if this coroutine is
    // dropped. Moved into a local, it is released when the job returns.
    const DialogGuard clone = std::move(*hold);
    hold.reset();
    dialogs->inform_with_label(title, body, label);
    return true;
  };
  auto showing = blocking_step(in_.runtime, std::move(notice));
  const std::optional<bool> shown = co_await std::move(showing);
  if (!shown) VQ_WARN(kLogTarget, "the dashboard intro dialog failed; treated as answered");

  // An exit may have begun while the dialog was open; the flag is then not written here.
  if (is_closing()) {
    held.reset();
    co_return CloseAnswer::keep_for_exit;
  }
  auto writing = write_flag(self);
  co_await std::move(writing);
  // Released only after the write, so a close in between does not bring up a second notice.
  held.reset();
  co_return CloseAnswer::hide;
}

asio::awaitable<void> WindowState::after_hide() {
  const auto self = shared_from_this();
  if (is_closing()) co_return;
  auto writing = write_flag(self);
  co_await std::move(writing);
}

void WindowState::spawn_intro_write_on_exit() {
  {
    std::lock_guard guard(mutex_);
    if (!shown_) return;
  }
  // The write goes without a check of the exit: it is the exit that asks for it.
  auto writing = write_flag(shared_from_this());
  auto task = rt::spawn(in_.runtime.executor, std::move(writing), kExitWriteNote);
  std::optional<rt::JoinHandle<void>> released;  // detached after the lock, never awaited
  std::lock_guard guard(mutex_);
  released = std::exchange(write_, std::move(task));
}

std::optional<rt::JoinHandle<void>> WindowState::take_pending_write() {
  std::lock_guard guard(mutex_);
  // The exchange empties write_, so the handle is given out once.
  return std::exchange(write_, std::nullopt);
}

}  // namespace desktop_core::app::windows
