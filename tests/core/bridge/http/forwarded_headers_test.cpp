// The answer headers a translate fetch forwards: joined repeats, ISO-8859-1 bytes as UTF-8, the names left out
// and the 65536-byte bound counted over names, values as UTF-8 and joins.

#include "core/bridge/http/forwarded_headers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

namespace net = desktop_core::net;
namespace http = desktop_core::bridge::http;

using Pairs = std::vector<std::pair<std::string, std::string>>;

// An empty optional means the headers were refused for size, while an empty list means they fit
// and none was left to forward. Copying into pairs makes the order of the result part of the
// comparison.
std::optional<Pairs> forwarded(const Pairs& in) {
  net::http::HeaderMap map;
  for (const auto& [name, value] : in) map.add(name, value);
  auto out = http::forwarded_answer_headers(map);
  if (!out) return std::nullopt;
  return Pairs(out->begin(), out->end());
}

TEST(ForwardedHeaders, RepeatsAreJoinedBytesBecomeUtf8AndTheBoundCountsEveryByte) {
  const struct {
    const char* name;
    Pairs in;
    // With the one-letter name, 65535 value bytes make 65536 and pass. The join row comes to 1 +
    // 65532 + 2 for the separator + 2 = 65537 and is refused. 32768 bytes of 0xE9 double to 65536
    // in UTF-8, and the name brings them to 65537.
    std::optional<Pairs> out;
  } rows[] = {
      {"repeats in arrival order", {{"set-cookie", "a"}, {"x", "1"}, {"set-cookie", "b"}},
       Pairs{{"set-cookie", "a, b"}, {"x", "1"}}},
      {"bytes from 0x80 up", {{"x", "caf\xE9 \xFF"}}, Pairs{{"x", "caf\xC3\xA9 \xC3\xBF"}}},
      {"left out", {{"Content-Encoding", "identity"}, {"__proto__", "p"}, {"__PROTO__", "q"}}, Pairs{}},
      {"65536 bytes in all", {{"x", std::string(65535, 'v')}}, Pairs{{"x", std::string(65535, 'v')}}},
      {"65537 bytes in all", {{"x", std::string(65536, 'v')}}, std::nullopt},
      {"a join counts 2", {{"x", std::string(65532, 'v')}, {"x", "ab"}}, std::nullopt},
      {"the UTF-8 length counts", {{"x", std::string(32768, '\xE9')}}, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(forwarded(row.in), row.out);
  }
}

}  // namespace
