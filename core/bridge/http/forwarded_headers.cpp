/*
 * Folds an answer's header list into one UTF-8 text per name while keeping a running byte count,
 * and gives up with no map at all once that count passes the cap, so a caller never gets a partial
 * set.
 */
#include "core/bridge/http/forwarded_headers.hpp"

#include <string_view>

namespace desktop_core::bridge::http {

namespace {

void append_latin1(std::string& out, std::string_view bytes) {
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out += c;
    } else {
      // Two bytes carry the value: 0xE9 becomes 0xC3 0xA9.
      out += static_cast<char>(0xC0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
}

}  // namespace

std::optional<std::map<std::string, std::string, std::less<>>> forwarded_answer_headers(
    const net::http::HeaderMap& headers) {
  std::map<std::string, std::string, std::less<>> forwarded;
  std::size_t total = 0;
  for (const net::http::Header& header : headers.entries()) {
    if (header.name == "content-encoding" || header.name == "__proto__") continue;
    auto [at, first] = forwarded.try_emplace(header.name);
    std::string& value = at->second;
    // Taken before the separator is added, so a repeated name adds its ", " and its value to the
    // total, but not its name again.
    const std::size_t before = value.size();
    if (first) {
      total += header.name.size();
    } else {
      value += ", ";
    }
    append_latin1(value, header.value.view());
    total += value.size() - before;
    if (total > kMaxForwardedHeaderBytes) return std::nullopt;
  }
  return forwarded;
}

}  // namespace desktop_core::bridge::http
