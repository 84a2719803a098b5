// The diagnostics text: its nine lines, the cleaning of every value, the time stamp, the phase codes mapped by
// name, and the gathering from the live parts.

#include "core/app/windows/diagnostics.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/core/app/windows/dashboard_sources_fixture.hpp"

namespace {

namespace w = desktop_core::app::windows;
namespace we = desktop_core::ui::windows_export;
namespace as = desktop_core::app::assembly;
namespace sv = desktop_core::worker::supervisor;
using vq_test::dashboard::Parts;

// A valid input for the line cases to change one thing in. The fields not set here show their
// defaults in the text: webview unknown, port not in use, update idle and no last error.
w::DiagnosticsInput base_input() {
  w::DiagnosticsInput input;
  input.app_version = "3.0.2";
  input.platform = "win32";
  input.os_release = "10.0.26100";
  input.arch = "x64";
  input.shell_version = "2.12.4";
  // Milliseconds since the Unix epoch: 1793882096789 is 2026-11-05T12:34:56.789Z, and its last
  // three digits are the fraction.
  input.generated_at = 1793882096789;
  input.server_status = sv::WorkerStatus::running;
  return input;
}

// Splits at line feeds and keeps what follows the last one, even if it is empty. A text that ended
// in a line feed would therefore give a tenth entry and fail the size check in the line cases.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    out.push_back(text.substr(start, end - start));
  }
  out.push_back(text.substr(start));
  return out;
}

TEST(FormatDiagnostics, NineLinesWithoutAFinalLineFeed) {
  EXPECT_EQ(w::format_diagnostics(base_input()),
            "Velquarin diagnostics\n"
            "app: 3.0.2\n"
            "os: win32 10.0.26100 (x64)\n"
            "runtime: zelmo 2.12.4, webview unknown\n"
            "translation: running\n"
            "port_in_use: no\n"
            "update: idle\n"
            "last_error: none\n"
            "generated: 2026-11-05T12:34:56.789Z");
}

struct LineCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture anything.
  void (*change)(w::DiagnosticsInput&);
  std::size_t line;  // from 0
  std::string expected;
};

