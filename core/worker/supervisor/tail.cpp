/*
 * Waits for a worker's exit report and keeps it in the cell, so the report is taken once and later
 * waits and reaps answer from the kept exit. kill_and_reap cancels the kill token first, then
 * waits through wait_exit_until, which races exited() against the clock.
 */
#include "core/worker/supervisor/tail.hpp"

#include <variant>

#include "core/log/log.hpp"
#include "core/rt/select.hpp"

namespace desktop_core::worker::supervisor::tail {

namespace asio = boost::asio;

asio::awaitable<void> ExitCell::exited() {
  if (exit) co_return;
  const rt::WaitStatus status = co_await report.ready();
  // A cut wait leaves exit empty, so a later wait can still take the report.
  if (status == rt::WaitStatus::cancelled || exit) co_return;
  // A watcher that ended without sending leaves the exit unknown.
  exit = report.try_recv().value_or(process::WorkerExit{});
}

asio::awaitable<std::optional<process::WorkerExit>> wait_exit_until(ExitCell& cell, rt::Instant deadline) {
  if (!cell.exit) co_await rt::select_biased(cell.exited(), cell.clock->sleep_until(deadline));
  co_return cell.exit;
}

asio::awaitable<process::WorkerExit> kill_and_reap(ExitCell& cell) {
  cell.kill.cancel();
  if (cell.exit) co_return *cell.exit;
  if (cell.reap_timed_out) co_return process::WorkerExit{};
  if (auto exit = co_await wait_exit_until(cell, rt::deadline_after(cell.clock->now(), kExitWait))) co_return *exit;
  VQ_WARN(kLogTarget, "worker was not reaped in time after the kill");
  cell.reap_timed_out = true;
  co_return process::WorkerExit{};
}

}  // namespace desktop_core::worker::supervisor::tail
