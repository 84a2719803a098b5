/*
 * Passes toasts from submit to a single presenter thread through a bounded channel guarded by a
 * mutex and a condition variable. The first submit makes the channel and starts the thread; later
 * ones reuse both. The thread shares ownership of the channel and the presenter, so destroying the
 * queue only closes the channel and does not wait. Handlers are wrapped so that one outcome at
 * most reaches each of them.
 */
#include "shell/platform/linux/notify.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "core/log/log.hpp"
#include "core/rt/thread_name.hpp"

namespace velquarin_desktop_lib::platform::linux_ports::notify {

namespace {

struct Item {
  Toast toast;
  ToastHandler handler;
};

// Calls the handler with the first outcome only, under its panic guard.
ToastHandler first_outcome_only(ToastHandler handler) {
  // The flag is shared because a std::function can be copied: a click reported through one copy
  // and a close through another still count as one outcome. test_and_set is atomic, so the calls
  // may come from different threads.
  auto called = std::make_shared<std::atomic_flag>();
  return [called, handler = std::move(handler)](std::uint8_t outcome) {
    if (called->test_and_set()) return;
    try {
      handler(outcome);
    } catch (...) {
      VQ_ERROR(kLogTarget, "a toast event handler panicked");
    }
  };
}

}  // namespace

// A bounded channel of one sender (the queue) and one receiver (the toast thread).
class ToastQueue::Channel {
 public:
  enum class Sent : std::uint8_t { sent, full, gone };

  Sent try_send(Item item) {
    {
      std::lock_guard lock(mutex_);
      if (receiver_gone_) return Sent::gone;
      // Only waiting items count, not the one being shown: with one toast on its way to the
      // presenter and 32 waiting, the next is refused.
      if (items_.size() >= kQueueCapacity) return Sent::full;
      items_.push_back(std::move(item));
    }
    ready_.notify_one();
    return Sent::sent;
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_one();
  }

  // The next item; none once the channel is closed and empty, which ends the receiver.
  std::optional<Item> receive() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return closed_ || !items_.empty(); });
    // Closing alone does not end the receiver; items queued before it are still handed out. The
    // flag is set under the lock that saw the queue empty, so no item can slip in after the
    // receiver has given up.
    if (items_.empty()) {
      receiver_gone_ = true;
      return std::nullopt;
    }
    Item item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  void receiver_ended() {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    items_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Item> items_;
  bool closed_ = false;
  bool receiver_gone_ = false;
};

ThreadStarter detached_thread_starter() {
  return [](std::function<void()> body) {
    try {
      std::thread(std::move(body)).detach();
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  };
}

namespace {

void show_one(const std::string& app_id, ToastPresenter& presenter, Item item) {
  const ToastHandler outcome = first_outcome_only(std::move(item.handler));
  bool shown = false;
  try {
    shown = presenter.show(app_id, item.toast, outcome);
  } catch (...) {
    shown = false;
  }
  if (!shown) {
    VQ_WARN(kLogTarget, "a toast could not be shown");
    // Goes through the guarded handler, so a presenter that reported an outcome and then failed
    // does not cause a second one.
    outcome(2);
  }
}

}  // namespace

ToastQueue::ToastQueue(std::string app_id, std::shared_ptr<ToastPresenter> presenter, ThreadStarter start_thread)
    : app_id_(std::move(app_id)), presenter_(std::move(presenter)), start_thread_(std::move(start_thread)) {}

ToastQueue::~ToastQueue() {
  std::lock_guard lock(mutex_);
  if (channel_) channel_->close();
}

std::uint8_t ToastQueue::submit(Toast toast, ToastHandler handler) {
  std::shared_ptr<Channel> channel;
  {
    std::lock_guard lock(mutex_);
    if (!channel_) {
      auto fresh = std::make_shared<Channel>();
      // The thread owns the receiving end, the app id and the presenter, so it may outlive the queue.
      const bool started = start_thread_([fresh, app_id = app_id_, presenter = presenter_] {
        desktop_core::rt::set_current_thread_name(kThreadName);
        while (auto item = fresh->receive()) show_one(app_id, *presenter, std::move(*item));
        fresh->receiver_ended();
      });
      if (!started) {
        VQ_WARN(kLogTarget, "the toast thread could not be started");
        return kRefused;
      }
      // Kept only once the thread runs; after a failed start channel_ stays null and the next
      // submit tries again.
      channel_ = std::move(fresh);
    }
    channel = channel_;
  }
  // A refused item is destroyed without its handler being called, so the caller learns of the
  // refusal from the return value alone.
  switch (channel->try_send(Item{std::move(toast), std::move(handler)})) {
    case Channel::Sent::sent: return kQueued;
    case Channel::Sent::full: VQ_WARN(kLogTarget, "the toast queue is full; a notice was not shown"); return kRefused;
    case Channel::Sent::gone: return kRefused;
  }
  return kRefused;
}

}  // namespace velquarin_desktop_lib::platform::linux_ports::notify
