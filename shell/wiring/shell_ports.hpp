#pragma once

// The shell handle the ports post to and the toasts shown through it. (The tray, the UI port and a notice's click
// are shell/ui's, the dialogs shell/dialog.hpp's.)

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/app/assembly/ports.hpp"
#include "core/app/effects/effects.hpp"
#include "shell/clipboard_port.hpp"
#include "shell/platform/shell.hpp"

namespace velquarin_desktop_lib::wiring {

// The shell handle the ports post to: empty until the setup hook sets it, gone once the loop ends.
class ShellSlot {
 public:
  // Called when the loop has ended, for whoever waits on something the loop was to do.
  using GoneListener = std::function<void()>;

  // On the loop's thread, once the shell exists.
  void set(platform::Shell* shell);
  // The loop's end: later posts are dropped, and the listeners of when_gone run (on this thread, outside the
  // slot's lock).
  void clear();
  // Posts `fn` to the event loop; false (and nothing runs) without a shell.
  bool post(std::function<void(platform::Shell&)> fn) const;
  // Whether the calling thread is the loop's (the one that set the shell).
  bool on_loop_thread() const;
  // Runs `gone` once the loop has ended, at once when it has already. The slot keeps only a weak reference: a
  // listener released before the end never runs.
  void when_gone(const std::shared_ptr<GoneListener>& gone) const;
  // The shell's toast presenter while the loop runs; none before, after, or without a notification centre.
  std::shared_ptr<platform::linux_ports::notify::ToastPresenter> toast_presenter() const;
  // The shell's clipboard while the loop runs; none before, after, or without one.
  std::shared_ptr<clipboard::ClipboardAccess> clipboard() const;
  // The shell's web engine version once the shell is set (kept after the loop's end); none before.
  std::optional<std::string> engine_version() const;

 private:
  std::atomic<platform::Shell*> shell_{nullptr};
  mutable std::mutex lock_;
  std::thread::id loop_thread_;                                  // guarded by lock_
  bool gone_ = false;                                            // guarded by lock_
  std::shared_ptr<platform::linux_ports::notify::ToastPresenter> presenter_;  // guarded by lock_
  std::shared_ptr<clipboard::ClipboardAccess> clipboard_;                     // guarded by lock_
  std::optional<std::string> engine_version_;                                 // guarded by lock_
  mutable std::vector<std::weak_ptr<GoneListener>> listeners_;  // guarded by lock_
};

// The toast presenter of the shell in the slot: a toast while no loop runs is not shown.
class SlotToastPresenter final : public platform::linux_ports::notify::ToastPresenter {
 public:
  explicit SlotToastPresenter(std::shared_ptr<const ShellSlot> shell) : shell_(std::move(shell)) {}
  bool show(std::string_view app_id, const platform::linux_ports::notify::Toast& toast,
            platform::linux_ports::notify::ToastHandler outcome) override;

 private:
  std::shared_ptr<const ShellSlot> shell_;
};


}  // namespace velquarin_desktop_lib::wiring
