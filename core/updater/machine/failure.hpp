#pragma once

// The installer backend's answers as the machine, the install flow and the reports see them: the stage at which a
// candidate failed, with its log and report name, and the preflight's verdict on installing in place.

#include <cstdint>
#include <string_view>

#include "core/updater/machine/status.hpp"

namespace desktop_core::updater::machine {

// A one-byte tag with a one-byte detail. The staging tag's detail tells its five failures apart, the swap tag's
// its two; every other tag has detail 0.
struct FailureStage {
  enum class Tag : std::uint8_t {
    extract = 0,
    layout = 1,
    identity = 2,
    version = 3,
    code_signature = 4,
    bundle_min_os_too_high = 5,
    min_os_mismatch = 6,
    changed = 7,
    swap = 8,
    no_space = 9,
    io = 10,
    launch = 11,
    staging = 12,
  };
  enum class Staging : std::uint8_t {
    candidates_dir_failed = 0,
    candidates_dir_moved = 1,
    candidate_unbound = 2,
    sentinel_failed = 3,
    sentinel_unbound = 4,
  };

  Tag tag = Tag::io;
  std::uint8_t detail = 0;

  static constexpr FailureStage of(Tag tag) { return FailureStage{tag, 0}; }
  static constexpr FailureStage staging(Staging which) {
    return FailureStage{Tag::staging, static_cast<std::uint8_t>(which)};
  }

  // "extract", ..., "swap" or "swap_location", ..., and for staging the detail's name ("candidate_unbound", ...).
  std::string_view name() const;

  friend bool operator==(const FailureStage&, const FailureStage&) = default;
};

// Whether this process may install in place.
struct PreflightVerdict {
  enum class Kind : std::uint8_t { ready, transient, refused };
  Kind kind = Kind::ready;
  ManualReason reason = ManualReason::parent_not_writable;  // refused only

  static constexpr PreflightVerdict ready() { return {Kind::ready, ManualReason::parent_not_writable}; }
  static constexpr PreflightVerdict transient() { return {Kind::transient, ManualReason::parent_not_writable}; }
  static constexpr PreflightVerdict refused(ManualReason reason) { return {Kind::refused, reason}; }

  friend bool operator==(const PreflightVerdict&, const PreflightVerdict&) = default;
};

}  // namespace desktop_core::updater::machine
