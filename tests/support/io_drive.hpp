#pragma once

// Driving an io_context by hand in tests: run what is ready, without blocking and without real time.
//
//   asio::io_context io;
//   auto handle = rt::spawn(io.get_executor(), task(), note);
//   vq_test::drain(io);          // runs until every coroutine waits for something outside
//   clock.advance(60s);
//   vq_test::drain(io);
//
// With a blocking pool, whose jobs end on their own threads:
//   vq_test::settle(io, pool);                       // nothing ready, no job at work
//   vq_test::drive(io, clock, pool, [&] { return handle.finished(); });   // and time moves while that holds

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include <boost/asio/io_context.hpp>

#include "core/rt/blocking.hpp"
#include "core/rt/clock.hpp"
#include "core/rt/deadline.hpp"
#include "tests/support/patience.hpp"

namespace vq_test {

// Runs ready handlers until none is left; answers how many ran.
inline std::size_t drain(boost::asio::io_context& io) {
  std::size_t total = 0;
  for (;;) {
    io.restart();
    const std::size_t ran = io.poll();
    if (ran == 0) return total;
    total += ran;
  }
}

// A one-way gate for blocking jobs: wait() blocks the calling pool thread until open() (or the gate's end). A job
// held here waits for the test, not for work, so settle() and drive() count it as at rest; given its pool, the
// gate tells the pool's job waiters when a job arrives.
class Gate {
 public:
  explicit Gate(const desktop_core::rt::BlockingPool* pool = nullptr) : pool_(pool) {}
  ~Gate() { open(); }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  void open() {
    {
      std::lock_guard guard(lock_);
      open_ = true;
    }
    opened_.notify_all();
  }

  void wait() {
    {
      std::lock_guard guard(lock_);
      if (open_) return;
      ++waiting_;
    }
    if (pool_ != nullptr) pool_->recheck_job_waiters();
    std::unique_lock guard(lock_);
    opened_.wait(guard, [this] { return open_; });
  }

  // Jobs held here now (none once open).
  std::size_t waiting() const {
    std::lock_guard guard(lock_);
    return open_ ? 0 : waiting_;
  }

 private:
  const desktop_core::rt::BlockingPool* pool_;
  mutable std::mutex lock_;
  std::condition_variable opened_;
  bool open_ = false;
  std::size_t waiting_ = 0;
};

// Runs `io` until no handler is ready there and no job of `pool` is at work: every job has ended and its awaiter
// has gone on, or is held at `gate`. From there only time or the test moves things on. Answers false when jobs
// are still at work after `bound`.
inline bool settle(boost::asio::io_context& io, const desktop_core::rt::BlockingPool& pool,
                   const Gate* gate = nullptr, desktop_core::rt::Duration bound = kPatience) {
  const auto give_up = desktop_core::rt::saturating_add(std::chrono::steady_clock::now(), bound);
  for (;;) {
    drain(io);
    const bool idle = pool.wait_jobs([gate](std::size_t jobs) { return jobs <= (gate ? gate->waiting() : 0); },
                                     give_up - std::chrono::steady_clock::now());
    // A job wakes its awaiter before it leaves the count: what it queued is ready now.
    if (drain(io) != 0) continue;
    return idle;
  }
}

// Runs `io` on the virtual `clock` until `done()` holds. Time moves to the next wake-up only when settle() finds
// nothing at work, never on a guess of real time. Answers done() once nothing is left to wait for, or when a job
// is still at work after kPatience (one that never ends).
template <class Done>
bool drive(boost::asio::io_context& io, desktop_core::rt::VirtualClock& clock,
           const desktop_core::rt::BlockingPool& pool, Done done, const Gate* gate = nullptr) {
  for (;;) {
    drain(io);
    if (done()) return true;
    if (!settle(io, pool, gate)) return done();
    if (done()) return true;
    const auto next = clock.next_wake();
    if (!next || *next == desktop_core::rt::kNever) return false;
    clock.advance_to(*next);
  }
}

}  // namespace vq_test
