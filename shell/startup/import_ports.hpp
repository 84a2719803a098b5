#pragma once

// The start sequence's neighbours over the import: the start-up decision for the gate, the import transaction
// for the first install and the leftovers sweep, the older build's profile read for the fallback seed, the first
// generation's files, the profile's generation and the seed's application, and the hand-back of a move to the
// bridge that the decision confirmed.
//
// Every step that looks at the import takes the migration lock itself and decides again under it: the lock
// belongs to its open file description, so a context kept by one step would make the next wait out its deadline
// and answer busy. The app lock keeps other instances out meanwhile.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/import/startup/startup.hpp"
#include "core/import/txn/context.hpp"
#include "core/store/generation/first_install.hpp"
#include "shell/import_env/bridge_confirm.hpp"
#include "shell/startup/sequence.hpp"

namespace velquarin_desktop_lib::startup {

namespace import_startup = desktop_core::import::startup;

// The first generation's config.json before anything else is stored: {"schemaVersion": 1} in the store's layout
// (written by wiring::write_default_config).
inline constexpr std::string_view kDefaultConfig = "{\n  \"schemaVersion\": 1\n}\n";

// The one translation of the import's decision into what the gate and the first install act on: hand_back a
// move to the canonical path, start, hand_off_rolled_back revoked, import_busy busy, refused r the damaged store r,
// first_install nothing pending.
ImportDecision import_decision(import_startup::StartupDecision::Outcome outcome, import_startup::Refusal reason,
                               std::string_view bridge_exe);
ImportDecision import_decision(const import_startup::StartupDecision& decision);
// The decision as the first install carries it (first_install is nothing pending), and back through the mapping.
first_install::ScanDecision scan_decision(const import_startup::StartupDecision& decision);
ImportDecision classify_scan(const first_install::ScanDecision& scan);

// The gate's decision: decide over `env` with the hand-off's migration id (none when the text is not one) and
// `bridges` as the bridge port, its context dropped before it answers.
std::function<ImportDecision()> decide_hook(desktop_core::import::txn::context::ImportEnv env,
                                            std::optional<std::string> handoff,
                                            std::shared_ptr<import_env::BridgeConfirmations> bridges);

// The transaction opener: TxnContext::lock over `env` (busy and failed as the two lock failures); its scan is the
// start-up scan without a hand-off, its launch record the context's profile_not_fresh.
first_install::TxnOpener import_txn_opener(desktop_core::import::txn::context::ImportEnv env,
                                           std::shared_ptr<import_env::BridgeConfirmations> bridges);

// Fills the first-install, sweep, profile, seed and bridge ports of `ports` over `env`; the rest stay. The seed is
// read from the older build's profile through this machine's directory port. The profile port rewrites a
// `current` pointer that does not read as an id when the launch state's copy resolves the generation in its place
// (WARN "the current pointer was unusable; rewritten from the launch state's copy").
void fill_import_ports(StartPorts& ports, const desktop_core::import::txn::context::ImportEnv& env,
                       std::shared_ptr<import_env::BridgeConfirmations> bridges);

// The hand-back of a move to the bridge that `bridges` confirmed, started detached; its answer is the
// import_env::HandBack code. Without a record of confirmations nothing is confirmed (0).
std::function<std::uint8_t(std::string_view)> confirmed_bridge_hand_back(
    std::shared_ptr<const import_env::BridgeConfirmations> bridges);

}  // namespace velquarin_desktop_lib::startup
