#pragma once

// The dashboard state document: the one record the dashboard page draws everything from, and its JSON text,
// written member by member in a fixed order. Beside it the three other answers whose JSON the core writes for
// page commands: the server outcome, the command outcome and the speech usage answer.
//
// Forms: compact JSON; strings as the JSON layer writes them ('/' and non-ASCII raw, controls escaped); the
// usage numbers in their shortest form keeping ".0", a number that is not finite written null.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "build_settings.hpp"
#include "core/i18n/export.hpp"
#include "core/json/writer.hpp"
#include "core/store/config.hpp"
#include "core/ui/windows_export/document.hpp"
#include "core/worker/worker_status.hpp"

namespace desktop_core::ui {

// The port the extension reaches the local server on.
inline constexpr std::uint16_t kServerPort = 18900;
inline constexpr std::string_view kServerWsUrlBase = "ws://127.0.0.1:";
inline constexpr std::string_view kLogoUrl = "icon.png";

enum class Platform : std::uint8_t { darwin = 0, win32 = 1, linux = 2 };
using Theme = store::config_store::Theme;
using WorkerStatus = worker::supervisor::WorkerStatus;
using WorkerErrorCode = worker::supervisor::WorkerErrorCode;

// "darwin", "win32", "linux".
std::string_view platform_name(Platform platform);
// "system", "light", "dark".
std::string_view theme_name(Theme theme);

struct PresenceView {
  std::uint64_t active_sessions = 0;
  bool connection_lost = false;
  bool extension_detected = false;
  friend bool operator==(const PresenceView&, const PresenceView&) = default;
};

struct ServerView {
  std::optional<WorkerErrorCode> error_code;  // never WorkerErrorCode::none; absent is written null
  std::uint16_t port = kServerPort;
  bool port_in_use = false;
  WorkerStatus status = WorkerStatus::stopped;
  friend bool operator==(const ServerView&, const ServerView&) = default;
};

enum class SessionKind : std::uint8_t { meeting = 0, demo = 1 };

// Either line may be absent; a SessionVoices with neither is never stored (the whole member is omitted).
struct SessionVoices {
  std::optional<std::string> incoming;
  std::optional<std::string> outgoing;
  friend bool operator==(const SessionVoices&, const SessionVoices&) = default;
};

struct SessionView {
  SessionKind kind = SessionKind::meeting;
  std::string label;
  std::uint64_t started_at = 0;
  std::optional<SessionVoices> voices;
  friend bool operator==(const SessionView&, const SessionView&) = default;
};

struct DashboardSettings {
  bool auto_start = false;
  bool start_server_on_launch = true;
  friend bool operator==(const DashboardSettings&, const DashboardSettings&) = default;
};

struct SetupProgress {
  bool extension_connected = false;
  bool first_subtitle = false;
  bool meet_joined = false;
  bool stt_configured = false;
  friend bool operator==(const SetupProgress&, const SetupProgress&) = default;
};

// The updater's phase with its data; only the members of the phase are written.
struct UpdatesView {
  enum class Phase : std::uint8_t { idle, checking, downloading, ready, error, manual };
  Phase phase = Phase::idle;
  std::uint8_t percent = 0;    // downloading
  std::string version;         // ready and manual: "major.minor.patch"
  std::string message;         // error: the update error text in the UI language
  std::string installer_url;   // manual
  friend bool operator==(const UpdatesView&, const UpdatesView&) = default;
};

// The document. The label maps and the picker list are not copied: they point into the shared window strings,
// which must outlive the document (the process-wide contract lives for the whole process).
struct DashboardState {
  std::string app_version;
  std::string download_url;
  // The browser extension's store page: the build setting that the dashboard's link rule admits.
  std::string_view extension_store_url = build_settings::kExtensionStoreUrl;
  std::string_view locale = "en";  // a code of the language table
  std::string_view logo_url = kLogoUrl;
  Platform platform = Platform::win32;
  PresenceView presence;
  ServerView server;
  std::string server_ws_url;
  std::optional<SessionView> session;
  DashboardSettings settings;
  SetupProgress setup_progress;
  const i18n::TextMap* strings = &windows_export::empty_window_strings().dashboard;
  Theme theme = Theme::System;
  const std::vector<windows_export::UiLangOption>* ui_lang_options =
      &windows_export::empty_window_strings().ui_lang_options;
  std::optional<std::string_view> ui_lang_stored;  // a code of the language table
  UpdatesView updates;
  bool updates_checked = false;
  bool updates_supported = false;
  const i18n::TextMap* ux = &windows_export::empty_window_strings().ux;
  std::string website_url;

  // Writes the document as one JSON object, members in their fixed order. Fails only when the sink refuses a
  // write or a text is not UTF-8.
  template <json::Sink S>
  json::WriteResult serialize(S& sink) const;

  // The JSON text, built in one buffer that grows from 128 bytes.
  std::expected<std::string, json::WriteError> to_json_text() const;
};

extern template json::WriteResult DashboardState::serialize(json::StringSink&) const;
extern template json::WriteResult DashboardState::serialize(json::CountingSink&) const;

// The answer of the three server commands.
struct ServerOutcome {
  bool ok = false;
  bool cancelled = false;               // written only when true
  std::optional<DashboardState> state;  // written only when a state was built for the answer
  std::expected<std::string, json::WriteError> to_json_text() const;
};

// The answer of the other commands that report success; "error" is written only when there is one.
struct CommandOutcome {
  bool ok = false;
  std::optional<std::string> error;
  std::expected<std::string, json::WriteError> to_json_text() const;
};

enum class PeriodKind : std::uint8_t { calendar = 0, transition = 1 };

// A speech usage figure as read from the service.
struct UsageFigure {
  double used_seconds = 0;
  double limit_seconds = 0;
  double percent = 0;
  bool legacy_period = false;  // the service's answer carried none of the three period members
  std::optional<double> period_started_at;  // milliseconds since the Unix epoch
  std::optional<double> period_ends_at;
  std::optional<PeriodKind> period_kind;
  friend bool operator==(const UsageFigure&, const UsageFigure&) = default;
};

// The answer of the speech usage request: a figure, {"status":"unauthorized"}, or null.
struct UsageAnswer {
  enum class Kind : std::uint8_t { figure, unauthorized, unavailable };
  Kind kind = Kind::unavailable;
  UsageFigure figure;  // for Kind::figure

  static UsageAnswer of(UsageFigure figure) { return {Kind::figure, figure}; }
  static UsageAnswer unauthorized() { return {Kind::unauthorized, {}}; }
  static UsageAnswer unavailable() { return {}; }

  // Never fails for a number: one that is not finite is written null.
  std::expected<std::string, json::WriteError> to_json_text() const;
};

}  // namespace desktop_core::ui
