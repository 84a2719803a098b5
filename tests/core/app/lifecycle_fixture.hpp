#pragma once

// A lifecycle on a hand-driven io_context and a virtual clock, with a watchdog starter that builds the watchdog's
// state without its thread, and a scripted exit runner.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/app/lifecycle/lifecycle.hpp"
#include "core/rt/clock.hpp"
#include "core/rt/spawn.hpp"
#include "tests/support/lifecycle_fakes.hpp"
#include "tests/support/log_capture.hpp"

namespace lifecycle_test {

namespace lc = desktop_core::app::lifecycle;
namespace rt = desktop_core::rt;
namespace asio = boost::asio;
using namespace std::chrono_literals;

inline void never_exit(int) {}

const rt::PanicNote kNote{"tests::app", "test task panicked"};

// Answers as scripted; runs the clean-exit mark it is given (or drops it) before its own script.
class FakeRunner final : public lc::ExitRunner {
 public:
  FakeRunner(std::shared_ptr<rt::Clock> clock, std::uint8_t answer, int& starts)
      : clock_(std::move(clock)), answer_(answer), starts_(starts) {}
  asio::awaitable<std::uint8_t> start(std::shared_ptr<lc::ClosingFlags>, std::optional<lc::CleanExitMark> mark,
                                      rt::Duration budget) override {
    ++starts_;
    budget_ = budget;
    if (mark) co_await std::move(*mark);
    co_await vq_test::play(*clock_, script);
    co_return answer_;
  }
  vq_test::Script script;
  rt::Duration budget_{0};

 private:
  std::shared_ptr<rt::Clock> clock_;
  std::uint8_t answer_;
  int& starts_;
};

struct Harness {
  std::shared_ptr<lc::Lifecycle> make_lifecycle() {
    return lc::Lifecycle::create({io.get_executor(), clock, [this]() -> lc::WatchdogStarter::result_type {
                                    ++watchdog_starts;
                                    if (watchdog_fails) return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
                                    return lc::Watchdog::create({clock, false, &never_exit});
                                  }});
  }

  std::unique_ptr<FakeRunner> runner(std::uint8_t answer = 0) {
    return std::make_unique<FakeRunner>(clock, answer, runner_starts);
  }

  // Runs `op` as a task to its end on virtual time.
  template <class T>
  std::optional<T> run(asio::awaitable<T> op) {
    auto task = rt::spawn(io.get_executor(), std::move(op), kNote);
    vq_test::run_virtual(io, *clock, [&] { return task.finished(); });
    auto outcome = task.take();
    if (!outcome || !outcome->has_value()) return std::nullopt;
    return std::move(**outcome);
  }

  // Lets spawned tasks run on virtual time until nothing is left to do.
  void settle() {
    vq_test::run_virtual(io, *clock, [] { return false; });
  }

  std::uint8_t plan_byte() const { return lifecycle->plan().get(); }

  // The WARN and INFO lines of a target, in order.
  std::vector<std::string> lines(std::string_view target = lc::kLogTarget) const { return logs.lines(target); }

  vq_test::LogCapture logs;
  // The clock outlives the io_context, whose end destroys the frames still waiting on it.
  std::shared_ptr<rt::VirtualClock> clock = std::make_shared<rt::VirtualClock>();
  asio::io_context io;
  int watchdog_starts = 0;
  bool watchdog_fails = false;
  int runner_starts = 0;
  std::shared_ptr<lc::Lifecycle> lifecycle = make_lifecycle();
};

class LifecycleFixture : public testing::Test, public Harness {};

}  // namespace lifecycle_test
