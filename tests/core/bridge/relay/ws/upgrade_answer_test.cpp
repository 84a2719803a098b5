/*
 * Feeds whole upgrade answers to the check that decides whether the relay's connection has become
 * a WebSocket. Each answer is a status line, header fields and perhaps bytes after the head. The
 * check gives either the number of bytes the head took, so that frames received along with it can
 * be kept, or the error of the dial.
 */
#include "core/bridge/relay/ws/upgrade_answer.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/bridge/relay/ws/answer_budget.hpp"

namespace {

namespace ws = desktop_core::bridge::relay::ws;
using ws::DialKind;

// RFC 6455's own example key and its accept.
constexpr std::string_view kKey = "dGhlIHNhbXBsZSBub25jZQ==";
// Belongs to `kKey` alone, so the check has to derive the same value from the key it is given.
constexpr std::string_view kAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// Adds the blank line that ends the head; `fields` must therefore bring its own CR LF after each
// field.
std::string answer_with(std::string_view fields) {
  return "HTTP/1.1 101 Switching Protocols\r\n" + std::string(fields) + "\r\n";
}
const std::string kGood = "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + std::string(kAccept) +
                          "\r\n";

TEST(RelayUpgradeAnswer, ChecksTheHeadAndFindsItsEnd) {
  struct Case {
    const char* name;
    std::string answer;
    std::optional<std::size_t> used;  // none: refused
    ws::DialError error{};
  };
  const std::string head = answer_with(kGood);
  const std::string lists = answer_with("upgrade: h2c, WebSocket\r\nconnection: keep-alive,\tupgrade\r\n"
                                        "sec-websocket-accept: " + std::string(kAccept) + "\r\n");
  // The size covers line ends before the status line: "\r\n\n" adds 3. Tokens match whole and in
  // any case, so "WebSocket" in a list passes and "websockets" does not. Cutting 2 bytes from the
  // good head removes its blank line and leaves it unfinished. Only the 403 answer carries its
  // status in the error.
  const Case cases[] = {
      {"the head, then frames", head + "\x81\x02hi", head.size()},
      {"after leading line ends", "\r\n\n" + head, head.size() + 3},
      {"tokens in lists, in any case", lists + "\x88", lists.size()},
      {"another status", "HTTP/1.1 403 Forbidden\r\nContent-Length: 5\r\n\r\nnope!", std::nullopt,
       {DialKind::upgrade_status, 403}},
      {"an accept of another key",
       answer_with("Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: x" + std::string(kAccept) +
                   "\r\n"),
       std::nullopt, {DialKind::handshake}},
      {"no accept", answer_with("Upgrade: websocket\r\nConnection: Upgrade\r\n"), std::nullopt, {DialKind::handshake}},
      {"no upgrade token",
       answer_with("Upgrade: websockets\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + std::string(kAccept) +
                   "\r\n"),
       std::nullopt, {DialKind::handshake}},
      {"no connection token",
       answer_with("Upgrade: websocket\r\nConnection: close\r\nSec-WebSocket-Accept: " + std::string(kAccept) + "\r\n"),
       std::nullopt, {DialKind::handshake}},
      {"a head not ended", head.substr(0, head.size() - 2), std::nullopt, {DialKind::handshake}},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", std::nullopt, {DialKind::handshake}},
      {"no bytes", "", std::nullopt, {DialKind::handshake}},
  };
  for (const Case& c : cases) {
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(c.answer.data()), c.answer.size());
    const auto used = ws::check_upgrade_answer(bytes, kKey, ws::kAnswerBudget);
    if (c.used) {
      // Stops the test before a refused answer is dereferenced.
      ASSERT_TRUE(used) << c.name;
      EXPECT_EQ(*used, *c.used) << c.name;
    } else {
      ASSERT_FALSE(used) << c.name;
      EXPECT_EQ(used.error(), c.error) << c.name;
    }
  }
}

}  // namespace
