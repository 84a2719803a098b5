/*
 * Turns a relay request into a checked HTTP upgrade head and races the dial that sends it against
 * cancellation and a deadline. The check runs first and without waiting, so a refused request
 * never reaches the dial. Its result, head or error, passes to open_socket, which returns the
 * error or starts the race. The dialer is shared and only read here.
 */
#include "core/bridge/relay/ws/upgrade.hpp"

#include <algorithm>
#include <array>

#include "core/net/url.hpp"
#include "core/rt/select.hpp"
#include "core/util/base64.hpp"

namespace desktop_core::bridge::relay::ws {

namespace {

std::unexpected<DialError> invalid() { return std::unexpected(DialError{DialKind::invalid_request, 0}); }

// Compares byte for byte, so names must arrive in lower case: "host" matches, "Host" would not.
bool written_by_upgrade(std::string_view name) {
  static constexpr std::array<std::string_view, 9> kOwn = {"te",         "host",           "expect",
                                                           "upgrade",    "trailer",        "connection",
                                                           "keep-alive", "content-length", "transfer-encoding"};
  return std::find(kOwn.begin(), kOwn.end(), name) != kOwn.end() || name.starts_with("proxy-") ||
         name.starts_with("sec-websocket-");
}

// Refusing CR and LF keeps a value from ending its line and starting another header. The unsigned
// cast matters: where char is signed, a byte such as 0xE9 would be negative, fall below 0x20 and
// be refused.
bool is_field_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\r' || u == '\n' || u == 0 || (u < 0x20 && u != '\t') || u == 0x7F;
  });
}

// A space would end the target early in "GET /a b HTTP/1.1", and a line end would break the
// request line, so both are refused along with the other control bytes.
bool is_target(std::string_view target) {
  return !target.empty() && target.front() == '/' && std::none_of(target.begin(), target.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7F;
  });
}

}  // namespace

std::expected<UpgradeHead, DialError> check_upgrade_request(const RelayDialer& dialer,
                                                            const RelayUpgradeRequest& request) {
  if (!dialer.endpoints || !dialer.random) return invalid();
  const net::CloudEndpoints& endpoints = *dialer.endpoints;
  auto url = net::url::parse(request.url);
  if (!url || !url->host() || url->has_opaque_path()) return invalid();
  if (!url->username().empty() || !url->password().empty() || url->fragment()) return invalid();
  // A URL that names no port is compared as if it named the default one.
  if (url->port().value_or(net::http::kDefaultPort) != endpoints.speech_port) return invalid();
  if (url->scheme() != "wss" || endpoints.speech_host.empty() || *url->host() != endpoints.speech_host) return invalid();
  UpgradeHead head;
  head.host = *url->host();
  head.port = endpoints.speech_port;
  head.target = url->path();
  // Path "/v1" with query "a=1" gives "/v1?a=1"; a query that is present but empty still adds the
  // "?".
  if (url->query()) head.target += "?" + *url->query();
  for (const net::http::Header& header : request.headers.entries()) {
    if (written_by_upgrade(header.name)) return invalid();
  }
  if (!is_target(head.target)) return invalid();
  std::array<std::uint8_t, 16> nonce{};
  // A result that tests true is a failure here, and no key is made from a nonce that was not
  // filled.
  if (dialer.random->fill(nonce)) return invalid();
  head.key = util::base64::encode(nonce);

  util::secret::SecretBytes& out = head.bytes;
  out.append("GET " + head.target + " HTTP/1.1\r\n");
  out.append("Host: " + net::http::host_text(head.host, head.port) + "\r\n");
  out.append("Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n");
  out.append("Sec-WebSocket-Key: " + head.key + "\r\n");
  // Names and values are checked as they are written, so a bad one can turn up with half the head
  // built; the return then drops that half with `head`.
  for (const net::http::Header& header : request.headers.entries()) {
    if (!net::http::is_token(header.name) || !is_field_value(header.value.view())) return invalid();
    out.append(header.name);
    out.append(": ");
    out.append(header.value.view());
    out.append("\r\n");
  }
  out.append("\r\n");
  return head;
}

asio::awaitable<DialResult> open_socket(std::shared_ptr<const RelayDialer> dialer,
                                        std::expected<UpgradeHead, DialError> head, rt::CancelToken cancel,
                                        rt::Instant deadline) {
  if (!head) co_return std::unexpected(head.error());
  // A dialer without a dial function or clock is reported as a network failure, not as a bad
  // request.
  if (!dialer->dial || !dialer->clock) co_return std::unexpected(DialError{DialKind::network, 0});
  auto cancelled = cancel.cancelled();
  auto timer = dialer->clock->sleep_until(deadline);
  auto dial = dialer->dial(std::move(*head), dialer->answer_budget);
  // The order of the arguments is the priority and also the index in the switch below. If
  // cancellation and the dial are ready together, cancellation wins and the finished connection is
  // dropped.
  auto won = co_await rt::select_biased(std::move(cancelled), std::move(timer), std::move(dial));
  switch (won.index()) {
    case 0: co_return std::unexpected(DialError{DialKind::cancelled, 0});
    case 1: co_return std::unexpected(DialError{DialKind::timed_out, 0});
    // The dial's own outcome passes through unchanged, be it the halves or its error.
    default: co_return std::move(std::get<2>(won));
  }
}

asio::awaitable<DialResult> build_upgrade_request(std::shared_ptr<const RelayDialer> dialer,
                                                  RelayUpgradeRequest request, rt::CancelToken cancel,
                                                  rt::Instant deadline) {
  // The check must come before the dialer is moved into open_socket below. A null dialer becomes
  // invalid_request here, so open_socket never dereferences it.
  auto head = dialer ? check_upgrade_request(*dialer, request)
                     : std::expected<UpgradeHead, DialError>(invalid());
  // A named local (see core/rt/wait.hpp).
  auto task = open_socket(std::move(dialer), std::move(head), std::move(cancel), deadline);
  co_return co_await std::move(task);
}

}  // namespace desktop_core::bridge::relay::ws
