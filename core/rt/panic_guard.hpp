#pragma once

// The panic guard: a unit of work (a task, an effect, a hook, a handler, a teardown) runs under it; an exception
// that escapes the unit is caught, its payload dropped unread, and the unit's own warning is logged instead.

#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace desktop_core::rt {

// The warning a unit logs when it panics, at level WARN: target and message are static texts (literals); field
// values are owned, since the panic may be reported long after the note was made.
struct PanicNote {
  std::string_view target;
  std::string_view message;
  std::vector<std::pair<std::string_view, std::string>> fields = {};
  std::source_location where = std::source_location::current();
};

// Logs the note's warning. Never throws.
void report_panic(const PanicNote& note) noexcept;

// Runs `fn()` under the guard. Answers its result (true for a void fn), or none (false) after a panic, which is
// reported with `note`.
template <class F>
auto run_guarded(const PanicNote& note, F&& fn) noexcept {
  using R = std::invoke_result_t<F&&>;
  if constexpr (std::is_void_v<R>) {
    try {
      std::forward<F>(fn)();
      return true;
    } catch (...) {
      report_panic(note);
      return false;
    }
  } else {
    try {
      return std::optional<R>(std::forward<F>(fn)());
    } catch (...) {
      report_panic(note);
      return std::optional<R>();
    }
  }
}

}  // namespace desktop_core::rt
