/*
 * Reads what the token service answered without trusting its shape: one function extracts the
 * token and its expiry from the body, the other looks for a refused grant in the headers. Neither
 * keeps state.
 */
#include "core/bridge/tts/answers.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "core/json/plain_object.hpp"

namespace desktop_core::bridge::tts {

std::optional<TokenBody> read_token_body(std::string_view body) {
  std::optional<json::Value> parsed = json::read_plain_object(body);
  if (!parsed) return std::nullopt;
  json::Object& object = *parsed->if_object();
  json::Value* token_value = object.find("accessToken");
  std::string* token = token_value != nullptr ? token_value->if_string() : nullptr;
  if (token == nullptr) return std::nullopt;
  TokenBody read{util::secret::SecretBytes(std::string_view(*token)), 0};
  // The parsed tree is a plain copy of the body: its token goes before the tree is freed.
  util::secret::wipe(token->data(), token->capacity());
  // Looked up only after the wipe, so a body refused on the next line for an empty token or a
  // missing expiry has had its parsed token wiped too.
  const std::optional<double> expires_at = json::finite_number(object.find("expiresAt"));
  if (read.access_token.empty() || !expires_at) return std::nullopt;
  read.expires_at = *expires_at;
  return read;
}

bool grant_refused(const net::http::HeaderMap& headers) {
  const std::vector<std::string_view> status = headers.values("x-entitlement-status");
  return status.size() == 1 && (status.front() == "invalid" || status.front() == "expired");
}

}  // namespace desktop_core::bridge::tts
