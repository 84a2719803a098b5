// The byte rules of the members that bind a relay to its request: the reqId and the session nonce, at the edges
// of each byte range and at every place of the nonce.

#include "core/bridge/relay/open_request.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace relay = desktop_core::bridge::relay;

constexpr std::string_view kNonce = "123e4567-e89b-12d3-a456-426614174000";

TEST(RelayBinding, ReqIdIsOneTo64BytesOfLettersDigitsAndDash) {
  const struct {
    std::string text;
    bool want;
  } rows[] = {
      {"a", true},
      {"A-z-0-9", true},
      {"ZZgz-", true},
      {std::string(64, 'x'), true},
      {std::string(65, 'x'), false},
      {"", false},
      {"a_b", false},
      {"a b", false},
      {"a.b", false},
      {"a/b", false},  // the bytes just outside each range
      {"a:b", false},
      {"a@b", false},
      {"a[b", false},
      {"a`b", false},
      {"a{b", false},
      {"a,b", false},
      {std::string("a\0b", 3), false},
      {"caf\xc3\xa9", false},
  };
  for (const auto& row : rows) EXPECT_EQ(relay::is_req_id(row.text), row.want) << row.text;
}

TEST(RelayBinding, SessionNonceHasDashesAt8_13_18_23AndHexElsewhere) {
  EXPECT_TRUE(relay::is_session_nonce(kNonce));
  EXPECT_TRUE(relay::is_session_nonce("ABCDEF00-0000-0000-0000-0000000000FF"));
  EXPECT_TRUE(relay::is_session_nonce("abcdef09-AbCd-eF00-9999-aaaaaaaaaaaa"));
  EXPECT_FALSE(relay::is_session_nonce(kNonce.substr(1)));
  EXPECT_FALSE(relay::is_session_nonce(std::string(kNonce) + "0"));
  EXPECT_FALSE(relay::is_session_nonce(""));
  for (std::size_t at = 0; at < kNonce.size(); ++at) {
    const bool dash = kNonce[at] == '-';
    // A dash where a digit belongs, a digit where a dash belongs, and bytes that are no hexadecimal digit.
    for (const char wrong : {dash ? '0' : '-', 'g', 'G', '/', ':', '@', '`', '\x80'}) {
      std::string text(kNonce);
      text[at] = wrong;
      EXPECT_FALSE(relay::is_session_nonce(text)) << "byte " << int(static_cast<unsigned char>(wrong)) << " at " << at;
    }
  }
}

}  // namespace
