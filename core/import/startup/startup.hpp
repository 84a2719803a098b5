#pragma once

// The start-up import decision: the first thing a normal start does with the data root. Inside one transaction
// context it finishes what interrupted imports left (recovery), activates an approved import, rolls back an import
// that was never approved once the older build is gone, hands the start back to the older build while it is still
// installed, and refuses to go on whenever the journals or the store cannot be trusted.
//
// Blocking file-system work under the migration lock; run it on a thread that may block. Its events are warnings
// on the target "import". A refused start leaves every file as it found it, except for what recovery, an
// activation, the abandoned cleaning or a rollback write through the journal writer.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/import/journal/ids.hpp"
#include "core/import/journal/journal.hpp"
#include "core/import/startup/bridge_port.hpp"
#include "core/import/txn/context.hpp"

namespace desktop_core::import::startup {

inline constexpr std::string_view kLogTarget = "desktop_core::import::startup";

// Why a start is refused; one byte.
enum class Refusal : std::uint8_t {
  activated_store_damaged = 0,
  journals_unusable = 1,
  store_unusable = 2,
};

// What the decision answers. The still-locked context is handed back with start, first_install, hand_back and the
// refusals found once the launch state was loaded; the caller keeps the lock while it acts and releases it by
// dropping the context.
struct StartupDecision {
  enum class Outcome : std::uint8_t {
    start = 0,                 // the store resolves to a usable generation (an approved import activated now)
    hand_off_rolled_back = 1,  // the hand-off names a migration that is rolling or rolled back
    first_install = 2,         // nothing live needs action and the store holds no generation at all
    refused = 3,               // the journals or the store cannot be trusted
    import_busy = 4,           // another process holds the migration lock beyond the deadline
    hand_back = 5,             // a never approved import whose older build is still installed
  };
  Outcome outcome = Outcome::refused;
  Refusal reason = Refusal::store_unusable;  // refused
  std::filesystem::path bridge_exe;          // hand_back: the canonical path of the older build's executable
  // Whether this answer hands the context back: every answer but hand_off_rolled_back, import_busy and the
  // refusals found before the launch state was loaded. decide fills `context` in then.
  bool hands_context = true;
  std::optional<txn::context::TxnContext> context;
};

// The bridge record of one journal as the decision judges it.
struct BridgeState {
  enum class Kind : std::uint8_t { absent, unknown, present };
  Kind kind = Kind::absent;
  std::filesystem::path canonical;  // present
};

// Runs in the span "decide": takes the lock (busy: import_busy; failed: refused 2 after WARN "import lock
// unavailable at startup"), then scan_journals with the context handed back as the answer says.
StartupDecision decide(const txn::context::ImportEnv& env, const std::optional<journal::MigrationId>& handoff,
                       BridgePort& bridge);

// The scan over a locked context, as decide runs it and the first install runs it again under a lock of its
// own (without a hand-off). Loads the launch state. The answer's context is left empty: the caller owns it.
StartupDecision scan_journals(txn::context::TxnContext& context, const std::optional<journal::MigrationId>& handoff,
                              BridgePort& bridge);

// The bridge state of a journal, over this machine's files (metadata without following links, the canonical
// path through realpath). A bridge that cannot be confirmed is unknown, never absent: absent rolls the import back.
BridgeState bridge_state(const journal::Journal& journal, journal::Platform platform, BridgePort& bridge);

// The text test of a device or network path: text that is not UTF-8; one beginning with two separators ("\" or
// "/", any mix) or with "\??\" (either separator), except the verbatim drive form "\\?\" drive letter ":\".
bool is_device_or_network_path(std::string_view path);

}  // namespace desktop_core::import::startup
