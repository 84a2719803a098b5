#pragma once

// The toast queue: notices wait in a bounded queue of 32 that one thread of their own ("velquarin-toasts", started
// by the first notice) hands to the desktop's notification service through a presenter. Submitting never blocks: a
// full queue drops the notice.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace velquarin_desktop_lib::platform::linux_ports::notify {

inline constexpr std::string_view kLogTarget = "velquarin_desktop_lib::platform::windows::notify";
inline constexpr std::size_t kQueueCapacity = 32;
inline constexpr std::string_view kThreadName = "velquarin-toasts";

// Answers of submit.
inline constexpr std::uint8_t kQueued = 255;
inline constexpr std::uint8_t kRefused = 2;

// A toast's outcome: 0 activated, 1 dismissed, 2 not shown.
using ToastHandler = std::function<void(std::uint8_t outcome)>;

struct Toast {
  std::string title;
  std::string body;
};

// Shows toasts; called on the toast thread only.
class ToastPresenter {
 public:
  virtual ~ToastPresenter() = default;
  // Shows the toast under the app id; false when it could not be shown. `outcome` may be called later from any
  // thread, and more than once (a click is followed by a close): only its first call counts.
  virtual bool show(std::string_view app_id, const Toast& toast, ToastHandler outcome) = 0;
};

// Starts `body` on a thread of its own, left to run; false when no thread could be started.
using ThreadStarter = std::function<bool(std::function<void()> body)>;
ThreadStarter detached_thread_starter();

class ToastQueue {
 public:
  ToastQueue(std::string app_id, std::shared_ptr<ToastPresenter> presenter,
             ThreadStarter start_thread = detached_thread_starter());
  // Closes the queue; the thread shows what is queued and ends.
  ~ToastQueue();
  ToastQueue(const ToastQueue&) = delete;
  ToastQueue& operator=(const ToastQueue&) = delete;

  // kQueued, or kRefused when the notice was dropped (the queue is full, its thread could not be started or is gone).
  std::uint8_t submit(Toast toast, ToastHandler handler);

 private:
  class Channel;
  const std::string app_id_;
  const std::shared_ptr<ToastPresenter> presenter_;
  const ThreadStarter start_thread_;
  std::mutex mutex_;
  std::shared_ptr<Channel> channel_;  // the sending end; none until the first notice
};

}  // namespace velquarin_desktop_lib::platform::linux_ports::notify
