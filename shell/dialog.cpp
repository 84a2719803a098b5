/*
 * Turns the event loop's asynchronous message dialog into a blocking call, and builds the core's
 * dialog port on it. The asking thread posts a closure to the loop and sleeps on a Waiter, which
 * can be settled by the dialog's answer, by the loss of the last Reply or by the end of the loop.
 * NativeDialogs sends its dialogs through held_dialog, which puts a hold on the dock presence
 * around the backend's show.
 */
#include "shell/dialog.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/log/log.hpp"
#include "core/rt/panic_guard.hpp"

namespace velquarin_desktop_lib::dialog {
namespace {

namespace win = desktop_core::app::windows;
namespace rt = desktop_core::rt;
using platform::MessageDialog;
using platform::MessageResult;

MessageResult not_shown() { return MessageResult::of(MessageResult::Kind::not_shown); }

// Where the asking thread waits; the first answer settles it.
class Waiter {
 public:
  void settle(MessageResult result) {
    {
      std::lock_guard guard(mutex_);
      // The first result stands. After a click, the Reply's destructor still settles with
      // not_shown, and that call ends here.
      if (result_) return;
      result_ = std::move(result);
    }
    settled_.notify_all();
  }
  MessageResult wait() {
    std::unique_lock guard(mutex_);
    // The predicate lets the wait return at once if the answer came before it began, and sends a
    // spurious wake-up back to sleep.
    settled_.wait(guard, [this] { return result_.has_value(); });
    return *result_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable settled_;
  std::optional<MessageResult> result_;  // guarded by mutex_
};

// Held by whatever the loop keeps of the dialog (the posted closure, then the dialog's answer callback): when the
// loop drops all of it unanswered, the dialog was not shown.
class Reply {
 public:
  explicit Reply(std::shared_ptr<Waiter> waiter) : waiter_(std::move(waiter)) {}
  ~Reply() { waiter_->settle(not_shown()); }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  void answer(MessageResult result) { waiter_->settle(std::move(result)); }

 private:
  std::shared_ptr<Waiter> waiter_;
};

}  // namespace

MessageResult show_message_blocking(const wiring::ShellSlot& shell, platform::MessageDialog request) {
  if (shell.on_loop_thread()) {
    VQ_WARN(kLogTarget, "a blocking dialog was asked for on the event loop's thread; not shown");
    return not_shown();
  }
  const auto waiter = std::make_shared<Waiter>();
  // A loop that ends holds on to what it was given without ever running it: its end settles the wait.
  const auto gone = std::make_shared<wiring::ShellSlot::GoneListener>(
      [weak = std::weak_ptr<Waiter>(waiter)] {
        if (const auto waiting = weak.lock()) waiting->settle(not_shown());
      });
  // Registered before the post, so a loop that ends in between still settles the wait. The
  // listener holds the Waiter weakly and does not keep it alive.
  shell.when_gone(gone);
  {
    // The block drops this thread's own Reply before the wait. If it lived on, the loop could
    // discard its copies without the destructor running, and the wait would never return.
    auto reply = std::make_shared<Reply>(waiter);
    const bool posted = shell.post([reply, request = std::move(request)](platform::Shell& loop) mutable {
      loop.show_message(std::move(request), [reply](MessageResult result) { reply->answer(std::move(result)); });
    });
    if (!posted) return not_shown();
  }
  return waiter->wait();
}

MessageResult LoopDialogs::show(MessageDialog request) { return show_message_blocking(*shell_, std::move(request)); }

NativeDialogs::NativeDialogs(std::shared_ptr<MessageBackend> backend, std::shared_ptr<dock::DockPresence> dock)
    : backend_(std::move(backend)), dock_(std::move(dock)) {}

MessageResult NativeDialogs::held_dialog(MessageDialog request) {
  // Each of the three steps has its own guard, so a failed hold does not stop the dialog and a
  // failed dialog does not skip the release.
  const rt::PanicNote hold_note{kLogTarget, "the Dock icon could not be shown for a dialog"};
  rt::run_guarded(hold_note, [&] { dock_->hold(); });

  const rt::PanicNote show_note{kLogTarget, "a dialog could not be shown"};
  std::optional<MessageResult> result = rt::run_guarded(show_note, [&] { return backend_->show(std::move(request)); });
  // An empty result means the show panicked, which the guard reports under show_note; this branch
  // logs a backend that answered not_shown.
  if (result && result->kind == MessageResult::Kind::not_shown) {
    VQ_WARN(kLogTarget, "a dialog could not be shown");
  }

  const rt::PanicNote release_note{kLogTarget, "the Dock icon could not be hidden after a dialog"};
  rt::run_guarded(release_note, [&] { dock_->release_after(kDockReleaseDelay); });
  return result.value_or(not_shown());
}

win::ConfirmAnswer NativeDialogs::confirm_tristate(std::string_view title, std::string_view body,
                                                   std::string_view first, std::string_view second) {
  // The answer is told apart by its label alone, so equal labels would make the first button read
  // as yes.
  if (first == second) {
    VQ_WARN(kLogTarget, "a confirmation with two equal buttons was not shown");
    return win::ConfirmAnswer::not_shown;
  }
  MessageDialog request{std::string(title), std::string(body), MessageDialog::Kind::warning,
                        MessageDialog::Buttons::two_custom, std::string(first), std::string(second)};
  const MessageResult result = held_dialog(std::move(request));
  if (result.kind == MessageResult::Kind::not_shown) return win::ConfirmAnswer::not_shown;
  // With Cancel and Delete as the labels, Delete gives yes; Cancel, or a result of another kind,
  // gives no.
  const bool second_chosen = result.kind == MessageResult::Kind::custom && result.label == second;
  return second_chosen ? win::ConfirmAnswer::yes : win::ConfirmAnswer::no;
}

bool NativeDialogs::confirm(std::string_view title, std::string_view body, std::string_view first,
                            std::string_view second) {
  return confirm_tristate(title, body, first, second) == win::ConfirmAnswer::yes;
}

void NativeDialogs::inform(std::string_view title, std::string_view body) {
  held_dialog(MessageDialog{std::string(title), std::string(body), MessageDialog::Kind::info,
                            MessageDialog::Buttons::ok, {}, {}});
}

void NativeDialogs::inform_with_label(std::string_view title, std::string_view body, std::string_view label) {
  held_dialog(MessageDialog{std::string(title), std::string(body), MessageDialog::Kind::info,
                            MessageDialog::Buttons::one_custom, std::string(label), {}});
}

}  // namespace velquarin_desktop_lib::dialog
