// The cloud answers' readers: the first byte picks the token body, the Date header or the voice ticket, the rest is
// the answer's bytes. What a reader takes holds what its form promises.

#include <cmath>
#include <string>

#include "core/bridge/http/cloud_headers.hpp"
#include "core/bridge/tts/answers.hpp"
#include "core/json/plain_object.hpp"
#include "fuzz/entries.hpp"

namespace vq_fuzz {

namespace {

namespace net = desktop_core::net;
namespace http = desktop_core::bridge::http;

// Looks for the value between two quotes in the raw text, with no unescaping, so the result means
// something only once the caller has ruled out backslashes. An empty value would match any "" in
// the text, which is why both callers test for emptiness first.
bool quoted_in(std::string_view text, std::string_view value) {
  return text.find("\"" + std::string(value) + "\"") != std::string_view::npos;
}

}  // namespace

Broken cloud_answers(std::string_view input) {
  if (input.empty()) return std::nullopt;
  // The cast comes before the remainder because a plain char may be signed: byte 0xFF has to count
  // as 255, and 255 % 3 is 0, the token body.
  const unsigned char pick = static_cast<unsigned char>(input.front()) % 3;
  const std::string_view text = input.substr(1);
  switch (pick) {
    case 0: {
      const auto token = desktop_core::bridge::tts::read_token_body(text);
      if (!token) return std::nullopt;
      if (text.find('\\') != std::string_view::npos) return "a token body with a backslash taken";
      if (token->access_token.empty() || !std::isfinite(token->expires_at)) return "a token outside its form taken";
      if (!quoted_in(text, token->access_token.view())) return "a token that is not the body's text";
      return std::nullopt;
    }
    case 1: {
      net::http::HeaderMap headers;
      headers.add("date", text);
      const auto instant = http::read_date_header(headers);
      if (!instant) return std::nullopt;
      // The fixed form of an HTTP date ending in GMT has 29 characters: 5 for the weekday, 12 for
      // the date, 8 for the time and 4 for " GMT".
      if (text.size() != 29 || !text.ends_with(" GMT")) return "a Date header of another form taken";
      // The instant counts milliseconds while the header carries nothing finer than seconds, so a
      // remainder by 1000 means the reader added something.
      if (!std::isfinite(*instant) || std::fmod(*instant, 1000.0) != 0.0) return "a Date instant not whole seconds";
      return std::nullopt;
    }
    default: {
      const auto ticket = desktop_core::json::parse_plain_object(text);
      if (!ticket) return std::nullopt;
      if (text.find('\\') != std::string_view::npos) return "a ticket answer with a backslash taken";
      if (ticket->ticket.empty() || !quoted_in(text, ticket->ticket.view())) return "a ticket that is not the body's text";
      return std::nullopt;
    }
  }
}

}  // namespace vq_fuzz
