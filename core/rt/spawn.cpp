#include "core/rt/spawn.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

namespace desktop_core::rt {

Executor beside_task(const Executor& task_executor) {
  if (const auto* strand = task_executor.target<asio::strand<Executor>>()) return strand->get_inner_executor();
  return task_executor;
}

}  // namespace desktop_core::rt

namespace desktop_core::rt::detail {

struct TaskCore::Launch {
  explicit Launch(asio::strand<Executor> s) : strand(std::move(s)) {}
  asio::strand<Executor> strand;
  asio::cancellation_signal signal;  // emitted on the strand only
  bool body_done = false;            // set on the strand when the task's body has ended
};

TaskCore::TaskCore(PanicNote note) : note_(std::move(note)) {}

TaskCore::~TaskCore() = default;

void TaskCore::launch(const Executor& executor, asio::awaitable<void> frame, std::shared_ptr<TaskCore> core) {
  auto launch = std::make_shared<Launch>(asio::make_strand(executor));
  {
    std::lock_guard guard(core->launch_lock_);
    core->launch_ = launch;
  }
  // The spawn's slot refers to launch->signal, and the spawn still touches it after its completion handler ran;
  // so the handler lets `launch` go only in a later turn of the strand.
  asio::co_spawn(launch->strand, std::move(frame),
                 asio::bind_cancellation_slot(launch->signal.slot(), [launch](std::exception_ptr) mutable {
                   auto strand = launch->strand;
                   asio::post(strand, [last = std::move(launch)] {});
                 }));
}

void TaskCore::request_abort() {
  abort_requested_.store(true);
  std::shared_ptr<Launch> launch;
  {
    std::lock_guard guard(launch_lock_);
    launch = launch_;
  }
  if (!launch) return;
  // A cancellation that reached the frame after its body ended would surface in the tail of its spawn.
  asio::post(launch->strand, [launch] {
    if (!launch->body_done) launch->signal.emit(asio::cancellation_type::all);
  });
}

asio::awaitable<WaitStatus> TaskCore::wait_finished() {
  std::function<bool()> is_finished = [this] { return finished(); };
  co_return co_await done_.wait(std::move(is_finished));
}

void TaskCore::wait_finished_blocking() {
  std::unique_lock guard(ended_lock_);
  ended_.wait(guard, [this] { return finished(); });
}

void TaskCore::finish_with_value() {
  // A task cut by an abort often returns through its own cancelled path: still a cancellation.
  finish(abort_requested_.load() ? std::optional<TaskEnd>(TaskEnd::cancelled) : std::nullopt);
}

void TaskCore::finish_with_exception(std::exception_ptr error) {
  bool cancelled = abort_requested_.load();
  if (!cancelled) {
    try {
      std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
      // An await cut by a cancellation surfaces as operation_aborted: a cancellation, not a panic.
      cancelled = e.code() == boost::asio::error::operation_aborted;
    } catch (...) {
    }
  }
  if (!cancelled) report_panic(note_);
  finish(cancelled ? TaskEnd::cancelled : TaskEnd::panicked);
}

void TaskCore::finish_dropped() { finish(TaskEnd::cancelled); }

void TaskCore::finish(std::optional<TaskEnd> end) {
  if (finished()) return;
  end_ = end;
  {
    std::lock_guard guard(ended_lock_);
    finished_.store(true, std::memory_order_release);
  }
  ended_.notify_all();
  std::shared_ptr<Launch> launch;
  {
    std::lock_guard guard(launch_lock_);
    launch = std::move(launch_);
  }
  if (launch) launch->body_done = true;
  done_.wake_all();
}

}  // namespace desktop_core::rt::detail
