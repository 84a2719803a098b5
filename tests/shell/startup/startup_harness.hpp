#pragma once

// A lifecycle on a virtual clock with a real blocking pool, for the start task, the start sequence and safe mode.

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/io_context.hpp>

#include "core/app/lifecycle/lifecycle.hpp"
#include "core/rt/blocking.hpp"
#include "core/rt/clock.hpp"
#include "core/rt/spawn.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/startup_fakes.hpp"

namespace startup_test {

namespace lc = desktop_core::app::lifecycle;
namespace rt = desktop_core::rt;
namespace asio = boost::asio;
using namespace std::chrono_literals;

inline void never_exit(int) {}

struct Harness {
  std::shared_ptr<lc::Lifecycle> make_lifecycle() {
    return lc::Lifecycle::create({io.get_executor(), clock, [this]() -> lc::WatchdogStarter::result_type {
                                    return lc::Watchdog::create({clock, false, &never_exit});
                                  }});
  }

  template <class T>
  std::optional<T> run(asio::awaitable<T> op) {
    auto task = rt::spawn(io.get_executor(), std::move(op), {"tests::startup", "test task panicked"});
    // The driver gives up when no timer is due while a blocking job is still at work (a slow first file or random
    // read in a loaded sanitizer run); such a job ends on its own, so the task is driven on until it finished.
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!vq_test::drive(io, *clock, [&] { return task.finished(); }) &&
           std::chrono::steady_clock::now() < give_up) {
    }
    auto outcome = task.take();
    if (!outcome || !outcome->has_value()) return std::nullopt;
    return std::move(**outcome);
  }

  // Lets spawned tasks run for `d` of virtual time (detached watchers tick for ever).
  void settle_for(rt::Duration d) {
    const auto until = clock->now() + d;
    vq_test::drive(io, *clock, [&] { return clock->now() >= until; });
  }

  vq_test::LogCapture logs;
  std::shared_ptr<rt::VirtualClock> clock = std::make_shared<rt::VirtualClock>();
  asio::io_context io;
  rt::BlockingPool pool{4, "startup-test"};
  vq_test::Gate gate;  // destroyed (opened) before the pool joins its threads
  std::shared_ptr<lc::Lifecycle> lifecycle = make_lifecycle();
};

}  // namespace startup_test
