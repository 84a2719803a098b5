#include "core/rt/blocking.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/rt/deadline.hpp"
#include "core/rt/thread_name.hpp"

namespace desktop_core::rt {

namespace {

enum Outcome : int { kPending = -1, kFinished = 0, kPanicked = 1, kDropped = 2 };

struct JobDone {
  std::atomic<int> outcome{kPending};
  detail::WaitList waiters;

  void settle(Outcome result) {
    outcome.store(result);
    waiters.wake_all();
  }
};

struct Job {
  std::move_only_function<void()> fn;
  std::shared_ptr<JobDone> done;
};

}  // namespace

struct BlockingPool::State : std::enable_shared_from_this<BlockingPool::State> {
  std::mutex lock;  // guards everything below
  std::condition_variable wake;
  std::deque<Job> queue;
  std::vector<std::thread> threads;
  std::vector<std::thread::id> ended;  // threads that left work() on their own, not joined yet
  std::size_t idle = 0;
  std::size_t live = 0;  // threads that have not left work()
  std::condition_variable left;
  std::size_t jobs = 0;  // queued or running, until their awaiters are woken
  std::condition_variable jobs_changed;
  bool stopping = false;
  std::size_t max_threads;
  std::string thread_name;
  Duration keep_alive;

  void work() {
    set_current_thread_name(thread_name);
    std::unique_lock guard(lock);
    for (;;) {
      ++idle;
      const bool woken = wake.wait_until(guard, saturating_add(std::chrono::steady_clock::now(), keep_alive),
                                         [this] { return stopping || !queue.empty(); });
      --idle;
      if (queue.empty()) {
        // Stopping, or idle for the keep-alive: the thread ends. One that ends on its own is joined by the next
        // submit or the shutdown.
        if (!woken && !stopping) ended.push_back(std::this_thread::get_id());
        --live;
        left.notify_all();
        return;
      }
      Job job = std::move(queue.front());
      queue.pop_front();
      guard.unlock();
      Outcome result = kFinished;
      try {
        job.fn();
      } catch (...) {
        result = kPanicked;
      }
      job.fn = nullptr;
      job.done->settle(result);
      guard.lock();
      --jobs;
      jobs_changed.notify_all();
    }
  }

  // Takes the threads that ended on their own out of `threads`, to be joined outside the lock. Under the lock.
  std::vector<std::thread> take_ended() {
    std::vector<std::thread> out;
    for (const std::thread::id id : ended) {
      auto it = std::find_if(threads.begin(), threads.end(), [id](const std::thread& t) { return t.get_id() == id; });
      if (it == threads.end()) continue;
      out.push_back(std::move(*it));
      threads.erase(it);
    }
    ended.clear();
    return out;
  }

  // False when the job cannot run (the pool is stopping, or no thread could be started).
  bool submit(Job job) {
    std::vector<std::thread> gone;
    const bool taken = queue_job(std::move(job), gone);
    for (auto& thread : gone) thread.join();
    return taken;
  }

  bool queue_job(Job job, std::vector<std::thread>& gone) {
    std::lock_guard guard(lock);
    gone = take_ended();
    if (stopping) return false;
    if (idle == 0 && threads.size() < max_threads) {
      try {
        // The thread holds the state: a thread left behind by a bounded shutdown outlives the pool object.
        threads.emplace_back([self = shared_from_this()] { self->work(); });
        ++live;
      } catch (...) {
        if (threads.empty()) return false;
      }
    }
    queue.push_back(std::move(job));
    ++jobs;
    jobs_changed.notify_all();
    wake.notify_one();
    return true;
  }
};

BlockingPool::BlockingPool(std::size_t max_threads, std::string thread_name, Duration keep_alive)
    : state_(std::make_shared<State>()) {
  state_->max_threads = max_threads == 0 ? 1 : max_threads;
  state_->thread_name = std::move(thread_name);
  state_->keep_alive = keep_alive;
}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::shutdown(std::optional<Duration> wait_at_most) {
  std::deque<Job> dropped;
  std::vector<std::thread> threads;
  bool all_left = true;
  {
    std::unique_lock guard(state_->lock);
    state_->stopping = true;
    dropped.swap(state_->queue);
    state_->wake.notify_all();
    if (wait_at_most) {
      all_left = state_->left.wait_until(guard, saturating_add(std::chrono::steady_clock::now(), *wait_at_most),
                                         [this] { return state_->live == 0; });
    }
    threads.swap(state_->threads);
    state_->ended.clear();
  }
  for (auto& job : dropped) job.done->settle(kDropped);
  if (!dropped.empty()) {
    std::lock_guard guard(state_->lock);
    state_->jobs -= dropped.size();
    state_->jobs_changed.notify_all();
  }
  for (auto& thread : threads) {
    // A job still running past the bound keeps its thread; it ends on its own, unjoined.
    if (!all_left || thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

asio::awaitable<std::optional<TaskEnd>> BlockingPool::run(std::move_only_function<void()> job) {
  auto done = std::make_shared<JobDone>();
  // The job's answer comes from outside the io_context: keep it running meanwhile.
  auto work = asio::make_work_guard(co_await asio::this_coro::executor);
  if (!state_->submit(Job{std::move(job), done})) co_return TaskEnd::cancelled;
  std::function<bool()> settled = [done] { return done->outcome.load() != kPending; };
  const WaitStatus status = co_await done->waiters.wait(std::move(settled));
  if (status == WaitStatus::cancelled) co_return TaskEnd::cancelled;
  switch (done->outcome.load()) {
    case kFinished:
      co_return std::nullopt;
    case kPanicked:
      co_return TaskEnd::panicked;
    default:
      co_return TaskEnd::cancelled;
  }
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard guard(state_->lock);
  return state_->live;
}

bool BlockingPool::wait_threads(const std::function<bool(std::size_t)>& settled, Duration bound) const {
  std::unique_lock guard(state_->lock);
  return state_->left.wait_until(guard, saturating_add(std::chrono::steady_clock::now(), bound),
                                 [&] { return settled(state_->live); });
}

std::size_t BlockingPool::jobs() const {
  std::lock_guard guard(state_->lock);
  return state_->jobs;
}

bool BlockingPool::wait_jobs(const std::function<bool(std::size_t)>& settled, Duration bound) const {
  std::unique_lock guard(state_->lock);
  return state_->jobs_changed.wait_until(guard, saturating_add(std::chrono::steady_clock::now(), bound),
                                         [&] { return settled(state_->jobs); });
}

void BlockingPool::recheck_job_waiters() const {
  // Taken and let go so that a waiter between its check and its sleep cannot miss the notice.
  { std::lock_guard guard(state_->lock); }
  state_->jobs_changed.notify_all();
}

}  // namespace desktop_core::rt
