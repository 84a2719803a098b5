#pragma once

// The link's races: rt::select_biased, with a cut of the awaiting task answered as none instead of an
// exception, so that a cancelled reader or writer takes its cancellation path and is never taken for a panic.
// Include only in the link's sources (brings in Asio's spawning machinery).

#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "core/rt/select.hpp"

namespace desktop_core::ipc::detail {

template <class... T>
boost::asio::awaitable<std::optional<std::variant<rt::SelectValue<T>...>>> race(boost::asio::awaitable<T>... alts) {
  try {
    co_return co_await rt::select_biased(std::move(alts)...);
  } catch (const boost::system::system_error& error) {
    if (error.code() != boost::asio::error::operation_aborted) throw;
  }
  co_return std::nullopt;
}

}  // namespace desktop_core::ipc::detail
