/*
 * Holds the bounded waits and worker helpers of the start and the exit, and wraps some of them as
 * named teardowns for the lifecycle. A drain action is handed a duration, cuts it to its own cap
 * where it has one, and answers whether it ran out of time; a plain action gets no duration. The
 * actions are ordinary lambdas that copy or move their captures into the arguments of a coroutine,
 * so the running work owns what it uses even if the action itself is destroyed.
 */
#include "core/app/assembly/tasks.hpp"

#include <algorithm>
#include <utility>

#include "core/app/shutdown/shares.hpp"
#include "core/app/shutdown/shutdown.hpp"
#include "core/log/log.hpp"
#include "core/rt/deadline.hpp"
#include "core/rt/select.hpp"

namespace desktop_core::app::assembly {

namespace {

asio::awaitable<void> finished_at_once() { co_return; }

}  // namespace

rt::Duration capped(rt::Duration d, rt::Duration cap) { return std::min(d, cap); }

// The clock is held by reference and must outlive the wait. True means the time ran out, the
// opposite sense of await_intro_flag_write.
asio::awaitable<bool> await_start_record(rt::Clock& clock, rt::WatchReceiver<std::uint8_t> record, rt::Duration d) {
  const rt::Instant limit = rt::saturating_add(clock.now(), d);
  auto won = co_await rt::select_biased(record.wait_for([](std::uint8_t value) { return value == 1; }),
                                        clock.sleep_until(limit));
  // Index 0 is the record's wait: reading 1 and losing the sender both count as finished. A
  // cancelled wait proves nothing, so it falls through to the clock. With 3 s allowed, a cancel
  // after 1 s answers false without a warning, while one at 3 s or later warns and answers true.
  if (won.index() == 0 && std::get<0>(won) != rt::WaitStatus::cancelled) co_return false;
  if (clock.now() < limit) co_return false;  // cut from outside before its time
  VQ_WARN(kLogTarget, "the start's record did not finish in time");
  co_return true;
}

// The slot is taken by value, so the coroutine keeps the supervisor alive until its stop handle
// has finished.
asio::awaitable<void> stop_worker(std::shared_ptr<const WorkerSlot> slot) {
  if (!slot || slot->form != WorkerSlotForm::Supervisor || !slot->supervisor) co_return;
  rt::WatchReceiver<std::uint8_t> handle = slot->supervisor->queue_shutdown();
  // A closed watch (every sender gone) counts as finished too.
  co_await handle.wait_for([](std::uint8_t value) { return value == 1; });
}

// None means that there was nothing to ask, while false is the supervisor's own answer; callers
// must keep the two apart. A Supervisor slot with a null pointer answers none without a log line.
std::optional<bool> start_worker(const WorkerSlot& slot) {
  switch (slot.form) {
    case WorkerSlotForm::Supervisor:
      if (slot.supervisor) return slot.supervisor->start_from_app();
      return std::nullopt;
    case WorkerSlotForm::NoWorkerBuilt:
      VQ_INFO(kWiringTarget, "no worker in this build; nothing started");
      return std::nullopt;
    case WorkerSlotForm::TokenRefused:
      VQ_INFO(kLogTarget, "no worker in this process (its token was refused); not started");
      return std::nullopt;
  }
  // Reached only by a value outside the enumerators. Leaving out a default case lets the compiler
  // warn when a new form is added.
  return std::nullopt;
}

void start_worker_detached(const WorkerSlot& slot) { (void)start_worker(slot); }

asio::awaitable<bool> await_intro_flag_write(rt::Clock& clock, rt::Duration d,
                                             std::optional<rt::JoinHandle<void>> write) {
  // Both a missing handle and an empty one mean that no write is pending.
  if (!write || !*write) co_return true;
  const rt::Instant limit = rt::saturating_add(clock.now(), d);
  // The winner is ignored on purpose: asking the handle afterwards also counts a write that
  // finished just as the limit fired.
  co_await rt::select_biased(write->wait(), clock.sleep_until(limit));
  if (write->finished()) co_return true;
  // Also when this wait is cut at its own limit: the write did not finish in time either way.
  if (clock.now() >= limit) VQ_WARN(kLogTarget, "the dashboard intro flag write did not finish in time");
  // A wait cut from outside before the limit also ends here, without the warning.
  co_return false;
}

asio::awaitable<void> on_tray_shown(std::function<void()> mark_started) {
  if (mark_started) mark_started();
  co_return;
}

lifecycle::Teardown attempt_record_teardown(std::shared_ptr<rt::Clock> clock,
                                            rt::WatchReceiver<std::uint8_t> record) {
  return lifecycle::Teardown::make_drain(
      "attempt-record",
      [clock = std::move(clock), record = std::move(record)](rt::Duration d) mutable -> asio::awaitable<bool> {
        // The inner lambda captures nothing and takes everything as arguments, which live in its
        // coroutine frame. That frame's shared clock is what keeps the reference given to
        // await_start_record valid.
        auto wait = [](std::shared_ptr<rt::Clock> clock, rt::WatchReceiver<std::uint8_t> record,
                       rt::Duration d) -> asio::awaitable<bool> {
          co_return co_await await_start_record(*clock, std::move(record), d);
        };
        // The cap only shortens: 5 s becomes 3 s, 1 s stays 1 s. The receiver is moved out of the
        // action, so a second call would wait on a moved-from one.
        return wait(clock, std::move(record), capped(d, kStartRecordCap));
      });
}

lifecycle::Teardown updater_teardown(util::service::Service<shutdown::UpdaterPort> updater) {
  return lifecycle::Teardown::make_drain(
      "updater", [updater = std::move(updater)](rt::Duration d) -> asio::awaitable<bool> {
        auto drain = [](util::service::Service<shutdown::UpdaterPort> updater,
                        rt::Duration d) -> asio::awaitable<bool> {
          // Turns the drain's outcome into the lifecycle's flag, where true stands for timed out.
          co_return (co_await updater->drain(d)) == shutdown::DrainOutcome::timed_out;
        };
        return drain(updater, capped(d, kUpdaterCap));
      });
}

// A plain teardown is given no duration, so the action cannot shorten the stop.
lifecycle::Teardown worker_teardown(std::shared_ptr<const WorkerSlot> slot) {
  return lifecycle::Teardown::make_plain("worker",
                                         [slot = std::move(slot)]() { return stop_worker(slot); });
}

lifecycle::Teardown bridges_teardown(std::shared_ptr<rt::Clock> clock,
                                     util::service::Service<bridge::scope::BridgeScopePort> bridges) {
  return lifecycle::Teardown::make_drain(
      "bridges", [clock = std::move(clock), bridges = std::move(bridges)](rt::Duration d) -> asio::awaitable<bool> {
        auto drain = [](std::shared_ptr<rt::Clock> clock,
                        util::service::Service<bridge::scope::BridgeScopePort> bridges,
                        rt::Duration d) -> asio::awaitable<bool> {
          co_await shutdown::drain_bridges_within(*clock, *bridges, shutdown::bridges_share(d));
          // The time limit is applied inside drain_bridges_within, on the share that bridges_share
          // takes from the duration. This teardown therefore does not report a timeout itself.
          co_return false;
        };
        return drain(clock, bridges, d);
      });
}

lifecycle::Teardown abort_teardown(std::string_view name, std::vector<rt::AbortHandle> tasks) {
  return lifecycle::Teardown::make_plain(name, [tasks = std::move(tasks)]() {
    // The aborts happen when the action is called, before its awaitable is awaited. As a
    // coroutine, the lambda would start later and read its captures through a closure that might
    // be gone by then.
    for (const rt::AbortHandle& task : tasks) task.abort();
    return finished_at_once();
  });
}

}  // namespace desktop_core::app::assembly
