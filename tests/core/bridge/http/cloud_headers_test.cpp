/*
 * Checks how the headers for cloud requests are built and how a Date header is read back as a
 * time. The tests flatten a header map into pairs of name and value, so one comparison covers
 * order, repeats and contents. Building is all or nothing: one forbidden byte in a value refuses
 * the set, and a map passed in keeps just what it held before. The date reader gives milliseconds
 * since the Unix epoch, or no value for input outside its one accepted form.
 */
#include "core/bridge/http/cloud_headers.hpp"

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

namespace net = desktop_core::net;
namespace bridge = desktop_core::bridge;
namespace http = desktop_core::bridge::http;

// The secret and the device id differ, so swapping the two headers would fail the comparisons.
constexpr std::string_view kSecret = "0f3c2a1e-8b7d-4c6e-9a5f-1d2e3f4a5b6c";
constexpr std::string_view kDevice = "5b1f0c8e-3a2d-4e9f-8b7c-6d5e4f3a2b1c";

net::CloudEndpoints endpoints() {
  net::CloudEndpoints e;
  e.api_host = "api.example.test";
  e.api_secret = desktop_core::util::secret::SecretBytes(kSecret);
  return e;
}

// Keeps the map's order and copies the values out of their redacting wrapper. A failed comparison
// therefore prints them in full.
std::vector<std::pair<std::string, std::string>> entries(const net::http::HeaderMap& map) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const net::http::Header& h : map.entries()) out.emplace_back(h.name, std::string(h.value.view()));
  return out;
}

using Entries = std::vector<std::pair<std::string, std::string>>;

TEST(CloudHeaders, SetsTheHeadersInOrderWithTheGrantLastWhenOneIsHeld) {
  const Entries three = {{"x-app-secret", std::string(kSecret)},
                         {"x-device-id", std::string(kDevice)},
                         {"content-type", "application/json"}};
  // Starts from the three fixed headers, so the grant is required to come after them.
  Entries four = three;
  four.emplace_back("x-entitlement", "vqe1.a.b.c");
  const struct {
    // No grant and an empty grant must give the same three headers; an x-entitlement header with
    // an empty value is not sent.
    std::optional<std::string_view> grant;
    Entries expected;
  } cases[] = {{std::nullopt, three}, {"", three}, {"vqe1.a.b.c", four}};
  for (const auto& c : cases) {
    const auto map = http::cloud_headers(endpoints(), kDevice, c.grant);
    // The map is dereferenced next, so a refusal has to stop the test here.
    ASSERT_TRUE(map) << c.grant.value_or("none");
    EXPECT_EQ(entries(*map), c.expected) << c.grant.value_or("none");
  }
}

TEST(CloudHeaders, ValuesPrintRedacted) {
  const auto map = http::cloud_headers(endpoints(), kDevice, "vqe1.a.b.c");
  ASSERT_TRUE(map);
  // Redaction covers the plain content-type as well: it belongs to the value's type and does not
  // depend on the header's name.
  for (const net::http::Header& h : map->entries()) EXPECT_EQ(fmt::format("{}", h.value), "<redacted>") << h.name;
}

TEST(CloudHeaders, OneBadByteInTheDeviceIdOrTheGrantRefusesTheWholeSet) {
  // Line feed, carriage return, DEL and NUL are refused, while a tab and bytes from 0x80 up pass,
  // even when they are not UTF-8. The NUL row gives its length of 7, because a string built from
  // the bare literal would end at "dev".
  const struct {
    std::string device_id;
    std::optional<std::string> grant;
    bool built;
  } cases[] = {
      {"dev\nice", std::nullopt, false},
      {"dev\rice", std::nullopt, false},
      {"dev\x7f" "ice", std::nullopt, false},
      {std::string("dev\0ice", 7), std::nullopt, false},
      {"dev\tice", std::nullopt, true},
      {"d\xc3\xa9vice \xff", std::nullopt, true},
      {std::string(kDevice), "grant\n", false},
      {std::string(kDevice), "grant\x7f", false},
      {std::string(kDevice), "grant\t\x80", true},
  };
  for (const auto& c : cases) {
    // The view points into the table row, which outlives the call.
    const std::optional<std::string_view> grant =
        c.grant ? std::optional<std::string_view>(*c.grant) : std::nullopt;
    EXPECT_EQ(http::cloud_headers(endpoints(), c.device_id, grant).has_value(), c.built)
        << testing::PrintToString(c.device_id) << " " << testing::PrintToString(c.grant);
  }
}

