#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "shell/logging/clock.hpp"
#include "shell/logging/log_writer.hpp"

namespace velquarin_desktop_lib::logging::testing_fakes {

// Both clocks set by hand.
class ManualClock final : public LogClock {
 public:
  explicit ManualClock(std::int64_t wall_micros = 0) : wall_(wall_micros) {}
  std::int64_t wall_micros() const override { return wall_.load(); }
  std::uint64_t monotonic_millis() const override { return mono_.load(); }

  void set_wall(std::int64_t micros) { wall_ = micros; }
  // Moves both clocks on.
  void advance_ms(std::uint64_t ms) {
    mono_ += ms;
    wall_ += static_cast<std::int64_t>(ms) * 1000;
  }

 private:
  std::atomic<std::int64_t> wall_;
  std::atomic<std::uint64_t> mono_{0};
};

// Keeps every line written to it; shared so the test can read it after handing the sink over.
class LinesSink final : public LineSink {
 public:
  struct Lines {
    std::mutex mutex;
    std::vector<std::string> lines;
    std::vector<std::string> snapshot() {
      std::lock_guard lock(mutex);
      return lines;
    }
  };

  explicit LinesSink(std::shared_ptr<Lines> lines) : lines_(std::move(lines)) {}
  void write_line(std::string_view line) override {
    std::lock_guard lock(lines_->mutex);
    lines_->lines.emplace_back(line);
  }

 private:
  std::shared_ptr<Lines> lines_;
};

// Microseconds since the epoch of a UTC date and time.
std::int64_t utc_micros(int year, unsigned month, unsigned day, int hour = 0, int minute = 0, int second = 0,
                        std::int64_t micros = 0);

}  // namespace velquarin_desktop_lib::logging::testing_fakes
