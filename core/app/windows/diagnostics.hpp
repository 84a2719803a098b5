#pragma once

// The diagnostics report the user copies into a support request (nine lines of fixed English names and cleaned
// values), the display-text cleaner every diagnostics value goes through, and the platform facts record of the
// shell's platform port. The live session's label is the window strings' (core/ui/windows_export/session_view.hpp).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/app/windows/state_builder.hpp"
#include "core/ui/dashboard_state.hpp"

namespace desktop_core::app::windows {

// The diagnostics' own phase codes, error 4 before manual 5 (the updater's summary has them the other way).
enum class DiagnosticsPhase : std::uint8_t { idle = 0, checking = 1, downloading = 2, ready = 3, error = 4, manual = 5 };
// The summary's phase under the same name.
DiagnosticsPhase diagnostics_phase(ui::windows_export::UpdateSummary::Phase phase);

// What the diagnostics text is made from.
struct DiagnosticsInput {
  std::string app_version;
  std::string platform = "win32";
  std::string os_release;  // or "unknown"
  std::string arch;        // "x64"
  std::optional<std::string> shell_version;
  std::optional<std::string> webview_version;
  DiagnosticsPhase update_phase = DiagnosticsPhase::idle;
  std::uint64_t generated_at = 0;  // milliseconds since the Unix epoch
  bool port_in_use = false;
  ui::WorkerStatus server_status = ui::WorkerStatus::stopped;
  ui::WorkerErrorCode error_code = ui::WorkerErrorCode::none;
};

// What the shell tells the diagnostics about itself.
struct ShellFacts {
  std::string os_release;
  std::string arch;
  std::optional<std::string> shell_version;
  std::optional<std::string> webview_version;
  std::uint64_t generated_at = 0;  // the shell's wall clock, milliseconds since the Unix epoch
};

// The worker's status, error code and port flag and the updater's phase, read one after another as the state
// builder reads them, with the version text of the sources and the platform "win32". Never fails.
std::string diagnostics_text(const DashboardSources& sources, const ShellFacts& shell);

// Nine lines joined by line feeds, no line feed after the last; every text value cleaned (display characters
// only, trimmed of Unicode white space, cut to 64 characters), the two versions "unknown" when absent or empty
// after cleaning. Pure.
std::string format_diagnostics(const DiagnosticsInput& input);

// The text without C0 and C1 controls, U+061C, U+200B-U+200F, U+2028-U+202E, U+2060-U+2069 and U+FEFF; every other
// character stays in its order. A byte that is not part of UTF-8 comes out as U+FFFD.
std::string sanitize_display_text(std::string_view text);

// The record the shell's platform port answers: the fixed platform and architecture texts, two texts passed
// through unchanged (the port's own and the caller's) and a flag that starts false. The core does not read it.
struct PlatformFacts {
  std::string_view platform = "win32";
  std::string_view arch = "x64";
  std::string port_text;
  std::string caller_text;
  bool flag = false;
};

}  // namespace desktop_core::app::windows
