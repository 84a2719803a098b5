#pragma once

// One admitted translate fetch, run as a link task of its transport: the upstream request by the fetch rules,
// sent under the fetch's token and deadline, the answer checked, then streamed back through the guard as
// headers, chunks and end, or ended with one error.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/bridge/translate/stream/fetch_guard.hpp"
#include "core/bridge/translate/stream/services.hpp"
#include "core/ipc/wire/request.hpp"
#include "core/rt/cancel.hpp"
#include "core/rt/clock.hpp"

namespace desktop_core::bridge::translate::stream {

namespace asio = boost::asio;

// The deadline of a fetch counts from its intake and covers the whole of it, body included.
inline constexpr rt::Duration kFetchAllowance = std::chrono::seconds(35);

// Ends once the answer is complete or has failed; dropped at any point, its guard answers "upstream_error".
// `token` is cancelled by the link's end, an abort and the guard's own end.
asio::awaitable<void> fetch(ipc::wire::TranslateFetchRequest request, FetchGuard guard, rt::CancelToken token,
                            rt::Instant deadline, std::shared_ptr<const TranslateServices> services);

}  // namespace desktop_core::bridge::translate::stream
