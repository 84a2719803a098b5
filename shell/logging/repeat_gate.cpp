/*
 * Holds back repeated events of WARN and above: the first of a key is written, and those within
 * kWindowMillis of the last written one are only counted. The count comes out just before the
 * key's next admitted event, or in flush. mutex_ guards the entries and counters and is released
 * before the writer is called, so slow output does not block other threads in admit.
 */
#include "shell/logging/repeat_gate.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace velquarin_desktop_lib::logging {

namespace log = desktop_core::log;

RepeatGate::RepeatGate(std::shared_ptr<LogWriter> writer, std::shared_ptr<const LogClock> clock)
    : writer_(std::move(writer)), clock_(std::move(clock)) {}

std::string RepeatGate::repeat_line(log::Level level, std::string_view target, std::uint64_t count) {
  return fmt::format("{} {}: {} repeated events of this call site were not written\n", log::level_name(level), target,
                     count);
}

bool RepeatGate::admit(const log::Event& event) {
  if (event.level < log::Level::WARN) {
    return true;
  }
  KeyView key = event.site != nullptr
                    ? KeyView{KeyKind::site, event.site, event.level, event.target, {}, 0}
                    : KeyView{KeyKind::site_less, nullptr, event.level, event.target, event.file, event.line};
  const std::uint64_t now = clock_->monotonic_millis();
  std::uint64_t taken = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    // Once kMaxSiteLessKeys such keys are held, a new one falls back to an overflow entry for its
    // level, which unrelated records share. Keys already present keep their own entry.
    if (it == entries_.end() && key.kind == KeyKind::site_less && site_less_keys_ >= kMaxSiteLessKeys) {
      key = KeyView{KeyKind::overflow, nullptr, event.level, "log", {}, 0};
      it = entries_.find(key);
    }
    if (it == entries_.end()) {
      // The key view only points into the event, so the stored key and entry take their own copies
      // of the text.
      entries_.emplace(Key{key.kind, key.site, key.level, std::string(key.target), std::string(key.file), key.line},
                       Entry{now, 0, event.level, std::string(key.target), arrivals_++});
      if (key.kind == KeyKind::site_less) {
        ++site_less_keys_;
      }
      return true;
    }
    Entry& entry = it->second;
    // A clock read before another thread's later write can be behind last_written_ms: that is inside the window.
    if (now < entry.last_written_ms || now - entry.last_written_ms < kWindowMillis) {
      // Stops at the maximum, since wrapping to 0 would lose the count.
      if (entry.suppressed < std::numeric_limits<std::uint64_t>::max()) {
        ++entry.suppressed;
      }
      return false;
    }
    entry.last_written_ms = now;
    // With three events held back, taken becomes 3 and the entry starts again from 0, so no repeat
    // is reported twice.
    taken = entry.suppressed;
    entry.suppressed = 0;
  }
  if (taken > 0) {
    writer_->write_line(repeat_line(event.level, event.target, taken));
  }
  return true;
}

void RepeatGate::flush() {
  // The map's own order follows call-site addresses, which differ from build to build.
  std::vector<std::pair<std::uint64_t, std::string>> lines;
  {
    std::lock_guard lock(mutex_);
    for (auto& [key, entry] : entries_) {
      if (entry.suppressed > 0) {
        lines.emplace_back(entry.arrival, repeat_line(entry.level, entry.target, entry.suppressed));
        // Cleared so that a later flush does not report it again; last_written_ms is left alone
        // and the window runs on.
        entry.suppressed = 0;
      }
    }
  }
  // Arrival numbers differ between entries, so this gives the order in which the keys were first
  // seen.
  std::sort(lines.begin(), lines.end());
  for (const auto& [arrival, line] : lines) {
    writer_->write_line(line);
  }
}

}  // namespace velquarin_desktop_lib::logging
