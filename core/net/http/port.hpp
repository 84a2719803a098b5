#pragma once

// The one HTTP layer under every cloud call: the port the bridges, the updater and the analytics delivery are
// handed, what a call sends and gets back, and the bounds that hold it. The port's implementation over TLS is
// core/net/https; nothing here knows the HTTP client. This module logs nothing: every failure is one HttpFailure
// for the caller to word.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/net/http/headers.hpp"
#include "core/net/http/request_url.hpp"
#include "core/rt/cancel.hpp"
#include "core/rt/clock.hpp"
#include "core/util/secret.hpp"

namespace desktop_core::net::http {

namespace asio = boost::asio;

enum class HttpFailure : std::uint8_t {
  timeout,    // the deadline passed before the step completed
  cancelled,  // the cancellation token fired
  network,    // the connection, TLS, the protocol or the body failed, or a whole read followed streaming
  redirect,   // the status is 300 to 399 (send only)
  too_large,  // the body is larger than the caller's cap (whole reads only)
};

// "timeout", "cancelled", "network", "redirect", "too_large": what callers write when they log a failure.
std::string_view display(HttpFailure failure);

// The limits of one call, moved into send and from there into its answer, so that the body reads are held to the
// same token and deadline. The deadline is an instant of `clock`; nothing else limits a call's time.
struct RequestBounds {
  rt::CancelToken cancel;
  rt::Instant deadline = rt::kNever;
  std::shared_ptr<rt::Clock> clock = rt::steady_clock();
};

// The bounds check run before a call and after every step: cancelled when the token fired, else timeout once the
// deadline is reached, else none.
std::optional<HttpFailure> check_bounds(const RequestBounds& bounds);

struct CloudRequest {
  std::string method;  // "GET", "POST", ...
  RequestUrl url;
  // Sent as given, in order; the port itself writes Host, User-Agent and the body's framing, so headers of
  // those names are left out.
  HeaderMap headers;
  std::optional<WipingBytes> body;
};

// One step of a body: the next bytes, or its end. The bytes belong to the answer and stay valid until its next
// read or its end.
struct BodyChunk {
  std::span<const std::uint8_t> bytes;
  bool end = false;
};

// The body of one answer as the HTTP client delivers it. Owned by the answer; dropping it closes the connection.
class BodyStream {
 public:
  virtual ~BodyStream() = default;

  // The body length the head announced (Content-Length); none for a chunked or close-delimited body.
  virtual std::optional<std::uint64_t> content_length() const = 0;

  // Waits for the next non-empty piece of the body or its end; pieces that carry no data (chunk framing,
  // trailers) never end the wait. A body cut short of its length or its last chunk is network. A fired token or
  // a passed deadline of the answer's bounds ends the wait as cancelled or timeout. Call from the executor that
  // sent the request, one read at a time; after a failure the stream answers network.
  virtual asio::awaitable<std::expected<BodyChunk, HttpFailure>> read() = 0;
};

// What a successful send yields. Move-only; read at most one way (one whole read, or next_chunk until the end).
struct CloudAnswer {
  enum class End : std::uint8_t { open, finished, failed };

  std::uint16_t status = 0;
  HeaderMap headers;  // names lower-cased, repeats in arrival order, values as bytes
  std::unique_ptr<BodyStream> body;
  RequestBounds bounds;
  bool streamed = false;  // set by the first next_chunk
  End end = End::open;    // next_chunk's end state
  HttpFailure failure = HttpFailure::network;  // when end is failed
};

// The port: shared by every task and thread, send may run for many calls at once. Redirects are never followed
// (a 3xx is `redirect`), every request says "User-Agent: node", no proxy is used and the only time limit is the
// deadline of the bounds.
class HttpPort {
 public:
  virtual ~HttpPort() = default;

  // The port of a part built without a transport: every send answers network.
  static std::shared_ptr<HttpPort> null_object();

  // Sends the request: cancelled or timeout before anything is built or sent when the bounds say so; then
  // timeout, cancelled, network or redirect, or the answer (any status but 300 to 399, 4xx and 5xx included).
  // Call from a strand (every task runs on one) and read the answer there.
  virtual asio::awaitable<std::expected<CloudAnswer, HttpFailure>> send(CloudRequest request,
                                                                        RequestBounds bounds) = 0;
};

}  // namespace desktop_core::net::http
