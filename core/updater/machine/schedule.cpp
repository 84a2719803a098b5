#include "core/updater/machine/schedule.hpp"

#include <utility>

#include "core/log/log.hpp"
#include "core/rt/deadline.hpp"
#include "core/rt/select.hpp"

namespace desktop_core::updater::machine {

asio::awaitable<void> schedule(std::shared_ptr<UpdaterMachine> machine) {
  if (machine->schedule_started_before()) {
    VQ_DEBUG(kLogTarget, "updater: the schedule already runs");
    co_return;
  }
  const rt::CancelToken close = machine->close_token();
  rt::Clock& clock = machine->clock();

  rt::WatchReceiver<bool> bound = machine->bound();
  const auto is_bound = [](bool value) { return value; };
  auto found = co_await rt::select_biased(close.cancelled(), bound.wait_for(is_bound));
  if (found.index() == 0 || std::get<1>(found) != rt::WaitStatus::ready) co_return;

  // The grid starts at the moment the machine was found bound, so the first check starts at once.
  rt::Instant deadline = clock.now();
  for (;;) {
    auto tick = co_await rt::select_biased(close.cancelled(), clock.sleep_until(deadline));
    if (tick.index() == 0 || std::get<1>(tick) != rt::WaitStatus::ready) co_return;
    // The reply is not looked at: a scheduled check that fails only changes the published status.
    auto checked = co_await rt::select_biased(close.cancelled(), request_check(machine, false));
    if (checked.index() == 0) co_return;
    const rt::Instant now = clock.now();
    do {
      deadline = rt::saturating_add(deadline, kCheckPeriod);
    } while (deadline <= now);
  }
}

asio::awaitable<void> sweep_step(std::shared_ptr<UpdaterMachine> machine, std::uint8_t candidates_only) {
  if (machine->closed() || !machine->gate().try_enter()) {
    VQ_DEBUG(kLogTarget, "updater: no sweep after the close");
    co_return;
  }
  rt::GateEntry entry(machine->gate());
  // The job leaves the gate when it ends, and also when the pool drops it unrun.
  std::move_only_function<void()> job = [backend = machine->installer_backend(), only = candidates_only != 0,
                                         entry = std::move(entry)]() mutable {
    const rt::GateEntry held(std::move(entry));
    if (backend) backend->sweep(only);
  };
  const std::optional<rt::TaskEnd> end = co_await machine->blocking().run(std::move(job));
  if (end) VQ_WARN(kLogTarget, "updater: a sweep did not finish", {"code", "sweep_panicked"});
}

asio::awaitable<void> discard_step(std::shared_ptr<UpdaterMachine> machine) {
  std::vector<rt::JoinHandle<std::optional<rt::TaskEnd>>> handles = machine->take_discards();
  for (rt::JoinHandle<std::optional<rt::TaskEnd>>& handle : handles) {
    const std::expected<std::optional<rt::TaskEnd>, rt::TaskEnd> joined = co_await handle.join();
    if (!joined || joined->has_value()) {
      VQ_WARN(kLogTarget, "updater: a discard did not finish", {"code", "discard_panicked"});
    }
  }
}

}  // namespace desktop_core::updater::machine
