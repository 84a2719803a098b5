/*
 * Records why a start failed while that start is being unwound. The wiring offers a reason to the
 * shared cell; the teardown later takes it, and the record is written on the blocking pool, or
 * inline without one, in a race against a timer. The teardown goes on when either ends, so a slow
 * write can't hold up the unwinding beyond the capped grant when it runs on the pool. The code 2
 * from the writer is the one that counts as success.
 */
#include "shell/wiring/failed_start.hpp"

#include <string>
#include <utility>

#include "core/log/log.hpp"
#include "core/rt/blocking.hpp"
#include "core/rt/select.hpp"
#include "core/rt/spawn.hpp"
#include "shell/wiring/wall_clock.hpp"

namespace velquarin_desktop_lib::wiring {
namespace {

namespace rt = desktop_core::rt;

const rt::PanicNote kRecordNote{kLogTarget, "the record of the failed start panicked"};

// The record job's answer: the writer's code, or none when the job panicked or was cancelled.
asio::awaitable<std::optional<std::uint8_t>> run_record(desktop_core::app::RuntimeHandle runtime,
                                                        std::shared_ptr<const StartRecorder> recorder,
                                                        std::uint8_t reason) {
  // Every argument of a co_await below is a named local (see core/rt/wait.hpp).
  if (runtime.blocking) {
    // The job holds its own reference to the recorder, since a write that misses the deadline may
    // still be running after the waiting task has returned.
    auto job = [recorder, reason] { return record_failed_start(*recorder, reason); };
    auto done = co_await rt::spawn_blocking(*runtime.blocking, std::move(job));
    if (!done) co_return std::nullopt;
    co_return *done;
  }
  // Inline, a throwing writer gives the same empty answer as a job that panicked on the pool.
  try {
    co_return record_failed_start(*recorder, reason);
  } catch (...) {
    co_return std::nullopt;
  }
}

}  // namespace

asio::awaitable<bool> launch_record_action(desktop_core::app::RuntimeHandle runtime, std::shared_ptr<rt::Clock> clock,
                                           std::shared_ptr<FailedStartReason> cell,
                                           std::shared_ptr<const StartRecorder> recorder, rt::Duration granted) {
  // Taking the reason empties the cell, so running the action again records nothing a second time.
  const std::uint8_t reason = cell->take();
  if (reason == kNoFailedStart) co_return false;
  auto task = failed_start_record_task(runtime, std::move(clock), std::move(recorder), reason,
                                       capped_record_time(granted));
  co_return co_await std::move(task);
}

// The numbers mirror the FailedStart enumerators, so a new reason needs a case here too. It takes
// a raw byte because the cell can also hold 255 for no reason.
std::string_view failed_start_text(std::uint8_t reason) {
  switch (reason) {
    case 0: return "store";
    case 1: return "device_id";
    case 2: return "fingerprint";
    case 3: return "task";
    case 4: return "transport";
    default: return "none";
  }
}

bool FailedStartReason::offer(FailedStart reason) {
  std::lock_guard guard(mutex_);
  // If store is offered and then task, store stays and the second call answers false. Once the
  // reason has been taken, the cell accepts a new one.
  if (value_ != kNoFailedStart) return false;
  value_ = static_cast<std::uint8_t>(reason);
  return true;
}

std::uint8_t FailedStartReason::take() {
  std::lock_guard guard(mutex_);
  // Read and reset happen under one lock, so two takers can't both get the same reason.
  return std::exchange(value_, kNoFailedStart);
}

std::uint8_t FailedStartReason::peek() const {
  std::lock_guard guard(mutex_);
  return value_;
}

std::uint8_t record_failed_start(const StartRecorder& recorder, std::uint8_t reason) {
  // An empty writer answers the success code, so the task logs no warning for it.
  if (!recorder.write) return 2;
  return recorder.write(recorder.data_path, FailedStartEvent{recorder.launch_id, recorder.unstable_streak, reason});
}

rt::Duration capped_record_time(rt::Duration granted) {
  // A grant of 10 s becomes 3 s; a grant of 1 s stays 1 s.
  return granted > kFailedStartRecordCap ? rt::Duration(kFailedStartRecordCap) : granted;
}

asio::awaitable<bool> failed_start_record_task(desktop_core::app::RuntimeHandle runtime,
                                               std::shared_ptr<rt::Clock> clock,
                                               std::shared_ptr<const StartRecorder> recorder, std::uint8_t reason,
                                               rt::Duration capped) {
  // The text is made up front for the two warnings; the record itself carries the number.
  const std::string why(failed_start_text(reason));
  // A deadline past the end of the range saturates to kNever and so never fires.
  const rt::Instant deadline = rt::saturating_add(clock->now(), capped);
  auto record = run_record(runtime, std::move(recorder), reason);
  auto job = rt::spawn(runtime.executor, std::move(record), kRecordNote);
  // The record is looked at before the timer at each wake-up.
  auto ended = job.wait();
  auto timer = clock->sleep_until(deadline);
  (void)co_await rt::select_biased(std::move(ended), std::move(timer));
  // The job's own state decides, not which side of the select won, so a record that ended together
  // with the timer still counts as ended.
  if (!job.finished()) {
    VQ_WARN(kLogTarget, "the record of the failed start did not finish in time", {"reason", why});
    co_return true;
  }
  auto outcome = job.take();
  // The outer layers tell whether the spawned task gave a result, the next is run_record's
  // optional, and the innermost is the writer's code. Each is checked before the one inside it is
  // read, so an empty layer counts as not written.
  const bool written = outcome && *outcome && **outcome && ***outcome == 2;
  if (!written) VQ_WARN(kLogTarget, "the failed start could not be recorded", {"reason", why});
  co_return false;
}

desktop_core::app::lifecycle::Teardown launch_record_teardown(desktop_core::app::RuntimeHandle runtime,
                                                              std::shared_ptr<rt::Clock> clock,
                                                              std::shared_ptr<FailedStartReason> cell,
                                                              std::shared_ptr<const StartRecorder> recorder) {
  // The action is a plain lambda over a free coroutine: the coroutine's frame owns copies of everything it uses.
  return desktop_core::app::lifecycle::Teardown::make_drain(
      "launch-record", [runtime, clock = std::move(clock), cell = std::move(cell),
                        recorder = std::move(recorder)](rt::Duration granted) {
        return launch_record_action(runtime, clock, cell, recorder, granted);
      });
}

}  // namespace velquarin_desktop_lib::wiring
