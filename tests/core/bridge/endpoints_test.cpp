/*
 * Checks how CloudEndpoints builds host texts and URLs from its settings and decides whether a
 * host and port belong to one of its services. It also checks which parsed URLs may become a
 * request address. The tests are tables of literal values that need no network, and a missing port
 * stands for 443 in the API host comparisons.
 */
#include "core/net/endpoints.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/net/https/https_port.hpp"

namespace {

using desktop_core::net::CloudEndpoints;
using desktop_core::util::secret::SecretBytes;

// The speech port is left at its default, so the speech host's text and URLs carry no port
// whatever is passed in here.
CloudEndpoints loopback(std::uint16_t port) {
  CloudEndpoints e;
  e.api_host = "127.0.0.1";
  e.api_port = port;
  e.speech_host = "speech.example";
  e.api_secret = SecretBytes(std::string_view("api-secret"));
  e.speech_secret = SecretBytes(std::string_view("speech-secret"));
  return e;
}

TEST(CloudEndpoints, PortFourFortyThreeCountsAsNoPort) {
  const CloudEndpoints program = loopback(443);
  const CloudEndpoints test = loopback(50123);
  EXPECT_EQ(program.api_host_text(), "127.0.0.1");
  EXPECT_EQ(test.api_host_text(), "127.0.0.1:50123");
  EXPECT_EQ(program.speech_host_text(), "speech.example");
  EXPECT_EQ(test.api_url("/tts-token?a=1").text(), "https://127.0.0.1:50123/tts-token?a=1");
  EXPECT_EQ(program.speech_url("/v1/entitlement").text(), "https://speech.example/v1/entitlement");
  // An IPv6 address needs the brackets, as its own colons could not be told from the one before
  // the port.
  EXPECT_EQ(desktop_core::net::http::host_text("::1", 8443), "[::1]:8443");

  struct Case {
    const CloudEndpoints* endpoints;
    std::string host;
    std::optional<std::uint16_t> port;
    bool api;
  };
  // A missing port is compared as 443. It therefore matches program, whose port is 443, and fails
  // for test, whose port is 50123. The last row shows that a trailing dot makes a different host,
  // as names are not normalised.
  const Case cases[] = {
      {&program, "127.0.0.1", std::nullopt, true},
      {&program, "127.0.0.1", 443, true},
      {&program, "127.0.0.1", 8443, false},
      {&test, "127.0.0.1", std::nullopt, false},
      {&test, "127.0.0.1", 50123, true},
      {&test, "127.0.0.2", 50123, false},
      {&program, "127.0.0.1.", std::nullopt, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.endpoints->is_api_host(c.host, c.port), c.api) << c.host << " " << c.port.value_or(0);
    EXPECT_FALSE(c.endpoints->is_speech_host(c.host, c.port)) << c.host;
  }
  EXPECT_TRUE(program.is_speech_host("speech.example", std::nullopt));
  EXPECT_FALSE(program.is_speech_host("Speech.example", std::nullopt)) << "byte for byte";
  EXPECT_FALSE(CloudEndpoints{}.is_api_host("", std::nullopt)) << "an empty host names nothing";
}

TEST(CloudEndpoints, TheUpdateHostsUrlsNameNoPortWhereverItsConnectionsGo) {
  CloudEndpoints program;
  program.update_host = "updates.example";
  CloudEndpoints test = program;
  test.update_port = 50123;
  test.update_address = "127.0.0.1";
  EXPECT_EQ(program.update_url("/zelmo/a.json").text(), "https://updates.example/zelmo/a.json");
  EXPECT_EQ(test.update_url("/zelmo/a.json").text(), "https://updates.example:50123/zelmo/a.json");
  for (const CloudEndpoints* e : {&program, &test}) {
    EXPECT_TRUE(e->is_update_host("updates.example", std::nullopt));
    EXPECT_FALSE(e->is_update_host("updates.example", 50123));
    EXPECT_FALSE(e->is_update_host("updates.example", 8443));
    EXPECT_FALSE(e->is_update_host("Updates.example", std::nullopt)) << "byte for byte";
    EXPECT_FALSE(e->is_api_host("updates.example", std::nullopt));
  }
  EXPECT_FALSE(CloudEndpoints{}.is_update_host("", std::nullopt)) << "an empty host names nothing";
  using Hosts = desktop_core::net::https::FixedHosts;
  // Only an explicit update_address yields an entry, keyed by the host name. Without one the map
  // is empty and the name is left to ordinary resolution.
  EXPECT_EQ(desktop_core::net::https::fixed_hosts(program), Hosts{});
  EXPECT_EQ(desktop_core::net::https::fixed_hosts(test), (Hosts{{"updates.example", {"127.0.0.1"}}}));
}

TEST(RequestUrl, FromAParsedUrl) {
  struct Case {
    std::string text;
    std::optional<std::string> request;  // the request address's text, none when refused
  };
  // The accepted rows show what changes on the way: the fragment goes, the host becomes lower
  // case, port 443 is left out and an empty path becomes "/". A bare "?" is kept. Any scheme but
  // https is refused, and so is a URL with user information.
  const Case cases[] = {
      {"https://api.example/v1/term-explanation?lang=de#top", "https://api.example/v1/term-explanation?lang=de"},
      {"https://API.example:443", "https://api.example/"},
      {"https://127.0.0.1:50123/x?", "https://127.0.0.1:50123/x?"},
      {"http://api.example/x", std::nullopt},
      {"wss://api.example/x", std::nullopt},
      {"https://user:pw@api.example/x", std::nullopt},
      {"mailto:someone@example.com", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto parsed = desktop_core::net::url::parse(c.text);
    // Every row has to parse, so a refusal further down comes from request_url() and not from the
    // parser.
    ASSERT_TRUE(parsed) << c.text;
    const auto made = desktop_core::net::http::request_url(*parsed);
    // An assertion and not an expectation, because the comparison below dereferences the expected
    // text whenever an address was made.
    ASSERT_EQ(made.has_value(), c.request.has_value()) << c.text;
    if (made) {
      EXPECT_EQ(made->text(), *c.request) << c.text;
    }
  }
}

}  // namespace
