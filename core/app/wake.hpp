#pragma once

// The resume detector: a task that ticks every 5 s of the monotonic clock and reads the wall clock at each tick.
// When the wall clock moved more than 20000 ms between two ticks the machine slept in between (or the clock was
// set forwards), and the app's resume hooks run.

#include <cstdint>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/rt/clock.hpp"
#include "core/rt/spawn.hpp"
#include "core/store/config_store.hpp"

namespace desktop_core::app::wake {

namespace asio = boost::asio;

inline constexpr std::string_view kLogTarget = "desktop_core::app::wake";
inline constexpr rt::Duration kPeriod = std::chrono::seconds(5);
inline constexpr std::uint64_t kJumpThresholdMs = 20000;

// The app's resume hooks; the set may be empty. Read-only to the detector.
class ResumeHooks {
 public:
  virtual ~ResumeHooks() = default;
  virtual void run_all() = 0;
  // The empty set.
  static std::shared_ptr<ResumeHooks> null_object();
};

struct Detector {
  rt::Duration period = kPeriod;
  std::shared_ptr<const store::config_store::WallClock> wall;
  std::shared_ptr<rt::Clock> clock;  // the monotonic clock of the ticks
  std::shared_ptr<ResumeHooks> hooks;
  std::uint64_t threshold_ms = kJumpThresholdMs;
};

// The task body; it never finishes by itself. A late tick fires once, and the next comes one period after it.
asio::awaitable<void> run(Detector detector);

// The shell's wake port: holds the clocks; each spawn starts one detector task.
class WakePort {
 public:
  WakePort(std::shared_ptr<const store::config_store::WallClock> wall,
           std::shared_ptr<rt::Clock> clock = rt::steady_clock())
      : wall_(std::move(wall)), clock_(std::move(clock)) {}
  // Aborting the handle ends the detector.
  rt::JoinHandle<void> spawn(const rt::Executor& runtime, std::shared_ptr<ResumeHooks> hooks) const;

 private:
  std::shared_ptr<const store::config_store::WallClock> wall_;
  std::shared_ptr<rt::Clock> clock_;
};

}  // namespace desktop_core::app::wake