// Repeats whole units, not bytes: 65 times "é" is 130 bytes, and the expected cut to 64 characters
// leaves 128. A cut at 64 bytes would leave just 32 of them.
std::string repeat(std::string_view unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

// The time cases sit on calendar edges: the last millisecond of 29 February 2000, then 1 March
// 2100 in a century year without a leap day. In the case for trim and cut the value is 68
// characters long; cutting first would keep two spaces and 62 letters, so the expected 64 letters
// prove the order. The byte 0xff is written as a literal of its own because a hex escape would
// otherwise swallow the digit after it.
const LineCase kLineCases[] = {
    {"epoch", [](w::DiagnosticsInput& in) { in.generated_at = 0; }, 8, "generated: 1970-01-01T00:00:00.000Z"},
    {"leap day", [](w::DiagnosticsInput& in) { in.generated_at = 951782400000 + 86399999; }, 8,
     "generated: 2000-02-29T23:59:59.999Z"},
    {"after the leap day of a century year", [](w::DiagnosticsInput& in) { in.generated_at = 4107542400000; }, 8,
     "generated: 2100-03-01T00:00:00.000Z"},
    {"five-digit year", [](w::DiagnosticsInput& in) { in.generated_at = 253402300800000; }, 8,
     "generated: 10000-01-01T00:00:00.000Z"},
    {"80 characters cut to 64", [](w::DiagnosticsInput& in) { in.app_version = repeat("v", 80); }, 1,
     "app: " + repeat("v", 64)},
    {"65 two-byte characters cut to 64 whole ones", [](w::DiagnosticsInput& in) { in.app_version = repeat("é", 65); },
     1, "app: " + repeat("é", 64)},
    {"the cut comes after the trim", [](w::DiagnosticsInput& in) { in.app_version = "  " + repeat("v", 64) + "  "; },
     1, "app: " + repeat("v", 64)},
    {"override, zero width space and line feed dropped",
     [](w::DiagnosticsInput& in) { in.app_version = "3.\u202E0\u200B.\n2"; }, 1, "app: 3.0.2"},
    {"every removed range",
     [](w::DiagnosticsInput& in) {
       // Takes the ends of the removed ranges and some single characters. The next case holds
       // characters just outside them, so a range that is one too wide or too narrow fails one of
       // the two.
       in.app_version = "a\x01\x1f\x7f\u0085\u009f\u061c\u200c\u200f\u2028\u202a\u2060\u2066\u2069\ufeffb";
     },
     1, "app: ab"},
    {"neighbours of the removed ranges stay",
     [](w::DiagnosticsInput& in) { in.app_version = "\u00a1\u2010\u2027\u206a\ufefe~"; }, 1,
     "app: \u00a1\u2010\u2027\u206a\ufefe~"},
    {"spaces only give an empty value", [](w::DiagnosticsInput& in) { in.app_version = "   "; }, 1, "app: "},
    {"Unicode white space trimmed at both ends, kept inside",
     [](w::DiagnosticsInput& in) { in.os_release = "\u3000\u00a0 10.0 26100\u2009\t"; }, 2,
     "os: win32 10.0 26100 (x64)"},
    {"a byte outside UTF-8 becomes the replacement character",
     [](w::DiagnosticsInput& in) { in.app_version = "3\xff" "0"; }, 1, "app: 3\ufffd0"},
    {"release and architecture", [](w::DiagnosticsInput& in) { in.os_release = "unknown"; }, 2,
     "os: win32 unknown (x64)"},
    {"the platform as given", [](w::DiagnosticsInput& in) { in.platform = "linux"; }, 2, "os: linux 10.0.26100 (x64)"},
    {"webview version given", [](w::DiagnosticsInput& in) { in.webview_version = " 131.0.2903.70 "; }, 3,
     "runtime: zelmo 2.12.4, webview 131.0.2903.70"},
    {"webview version only a zero width space", [](w::DiagnosticsInput& in) { in.webview_version = "\u200b"; }, 3,
     "runtime: zelmo 2.12.4, webview unknown"},
    {"shell version absent, webview empty",
     [](w::DiagnosticsInput& in) {
       // An absent version and an empty one both read as unknown on this line. The app version has
       // no such fallback: spaces alone leave its value empty.
       in.shell_version.reset();
       in.webview_version = "";
     },
     3, "runtime: zelmo unknown, webview unknown"},
    {"stopped", [](w::DiagnosticsInput& in) { in.server_status = sv::WorkerStatus::stopped; }, 4, "translation: stopped"},
    {"error", [](w::DiagnosticsInput& in) { in.server_status = sv::WorkerStatus::error; }, 4, "translation: error"},
    {"port in use", [](w::DiagnosticsInput& in) { in.port_in_use = true; }, 5, "port_in_use: yes"},
    {"phase error is 4", [](w::DiagnosticsInput& in) { in.update_phase = w::DiagnosticsPhase{4}; }, 6, "update: error"},
    {"phase manual is 5", [](w::DiagnosticsInput& in) { in.update_phase = w::DiagnosticsPhase{5}; }, 6,
     "update: manual"},
    {"downloading", [](w::DiagnosticsInput& in) { in.update_phase = w::DiagnosticsPhase::downloading; }, 6,
     "update: downloading"},
    {"crash loop", [](w::DiagnosticsInput& in) { in.error_code = sv::WorkerErrorCode::crash_loop; }, 7,
     "last_error: crash_loop"},
    {"port_in_use code", [](w::DiagnosticsInput& in) { in.error_code = sv::WorkerErrorCode::port_in_use; }, 7,
     "last_error: port_in_use"},
    {"entry missing", [](w::DiagnosticsInput& in) { in.error_code = sv::WorkerErrorCode::entry_missing; }, 7,
     "last_error: entry_missing"},
    {"start failed", [](w::DiagnosticsInput& in) { in.error_code = sv::WorkerErrorCode::start_failed; }, 7,
     "last_error: start_failed"},
};

class DiagnosticsLine : public testing::TestWithParam<LineCase> {};

// Starts from a fresh base input, so cases cannot affect one another. The line count is asserted
// before the indexing, which would otherwise run past the end if lines were missing.
TEST_P(DiagnosticsLine, IsWrittenExactly) {
  w::DiagnosticsInput input = base_input();
  GetParam().change(input);
  const std::vector<std::string> text = lines(w::format_diagnostics(input));
  ASSERT_EQ(text.size(), 9u);
  EXPECT_EQ(text[GetParam().line], GetParam().expected) << GetParam().name;
}

// GoogleTest allows no spaces or punctuation in the name of a parameterized test, so the index
// serves as the name and the readable one is printed on failure.
INSTANTIATE_TEST_SUITE_P(Table, DiagnosticsLine, testing::ValuesIn(kLineCases),
                         [](const auto& info) { return "r" + std::to_string(info.index); });

TEST(SanitizeDisplayText, DropsOnlyTheListedCharactersAndNeverTrims) {
  // The spaces at both ends stay, unlike in the values of the report, which are trimmed as well.
  // The carriage return and line feed are dropped, not turned into spaces.
  EXPECT_EQ(w::sanitize_display_text(" a\u200db\u2067 c\r\n "), " ab c ");
  EXPECT_EQ(w::sanitize_display_text("Привет \U0001F600"), "Привет \U0001F600");
  // Each byte that is not part of valid UTF-8 gets a replacement character of its own: the encoded
  // surrogate ED A0 80 gives three, the overlong C0 AF gives two.
  EXPECT_EQ(w::sanitize_display_text("\xed\xa0\x80x\xc0\xafy"), "\ufffd\ufffd\ufffdx\ufffd\ufffdy");
  EXPECT_EQ(w::sanitize_display_text(""), "");
}

// The two enumerations number manual and error the other way round: the summary has 4 and 5, the
// diagnostics 5 and 4. A plain cast would report a manual update as an error, so the mapping must
// go by name. The remaining four phases have equal numbers.
TEST(DiagnosticsPhase, TheSummarysCodesMapByName) {
  using P = we::UpdateSummary::Phase;
  EXPECT_EQ(w::diagnostics_phase(P{4}), w::DiagnosticsPhase::manual);
  EXPECT_EQ(w::diagnostics_phase(P{5}), w::DiagnosticsPhase::error);
  EXPECT_EQ(static_cast<int>(w::diagnostics_phase(P::manual)), 5);
  EXPECT_EQ(static_cast<int>(w::diagnostics_phase(P::error)), 4);
  for (P same : {P::idle, P::checking, P::downloading, P::ready}) {
    EXPECT_EQ(static_cast<int>(w::diagnostics_phase(same)), static_cast<int>(same));
  }
}

// The absent webview version prints as unknown, and the time 0 prints as the epoch, which keeps
// the expected text fixed.
w::ShellFacts shell_facts() { return {"10.0.26100", "x64", "2.12.4", std::nullopt, 0}; }

TEST(DiagnosticsText, ReadsTheWorkerThePortFlagAndTheUpdaterInTurn) {
  Parts parts;
  parts.supervisor->status_ = {sv::WorkerStatus::error, sv::WorkerErrorCode::port_in_use};
  parts.supervisor->port_in_use_ = true;
  parts.updater->summary_.phase = we::UpdateSummary::Phase::manual;
  w::DashboardSources sources = parts.sources();
  sources.app_version = "3.0.2\u202e";
  EXPECT_EQ(w::diagnostics_text(sources, shell_facts()),
            "Velquarin diagnostics\napp: 3.0.2\nos: win32 10.0.26100 (x64)\nruntime: zelmo 2.12.4, webview unknown\n"
            "translation: error\nport_in_use: yes\nupdate: manual\nlast_error: port_in_use\n"
            "generated: 1970-01-01T00:00:00.000Z");
  // One status read supplies both the translation line and the last_error line, so the two cannot
  // come from different moments. No entry carries the lock suffix, so the reads happen outside the
  // store's lock. The comparison comes before the second call below, which would add more entries.
  EXPECT_THAT(parts.journal->reads(), testing::ElementsAre("status", "port flag", "update summary"));

  // The sources share this updater, so the change is seen without building them again.
  parts.updater->summary_.phase = we::UpdateSummary::Phase::error;
  EXPECT_EQ(lines(w::diagnostics_text(sources, shell_facts()))[6], "update: error");
}

TEST(DiagnosticsText, WithoutAWorkerTheStartFailed) {
  const Parts parts;
  w::DashboardSources sources = parts.sources();
  // A slot without a supervisor still has to give a full report: the worker lines read as a failed
  // start and the port as not in use.
  sources.worker = as::token_refused_slot();
  // A null updater is allowed and reads as idle.
  sources.updater = nullptr;
  const std::vector<std::string> text = lines(w::diagnostics_text(sources, shell_facts()));
  EXPECT_EQ(text[4], "translation: error");
  EXPECT_EQ(text[5], "port_in_use: no");
  EXPECT_EQ(text[6], "update: idle");
  EXPECT_EQ(text[7], "last_error: start_failed");
}

}  // namespace
