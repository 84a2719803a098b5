#pragma once

// The start sequence's neighbours in a build without the import transaction: the import transaction over the
// data directory alone (no journals: a profile is fresh until its generation pointer exists), the older build's
// profile read for the fallback seed, the first install with the default config.json (and the seed's files), the
// leftovers sweep, the profile's generation and the seed's application. A move never reaches the bridge.

#include <filesystem>
#include <memory>

#include "core/store/generation/first_install.hpp"
#include "shell/startup/sequence.hpp"

namespace velquarin_desktop_lib::startup {

// The first generation's config.json before anything else is stored: {"schemaVersion": 1} in the store's layout
// (written by wiring::write_default_config).
inline constexpr std::string_view kDefaultConfig = "{\n  \"schemaVersion\": 1\n}\n";

// The transaction opener over `data_dir`. No other process of this build changes the layout while the app lock
// is held, so it takes no lock of its own and never answers busy.
first_install::TxnOpener local_txn_opener(std::filesystem::path data_dir);

// Fills the first-install, sweep, profile, seed and bridge ports of `ports` over `data_dir`; the rest stay. The
// seed is read from the older build's profile through this machine's directory port. The
// profile port rewrites a `current` pointer that does not read as an id when the launch state's copy resolves the
// generation in its place (WARN "the current pointer was unusable; rewritten from the launch state's copy").
void fill_local_ports(StartPorts& ports, const std::filesystem::path& data_dir);

}  // namespace velquarin_desktop_lib::startup
