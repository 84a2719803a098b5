#pragma once

// One bridge service run under the scope's rules: it ends when either stop signal fires or it finishes; a panic
// inside it stays inside its task; its gate entry is released whichever way it ended.

#include <cstdint>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/bridge/scope.hpp"
#include "core/log/log.hpp"
#include "core/rt/cancel.hpp"
#include "core/rt/select.hpp"

namespace desktop_core::bridge::scope {

namespace asio = boost::asio;

inline constexpr std::uint8_t kServiceFinished = 0;
inline constexpr std::uint8_t kServicePanicked = 1;

// Runs the service with a panic catch: 0 when it finished, 1 when it panicked (the payload is dropped). Not
// finished yet is the suspended await itself.
inline asio::awaitable<std::uint8_t> poll_service_caught(asio::awaitable<void> service) {
  std::uint8_t answer = kServiceFinished;
  try {
    co_await std::move(service);
  } catch (...) {
    answer = kServicePanicked;
  }
  co_return answer;
}

// The race of the two stop signals and the service, in that order of preference.
inline asio::awaitable<void> guarded_service(asio::awaitable<void> service, rt::CancelToken stop_first,
                                             rt::CancelToken stop_second, [[maybe_unused]] GateEntry entry) {
  auto won = co_await rt::select_biased(stop_first.cancelled(), stop_second.cancelled(),
                                        poll_service_caught(std::move(service)));
  if (won.index() == 2 && std::get<2>(won) == kServicePanicked) {
    VQ_WARN("desktop_core::bridge::scope", "bridge service task panicked");
  }
}

}  // namespace desktop_core::bridge::scope
