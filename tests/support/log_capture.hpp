#pragma once

// A subscriber that records every event, for tests that assert what code logs.
//
//   vq_test::LogCapture logs;   // installed until it goes out of scope
//   run_the_code();
//   EXPECT_THAT(logs.lines(), testing::Contains("WARN desktop_core::store::config_store: backup used kind=not-found"));
//
// A line is: the level name, a blank, each enclosing span as "name{fields}:" or "name:" from the outermost followed
// by a blank, the target, ": ", the message, then " name=value" for each field. It is the program's log line
// without the time stamp and the level's padding. Every level is recorded (there is no filter and no repeat gate).

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/log/log.hpp"

namespace vq_test {

struct CapturedEvent {
  desktop_core::log::Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;  // name and rendered value, in order
  std::vector<std::string> spans;                           // "name" or "name{fields}", outermost first
  const desktop_core::log::CallSite* site;                  // null for an event without a call site

  // The field's rendered value, or none.
  std::optional<std::string> field(std::string_view name) const;
  std::string line() const;
};

// Installs itself as the process-wide subscriber when made, and puts back the one it replaced when it goes.
// Thread-safe: events may come from any thread.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedEvent> events() const;
  std::vector<std::string> lines() const;
  // Only the lines of events of this target.
  std::vector<std::string> lines(std::string_view target) const;
  // Lines at this level or more severe.
  std::vector<std::string> lines_at_least(desktop_core::log::Level level) const;
  // How many recorded lines equal line exactly.
  std::size_t count(std::string_view line) const;
  bool contains(std::string_view line) const { return count(line) > 0; }
  // The first event with this message, or none.
  std::optional<CapturedEvent> find(std::string_view message) const;
  // Waits until `done` holds for the events recorded so far (checked at once and after each new event), at most
  // for `bound`; answers whether it held. For events that come from other threads.
  bool wait_for(const std::function<bool(const std::vector<CapturedEvent>&)>& done,
                std::chrono::milliseconds bound) const;
  void clear();

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<desktop_core::log::Subscriber> previous_;
};

}  // namespace vq_test
