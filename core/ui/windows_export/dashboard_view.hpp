#pragma once

// The dashboard state document derived from the builder's input record alone: no clock, no stored or live
// state, so the same input always gives the same document. Labels are not copied: the document's maps and
// picker list point into the selected window strings. The app's state builder fills the input record.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/i18n/export.hpp"
#include "core/ipc/messages.hpp"
#include "core/ui/dashboard_state.hpp"
#include "core/ui/windows_export/document.hpp"
#include "core/util/version.hpp"

namespace desktop_core::ui::windows_export {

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
    WorkerStatus status = WorkerStatus::stopped;
    std::optional<WorkerErrorCode> error_code;  // absent when the worker reports no error
    bool port_in_use = false;
    Presence presence;
    std::optional<ipc::messages::PresenceSession> session;
    friend bool operator==(const Server&, const Server&) = default;
  };

  std::string app_version;
  std::string_view locale = "en";                  // a code of the language table
  std::optional<std::string_view> ui_lang_stored;  // a code of the language table
  Platform platform = Platform::win32;
  Theme theme = Theme::System;
  DashboardSettings settings;
  SetupProgress setup_progress;
  Server server;
  UpdateSummary updates;
  friend bool operator==(const DashboardInput&, const DashboardInput&) = default;
};

// With the given translations and window contract, both of which must outlive the document.
DashboardState dashboard_view(const DashboardInput& input, const i18n::Export& texts,
                              const WindowsExport& windows);
// With the process-wide translations and window contract.
DashboardState dashboard_view(const DashboardInput& input);

}  // namespace desktop_core::ui::windows_export
