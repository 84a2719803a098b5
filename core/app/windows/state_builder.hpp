#pragma once

// The dashboard state builder's gathering half: the record of the live parts the state is read from and the reads
// that fill the input record. The input record and the pure derivation of the document from it live with the
// window strings (core/ui/windows_export/dashboard_view.hpp).
//
// Locks: every read takes one lock and releases it before the next (the configuration store's, the worker
// watches' read locks, the supervisor state's, the updater's), so a document is a sequence of snapshots; none is
// held while the document is derived or written.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/ipc/messages.hpp"
#include "core/ui/dashboard_state.hpp"
#include "core/ui/windows_export/dashboard_view.hpp"

namespace desktop_core::store::config_store {
class ConfigStore;
}
namespace desktop_core::app::assembly {
struct WorkerSlot;
class UpdaterHost;
}  // namespace desktop_core::app::assembly

namespace desktop_core::app::windows {

// The live parts the dashboard state and the diagnostics are read from. Held by the window state; every member
// is shared and outlives each read.
struct DashboardSources {
  std::shared_ptr<const store::config_store::ConfigStore> config;  // not null
  std::shared_ptr<const assembly::WorkerSlot> worker;              // null counts as no worker in this process
  std::shared_ptr<assembly::UpdaterHost> updater;                  // null counts as the null updater
  std::string app_version;
  std::string system_locale;  // the system's language tag, as the window language reads it
};

// The UI language: locale a code of the language table, and the stored uiLang when it is one. Never fails.
struct WindowLanguage {
  std::string_view locale = "en";
  std::optional<std::string_view> ui_lang_stored;
  friend bool operator==(const WindowLanguage&, const WindowLanguage&) = default;
};
WindowLanguage window_language(const DashboardSources& sources);

// The worker's reads, each under its own lock: the status watch's pair, the presence watch's report, the
// supervisor's port-in-use flag under the supervisor state's lock. Without a worker in this process: (error,
// start_failed), no report, false.
worker::supervisor::StatusPair read_worker_status(const DashboardSources& sources);
std::optional<ipc::messages::Presence> read_presence(const DashboardSources& sources);
bool read_port_in_use(const DashboardSources& sources);
// The updater's summary; the null updater's (idle, not supported, not checked) without one.
ui::windows_export::UpdateSummary read_updates(const DashboardSources& sources);

// The reads in their order, handed to the pure derivation. Never fails.
ui::windows_export::DashboardInput dashboard_input(const DashboardSources& sources);
ui::DashboardState dashboard_state(const DashboardSources& sources);
// The state's JSON text, or the four characters null when it cannot be written.
std::string dashboard_state_text(const DashboardSources& sources);

}  // namespace desktop_core::app::windows
