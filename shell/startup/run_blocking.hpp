#pragma once

// One synchronous start step on the runtime's blocking pool. A step that panics or whose job is cancelled answers
// none ("did not finish"); the panic payload is dropped unread.

#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/rt/blocking.hpp"

namespace velquarin_desktop_lib::startup {

// `fn` is moved into the job, which may outlive a cut awaiter: it must own what it uses.
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<std::optional<R>> run_blocking(desktop_core::rt::BlockingPool& pool, F fn) {
  auto answer = co_await desktop_core::rt::spawn_blocking(pool, std::move(fn));
  if (!answer) co_return std::nullopt;
  co_return std::optional<R>(std::move(*answer));
}

}  // namespace velquarin_desktop_lib::startup
