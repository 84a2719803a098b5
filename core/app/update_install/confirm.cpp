/*
 * Runs a user's request to install a ready update, from admission to the end of the install task.
 * A dialog can sit in the middle, and its wait is long enough for the update or the exit to move
 * on, so what was checked before it is checked again after. The flow state behind the lock ties
 * concurrent requests together: dialog_open holds back a second unconfirmed request, while current
 * and handed_back turn away any request.
 */
#include "core/app/update_install/confirm.hpp"

#include <optional>
#include <string>
#include <utility>

#include "core/app/windows/blocking_step.hpp"
#include "core/i18n/lookup.hpp"
#include "core/log/log.hpp"

namespace desktop_core::app::update_install {
namespace {

// Clears the pending-dialog mark when the dialog step ends, also when its coroutine is cut during the dialog.
class DialogMark {
 public:
  explicit DialogMark(InstallFlowPort& flow) : flow_(flow) {}
  DialogMark(const DialogMark&) = delete;
  DialogMark& operator=(const DialogMark&) = delete;
  ~DialogMark() {
    if (armed_) clear();
  }
  // Clears the mark, once: a later dialog's mark is not ours to clear. Answers whether an attempt got attached
  // or the exit was handed back meanwhile.
  bool clear() {
    // Disarming first keeps the destructor from clearing a second time after an explicit call.
    armed_ = false;
    const LockedFlowState state = flow_.lock_state();
    state->dialog_open = false;
    return state->current || state->handed_back;
  }

 private:
  InstallFlowPort& flow_;
  bool armed_ = true;
};

InstallResult changed_during_dialog() {
  VQ_INFO(kLogTarget, "updater: the update changed during the dialog", {"code", "changed"});
  return InstallResult::changed;
}

}  // namespace

bool show_install_dialog(windows::DialogPort& dialogs, std::string_view language, InstallDialog dialog,
                         std::string_view message) {
  const bool offer = dialog == InstallDialog::download_offer;
  // Both confirmations share the title and the buttons; only their body differs.
  const std::string_view title = i18n::lookup(language, offer ? "desktop.title" : "desktop.confirm_install_title");
  std::string_view body = message;
  if (dialog == InstallDialog::confirmation) body = i18n::lookup(language, "desktop.confirm_install_body");
  if (dialog == InstallDialog::confirmation_idle) body = i18n::lookup(language, "desktop.confirm_install_body_idle");
  const std::string_view later = i18n::lookup(language, "desktop.btn_later");
  const std::string_view go_on =
      i18n::lookup(language, offer ? "desktop.tray.download_installer" : "desktop.btn_install_now");
  return dialogs.confirm(title, body, later, go_on);
}

boost::asio::awaitable<InstallResult> confirm_then_install(std::shared_ptr<InstallFlowPort> flow, bool confirmed) {
  const std::expected<util::version::Version, Refusal> admitted = flow->admit_install();
  if (!admitted) co_return refine_refusal(*flow, admitted.error());
  const util::version::Version version = *admitted;

  // A confirmed call never looks at dialog_open, so it can attach its attempt while another
  // request's dialog is still open; that request then ends as busy.
  if (!confirmed) {
    const bool ask = flow->session().is_translation_on();
    bool busy = false;
    {
      const LockedFlowState state = flow->lock_state();
      busy = state->dialog_open || state->current || state->handed_back;
      // Test and set share one lock hold, so two requests cannot both open a dialog. Without a
      // question the mark stays false.
      if (!busy) state->dialog_open = ask;
    }
    if (busy) co_return InstallResult::busy;

    if (ask) {
      DialogMark mark(*flow);
      auto job = [dialogs = flow->dialog_port(), language = flow->language()] {
        return show_install_dialog(*dialogs, language, InstallDialog::confirmation);
      };
      auto asking = windows::blocking_step(flow->runtime(), std::move(job));
      // A dialog that could not be shown, or a failed dialog job, is a no.
      const std::optional<bool> answer = co_await std::move(asking);
      const bool install_now = answer.value_or(false);
      // Checked before the answer: an attempt attached meanwhile gives busy even when the user
      // declined.
      if (mark.clear()) co_return InstallResult::busy;
      if (!install_now) {
        VQ_DEBUG(kLogTarget, "updater: the install was declined");
        co_return InstallResult::declined;
      }
      const std::expected<util::version::Version, Refusal> again = flow->admit_install();
      if (!again) {
        if (again.error() == Refusal::not_ready) co_return changed_during_dialog();
        co_return refine_refusal(*flow, again.error());
      }
      // If 1.4.0 was admitted before the dialog and 1.5.0 is admitted now, the user agreed to
      // something else, so nothing is installed.
      if (*again != version) co_return changed_during_dialog();
    }
  }

  auto installing = spawn_confirmed_install(flow, version);
  co_return co_await std::move(installing);
}

boost::asio::awaitable<InstallResult> spawn_confirmed_install(std::shared_ptr<InstallFlowPort> flow,
                                                             util::version::Version version) {
  std::shared_ptr<lifecycle::ExitWatch> attempt = flow->user_attempt(version);
  {
    // The state may have changed since the admission, so it is tested again and the attempt
    // attached under one lock hold. The block ends before the task is spawned and awaited, so the
    // lock is not held across the wait.
    const LockedFlowState state = flow->lock_state();
    if (state->current || state->handed_back) co_return InstallResult::busy;
    state->current = attempt;
  }
  rt::JoinHandle<InstallResult> task = flow->spawn_install(std::move(attempt));
  const std::expected<InstallResult, rt::TaskEnd> end = co_await task.join();
  co_return end.value_or(InstallResult::failed);
}

}  // namespace desktop_core::app::update_install
