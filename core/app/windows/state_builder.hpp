#pragma once

// The dashboard state builder's gathering half: the record of the live parts the state is read from, the input
// record those reads fill, and the reads themselves. The derivation of the document from the input is pure and
// lives with the window strings (core/ui/windows_export/dashboard_view.hpp).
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
#include "core/util/version.hpp"

namespace desktop_core::store::config_store {
class ConfigStore;
}
namespace desktop_core::app::assembly {
struct WorkerSlot;
class UpdaterHost;
}  // namespace desktop_core::app::assembly

namespace desktop_core::app::windows {

// The updater's answer for the dashboard. The phase codes are the updater's own: manual 4 before error 5.
struct UpdateSummary {
  enum class Phase : std::uint8_t { idle = 0, checking = 1, downloading = 2, ready = 3, manual = 4, error = 5 };
  Phase phase = Phase::idle;
  std::uint8_t percent = 0;        // downloading
  util::version::Version version;  // ready and manual
  bool updates_supported = false;  // this installation can update itself
  bool updates_checked = false;    // a check has completed in this process
  friend bool operator==(const UpdateSummary&, const UpdateSummary&) = default;
};

// What the builder gathers; the document is derived from this record alone.
struct DashboardInput {
  struct Presence {
    std::uint64_t active_sessions = 0;
    bool extension_detected = false;
    bool connection_lost = false;
    friend bool operator==(const Presence&, const Presence&) = default;
  };
  struct Server {
    ui::WorkerStatus status = ui::WorkerStatus::stopped;
    std::optional<ui::WorkerErrorCode> error_code;  // absent when the worker reports no error
    bool port_in_use = false;
    Presence presence;
    std::optional<ipc::messages::PresenceSession> session;
    friend bool operator==(const Server&, const Server&) = default;
  };

  std::string app_version;
  std::string_view locale = "en";                  // a code of the language table
  std::optional<std::string_view> ui_lang_stored;  // a code of the language table
  ui::Platform platform = ui::Platform::win32;
  ui::Theme theme = ui::Theme::System;
  ui::DashboardSettings settings;
  ui::SetupProgress setup_progress;
  Server server;
  UpdateSummary updates;
  friend bool operator==(const DashboardInput&, const DashboardInput&) = default;
};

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
UpdateSummary read_updates(const DashboardSources& sources);

// The reads in their order, handed to the pure derivation. Never fails.
DashboardInput dashboard_input(const DashboardSources& sources);
ui::DashboardState dashboard_state(const DashboardSources& sources);
// The state's JSON text, or the four characters null when it cannot be written.
std::string dashboard_state_text(const DashboardSources& sources);

}  // namespace desktop_core::app::windows
