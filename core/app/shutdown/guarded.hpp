#pragma once

// Running one piece of the exit under a panic guard and within a time limit. Include only where a race is written
// (it brings in the runtime's select).

#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/rt/clock.hpp"
#include "core/rt/select.hpp"

namespace desktop_core::app::shutdown {

namespace asio = boost::asio;

// Awaits `op`; an exception that escapes it is caught and its payload dropped: the answer is then none. Nothing is
// logged here; the caller logs by its own unit's name.
template <class T>
asio::awaitable<std::optional<rt::SelectValue<T>>> guarded(asio::awaitable<T> op) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      co_return std::monostate{};
    } else {
      co_return co_await std::move(op);
    }
  } catch (...) {
  }
  co_return std::nullopt;
}

enum class StepEnd : std::uint8_t { finished, panicked, cut };

template <class V>
struct Bounded {
  StepEnd end;
  std::optional<V> value;  // set when finished
};

// guarded(op), cut when `limit` passes first (rt::kNever: no limit). An op that finishes at its first poll wins
// even when the limit has passed already; one that waits is then cut at that wait and destroyed.
template <class T>
asio::awaitable<Bounded<rt::SelectValue<T>>> bounded(rt::Clock& clock, rt::Instant limit, asio::awaitable<T> op) {
  auto won = co_await rt::select_biased(guarded(std::move(op)), clock.sleep_until(limit));
  if (won.index() == 1) co_return Bounded<rt::SelectValue<T>>{StepEnd::cut, std::nullopt};
  auto& value = std::get<0>(won);
  if (!value) co_return Bounded<rt::SelectValue<T>>{StepEnd::panicked, std::nullopt};
  co_return Bounded<rt::SelectValue<T>>{StepEnd::finished, std::move(*value)};
}

}  // namespace desktop_core::app::shutdown
