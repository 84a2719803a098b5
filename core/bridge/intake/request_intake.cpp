/*
 * The steps of take_in and admit that need no request type: a refusal comes back as an empty
 * optional with its throttled line already asked for, so callers simply return.
 */
#include "core/bridge/intake/request_intake.hpp"

#include <string>

namespace desktop_core::bridge::intake {

bool has_over_long_id(const json::Value& message) {
  const json::Value* id = message.find("id");
  // A missing or non-text id counts as not over-long and is left to the parse.
  const std::string* text = id ? id->if_string() : nullptr;
  return text != nullptr && text->size() > kMaxIdBytes;
}

std::optional<ipc::wire::BridgeRequest> parse_checked(const json::Value& message, IntakeLines& lines,
                                                   const rt::Clock& clock) {
  if (has_over_long_id(message)) {
    lines.over_long_id.warn(clock);
    return std::nullopt;
  }
  auto parsed = ipc::wire::parse_bridge_request(message);
  if (!parsed) {
    lines.invalid.warn(clock);
    return std::nullopt;
  }
  return std::move(*parsed);
}

std::optional<PendingId> insert_pending(PendingRequests& pending, std::uint16_t kind, std::string_view id,
                                        IntakeLines& lines, const rt::Clock& clock) {
  // kNoKind (0x100) does not fit a byte, so it is tested before the cast, which would turn it into
  // kind 0.
  std::optional<PendingId> entry = kind == PendingEntry::kNoKind
                                       ? pending.insert(id)
                                       : pending.insert_voice(static_cast<std::uint8_t>(kind), id);
  if (!entry) lines.duplicate.warn(clock);
  return entry;
}

std::optional<PoolSlot> take_slot(SlotPool& pool, PendingId& entry, IntakeLines& lines, const rt::Clock& clock) {
  std::optional<PoolSlot> permit = pool.try_take();
  if (!permit) {
    // The caller still holds the entry, so without this the id would stay pending until the
    // caller's request goes.
    entry.release();
    lines.too_many.warn(clock);
  }
  return permit;
}

}  // namespace desktop_core::bridge::intake
