#include "core/bridge/relay/open_request.hpp"

#include <utility>

namespace desktop_core::bridge::relay {

namespace {

bool is_id_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

}  // namespace

std::string_view reason(BindingFault fault) {
  switch (fault) {
    case BindingFault::req_id:
      return "bound:req_id";
    case BindingFault::session_nonce:
      return "bound:session_nonce";
    case BindingFault::listen_params:
      return "bound:listen_params";
  }
  return "bound:req_id";
}

bool is_session_nonce(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

RelayOpenRequest RelayOpenRequest::from(bridge::frames::RelayOpenRequest parsed, rt::Instant admitted_at) {
  return RelayOpenRequest{std::move(parsed.req_id),
                          std::move(parsed.session_nonce),
                          parsed.direction,
                          parsed.stt_mode == bridge::frames::SttMode::multi ? bridge::frames::SttMode::multi
                                                                            : bridge::frames::SttMode::single,
                          std::move(parsed.listen_params),
                          admitted_at};
}

std::expected<void, BindingFault> RelayOpenRequest::check_binding(std::string_view req_id,
                                                                  std::string_view session_nonce,
                                                                  const std::optional<std::string>& listen_params) {
  if (req_id.empty() || req_id.size() > kMaxReqIdBytes) return std::unexpected(BindingFault::req_id);
  for (const char c : req_id) {
    if (!is_id_byte(c)) return std::unexpected(BindingFault::req_id);
  }
  if (!is_session_nonce(session_nonce)) return std::unexpected(BindingFault::session_nonce);
  if (listen_params && bridge::frames::count_utf16_units(*listen_params) > kMaxListenParamsUnits) {
    return std::unexpected(BindingFault::listen_params);
  }
  return {};
}

}  // namespace desktop_core::bridge::relay
