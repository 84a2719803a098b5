/*
 * Builds the plain-text diagnostics report and cleans text for display. diagnostics_text gathers
 * the worker, port and updater state and the shell's facts into one DiagnosticsInput, and
 * format_diagnostics turns that record into text. On the way, free text goes through clean, while
 * statuses and phases become fixed words. sanitize_display_text uses the same character filter as
 * clean but neither trims nor shortens. Nothing is kept between calls.
 */
#include "core/app/windows/diagnostics.hpp"

#include <vector>

#include "core/util/datetime.hpp"
#include "core/util/utf8.hpp"

namespace desktop_core::app::windows {
namespace {

// Counts scalar values, not bytes: 64 characters of four bytes each still pass whole, as 256
// bytes.
constexpr std::size_t kValueChars = 64;
using util::utf8::decode_at;
using util::utf8::encode;
using util::utf8::kReplacement;
using util::utf8::Scalar;

// Controls, marks, separators, embeddings, overrides, isolates and the byte order mark: what a pasted value must
// not carry because it breaks lines or turns the text around.
bool removed(char32_t c) {
  // Tab, carriage return and line feed fall in the first range, so a cleaned value cannot start a
  // line of its own in the report. U+200D is in the range from U+200B, so joined emoji come apart
  // into their single characters.
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x061C || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2069) || c == 0xFEFF;
}

// Unicode's White_Space property.
bool white_space(char32_t c) {
  // Some of these, such as the line feed and U+2028, are also in removed; clean filters first, so
  // there only the real spaces, U+0020 or U+3000 for example, are left to match.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Sanitised, trimmed of white space at both ends, cut to its first 64 scalar values.
std::string clean(std::string_view text) {
  // Works on decoded scalar values so that the cut below can never split a UTF-8 sequence.
  std::vector<char32_t> kept;
  kept.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Scalar s = decode_at(text, i);
    // The loop ends only if every decode reports a length of at least 1, malformed bytes included.
    i += s.length;
    if (!removed(s.value)) kept.push_back(s.value);
  }
  // Trimming follows the filter, so a space that stood behind a removed character, as in U+200B
  // and then a space, is trimmed too.
  std::size_t begin = 0;
  std::size_t end = kept.size();
  while (begin < end && white_space(kept[begin])) ++begin;
  while (end > begin && white_space(kept[end - 1])) --end;
  // Cutting after the trim keeps outer spaces from using up the limit. With 70 kept values, 3
  // leading and 2 trailing spaces, begin is 3 and end 68; 65 is over 64, so end becomes 67.
  if (end - begin > kValueChars) end = begin + kValueChars;
  std::string out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) encode(kept[i], out);
  return out;
}

std::string clean_version(const std::optional<std::string>& version) {
  std::string cleaned = version ? clean(*version) : std::string();
  return cleaned.empty() ? std::string("unknown") : cleaned;
}

std::string_view status_word(ui::WorkerStatus status) {
  switch (status) {
    case ui::WorkerStatus::running: return "running";
    case ui::WorkerStatus::stopped: return "stopped";
    case ui::WorkerStatus::error: return "error";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new status lacks its word.
  return "error";
}

std::string_view phase_word(DiagnosticsPhase phase) {
  switch (phase) {
    case DiagnosticsPhase::idle: return "idle";
    case DiagnosticsPhase::checking: return "checking";
    case DiagnosticsPhase::downloading: return "downloading";
    case DiagnosticsPhase::ready: return "ready";
    case DiagnosticsPhase::error: return "error";
    case DiagnosticsPhase::manual: return "manual";
  }
  return "idle";
}

}  // namespace

DiagnosticsPhase diagnostics_phase(ui::windows_export::UpdateSummary::Phase phase) {
  // Mapped name by name because the two enumerations number error and manual differently; a
  // numeric cast would swap them.
  switch (phase) {
    case ui::windows_export::UpdateSummary::Phase::idle: return DiagnosticsPhase::idle;
    case ui::windows_export::UpdateSummary::Phase::checking: return DiagnosticsPhase::checking;
    case ui::windows_export::UpdateSummary::Phase::downloading: return DiagnosticsPhase::downloading;
    case ui::windows_export::UpdateSummary::Phase::ready: return DiagnosticsPhase::ready;
    case ui::windows_export::UpdateSummary::Phase::manual: return DiagnosticsPhase::manual;
    case ui::windows_export::UpdateSummary::Phase::error: return DiagnosticsPhase::error;
  }
  return DiagnosticsPhase::idle;
}

std::string sanitize_display_text(std::string_view text) {
  std::string out;
  // A starting size only: a malformed byte grows to the three bytes of U+FFFD.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Scalar s = decode_at(text, i);
    if (!removed(s.value)) {
      // Malformed input decodes to the replacement character, so its own bytes must not be copied;
      // a genuine U+FFFD takes this branch as well and comes out the same. Everything else is
      // copied byte for byte.
      if (s.value == kReplacement) {
        encode(s.value, out);
      } else {
        out.append(text.substr(i, s.length));
      }
    }
    i += s.length;
  }
  return out;
}

std::string format_diagnostics(const DiagnosticsInput& input) {
  // The line feeds in these literals are the only ones meant to be in the report, which keeps it
  // at nine lines whatever the free text holds.
  std::string text = "Velquarin diagnostics\napp: ";
  text += clean(input.app_version);
  text += "\nos: ";
  text += clean(input.platform);
  text += " ";
  text += clean(input.os_release);
  text += " (";
  text += clean(input.arch);
  text += ")\nruntime: zelmo ";
  text += clean_version(input.shell_version);
  text += ", webview ";
  text += clean_version(input.webview_version);
  text += "\ntranslation: ";
  text += status_word(input.server_status);
  text += "\nport_in_use: ";
  text += input.port_in_use ? "yes" : "no";
  text += "\nupdate: ";
  text += phase_word(input.update_phase);
  text += "\nlast_error: ";
  text += worker::supervisor::error_code_name(input.error_code);
  text += "\ngenerated: ";
  text += util::datetime::utc_stamp(input.generated_at);
  return text;
}

std::string diagnostics_text(const DashboardSources& sources, const ShellFacts& shell) {
  DiagnosticsInput input;
  // Status and error code come from one call and are used as a pair. The port flag and update
  // phase are read by later calls, so the report is not a single snapshot of all four.
  const worker::supervisor::StatusPair status = read_worker_status(sources);
  input.server_status = status.status;
  input.error_code = status.code;
  input.port_in_use = read_port_in_use(sources);
  input.update_phase = diagnostics_phase(read_updates(sources).phase);
  input.app_version = sources.app_version;
  input.platform = "win32";
  input.os_release = shell.os_release;
  input.arch = shell.arch;
  input.shell_version = shell.shell_version;
  input.webview_version = shell.webview_version;
  input.generated_at = shell.generated_at;
  return format_diagnostics(input);
}

}  // namespace desktop_core::app::windows
