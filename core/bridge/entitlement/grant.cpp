/*
 * Checks what comes back from the speech host and the cloud before it is acted on.
 * parse_grant_answer reads the body into an object, copies the token out, tests its form and the
 * lifetime, and yields a result only when both pass. read_status_header sorts a header into one of
 * two known values or none. Nothing here keeps state between calls, so they may come in any order.
 */
#include "core/bridge/entitlement/grant.hpp"

#include <cmath>
#include <vector>

#include "core/json/plain_object.hpp"

namespace desktop_core::bridge::entitlement {

namespace {

bool is_segment_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool is_token_form(std::string_view token) {
  if (token.size() > kTokenMax) return false;
  std::vector<std::string_view> segments;
  std::size_t from = 0;
  for (;;) {
    const std::size_t dot = token.find('.', from);
    // A trailing dot still yields a last, empty segment: "vqe1.ab.cd." splits into four and is
    // refused below for the empty one.
    segments.push_back(token.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from));
    if (dot == std::string_view::npos) break;
    from = dot + 1;
  }
  if (segments.size() != 4 || segments[0] != "vqe1") return false;
  if (segments[1].size() > 32) return false;
  for (std::size_t i = 1; i < 4; ++i) {
    if (segments[i].empty()) return false;
    for (const char c : segments[i]) {
      if (!is_segment_byte(c)) return false;
    }
  }
  return true;
}

// Compared as a double, as the answer may write an integer or a float.
std::optional<std::uint64_t> whole_seconds(const json::Value* value) {
  const std::optional<double> read = json::finite_number(value);
  if (!read) return std::nullopt;
  const double number = *read;
  // 600.0 passes and 600.5 does not, since its floor is 600. The range check also makes the cast
  // below exact.
  if (std::floor(number) != number || number < 600.0 || number > 3600.0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(number);
}

}  // namespace

std::string GrantFailure::display() const {
  switch (kind) {
    case Kind::status: return std::to_string(status);
    case Kind::bad_response: return "bad_response";
    case Kind::timeout: return "timeout";
    case Kind::network: break;
  }
  return "network";
}

std::optional<GrantBody> parse_grant_answer(std::string_view body) {
  std::optional<json::Value> parsed = json::read_plain_object(body);
  if (!parsed) return std::nullopt;
  json::Object& object = *parsed->if_object();
  json::Value* token_value = object.find("token");
  std::string* token = token_value != nullptr ? token_value->if_string() : nullptr;
  if (token == nullptr) return std::nullopt;
  GrantBody read{util::secret::SecretBytes(std::string_view(*token)), 0};
  // The form is read before the wipe, which destroys the text it looks at. The refusal waits until
  // after the wipe, so a malformed token is wiped too.
  const bool form = is_token_form(*token);
  // The parsed tree is a plain copy of the body: its token goes before the tree is freed.
  util::secret::wipe(token->data(), token->capacity());
  const std::optional<std::uint64_t> seconds = whole_seconds(object.find("expiresIn"));
  if (!form || !seconds) return std::nullopt;
  read.expires_in = *seconds;
  return read;
}

std::optional<EntitlementStatus> read_status_header(const net::http::HeaderMap& headers) {
  const std::vector<std::string_view> values = headers.values("x-entitlement-status");
  if (values.size() != 1) return std::nullopt;
  if (values.front() == "invalid") return EntitlementStatus::invalid;
  if (values.front() == "expired") return EntitlementStatus::expired;
  return std::nullopt;
}

}  // namespace desktop_core::bridge::entitlement
