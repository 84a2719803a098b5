#pragma once

// The start gate: whether this process goes on. It takes the app lock first, so that a second launch never runs
// the import's start-up decision (which can change the profile) under a running instance; then the decision and
// the bridge hand-back choose the start plan.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/app/instance_lock.hpp"

namespace velquarin_desktop_lib::startup {

inline constexpr std::string_view kLogTarget = "velquarin_desktop_lib::startup";

// What the gate tells the start sequence.
struct StartPlan {
  struct ImportSettled {};  // the decision settled an import; no profile look-up
  struct NoProfile {};      // the older build's profile directory does not exist
  struct Profile {          // it exists, or its presence cannot be told
    std::filesystem::path dir;
  };
  struct StoreDamaged {  // 0 the activated store, 1 the import journal, 2 the store
    std::uint8_t store;
  };
  struct Fallback {  // 0 handoff, 1 unknown_location
    std::uint8_t reason;
  };
  std::variant<ImportSettled, NoProfile, Profile, StoreDamaged, Fallback> value;
};

// The import's start-up decision, as the gate acts on it.
struct ImportDecision {
  struct Move {  // a move to hand back to the older build's bridge
    std::string text;
  };
  struct Start {};    // an import was settled
  struct Revoked {};  // the hand-off of this launch was withdrawn
  struct Busy {};     // another process runs an import and holds the import lock
  struct StoreDamaged {
    std::uint8_t store;
  };
  struct NothingPending {};
  std::variant<Move, Start, Revoked, Busy, StoreDamaged, NothingPending> value;
};

// The bridge's answer that the move was handed back.
inline constexpr std::uint8_t kMoveHandedBack = 255;

struct GateInput {
  std::optional<std::filesystem::path> older_profile_dir;
  std::function<ImportDecision()> decide;                 // runs the import's start-up decision
  std::function<std::uint8_t(std::string_view)> bridge;   // hands a move back; 255 when it was
  std::function<void()> open_log_file;                    // run once this process holds the lock
  std::filesystem::path data_dir;
  bool handoff = false;         // the command line carried "--handoff" and a value
  bool profile_lookup = true;   // the gate may look for the older build's profile
};

struct GateOutcome {
  struct Exit {  // this process ends now
    int code = 0;
  };
  struct Refused {};  // the app lock could not be created
  struct Go {
    StartPlan plan;
    desktop_core::app::instance_lock::AppLock lock;
  };
  std::variant<Exit, Refused, Go> value;
};

// Called once by the normal start, on the main thread, before any window exists.
GateOutcome acquire_app_lock(GateInput input);

}  // namespace velquarin_desktop_lib::startup
