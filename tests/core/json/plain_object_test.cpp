/*
 * Checks the strict reader of the ticket answer, which yields a ticket and two expiry times or
 * refuses the whole body, and join_path, which turns gathered path segments into a dotted path.
 * The bodies are mostly built by body_with, so each refused row differs from a valid answer in one
 * respect.
 */
#include "core/json/plain_object.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/json/join_path.hpp"

namespace json = desktop_core::json;

namespace {
// The pieces are pasted in raw, without quoting or escaping. That lets a caller pass a number as
// "2e3", a string where a number belongs, or an escape inside the ticket.
std::string body_with(std::string_view ticket, std::string_view ticket_expiry, std::string_view session_expiry) {
  return "{\"ticket\":\"" + std::string(ticket) + "\",\"ticketExpiresAt\":" + std::string(ticket_expiry) +
         ",\"sessionExpiresAt\":" + std::string(session_expiry) + "}";
}
}  // namespace

TEST(PlainObject, ReadsTheTicketAnswer) {
  // A byte order mark, surrounding white space and unknown members are accepted. 9007199254740991
  // is 2^53 - 1, the largest expiry allowed.
  auto answer = json::parse_plain_object("\xEF\xBB\xBF\n {\"ticket\":\"t-1\",\"ticketExpiresAt\":5,"
                                         "\"sessionExpiresAt\":9007199254740991,\"extra\":[1,{}]} \r\n");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->ticket.view(), "t-1");
  EXPECT_EQ(answer->ticket.capacity(), 3u) << "a buffer of exactly its length";
  EXPECT_EQ(answer->ticket_expires_at, 5u);
  EXPECT_EQ(answer->session_expires_at, 9007199254740991u);

  // A number written as a fraction or with an exponent passes if its value is whole: 2e3 reads as
  // 2000, while 1.5 is refused below.
  auto whole_float = json::parse_plain_object(body_with("x", "1700000000.0", "2e3"));
  ASSERT_TRUE(whole_float.has_value());
  EXPECT_EQ(whole_float->ticket_expires_at, 1700000000u);
  EXPECT_EQ(whole_float->session_expires_at, 2000u);

  // 2048 characters of two bytes each: counted as characters, not bytes.
  std::string wide;
  // The result has 4096 bytes but 2048 characters, exactly the limit; the 2049 letters below are
  // one too many.
  for (int i = 0; i < 2048; ++i) wide += "\xC3\xA9";
  EXPECT_TRUE(json::parse_plain_object(body_with(wide, "1", "1")).has_value());
}

TEST(PlainObject, RefusesTheBodyAsAWhole) {
  const std::string ticket_2049(2049, 'a');
  const std::string bodies[] = {
      "",
      " \n\t",
      "[]",
      "\"text\"",
      body_with(ticket_2049, "1", "1"),
      body_with("", "1", "1"),
      body_with("x", "0", "1"),
      body_with("x", "1", "9007199254740992"),
      body_with("x", "-1", "1"),
      body_with("x", "1.5", "1"),
      body_with("x", "\"1\"", "1"),
      body_with("a\\u0041", "1", "1"),           // any escape
      "{\"note\":\"a\\/b\",\"ticket\":\"x\",\"ticketExpiresAt\":1,\"sessionExpiresAt\":1}",  // a backslash anywhere
      body_with("x", "1", "1") + " x",            // text after the object
      body_with("x", "1", "1") + "{}",
      "{\"ticket\":\"x\",\"ticketExpiresAt\":1}",  // a member missing
      "{\"ticket\":7,\"ticketExpiresAt\":1,\"sessionExpiresAt\":1}",
      "\xEF\xBB\xBF",
      "{\"ticket\":\"x\",",
      "\f" + body_with("x", "1", "1"),           // only JSON white space before the object
      "{\"ticket\":\"x\",\"ticket\":\"y\",\"ticketExpiresAt\":1,\"sessionExpiresAt\":1}",  // a member named twice
      "{\"a\":{\"b\":1,\"b\":2},\"ticket\":\"x\",\"ticketExpiresAt\":1,\"sessionExpiresAt\":1}",
  };
  // Only the first 80 bytes are printed, as one row holds a ticket of 2049 characters.
  for (const std::string& body : bodies) {
    EXPECT_FALSE(json::parse_plain_object(body).has_value()) << body.substr(0, 80);
  }
}

TEST(JoinPath, JoinsTheGatheredSegmentsOutermostFirst) {
  using desktop_core::json::FieldPath;
  // The segments are joined in reverse with dots, giving "checks.2.id". The second argument is
  // passed through unchanged, and no segments give an empty path.
  const std::vector<std::string> gathered = {"id", "2", "checks"};  // as readers gather them, innermost first
  EXPECT_EQ(json::join_path(gathered, "worker-hello"), (FieldPath{"checks.2.id", "worker-hello"}));
  EXPECT_EQ(json::join_path({}, "worker-hello"), (FieldPath{"", "worker-hello"}));
  const std::vector<std::string> one = {"type"};
  EXPECT_EQ(json::join_path(one, "child-bridge").path, "type");
}
