#pragma once

// Running work against a call's bounds, and the three ways of consuming an answer's body: whole into a buffer
// that grows up to a cap, whole into a wiping buffer allocated at the cap, or chunk by chunk. The calling order
// is send, a look at the status and headers, then at most one of these (next_chunk repeated until its end).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/net/http/port.hpp"

namespace desktop_core::net::http {

namespace detail {

enum class Bounded : std::uint8_t { done, cancelled, timeout };

// The biased race of the token, the deadline and the work, in that order of preference; done only when the
// work won and the bounds still hold after it.
asio::awaitable<Bounded> race_bounds(const RequestBounds& bounds, asio::awaitable<void> work);

template <class T, class E>
asio::awaitable<void> fill(std::optional<std::expected<T, E>>& out, asio::awaitable<std::expected<T, E>> work) {
  out.emplace(co_await std::move(work));
}

}  // namespace detail

// Runs `work` unless the token fires or the deadline passes first: its value, or cancelled, timeout, or network
// for its error (dropped). A fired token and a passed deadline win over work that is ready at the same moment;
// the bounds are checked again once the work is done. A losing work is cut, which abandons what it was doing.
template <class T, class E>
asio::awaitable<std::expected<T, HttpFailure>> run_request(const RequestBounds& bounds,
                                                           asio::awaitable<std::expected<T, E>> work) {
  std::optional<std::expected<T, E>> out;
  auto filling = detail::fill<T, E>(out, std::move(work));
  const detail::Bounded bounded = co_await detail::race_bounds(bounds, std::move(filling));
  switch (bounded) {
    case detail::Bounded::cancelled: co_return std::unexpected(HttpFailure::cancelled);
    case detail::Bounded::timeout: co_return std::unexpected(HttpFailure::timeout);
    case detail::Bounded::done: break;
  }
  if (!out || !out->has_value()) co_return std::unexpected(HttpFailure::network);
  co_return std::move(**out);
}

// The whole body in a buffer that doubles as it grows but never holds more than `cap` bytes: too_large before
// any read when the announced length is above the cap, or at the chunk that passes it; network after
// next_chunk; timeout, cancelled, network from the reads. Consumes the answer.
asio::awaitable<std::expected<WipingBytes, HttpFailure>> read_body(CloudAnswer answer, std::size_t cap);

// The same read into one wiping buffer of exactly `cap` bytes of capacity, allocated once, so that no copy of a
// secret is left behind by a reallocation; wiped before release on every failure. Consumes the answer.
asio::awaitable<std::expected<WipingBytes, HttpFailure>> read_secret_body(CloudAnswer answer, std::size_t cap);

// The next chunk of the body as it arrives, or the end. After the end it answers the end again, after a failure
// the same failure, without reading. The bytes stay valid until the next call or the answer's end.
asio::awaitable<std::expected<BodyChunk, HttpFailure>> next_chunk(CloudAnswer& answer);

}  // namespace desktop_core::net::http
