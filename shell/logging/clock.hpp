#pragma once

#include <cstdint>
#include <memory>

namespace velquarin_desktop_lib::logging {

// The time sources of logging: the wall clock for line stamps and file dates, and a monotonic clock for the
// repeat gate's windows. Injected so that tests drive both.
class LogClock {
 public:
  virtual ~LogClock() = default;
  // UTC wall-clock time in microseconds since the Unix epoch (negative before it).
  virtual std::int64_t wall_micros() const = 0;
  // Milliseconds since the clock was made; never goes back.
  virtual std::uint64_t monotonic_millis() const = 0;
};

// The system clocks; the monotonic one counts from this call.
std::shared_ptr<LogClock> system_log_clock();

}  // namespace velquarin_desktop_lib::logging
