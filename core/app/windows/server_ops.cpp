// The worker's start, stop and restart from the dashboard, and the dashboard's link opening.

#include <utility>

#include "core/app/assembly/tasks.hpp"
#include "core/app/windows/blocking_step.hpp"
#include "core/app/windows/window_state.hpp"
#include "core/log/log.hpp"

namespace desktop_core::app::windows {
namespace {

const rt::PanicNote kStartNote{kLogTarget, "a worker start from the dashboard panicked"};

// What a server operation answers while the exit is under way, and when it is refused.
ServerOutcome closing_answer() { return ServerOutcome{}; }

ServerOutcome answered(bool ok, bool cancelled, ui::DashboardState state) {
  ServerOutcome outcome;
  outcome.ok = ok;
  outcome.cancelled = cancelled;
  outcome.state = std::move(state);
  return outcome;
}

// The start from the app on the blocking pool: the supervisor's answer, false without a worker (logged by
// start_worker) or when the job panicked or was cut.
asio::awaitable<bool> start_on_pool(RuntimeHandle runtime, std::shared_ptr<const assembly::WorkerSlot> slot) {
  auto job = [slot] { return assembly::start_worker(*slot).value_or(false); };
  auto starting = blocking_step(runtime, std::move(job));
  const std::optional<bool> started = co_await std::move(starting);
  co_return started.value_or(false);
}

}  // namespace

asio::awaitable<bool> WindowState::start_worker_task() const {
  // A task of its own: whoever awaits it may go away, the start still runs to its end.
  auto start = start_on_pool(in_.runtime, in_.worker);
  auto task = rt::spawn(in_.runtime.executor, std::move(start), kStartNote);
  const auto joined = co_await task.join();
  co_return joined && *joined;
}

asio::awaitable<ServerOutcome> WindowState::start_server() {
  const auto self = shared_from_this();
  if (is_closing()) co_return closing_answer();
  auto starting = start_worker_task();
  const bool ok = co_await std::move(starting);
  refresh();
  co_return answered(ok, false, built_state());
}

asio::awaitable<ServerOutcome> WindowState::stop_server() { return stop_or_restart(false); }

asio::awaitable<ServerOutcome> WindowState::restart_server() { return stop_or_restart(true); }

asio::awaitable<ServerOutcome> WindowState::stop_or_restart(bool restart) {
  const auto self = shared_from_this();
  if (is_closing()) co_return closing_answer();

  // Held from before the dialog until the answer is built, so a second stop or restart meanwhile is refused.
  std::optional<DialogGuard> held;
  const std::uint32_t sessions = (in_.worker->form == assembly::WorkerSlotForm::Supervisor && in_.worker->supervisor)
                                     ? in_.worker->supervisor->active_sessions()
                                     : 0;
  if (sessions > 0) {
    held = DialogGuard::try_acquire(dialog_flag_);
    if (!held) {
      VQ_DEBUG(kLogTarget, "a dialog operation is in flight; the stop is refused");
      co_return closing_answer();
    }
    // Arguments with destructors are named locals (see core/rt/wait.hpp).
    auto asking = confirm_interrupt(*this, ui_language(), sessions, *held);
    const bool accepted = co_await std::move(asking);
    if (!accepted) {
      held.reset();
      refresh();
      co_return answered(true, true, built_state());
    }
    if (is_closing()) {
      held.reset();
      co_return closing_answer();
    }
  }

  auto stopping = assembly::stop_worker(in_.worker);
  co_await std::move(stopping);
  if (restart && !is_closing()) {
    // Its answer does not change this one: the stop ran.
    auto starting = start_worker_task();
    co_await std::move(starting);
  }
  held.reset();
  refresh();
  co_return answered(true, false, built_state());
}

asio::awaitable<CommandOutcome> WindowState::open_dashboard_link(json::Value link) {
  const auto self = shared_from_this();
  const std::string* text = link.if_string();
  if (is_closing() || !text) co_return CommandOutcome{};
  std::optional<net::url::Url> admitted = match_link_rule(LinkRule::Dashboard, *text);
  if (!admitted) co_return CommandOutcome{};
  if (!opener_interval()) co_return CommandOutcome{};
  auto job = [links = in_.links, url = std::move(*admitted)] {
    return links->open_window_link(LinkRule::Dashboard, url);
  };
  auto opening = blocking_step(in_.runtime, std::move(job));
  const std::optional<bool> opened = co_await std::move(opening);
  refresh();
  co_return CommandOutcome{opened.value_or(false), std::nullopt};
}

}  // namespace desktop_core::app::windows
