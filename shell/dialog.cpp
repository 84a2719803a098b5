#include "shell/dialog.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/log/log.hpp"

namespace velquarin_desktop_lib::dialog {
namespace {

// Where the asking thread waits; the first answer settles it.
class Waiter {
 public:
  void settle(Choice choice) {
    {
      std::lock_guard guard(mutex_);
      if (choice_) return;
      choice_ = choice;
    }
    settled_.notify_all();
  }
  Choice wait() {
    std::unique_lock guard(mutex_);
    settled_.wait(guard, [this] { return choice_.has_value(); });
    return *choice_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable settled_;
  std::optional<Choice> choice_;  // guarded by mutex_
};

// Held by whatever the loop keeps of the dialog (the posted closure, then the dialog's answer callback): when the
// loop drops all of it unanswered, the dialog was not shown.
class Reply {
 public:
  explicit Reply(std::shared_ptr<Waiter> waiter) : waiter_(std::move(waiter)) {}
  ~Reply() { waiter_->settle(Choice::not_shown); }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  void answer(bool yes) { waiter_->settle(yes ? Choice::accepted : Choice::declined); }

 private:
  std::shared_ptr<Waiter> waiter_;
};

}  // namespace

Choice show_message_blocking(const wiring::ShellSlot& shell, platform::MessageDialog request) {
  if (shell.on_loop_thread()) {
    VQ_WARN(kLogTarget, "a blocking dialog was asked for on the event loop's thread; not shown");
    return Choice::not_shown;
  }
  const auto waiter = std::make_shared<Waiter>();
  // A loop that ends holds on to what it was given without ever running it: its end settles the wait.
  const auto gone = std::make_shared<wiring::ShellSlot::GoneListener>(
      [weak = std::weak_ptr<Waiter>(waiter)] {
        if (const auto waiting = weak.lock()) waiting->settle(Choice::not_shown);
      });
  shell.when_gone(gone);
  {
    auto reply = std::make_shared<Reply>(waiter);
    const bool posted = shell.post([reply, request = std::move(request)](platform::Shell& loop) mutable {
      loop.show_message(std::move(request), [reply](bool yes) { reply->answer(yes); });
    });
    if (!posted) return Choice::not_shown;
  }
  return waiter->wait();
}

}  // namespace velquarin_desktop_lib::dialog
