#pragma once

// Spawning tasks. A task is a coroutine started on an executor under the panic guard; its JoinHandle tells a value,
// a panic and a cancellation apart. A cancelled task is never reported as panicked.
//
//   auto handle = rt::spawn(ex, watch_second_launch(dir), {"velquarin_desktop_lib::instance", "watcher panicked"});
//   handle.abort();                       // cut at its current (or next) await
//   auto end = co_await handle.join();    // std::expected<T, TaskEnd>
//
// Each task runs on a strand of its own: its steps never run in parallel, though they may move between threads.
// Whatever the task refers to must outlive it; a lambda coroutine must take what it needs as parameters, never
// as captures (the lambda object dies at the end of the spawning statement, its coroutine lives on).

#include <atomic>
#include <condition_variable>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/rt/panic_guard.hpp"
#include "core/rt/wait.hpp"

namespace desktop_core::rt {

using Executor = asio::any_io_executor;

namespace detail {

// What a task shares with its handles. Written by the task's frame (on the task's own strand), read by handles on
// any thread after `finished` (acquire).
class TaskCore {
 public:
  explicit TaskCore(PanicNote note);
  virtual ~TaskCore();
  TaskCore(const TaskCore&) = delete;
  TaskCore& operator=(const TaskCore&) = delete;

  // Asks for the task to be cut at its current await (or its first one when it has not started). Thread-safe;
  // once finished it does nothing.
  void request_abort();
  bool finished() const { return finished_.load(std::memory_order_acquire); }
  // Blocks the calling thread until the task has ended.
  void wait_finished_blocking();
  // Valid once finished: none for a value.
  std::optional<TaskEnd> end() const { return end_; }
  asio::awaitable<WaitStatus> wait_finished();

  // Called by the task's frame, once.
  void finish_with_value();
  void finish_with_exception(std::exception_ptr error);
  void finish_dropped();

  // Starts `frame` on a strand of `executor` with this core's cancellation.
  static void launch(const Executor& executor, asio::awaitable<void> frame, std::shared_ptr<TaskCore> core);

 private:
  void finish(std::optional<TaskEnd> end);

  PanicNote note_;
  std::atomic<bool> finished_{false};
  std::atomic<bool> abort_requested_{false};
  std::optional<TaskEnd> end_;
  WaitList done_;
  struct Launch;
  std::mutex ended_lock_;           // with ended_, wakes threads blocked in wait_finished_blocking
  std::condition_variable ended_;
  std::mutex launch_lock_;          // guards launch_
  std::shared_ptr<Launch> launch_;  // the strand and cancellation signal: set by launch(), dropped at the end so
                                    // that no handle keeps a strand past its io_context
};

template <class T>
struct TaskState final : TaskCore {
  using TaskCore::TaskCore;
  std::optional<T> value;  // set by the frame before finish_with_value
};

template <>
struct TaskState<void> final : TaskCore {
  using TaskCore::TaskCore;
};

// Marks a task dropped when its frame is destroyed before it finished: a runtime shut down under it, also before
// its first step. Passed into the frame as a parameter, so that it lives and dies with the frame even when the
// frame never starts.
class FrameEnd {
 public:
  explicit FrameEnd(std::shared_ptr<TaskCore> core) : core_(std::move(core)) {}
  FrameEnd(FrameEnd&& other) noexcept : core_(std::move(other.core_)) {}
  FrameEnd& operator=(FrameEnd&&) = delete;
  ~FrameEnd() {
    if (core_ && !core_->finished()) core_->finish_dropped();
  }

 private:
  std::shared_ptr<TaskCore> core_;
};

template <class T>
asio::awaitable<void> guarded_frame(asio::awaitable<T> task, std::shared_ptr<TaskState<T>> state,
                                    [[maybe_unused]] FrameEnd end) {
  std::exception_ptr error;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
    } else {
      state->value.emplace(co_await std::move(task));
    }
  } catch (...) {
    error = std::current_exception();
  }
  // An aborted task's state stays cancelled, which would throw in the tail of its spawn.
  co_await asio::this_coro::reset_cancellation_state();
  if (error) {
    state->finish_with_exception(std::move(error));
  } else {
    state->finish_with_value();
  }
}

}  // namespace detail

