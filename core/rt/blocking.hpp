#pragma once

// The blocking pool: threads apart from the runtime's workers for work that blocks (file and system calls, waits
// on other processes). Awaiting a job never blocks a runtime thread.
//
//   auto read = [path] { return read_file(path); };   // a named local (see core/rt/wait.hpp)
//   auto bytes = co_await rt::spawn_blocking(pool, std::move(read));   // expected<R, TaskEnd>

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/rt/deadline.hpp"
#include "core/rt/wait.hpp"

namespace desktop_core::rt {

// How long a thread of the pool waits for a job before it ends.
inline constexpr Duration kBlockingKeepAlive = std::chrono::seconds(10);

// Starts threads on demand, up to max_threads; an idle thread takes the next job, and ends after `keep_alive`
// without one, so that a process at rest keeps none of the threads a burst of jobs started. Thread-safe.
class BlockingPool {
 public:
  // Threads carry `thread_name` (cut to the system's limit).
  explicit BlockingPool(std::size_t max_threads = 64, std::string thread_name = "velquarin-rt",
                        Duration keep_alive = kBlockingKeepAlive);
  // shutdown().
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Refuses new jobs, drops the jobs not started (their awaiters answer cancelled) and joins the threads, so it
  // waits for the jobs that are running: without a bound until they end, with one at most that long, after which
  // the threads of jobs still running are left to end on their own. Call it from a thread outside the pool; the
  // second call does nothing.
  void shutdown(std::optional<Duration> wait_at_most = std::nullopt);

  // Runs `job` on a pool thread and waits for it. Answers none when it ran to its end, TaskEnd::panicked when an
  // exception escaped it (dropped unread), TaskEnd::cancelled when the pool was shut down first or this wait was
  // cut. A cut wait leaves the job running; whatever it captured must stay valid without the awaiter.
  asio::awaitable<std::optional<TaskEnd>> run(std::move_only_function<void()> job);

  // Threads that have not ended.
  std::size_t thread_count() const;
  // Blocks the calling thread (outside the pool) until `settled(thread_count())` answers true or `bound` has
  // passed; answers its last answer. `settled` runs under the pool's lock (it must not call the pool).
  bool wait_threads(const std::function<bool(std::size_t)>& settled, Duration bound) const;

  // Jobs queued or running. A job leaves the count only after it has woken its awaiter, so once a job is out of
  // the count its awaiter's resumption is queued on the awaiter's executor already. For tests that move a virtual
  // clock only while the pool has nothing at work.
  std::size_t jobs() const;
  // Blocks the calling thread (outside the pool) until `settled(jobs())` answers true or `bound` has passed;
  // answers its last answer. `settled` runs under the pool's lock (it must not call the pool) at once, at each
  // change of the count and at each recheck_job_waiters().
  bool wait_jobs(const std::function<bool(std::size_t)>& settled, Duration bound) const;
  // Makes every wait_jobs ask its condition again, for conditions that also read state outside the pool.
  void recheck_job_waiters() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Runs `fn()` on the pool and answers its value, or why it gave none. The result travels through a shared slot,
// so the job may outlive a cut awaiter.
template <class F, class R = std::invoke_result_t<F&>>
asio::awaitable<std::expected<R, TaskEnd>> spawn_blocking(BlockingPool& pool, F fn) {
  // The job is built as a named local (see core/rt/wait.hpp).
  if constexpr (std::is_void_v<R>) {
    std::move_only_function<void()> job = std::move(fn);
    const std::optional<TaskEnd> end = co_await pool.run(std::move(job));
    if (end) co_return std::unexpected(*end);
    co_return std::expected<void, TaskEnd>();
  } else {
    auto slot = std::make_shared<std::optional<R>>();
    std::move_only_function<void()> job = [slot, fn = std::move(fn)]() mutable { slot->emplace(fn()); };
    const std::optional<TaskEnd> end = co_await pool.run(std::move(job));
    if (end) co_return std::unexpected(*end);
    co_return std::move(**slot);
  }
}

}  // namespace desktop_core::rt
