#pragma once

// An admitted relay-open-request as its relay task carries it, and the check of the members that bind the relay
// to the extension's request: the reqId every answer echoes, the session nonce and the listen parameters.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/ipc/wire/readers.hpp"
#include "core/ipc/wire/request.hpp"
#include "core/rt/deadline.hpp"

namespace desktop_core::bridge::relay {

inline constexpr std::size_t kMaxReqIdBytes = 64;
inline constexpr std::size_t kMaxListenParamsUnits = 2048;

// The first binding member that failed.
enum class BindingFault : std::uint8_t { req_id, session_nonce, listen_params };
// The denial reason: "bound:req_id", "bound:session_nonce", "bound:listen_params".
std::string_view reason(BindingFault fault);

// 1 to 64 bytes of A-Z, a-z, 0-9 and "-".
bool is_req_id(std::string_view text);

// 36 bytes, "-" at 8, 13, 18 and 23, a hexadecimal digit of either case everywhere else.
bool is_session_nonce(std::string_view text);

struct RelayOpenRequest {
  std::string req_id;
  std::string session_nonce;  // also the relay's correlation id in the log
  ipc::wire::Direction direction = ipc::wire::Direction::in;
  ipc::wire::SttMode stt_mode = ipc::wire::SttMode::single;  // multi only when the request said so
  std::optional<std::string> listen_params;                            // as received
  // Read by the intake right after the parse: the grant budget and the open deadline count from it.
  rt::Instant admitted_at;

  static RelayOpenRequest from(ipc::wire::RelayOpenRequest parsed, rt::Instant admitted_at);

  // In this order: the reqId is 1 to 64 bytes of A-Z, a-z, 0-9 and "-"; the session nonce passes
  // is_session_nonce; the listen parameters, when present, are at most 2048 UTF-16 code units.
  static std::expected<void, BindingFault> check_binding(std::string_view req_id, std::string_view session_nonce,
                                                         const std::optional<std::string>& listen_params);
};

}  // namespace desktop_core::bridge::relay
