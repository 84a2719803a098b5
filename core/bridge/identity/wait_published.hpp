#pragma once

// Waiting on a watch for a published value that passes a test, up to a deadline. The fingerprint wait and the
// grant wait use it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/rt/clock.hpp"
#include "core/rt/select.hpp"
#include "core/rt/watch.hpp"

namespace desktop_core::bridge::identity {

namespace asio = boost::asio;

enum class WaitEnd : std::uint8_t {
  closed,     // every sender went before a value passed the test
  timed_out,  // the deadline came first
};

// "closed", "timed out".
constexpr std::string_view display(WaitEnd end) { return end == WaitEnd::closed ? "closed" : "timed out"; }

// A copy of the first value of `receiver` that passes `test` (the current one counts), closed when the senders
// are gone first, timed out when `deadline` on `clock` comes first. The watch is asked before the timer, so a
// value that is there at the deadline still wins. `test` runs under the watch's read lock and must be short.
// `receiver` is used by this wait alone until it ends.
template <class T, class Test>
asio::awaitable<std::expected<T, WaitEnd>> wait_published(rt::WatchReceiver<T>& receiver, Test test,
                                                         rt::Instant deadline, rt::Clock& clock) {
  std::optional<T> found;
  // The race ends only after both alternatives have ended, so they may write to this frame's locals.
  auto passes = [&found, &test](const T& value) {
    if (!test(value)) return false;
    found.emplace(value);
    return true;
  };
  auto published = receiver.wait_for(std::move(passes));
  auto timer = clock.sleep_until(deadline);
  const auto won = co_await rt::select_biased(std::move(published), std::move(timer));
  if (found) co_return std::move(*found);
  if (won.index() == 0 && std::get<0>(won) == rt::WaitStatus::closed) co_return std::unexpected(WaitEnd::closed);
  co_return std::unexpected(WaitEnd::timed_out);
}

}  // namespace desktop_core::bridge::identity
