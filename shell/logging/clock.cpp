/*
 * Gives the log its two times: wall time from system_clock, which may jump when the system time is
 * set, and an interval count from steady_clock, which cannot run backwards.
 */
#include "shell/logging/clock.hpp"

#include <chrono>

namespace velquarin_desktop_lib::logging {
namespace {

class SystemLogClock final : public LogClock {
 public:
  std::int64_t wall_micros() const override {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  }

  std::uint64_t monotonic_millis() const override {
    using namespace std::chrono;
    // start_ was read earlier on the same clock, so the difference is never negative.
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(steady_clock::now() - start_).count());
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace

std::shared_ptr<LogClock> system_log_clock() { return std::make_shared<SystemLogClock>(); }

}  // namespace velquarin_desktop_lib::logging