TEST(IdentityHeaderMap, AddsTheGivenHostsSecretAndTheDeviceIdOrLeavesTheMapAsItWas) {
  const desktop_core::util::secret::SecretBytes speech("speech-secret");
  net::http::HeaderMap map;
  // An entry that is already there shows that the function appends to the caller's map and does
  // not replace its contents.
  map.add("x-before", "kept");
  ASSERT_TRUE(http::identity_header_map(speech, kDevice, map));
  EXPECT_EQ(entries(map), (Entries{{"x-before", "kept"}, {"x-app-secret", "speech-secret"},
                                   {"x-device-id", std::string(kDevice)}}));

  // In the first row the secret is good and only the device id is bad. Adding the secret before
  // checking the id would leave it behind in the map.
  const struct {
    const char* what;
    std::string secret;
    std::string device_id;
  } refused[] = {{"a line feed in the device id", "s", "dev\nice"},
                 {"a DEL in the secret", "s\x7f", std::string(kDevice)},
                 {"a carriage return in the secret", "s\r", std::string(kDevice)}};
  for (const auto& c : refused) {
    net::http::HeaderMap untouched;
    untouched.add("x-before", "kept");
    EXPECT_FALSE(http::identity_header_map(desktop_core::util::secret::SecretBytes(c.secret), c.device_id, untouched))
        << c.what;
    EXPECT_EQ(entries(untouched), (Entries{{"x-before", "kept"}})) << c.what;
  }
}

TEST(ReadDateHeader, ReadsOnlyTheFixedFormOfOneHeader) {
  // Builds a map with one unrelated header and a Date for each string given, so an empty list
  // stands for a response without a Date.
  const auto read = [](std::vector<std::string> dates) {
    net::http::HeaderMap map;
    map.add("content-type", "text/plain");
    for (const std::string& d : dates) map.add("Date", d);
    return http::read_date_header(map);
  };
  EXPECT_EQ(read({"Sun, 06 Nov 1994 08:49:37 GMT"}), 784111777000.0);
  // The epoch itself is a real result of 0.0 and must stay distinct from no value, so callers have
  // to test the optional and not the number.
  EXPECT_EQ(read({"Thu, 01 Jan 1970 00:00:00 GMT"}), 0.0);
  // The start of 2028 is 21184 days after the epoch, or 1830297600 seconds; one second less, times
  // 1000, gives this value.
  EXPECT_EQ(read({"Fri, 31 Dec 2027 23:59:59 GMT"}), 1830297599000.0);
  // Two equal dates are refused too, so a repeated header is not settled by taking the first. The
  // row with a one-digit day and a trailing space has the same 29 characters as the accepted form,
  // so a check of the length alone would let it through.
  const std::vector<std::vector<std::string>> refused = {
      {},
      {"Sun, 06 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 GMT"},
      {"Sunday, 06-Nov-94 08:49:37 GMT"},
      {"Sunday, 06 Nov 1994 08:49:37 GMT"},
      {"Sun, 06 Nov 94 08:49:37 GMT"},
      {"Sun Nov  6 08:49:37 1994"},
      {"Sun, 06 Nov 1994 24:00:00 GMT"},
      {"Sun, 06 Nov 1994 08:60:37 GMT"},
      {"Sun, 06 Now 1994 08:49:37 GMT"},
      {"Sun, 06 Nov 1994 08:49:37 UTC"},
      {"Sun, 06 Nov 1994 08-49-37 GMT"},
      {"Sun, 6 Nov 1994 08:49:37 GMT "},
      {"sun, 06 Nov 1994 08:49:37 GMT"},
  };
  for (const auto& dates : refused) EXPECT_EQ(read(dates), std::nullopt) << testing::PrintToString(dates);
}

}  // namespace
