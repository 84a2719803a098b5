/*
 * Runs one io_context on a fixed set of threads that share a heap-allocated State. build() creates
 * the State, then starts the workers, each of which records its id and stays in the context's run
 * loop. shutdown() takes this apart in a fixed order: workers stopped and joined, context
 * destroyed, blocking pool shut down last.
 */
#include "core/rt/runtime.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/rt/thread_name.hpp"

namespace desktop_core::rt {

struct Runtime::State {
  explicit State(const RuntimeOptions& options, std::size_t workers)
      : blocking(options.max_blocking_threads, options.thread_name), thread_name(options.thread_name) {
    io.emplace(static_cast<int>(workers));
    work.emplace(io->get_executor());
  }

  // Optional so that shutdown() can destroy the context while the rest of State lives on.
  std::optional<asio::io_context> io;
  // Keeps run() from returning while no handler is queued; without it an idle worker would end at
  // once.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  BlockingPool blocking;
  std::string thread_name;
  std::vector<std::thread> threads;
  mutable std::mutex ids_lock;  // guards ids
  std::set<std::thread::id> ids;
  std::once_flag shut_down;

  void run_worker() {
    set_current_thread_name(thread_name);
    {
      std::lock_guard guard(ids_lock);
      ids.insert(std::this_thread::get_id());
    }
    for (;;) {
      try {
        // Returns normally once the context is stopped; after an exception it may be called again
        // without a restart.
        io->run();
        return;
      } catch (...) {
        // A handler that throws must not take a worker with it; tasks carry their own guard.
      }
    }
  }

  void stop_and_join() {
    work.reset();
    io->stop();
    for (auto& thread : threads) {
      // Joining itself would throw; a worker that shuts its own runtime down is left to return.
      if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
      } else if (thread.joinable()) {
        thread.join();
      }
    }
    threads.clear();
  }
};

Runtime::Runtime() = default;

std::expected<std::unique_ptr<Runtime>, std::error_code> Runtime::build(const RuntimeOptions& options) {
  std::size_t workers = options.worker_threads;
  // With 15 processors this gives 2, with one it gives 1; an unknown count, reported as 0, also
  // gives 1.
  if (workers == 0) workers = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kDefaultWorkers);
  std::unique_ptr<Runtime> runtime(new Runtime());
  runtime->state_ = std::make_unique<State>(options, workers);
  State& state = *runtime->state_;
  for (std::size_t i = 0; i < workers; ++i) {
    try {
      state.threads.emplace_back([&state] { state.run_worker(); });
    } catch (const std::system_error& error) {
      // Joins the workers already started; the destructor's own call then finds the once_flag
      // used.
      runtime->shutdown();
      return std::unexpected(error.code());
    }
  }
  return runtime;
}

Runtime::~Runtime() { shutdown(); }

// Valid only before shutdown(), which empties io.
asio::io_context& Runtime::context() { return *state_->io; }

Executor Runtime::executor() { return state_->io->get_executor(); }

BlockingPool& Runtime::blocking() { return state_->blocking; }

// Answers 0 after shutdown(), which clears the list.
std::size_t Runtime::worker_count() const { return state_->threads.size(); }

void Runtime::shutdown(std::optional<Duration> blocking_wait_at_most) {
  if (!state_) return;
  // A concurrent second caller blocks here until the first has finished, and its own time limit is
  // ignored.
  std::call_once(state_->shut_down, [this, blocking_wait_at_most] {
    state_->stop_and_join();
    // Destroying the context destroys the frames of the tasks still pending; their handles answer cancelled.
    state_->io.reset();
    state_->blocking.shutdown(blocking_wait_at_most);
  });
}

bool Runtime::on_worker_thread() const {
  std::lock_guard guard(state_->ids_lock);
  return state_->ids.contains(std::this_thread::get_id());
}

}  // namespace desktop_core::rt
