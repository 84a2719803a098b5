#pragma once

// The process's async runtime: one io_context run by N worker threads named "velquarin-rt", and the blocking pool.
// One per process, built early and shut down by the process's last step.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/rt/blocking.hpp"
#include "core/rt/panic_guard.hpp"
#include "core/rt/spawn.hpp"

namespace boost::asio {
class io_context;
}

namespace desktop_core::rt {

// The workers of a default runtime. They share one queue, so each further worker adds hand-offs between threads
// and contention on the queue's lock rather than capacity: with one per processor (15) the worker link moved
// 64 KiB messages at a fifth of the speed it has with two, for four times the processor time. The program's work on
// the runtime is I/O and short handlers; what blocks runs on the blocking pool.
inline constexpr std::size_t kDefaultWorkers = 2;

struct RuntimeOptions {
  // Worker threads; 0 means kDefaultWorkers, or one on a machine with a single processor.
  std::size_t worker_threads = 0;
  // Upper bound of the blocking pool's threads, started on demand.
  std::size_t max_blocking_threads = 64;
  // Every thread's name, cut to the system's limit.
  std::string thread_name = "velquarin-rt";
};

class Runtime {
 public:
  // Starts the worker threads. Answers the system error that stopped a thread from starting (the threads started
  // before it are stopped and joined again).
  static std::expected<std::unique_ptr<Runtime>, std::error_code> build(const RuntimeOptions& options = {});

  // shutdown().
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context();
  Executor executor();
  BlockingPool& blocking();
  std::size_t worker_count() const;

  template <class T>
  JoinHandle<T> spawn(asio::awaitable<T> task, PanicNote note) {
    return rt::spawn(executor(), std::move(task), std::move(note));
  }

  // Runs `task` to its end on the runtime, blocking the calling thread (the main thread, say), and answers its
  // outcome. Bound it in time inside the task (a race with a sleep of the injected clock). Never call it on one
  // of the runtime's threads.
  template <class T>
  std::expected<T, TaskEnd> block_on(asio::awaitable<T> task, PanicNote note) {
    return spawn(std::move(task), std::move(note)).wait_blocking();
  }

  // Stops the workers, drops every task still pending (their handles answer TaskEnd::cancelled; their frames are
  // destroyed), joins the worker threads, then shuts the blocking pool down, waiting for its running jobs at
  // most `blocking_wait_at_most` when given (BlockingPool::shutdown). Call it from a thread that is not one of
  // the runtime's; the second call does nothing.
  void shutdown(std::optional<Duration> blocking_wait_at_most = std::nullopt);

  // True on one of this runtime's worker threads.
  bool on_worker_thread() const;

 private:
  Runtime();
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace desktop_core::rt
