/*
 * Decides whether a server's answer completes the WebSocket upgrade and where its head ends. It
 * skips leading line ends, has Beast parse the head alone, then checks the status, the two upgrade
 * fields and the accept value computed from the key. The length it returns lets the caller split
 * the first frames from the head.
 */
#include "core/bridge/relay/ws/upgrade_answer.hpp"

#include <algorithm>
#include <array>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <openssl/sha.h>

#include "core/net/http/headers.hpp"
#include "core/util/base64.hpp"

namespace desktop_core::bridge::relay::ws {

namespace {

namespace bhttp = boost::beast::http;

std::unexpected<DialError> fail(DialKind kind, std::uint16_t status = 0) {
  return std::unexpected(DialError{kind, status});
}

}  // namespace

std::string accept_for(std::string_view key) {
  // The key is hashed as the base64 text that was sent, not decoded, followed by the protocol's
  // fixed GUID. The 20-byte digest becomes 28 characters.
  const std::string joined = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::array<std::uint8_t, SHA_DIGEST_LENGTH> digest{};
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest.data());
  return util::base64::encode(digest);
}

std::expected<std::size_t, DialError> check_upgrade_answer(std::span<const std::uint8_t> answer, std::string_view key,
                                                           std::uint64_t budget) {
  // The head starts after the leading line ends, which the parser would not take.
  const auto start = std::find_if(answer.begin(), answer.end(), [](std::uint8_t b) { return b != '\r' && b != '\n'; });
  const auto head_start = static_cast<std::size_t>(start - answer.begin());
  bhttp::response_parser<bhttp::empty_body> parser;
  // The clamp keeps the cast from wrapping: a budget of 3,000,000,000 gives 4,294,967,295 rather
  // than 1,705,032,704.
  parser.header_limit(static_cast<std::uint32_t>(std::min<std::uint64_t>(budget * 2, UINT32_MAX)));
  // No body is expected, so the parser stops at the empty line and leaves the bytes after it
  // uncounted.
  parser.skip(true);
  boost::system::error_code parse_error;
  const std::size_t used =
      parser.put(boost::asio::buffer(answer.data() + head_start, answer.size() - head_start), parse_error);
  // An incomplete head, or an answer of line ends alone, also fails here.
  if (parse_error || !parser.is_header_done()) return fail(DialKind::handshake);
  const auto& response = parser.get();
  const unsigned status = response.result_int();
  // Checked before the fields, so a plain 503 is reported with its status and not as a handshake
  // fault.
  if (status != 101) return fail(DialKind::upgrade_status, static_cast<std::uint16_t>(status));
  // Looks through repeated fields and comma lists; `want` must be lower case. In "keep-alive,
  // Upgrade" the comma is at 10, the next part starts at 11, and trimmed and lowered it matches
  // "upgrade".
  auto has_token = [&](bhttp::field field, std::string_view want) {
    const auto range = response.equal_range(field);
    for (auto f = range.first; f != range.second; ++f) {
      std::string_view value(f->value().data(), f->value().size());
      std::size_t at = 0;
      while (at <= value.size()) {
        // With no comma left the part runs to the end, and `at` then passes the size and ends the
        // loop.
        const std::size_t comma = std::min(value.find(',', at), value.size());
        std::string_view part = value.substr(at, comma - at);
        while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
        while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
        if (net::http::lower_ascii(part) == want) return true;
        at = comma + 1;
      }
    }
    return false;
  };
  const auto accept = response.find(bhttp::field::sec_websocket_accept);
  // The accept value is compared exactly, because case matters in base64.
  if (!has_token(bhttp::field::upgrade, "websocket") || !has_token(bhttp::field::connection, "upgrade") ||
      accept == response.end() || std::string_view(accept->value().data(), accept->value().size()) != accept_for(key)) {
    return fail(DialKind::handshake);
  }
  // Two leading bytes and a head of 150 give 152.
  return head_start + used;
}

}  // namespace desktop_core::bridge::relay::ws
