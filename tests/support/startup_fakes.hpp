#pragma once

// Fakes for the start task, the start sequence and safe mode: an io_context on a virtual clock with a real
// blocking pool, a driver that lets the pool's jobs land before time moves on, a scripted updater host, a plain
// started app and a gate that a blocking job can wait on.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "core/app/assembly/ports.hpp"
#include "core/app/lifecycle/lifecycle.hpp"
#include "core/rt/blocking.hpp"
#include "core/rt/clock.hpp"
#include "core/rt/watch.hpp"

namespace vq_test {

// A one-way gate for blocking jobs: wait() blocks the calling pool thread until open() (or the gate's end).
class Gate {
 public:
  ~Gate() { open(); }
  void open();
  void wait();

 private:
  std::mutex lock_;
  std::condition_variable opened_;
  bool open_ = false;
};

class StartupUpdaterHost final : public desktop_core::app::assembly::UpdaterHost {
 public:
  boost::asio::awaitable<desktop_core::app::shutdown::DrainOutcome> drain(desktop_core::rt::Duration share) override;
  boost::asio::awaitable<void> sweep_at_start() override;
  boost::asio::awaitable<void> sweep(std::uint8_t pass) override;
  void bind(desktop_core::app::assembly::UpdaterBinding binding) override;
  desktop_core::rt::WatchReceiver<std::uint8_t> status_receiver() override { return status_.subscribe(); }
  bool supported() const override { return true; }

  std::mutex lock;  // guards the records below
  std::vector<desktop_core::rt::Duration> drains;
  int sweeps = 0;
  std::vector<desktop_core::app::assembly::UpdaterBinding> bindings;

 private:
  desktop_core::rt::WatchSender<std::uint8_t> status_ = desktop_core::rt::make_watch<std::uint8_t>(0).first;
};

// A started app whose shutdown finishes at once; counts its starts.
class PlainRunner final : public desktop_core::app::lifecycle::ExitRunner {
 public:
  explicit PlainRunner(std::shared_ptr<int> starts = std::make_shared<int>(0)) : starts_(std::move(starts)) {}
  boost::asio::awaitable<std::uint8_t> start(std::shared_ptr<desktop_core::app::lifecycle::ClosingFlags>,
                                             std::optional<desktop_core::app::lifecycle::CleanExitMark> mark,
                                             desktop_core::rt::Duration) override;
  std::shared_ptr<int> starts_;
};

// Runs `io` until `done()` holds. While tasks are ready it polls; when the loop is quiet it gives the blocking
// pool's jobs a moment to land, and only then moves the virtual clock to its next wake-up. Answers done() once
// nothing is left to wait for (or after a generous bound of real time, for a job that never ends).
template <class Done>
bool drive(boost::asio::io_context& io, desktop_core::rt::VirtualClock& clock, Done done) {
  using namespace std::chrono_literals;
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  int quiet = 0;
  while (std::chrono::steady_clock::now() < give_up) {
    io.restart();
    const std::size_t ran = io.poll();
    if (done()) return true;
    if (ran != 0) {
      quiet = 0;
      continue;
    }
    if (++quiet < 25) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    quiet = 0;
    const auto next = clock.next_wake();
    if (!next || *next == desktop_core::rt::kNever) return done();
    clock.advance_to(*next);
  }
  return done();
}

}  // namespace vq_test
