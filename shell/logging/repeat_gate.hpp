#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>

#include "core/log/log.hpp"
#include "shell/logging/clock.hpp"
#include "shell/logging/log_writer.hpp"

namespace velquarin_desktop_lib::logging {

// Suppresses repeats of a WARN or ERROR event within a window after its last written one, and writes how many
// were not written before the next one that is (or at the final flush). Thread-safe.
class RepeatGate {
 public:
  static constexpr std::uint64_t kWindowMillis = 60'000;
  // Keys of events without a call site beyond this many share one overflow key per level.
  static constexpr std::size_t kMaxSiteLessKeys = 256;

  RepeatGate(std::shared_ptr<LogWriter> writer, std::shared_ptr<const LogClock> clock);
  RepeatGate(const RepeatGate&) = delete;
  RepeatGate& operator=(const RepeatGate&) = delete;

  // Whether the event is to be written. May first write the repeat line of the event's key.
  bool admit(const desktop_core::log::Event& event);
  // Writes every pending repeat line, in the order in which the keys first came (the order of their first
  // written events above), so that the summary reads in the log's own order and the same run gives the same lines.
  void flush();

 private:
  // An event with a call site is keyed by the site and its target; one without by level, target, file and line.
  enum class KeyKind : std::uint8_t { site, site_less, overflow };
  struct Key {
    KeyKind kind;
    const desktop_core::log::CallSite* site;
    desktop_core::log::Level level;
    std::string target;
    std::string file;
    std::uint32_t line;
  };
  struct KeyView {
    KeyKind kind;
    const desktop_core::log::CallSite* site;
    desktop_core::log::Level level;
    std::string_view target;
    std::string_view file;
    std::uint32_t line;
  };
  struct KeyLess {
    using is_transparent = void;
    template <class K>
    static auto fields(const K& k) {
      return std::tuple(k.kind, reinterpret_cast<std::uintptr_t>(k.site), k.level, std::string_view(k.target),
                        std::string_view(k.file), k.line);
    }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return fields(a) < fields(b);
    }
  };
  struct Entry {
    std::uint64_t last_written_ms;
    std::uint64_t suppressed;
    desktop_core::log::Level level;  // of the events behind the key, for the flush's lines
    std::string target;
    std::uint64_t arrival;  // the key's place among all keys, for the flush's order
  };

  static std::string repeat_line(desktop_core::log::Level level, std::string_view target, std::uint64_t count);

  std::shared_ptr<LogWriter> writer_;
  std::shared_ptr<const LogClock> clock_;
  std::mutex mutex_;
  std::map<Key, Entry, KeyLess> entries_;  // guarded by mutex_
  std::size_t site_less_keys_ = 0;         // guarded by mutex_
  std::uint64_t arrivals_ = 0;             // guarded by mutex_
};

}  // namespace velquarin_desktop_lib::logging
