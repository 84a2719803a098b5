/*
 * Checks the client's side of the WebSocket upgrade before anything is sent: which URLs and
 * headers a dialer lets through, and the exact request bytes it builds. The dialer is given a
 * fixed endpoint and a predictable random source, so the key in the request is known in advance.
 * The accept value expected back for a key is tested on its own.
 */
#include "core/bridge/relay/ws/upgrade.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

namespace net = desktop_core::net;
namespace ws = desktop_core::bridge::relay::ws;
namespace bridge = desktop_core::bridge;
using ws::DialKind;

// Fills with 0, 1, 2 and so on, and returns `nullopt` for success. The key made from it is then
// the same on each run, which the test of the whole head relies on.
class FixedRandom final : public desktop_core::util::ids::RandomSource {
 public:
  std::optional<std::uint32_t> fill(std::span<std::uint8_t> buffer) const override {
    for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<std::uint8_t>(i);
    return std::nullopt;
  }
};

// 443 is also what a wss URL without a port means, so with the default both spellings of the URL
// are accepted.
ws::RelayDialer dialer_for(std::uint16_t port = 443) {
  auto endpoints = std::make_shared<net::CloudEndpoints>();
  endpoints->speech_host = "speech.example";
  endpoints->speech_port = port;
  ws::RelayDialer dialer;
  dialer.endpoints = endpoints;
  dialer.random = std::make_shared<FixedRandom>();
  return dialer;
}

// The headers the relay open builds.
net::http::HeaderMap relay_headers() {
  net::http::HeaderMap headers;
  for (const char* name : {"x-app-secret", "x-device-id", "x-session-nonce", "x-direction", "x-stt-mode"})
    headers.add(name, "v");
  return headers;
}

struct Case {
  const char* name;
  std::string url;
  const char* extra_header;  // added to the relay headers, or null
  bool accepted;
};

TEST(RelayUpgradeChecks, AcceptOnlyTheSpeechHostsUrlAndOwnHeaders) {
  // Each refused row departs in one respect. The ws row writes port 443 so that only its scheme is
  // wrong, and speech.example.com shows that a matching start of the host is not enough. Header
  // names are compared without regard to case, as the capitals in Sec-WebSocket-Protocol show. The
  // last row adds x-other, an ordinary name that the handshake does not use.
  const Case cases[] = {
      {"plain", "wss://speech.example/v1/listen?a=1", nullptr, true},
      {"default port written", "wss://speech.example:443/v1/listen", nullptr, true},
      {"other port", "wss://speech.example:8443/v1/listen", nullptr, false},
      {"user info", "wss://u:p@speech.example/v1/listen", nullptr, false},
      {"user name", "wss://u@speech.example/v1/listen", nullptr, false},
      {"fragment", "wss://speech.example/v1/listen#f", nullptr, false},
      {"other host", "wss://other.example/v1/listen", nullptr, false},
      {"longer host", "wss://speech.example.com/v1/listen", nullptr, false},
      {"scheme ws", "ws://speech.example:443/v1/listen", nullptr, false},
      {"scheme https", "https://speech.example/v1/listen", nullptr, false},
      {"not a URL", "wss://", nullptr, false},
      {"connection", "wss://speech.example/v1/listen", "connection", false},
      {"host", "wss://speech.example/v1/listen", "host", false},
      {"upgrade", "wss://speech.example/v1/listen", "upgrade", false},
      {"te", "wss://speech.example/v1/listen", "te", false},
      {"content-length", "wss://speech.example/v1/listen", "content-length", false},
      {"sec-websocket-key", "wss://speech.example/v1/listen", "sec-websocket-key", false},
      {"sec-websocket-protocol", "wss://speech.example/v1/listen", "Sec-WebSocket-Protocol", false},
      {"proxy-authorization", "wss://speech.example/v1/listen", "proxy-authorization", false},
      {"user-agent passes", "wss://speech.example/v1/listen", "x-other", true},
  };
  const ws::RelayDialer dialer = dialer_for();
  for (const Case& c : cases) {
    // A new request for each row, so an extra header does not carry over into the next one.
    bridge::relay::RelayUpgradeRequest request{c.url, relay_headers()};
    if (c.extra_header) request.headers.add(c.extra_header, "x");
    const auto head = ws::check_upgrade_request(dialer, request);
    EXPECT_EQ(head.has_value(), c.accepted) << c.name;
    if (!head) {
      // All refusals share one kind, so the row's name is the only hint to which rule applied.
      EXPECT_EQ(head.error().kind, DialKind::invalid_request) << c.name;
    }
  }
}

TEST(RelayUpgradeChecks, ThePortMustBeTheEndpointsOne) {
  const ws::RelayDialer dialer = dialer_for(8443);
  EXPECT_TRUE(ws::check_upgrade_request(dialer, {"wss://speech.example:8443/v1/listen", {}}));
  // Without a written port the URL means 443, which is not this endpoint's 8443. The empty header
  // map in both calls is no reason for refusal.
  EXPECT_FALSE(ws::check_upgrade_request(dialer, {"wss://speech.example/v1/listen", {}}));
}

TEST(RelayUpgradeChecks, HeadInTheWiresOrderAndCapitals) {
  const ws::RelayDialer dialer = dialer_for(8443);
  net::http::HeaderMap headers;
  // Added with capitals and expected in lower case below, while the order in which the two headers
  // were added is kept.
  headers.add("X-Session-Nonce", "n");
  headers.add("x-direction", "in");
  const auto head = ws::check_upgrade_request(dialer, {"wss://speech.example:8443/v1/listen?a=1&b=2", headers});
  ASSERT_TRUE(head);
  // The base64 of the sixteen bytes 0 to 15 from FixedRandom.
  EXPECT_EQ(head->key, "AAECAwQFBgcICQoLDA0ODw==");
  // Compared as a whole, so the order of the lines counts too: the handshake's own fields first,
  // then the caller's. The Host line names the port because 8443 is not the scheme's default.
  EXPECT_EQ(head->bytes.view(),
            "GET /v1/listen?a=1&b=2 HTTP/1.1\r\n"
            "Host: speech.example:8443\r\n"
            "Connection: Upgrade\r\n"
            "Upgrade: websocket\r\n"
            "Sec-WebSocket-Version: 13\r\n"
            "Sec-WebSocket-Key: AAECAwQFBgcICQoLDA0ODw==\r\n"
            "x-session-nonce: n\r\n"
            "x-direction: in\r\n"
            "\r\n");
}

TEST(RelayUpgradeChecks, AcceptKeyOfTheRfcExample) {
  EXPECT_EQ(ws::accept_for("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

}  // namespace
