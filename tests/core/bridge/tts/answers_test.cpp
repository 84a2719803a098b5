/*
 * Checks the two readings of a token answer: its body, which must give a token and an expiry or
 * nothing at all, and its headers, which say whether the grant was refused. Both are strict, so a
 * malformed body or an unusual status value falls to the negative result instead of being
 * repaired. The cases are tables of literal input and need no bridge, transport or clock.
 */
#include "core/bridge/tts/answers.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace http = desktop_core::net::http;
namespace tts = desktop_core::bridge::tts;

// The expiry is taken as a double without a range check, so -5 passes. 18446744073709551615 has no
// exact double; the expected literal rounds to the same value, which lets the exact comparison
// hold.
TEST(TokenBody, ReadsAPlainAnswerAfterAByteOrderMarkAndBlanks) {
  const struct {
    std::string body;
    std::string token;
    double expires_at;
  } cases[] = {
      {"\xEF\xBB\xBF  \t\r\n{\"accessToken\":\"tok-1\",\"expiresAt\":1700000000000}", "tok-1", 1700000000000.0},
      {"{\"expiresAt\":-5,\"accessToken\":\"t\",\"other\":[null,{}]} \n", "t", -5.0},
      {"{\"accessToken\":\"t\",\"expiresAt\":1.5e3}", "t", 1500.0},
      {"{\"accessToken\":\"t\",\"expiresAt\":18446744073709551615}", "t", 18446744073709551615.0},
  };
  for (const auto& c : cases) {
    const auto read = tts::read_token_body(c.body);
    ASSERT_TRUE(read) << c.body;
    EXPECT_EQ(read->access_token.view(), c.token) << c.body;
    EXPECT_EQ(read->expires_at, c.expires_at) << c.body;
  }
}

// One flaw anywhere refuses the body, even in a member that is not used, like the backslash in
// note. 1e400 is valid JSON but overflows a double, and a form feed is not JSON whitespace.
TEST(TokenBody, RefusesTheBodyAsAWhole) {
  const std::string bodies[] = {
      "",
      "\xEF\xBB\xBF",
      " \r\n\t",
      "{\"accessToken\":\"a\\u0041\",\"expiresAt\":1}",                    // an escape in the token
      "{\"accessToken\":\"t\",\"note\":\"a\\/b\",\"expiresAt\":1}",         // a backslash anywhere
      "x{\"accessToken\":\"t\",\"expiresAt\":1}",                           // leading garbage
      "\f{\"accessToken\":\"t\",\"expiresAt\":1}",
      "[{\"accessToken\":\"t\",\"expiresAt\":1}]",                          // not an object
      "\"token\"",
      "{\"accessToken\":\"t\",\"expiresAt\":\"1\"}",
      "{\"accessToken\":\"t\",\"expiresAt\":null}",
      "{\"accessToken\":\"t\"}",
      "{\"accessToken\":\"t\",\"expiresAt\":1e400}",
      "{\"accessToken\":\"t\",\"accessToken\":\"u\",\"expiresAt\":1}",      // a repeated member
      "{\"accessToken\":\"\",\"expiresAt\":1}",                             // an empty token
      "{\"accessToken\":null,\"expiresAt\":1}",
      "{\"accessToken\":7,\"expiresAt\":1}",
      "{\"accessToken\":\"t\",\"expiresAt\":1} {}",
      "{\"accessToken\":\"t\",\"expiresAt\":1",
  };
  for (const std::string& body : bodies) EXPECT_FALSE(tts::read_token_body(body)) << testing::PrintToString(body);
}

// The value must match to the byte, including case and trailing blanks, and two equal headers are
// as good as none. The empty list leaves content-type as the map's one header.
TEST(GrantRefused, OnlyOneHeaderOfExactlyInvalidOrExpired) {
  const struct {
    std::vector<std::string> values;
    bool refused;
  } cases[] = {
      {{"invalid"}, true},  {{"expired"}, true},  {{}, false},
      {{""}, false},        {{"Invalid"}, false}, {{"expired "}, false},
      {{"revoked"}, false}, {{"invalid", "invalid"}, false},
  };
  for (const auto& c : cases) {
    http::HeaderMap map;
    map.add("content-type", "application/json");
    for (const std::string& v : c.values) map.add("X-Entitlement-Status", v);
    EXPECT_EQ(tts::grant_refused(map), c.refused) << testing::PrintToString(c.values);
  }
}

}  // namespace
