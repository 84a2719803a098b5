/*
 * Keeps dialogs that share a flag to one at a time and runs the interrupt confirmation on the
 * blocking pool. A caller takes a DialogGuard and hands it to confirm_interrupt, whose job holds
 * it while the window state's confirm step runs. ask_interrupt has the form of such a step and
 * adapts the port to what ui::confirm expects. The flag clears when the last copy of the guard
 * goes.
 */
#include "core/app/windows/dialogs.hpp"

#include "core/app/windows/blocking_step.hpp"
#include "core/app/windows/window_state.hpp"
#include "core/i18n/lookup.hpp"
#include "core/ui/confirm.hpp"
#include "core/util/service.hpp"

namespace desktop_core::app::windows {
namespace {

class NullDialogs final : public DialogPort {
 public:
  bool confirm(std::string_view, std::string_view, std::string_view, std::string_view) override { return false; }
  ConfirmAnswer confirm_tristate(std::string_view, std::string_view, std::string_view, std::string_view) override {
    return ConfirmAnswer::not_shown;
  }
  void inform(std::string_view, std::string_view) override {}
  void inform_with_label(std::string_view, std::string_view, std::string_view) override {}
};

// The confirmation's dialog as the port's confirm.
class PortConfirm final : public ui::confirm::ConfirmDialog {
 public:
  explicit PortConfirm(DialogPort& dialogs) : dialogs_(dialogs) {}
  bool show(std::string_view title, std::string_view body, std::string_view cancel,
            std::string_view action) override {
    return dialogs_.confirm(title, body, cancel, action);
  }

 private:
  DialogPort& dialogs_;
};

}  // namespace

std::string translated(std::string_view language, std::string_view key) {
  return std::string(i18n::lookup(language, key));
}

std::shared_ptr<DialogPort> DialogPort::null_object() {
  return util::service::shared_null<DialogPort, NullDialogs>();
}

// Guard copies share one Hold, so the destructor clears the flag once, after the last of them. A
// copied Hold would clear it while another still counted on it, hence the deleted copies. Owning
// the flag keeps it alive as long as its guards.
struct DialogGuard::Hold {
  explicit Hold(std::shared_ptr<DialogFlag> held) : flag(std::move(held)) {}
  ~Hold() { flag->set_.exchange(0); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  std::shared_ptr<DialogFlag> flag;
};

std::optional<DialogGuard> DialogGuard::try_acquire(const std::shared_ptr<DialogFlag>& flag) {
  // The exchange returns the previous value: 0 means this caller has just set the flag, 1 that
  // somebody else holds it, and writing 1 again changes nothing.
  if (flag->set_.exchange(1) != 0) return std::nullopt;
  return DialogGuard(std::make_shared<Hold>(flag));
}

bool ask_interrupt(DialogPort& dialogs, std::string_view language, bool interrupts_session) {
  PortConfirm dialog(dialogs);
  return ui::confirm::ask(dialog, language, interrupts_session);
}

boost::asio::awaitable<bool> confirm_interrupt(const WindowState& state, std::string language,
                                               std::uint32_t sessions, DialogGuard guard) {
  // The job owns its port, step, language and guard, so it needs nothing from this coroutine once
  // queued. The state is a reference and is used only before the co_await.
  auto job = [dialogs = state.dialogs(), confirm = state.confirm_step(), language = std::move(language), sessions,
              hold = std::optional<DialogGuard>(std::move(guard))]() mutable {
    // The job's clone goes when the job ends, whichever way it ends, not when the pool drops the job.
    const DialogGuard clone = std::move(*hold);
    hold.reset();
    return confirm(*dialogs, language, sessions > 0);
  };
  auto asking = blocking_step(state.runtime(), std::move(job));
  const std::optional<bool> answer = co_await std::move(asking);
  co_return answer.value_or(false);
}

}  // namespace desktop_core::app::windows
