/*
 * Checks the members that tie a relay to its request and builds the request an admitted relay
 * carries. Two tables made at compile time do the byte work: one gives the class of a byte value,
 * the other the class wanted at each place of a nonce. check_binding runs its checks in a fixed
 * order and names the first that failed, which reason turns into the denial text. from checks
 * nothing itself, so check_binding has to come first.
 */
#include "core/bridge/relay/open_request.hpp"

#include <array>
#include <cstdint>
#include <utility>

namespace desktop_core::bridge::relay {

namespace {

// What a byte is to the binding checks; a whole text is checked without a branch per byte.
enum ByteClass : std::uint8_t { other = 0, hex = 1, letter = 2, dash = 3 };

// Values not set below stay 0, which is other, so "_", a space and the bytes from 0x80 up fail
// both text checks.
constexpr std::array<std::uint8_t, 256> kClasses = [] {
  std::array<std::uint8_t, 256> classes{};
  for (int c = 'g'; c <= 'z'; ++c) classes[c] = letter;
  for (int c = 'G'; c <= 'Z'; ++c) classes[c] = letter;
  for (int c = 'a'; c <= 'f'; ++c) classes[c] = hex;
  for (int c = 'A'; c <= 'F'; ++c) classes[c] = hex;
  for (int c = '0'; c <= '9'; ++c) classes[c] = hex;
  classes['-'] = dash;
  return classes;
}();

// char may be signed: without the cast a byte such as 0xC3 could become an index outside the
// table.
std::uint8_t class_of(char c) { return kClasses[static_cast<unsigned char>(c)]; }

// The class every byte of a session nonce must have: "-" at 8, 13, 18 and 23, a hexadecimal digit elsewhere.
constexpr std::array<std::uint8_t, 36> kNonceShape = [] {
  std::array<std::uint8_t, 36> shape{};
  for (std::size_t i = 0; i < shape.size(); ++i) shape[i] = (i == 8 || i == 13 || i == 18 || i == 23) ? dash : hex;
  return shape;
}();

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

bool is_req_id(std::string_view text) {
  if (text.empty() || text.size() > kMaxReqIdBytes) return false;
  bool all = true;
  for (const char c : text) all &= class_of(c) != other;
  return all;
}

bool is_session_nonce(std::string_view text) {
  if (text.size() != kNonceShape.size()) return false;
  bool all = true;
  // Classes must be equal here: "g" is a letter, good in a reqId, but fails where the shape wants
  // hex.
  for (std::size_t i = 0; i < kNonceShape.size(); ++i) all &= class_of(text[i]) == kNonceShape[i];
  return all;
}

// A mode other than multi becomes single.
RelayOpenRequest RelayOpenRequest::from(ipc::wire::RelayOpenRequest parsed, rt::Instant admitted_at) {
  return RelayOpenRequest{std::move(parsed.req_id),
                          std::move(parsed.session_nonce),
                          parsed.direction,
                          parsed.stt_mode == ipc::wire::SttMode::multi ? ipc::wire::SttMode::multi
                                                                            : ipc::wire::SttMode::single,
                          std::move(parsed.listen_params),
                          admitted_at};
}

std::expected<void, BindingFault> RelayOpenRequest::check_binding(std::string_view req_id,
                                                                  std::string_view session_nonce,
                                                                  const std::optional<std::string>& listen_params) {
  if (!is_req_id(req_id)) return std::unexpected(BindingFault::req_id);
  if (!is_session_nonce(session_nonce)) return std::unexpected(BindingFault::session_nonce);
  // Counted in UTF-16 units, not bytes: 1024 characters outside the basic plane are 4096 bytes of
  // UTF-8 but 2048 units, and still pass.
  if (listen_params && ipc::wire::count_utf16_units(*listen_params) > kMaxListenParamsUnits) {
    return std::unexpected(BindingFault::listen_params);
  }
  return {};
}

}  // namespace desktop_core::bridge::relay
