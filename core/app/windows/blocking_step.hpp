#pragma once

// A step of the window operations that may block: run on the runtime's blocking pool and awaited. The job owns
// what it captures, since a cut await leaves it running.

#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/app/app.hpp"
#include "core/rt/blocking.hpp"

namespace desktop_core::app::windows {

// The job's value; none when it panicked or was cancelled. Without a pool (tests that need none) it runs inline.
template <class F, class R = std::invoke_result_t<F&>>
  requires(!std::is_void_v<R>)
boost::asio::awaitable<std::optional<R>> blocking_step(const RuntimeHandle& runtime, F job) {
  if (runtime.blocking) {
    auto done = co_await rt::spawn_blocking(*runtime.blocking, std::move(job));
    if (!done) co_return std::nullopt;
    co_return std::move(*done);
  }
  std::optional<R> value;
  try {
    value.emplace(job());
  } catch (...) {
  }
  co_return value;
}

}  // namespace desktop_core::app::windows
