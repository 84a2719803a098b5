#pragma once

// Who performs a migration's rollback: the older build (through the import mode's revoke or rollback stage) or
// this program, which takes a rollback over once it may.

#include <cstdint>
#include <optional>
#include <string_view>

namespace desktop_core::import::txn::rollback {

enum class RollbackBy : std::uint8_t {
  bridge = 0,  // "bridge"
  zelmo = 1,   // "zelmo": this program
};

constexpr std::string_view name(RollbackBy by) { return by == RollbackBy::bridge ? "bridge" : "zelmo"; }

constexpr std::optional<RollbackBy> rollback_by_from_name(std::string_view text) {
  if (text == "bridge") return RollbackBy::bridge;
  if (text == "zelmo") return RollbackBy::zelmo;
  return std::nullopt;
}

}  // namespace desktop_core::import::txn::rollback