// Lets another party cut a task without owning its result. Copyable, thread-safe.
class AbortHandle {
 public:
  AbortHandle() = default;
  explicit AbortHandle(std::shared_ptr<detail::TaskCore> core) : core_(std::move(core)) {}
  // Cuts the task at its current await; no effect once it finished or on an empty handle.
  void abort() const {
    if (core_) core_->request_abort();
  }
  bool finished() const { return !core_ || core_->finished(); }

 private:
  std::shared_ptr<detail::TaskCore> core_;
};

// The owner's handle of a spawned task. Move-only. Destroying it detaches the task, which runs on.
template <class T>
class JoinHandle {
 public:
  using Value = std::conditional_t<std::is_void_v<T>, void, T>;

  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;

  explicit operator bool() const { return state_ != nullptr; }

  // Cuts the task at its current await (or its first, when it has not run yet). From then on the handle answers
  // TaskEnd::cancelled, also when the task returns through its own cancelled path, unless it had finished before.
  // Thread-safe; later calls do nothing.
  void abort() const {
    if (state_) state_->request_abort();
  }
  // Whether the task has ended (with a value, a panic or a cancellation). An empty handle counts as finished.
  bool finished() const { return !state_ || state_->finished(); }
  AbortHandle abort_handle() const { return AbortHandle(state_); }

  // Waits for the end without taking the result: ready once finished, cancelled when this wait is cut. Safe to
  // lose in a select and to await again.
  asio::awaitable<WaitStatus> wait() const {
    auto state = state_;
    if (!state) co_return WaitStatus::ready;
    co_return co_await state->wait_finished();
  }

  // The outcome once finished, moved out the first time; none before the end, on an empty handle, and after the
  // value was taken.
  std::optional<std::expected<T, TaskEnd>> take() {
    if (!state_ || !state_->finished() || taken_) return std::nullopt;
    taken_ = true;
    if (auto end = state_->end()) return std::expected<T, TaskEnd>(std::unexpect, *end);
    if constexpr (std::is_void_v<T>) {
      return std::expected<T, TaskEnd>();
    } else {
      return std::expected<T, TaskEnd>(std::move(*state_->value));
    }
  }

  // Blocks the calling thread until the task has ended, then takes the outcome (TaskEnd::cancelled when it was
  // taken already). For threads outside the runtime, such as the main thread; never call it on a thread of the
  // runtime that runs the task.
  std::expected<T, TaskEnd> wait_blocking() {
    if (state_) state_->wait_finished_blocking();
    if (auto outcome = take()) return std::move(*outcome);
    return std::unexpected(TaskEnd::cancelled);
  }

  // wait() then take(). Answers TaskEnd::cancelled when this wait is cut or the outcome was taken already.
  asio::awaitable<std::expected<T, TaskEnd>> join() {
    if (co_await wait() == WaitStatus::ready) {
      if (auto outcome = take()) co_return std::move(*outcome);
    }
    co_return std::unexpected(TaskEnd::cancelled);
  }

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
  bool taken_ = false;
};

// Starts `task` on its own strand of `executor`. When it panics (an exception escapes, and no abort asked for it)
// `note` is logged at WARN and the handle answers TaskEnd::panicked. Aborts, a cut at an await and a runtime
// shutdown answer TaskEnd::cancelled and log nothing.
template <class T>
JoinHandle<T> spawn(const Executor& executor, asio::awaitable<T> task, PanicNote note) {
  auto state = std::make_shared<detail::TaskState<T>>(std::move(note));
  detail::TaskCore::launch(executor, detail::guarded_frame<T>(std::move(task), state, detail::FrameEnd(state)), state);
  return JoinHandle<T>(std::move(state));
}

// The executor under a task's own strand (`co_await this_coro::executor` inside a spawned task): work posted there
// may run on another thread of the runtime while the task goes on. Any other executor is answered as it is.
Executor beside_task(const Executor& task_executor);

}  // namespace desktop_core::rt
