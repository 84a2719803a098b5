/*
 * Relays one upstream HTTP answer to the extension in a single coroutine: build the request, send
 * it, check the headers, then forward the body piece by piece. Everything sent to the extension
 * goes through the guard, which the coroutine owns, so leaving early at any step still ends the
 * stream.
 */
#include "core/bridge/translate/stream/fetch.hpp"

#include <vector>

#include "core/bridge/http/fetch_rules.hpp"
#include "core/bridge/http/forwarded_headers.hpp"
#include "core/net/http/exchange.hpp"
#include "core/net/http/headers.hpp"

namespace desktop_core::bridge::translate::stream {

namespace {

// Abort, end of the transport and network failures all read "upstream_error" to the extension.
std::string_view error_code(net::http::HttpFailure failure) {
  return failure == net::http::HttpFailure::timeout ? "upstream_timeout" : "upstream_error";
}

}  // namespace

asio::awaitable<void> fetch(ipc::wire::TranslateFetchRequest request, FetchGuard guard, rt::CancelToken token,
                            rt::Instant deadline, std::shared_ptr<const TranslateServices> services) {
  std::optional<net::http::CloudRequest> upstream = http::build_fetch_request(*services->endpoints, guard, request);
  // Returns without a word of its own: unless the guard was already answered while the request was
  // built, its destructor sends "upstream_error".
  if (!upstream) co_return;
  // Named, not a temporary of the co_await: the bounds travel into the answer and hold its body reads.
  net::http::RequestBounds bounds{std::move(token), deadline, services->clock};
  auto sent = co_await services->http->send(std::move(*upstream), std::move(bounds));
  if (!sent) {
    guard.fail(error_code(sent.error()));
    co_return;
  }
  // Refers into sent, which lives in the coroutine frame, so it stays valid across the waits of
  // the body loop.
  net::http::CloudAnswer& answer = *sent;
  if (net::http::has_unsupported_encoding(answer.headers)) {
    guard.fail("unsupported_content_encoding");
    co_return;
  }
  const auto forwarded = http::forwarded_answer_headers(answer.headers);
  if (!forwarded) {
    guard.fail("headers_too_large");
    co_return;
  }
  std::vector<ipc::wire::Header> headers(forwarded->begin(), forwarded->end());
  // On false the guard has already ended the answer, so leaving is all that remains; the same
  // holds for send_chunk below.
  if (!guard.send_frame(frames::encode_translate_fetch_headers(guard.id(), answer.status, headers),
                        "headers_too_large")) {
    co_return;
  }
  for (;;) {
    auto chunk = co_await net::http::next_chunk(answer);
    if (!chunk) {
      guard.fail(error_code(chunk.error()));
      co_return;
    }
    if (chunk->end) {
      (void)guard.send_end();
      co_return;
    }
    if (!guard.send_chunk(chunk->bytes)) co_return;
  }
}

}  // namespace desktop_core::bridge::translate::stream
