#pragma once

// The one pattern behind every once-only operation of the exit: the first value offered stays, every later offer
// answers "no effect" (false) and changes nothing. Not thread-safe by itself: the owner keeps it under its own lock.

#include <optional>
#include <utility>

namespace desktop_core::app::lifecycle {

template <class T>
class SetOnce {
 public:
  SetOnce() = default;

  // Keeps `value` when nothing was set before and answers true; otherwise answers false and keeps the first.
  bool offer(T value) {
    if (value_) return false;
    value_.emplace(std::move(value));
    return true;
  }

  bool is_set() const { return value_.has_value(); }
  const std::optional<T>& get() const { return value_; }

 private:
  std::optional<T> value_;
};

}  // namespace desktop_core::app::lifecycle
