// The bridge state reports on real files: what a file answers (wait, none or events) with its log lines, the
// element rules, the last eight, the drops of refused event ids, and the migration_failed events they become.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/analytics/health/bridge_reports.hpp"
#include "tests/core/analytics/outbox/outbox_fixture.hpp"

namespace outbox_test {
namespace {

namespace health = desktop_core::analytics::health;
using Kind = health::BridgeReports::Kind;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;

// The log assertions filter by this target, so a line some other target logs neither breaks nor
// satisfies them.
const std::string kHealthTarget = "desktop_core::analytics::health";
// Expected lines are compared whole: level, target and message. This one text serves two refusals,
// content that is not a JSON object and a file over the cap.
const std::string kNotTaken =
    "WARN desktop_core::analytics::health: analytics: the bridge state is not a JSON object within the size cap; its "
    "reports are not taken";
const std::string kCannotRead =
    "INFO desktop_core::analytics::health: analytics: the bridge state cannot be read now; its reports wait for the "
    "next start";
// The count is part of the compared text, so this constant fits a single drop only; the test that
// drops two reports spells its own line.
const std::string kDropped1 =
    "WARN desktop_core::analytics::health: analytics: a bridge report whose event id the contract refuses is not "
    "taken dropped=1";
// The same id as the default migration argument of report(), without the JSON quotes that the
// argument has to carry.
constexpr std::string_view kMigration = "9b2e4f1c-3a5d-4e6f-8a7b-0c1d2e3f4a5b";

// The event id of report n (version 8, variant b).
std::string event_id(int n) { return fmt::format("476beec6-86ad-8f82-b299-{:012x}", n); }

// Builds one array element as raw JSON text. The time and the migration id go in unquoted, so a
// caller can pass null, 1.5 or a quoted string and change the JSON type. The extra text lands
// right before the closing brace and must bring its own leading comma. Doubled braces are how fmt
// writes a literal one.
std::string report(int n, std::string_view extra = "", std::string_view at = "1700000000000",
                   std::string_view migration = "\"9b2e4f1c-3a5d-4e6f-8a7b-0c1d2e3f4a5b\"") {
  return fmt::format(R"({{"eventId":"{}","migrationId":{},"code":"stage_failed","phase":"ready","at":{},)"
                     R"("appVersion":"2.9.0"{}}})",
                     event_id(n), migration, at, extra);
}

// Joins elements as they are, without checking them, so a test can mix in a bare 7 or a
// hand-written object beside the output of report().
std::string reports_file(const std::vector<std::string>& reports) {
  std::string text = R"({"reports":[)";
  for (std::size_t i = 0; i < reports.size(); ++i) text += (i ? "," : "") + reports[i];
  return text + "]}";
}

// One file content and its expected answer. The lines field holds what the health target logs for
// this file alone; an empty list demands silence.
struct BridgeCase {
  const char* name;
  std::string text;
  Kind kind;
  std::vector<std::string> ids;  // the event ids taken, in order
  std::vector<std::string> lines;
};

// Each test gets its own temporary directory and log capture. The file does not exist until a test
// writes it, which the missing-file check relies on.
struct BridgeReports : testing::Test {
  vq_test::TempDir dir;
  vq_test::LogCapture logs;
  std::filesystem::path path() const { return dir / "Velquarin" / "zelmo-migration.json"; }
  // The cohort stays 5 whatever id is passed; it is not worked out from the text. The app version
  // 3.0.2 differs on purpose from the 2.9.0 inside the reports, so a mix-up of the two shows.
  health::BridgeSourceParts source(std::string_view device_id = kDevice) const {
    return health::BridgeSourceParts{an::Device{std::string(device_id), 5},
                                     an::EnvelopeConstants::of("3.0.2", "win32", "x64"), path()};
  }
  static std::vector<std::string> ids(const health::BridgeReports& answer) {
    std::vector<std::string> out;
    for (const auto& event : answer.events) out.push_back(event.event_id());
    return out;
  }
};

// The rows separate two ways to lose a report. An element that breaks the element rules is skipped
// without a line, while one that reads well but has a refused event id is dropped and counted in a
// warning.
TEST_F(BridgeReports, WhatAFileAnswers) {
  std::vector<std::string> ten;
  for (int n = 1; n <= 10; ++n) ten.push_back(report(n));
  // The object is level 1 and the reports array level 2, so 125 more brackets reach 127 and 126
  // reach 128. At 127 the file still parses and its only element, a nested array, is skipped
  // silently; at 128 the whole file is refused with a warning.
  std::string deep = R"({"reports":[)" + std::string(125, '[') + std::string(125, ']') + "]}";
  std::string too_deep = R"({"reports":[)" + std::string(126, '[') + std::string(126, ']') + "]}";
  const std::vector<BridgeCase> cases = {
      {"no reports", R"({"reports":[]})", Kind::none, {}, {}},
      {"another member only", R"({"other":1})", Kind::none, {}, {}},
      {"reports not an array", R"({"reports":{"a":1}})", Kind::none, {}, {}},
      {"a top-level array", "[" + report(1) + "]", Kind::none, {}, {kNotTaken}},
      {"a byte after the object", reports_file({report(1)}) + "x", Kind::none, {}, {kNotTaken}},
      {"white space after the object", reports_file({report(1)}) + " \n\t", Kind::events, {event_id(1)}, {}},
      {"127 levels", deep, Kind::none, {}, {}},
      {"128 levels", too_deep, Kind::none, {}, {kNotTaken}},
      {"ten reports give the last eight", reports_file(ten), Kind::events,
       {event_id(3), event_id(4), event_id(5), event_id(6), event_id(7), event_id(8), event_id(9), event_id(10)},
       {}},
      {"an extra member, at 0 and at 1.5 are skipped",
       reports_file({report(1, R"(,"note":"x")"), report(2, "", "0"), report(3, "", "1.5"), report(4)}),
       Kind::events, {event_id(4)}, {}},
      {"a missing member, a string at and an upper-case event id are skipped",
       reports_file({R"({"eventId":")" + event_id(1) + R"(","code":"stage_failed","phase":"ready","at":1,)"
                     R"("appVersion":"2.9.0"})",
                     report(2, "", "\"1\""),
                     R"({"eventId":"476BEEC6-86AD-8F82-B299-E92C0929B18D","migrationId":null,"code":"stage_failed",)"
                     R"("phase":"ready","at":1,"appVersion":"2.9.0"})",
                     "7", report(5)}),
       Kind::events, {event_id(5)}, {}},
      {"code given twice is read by its last value",
       reports_file({R"({"eventId":")" + event_id(1) + R"(","migrationId":null,"code":"no_such_code",)"
                     R"("phase":"ready","at":1,"appVersion":"2.9.0","code":"stage_failed"})",
                     R"({"eventId":")" + event_id(2) + R"(","migrationId":null,"code":"stage_failed",)"
                     R"("phase":"ready","at":1,"appVersion":"2.9.0","code":"no_such_code"})"}),
       Kind::events, {event_id(1)}, {}},
      {"the second reports member replaces the first",
       R"({"reports":[)" + report(1) + R"(],"x":0,"reports":[)" + report(2) + "]}", Kind::events, {event_id(2)}, {}},
      {"version digit 0 reads but is dropped and counted",
       reports_file({report(1), R"({"eventId":"476beec6-86ad-0f82-b299-e92c0929b18d","migrationId":null,)"
                                R"("code":"stage_failed","phase":"ready","at":1,"appVersion":"2.9.0"})"}),
       Kind::events, {event_id(1)}, {kDropped1}},
      {"every report dropped answers none",
       reports_file({R"({"eventId":"476beec6-86ad-0f82-b299-e92c0929b18d","migrationId":null,)"
                     R"("code":"stage_failed","phase":"ready","at":1,"appVersion":"2.9.0"})"}),
       Kind::none, {}, {kDropped1}},
  };
  // The cases share one path and one log capture, so each must overwrite the file of the case
  // before and clear its lines, or results would leak from row to row.
  for (const BridgeCase& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    put_file(path(), c.text);
    const health::BridgeReports answer = health::take_bridge_reports(source());
    EXPECT_EQ(answer.kind, c.kind);
    // Compares the order as well: ten reports must answer ids 3 to 10, oldest first.
    EXPECT_EQ(ids(answer), c.ids);
    EXPECT_THAT(logs.lines(kHealthTarget), ElementsAreArray(c.lines));
  }
}

// Shows which side each envelope field comes from: event id, time and app version from the report,
// shell fixed to electron, and device, cohort, platform and arch from the source parts.
TEST_F(BridgeReports, AReportBecomesAMigrationFailedEventOfTheOlderShell) {
  put_file(path(), reports_file({report(1, "", "1700000000123", "null"), report(2)}));
  const std::string upper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  const health::BridgeReports answer = health::take_bridge_reports(source(upper));
  // These two stop the test on failure because the lines below index into the events.
  ASSERT_EQ(answer.kind, Kind::events);
  ASSERT_EQ(answer.events.size(), 2u);
  // The record is a variant; get_if answers null for another event type, so the next check must
  // pass before the pointer is used.
  const auto* first = std::get_if<an::MigrationFailed>(&answer.events[0].record());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->envelope.event_id, event_id(1));
  EXPECT_EQ(first->envelope.device_id, upper) << "an upper-case device id still converts, as it is";
  EXPECT_EQ(first->envelope.timestamp, 1700000000123u);
  // The version of the shell that wrote the report, not the 3.0.2 of the source.
  EXPECT_EQ(first->envelope.app_version, "2.9.0");
  EXPECT_EQ(first->envelope.shell, an::Shell::electron);
  EXPECT_EQ(first->envelope.platform, an::Platform::win32);
  EXPECT_EQ(first->envelope.arch, an::Arch::x64);
  EXPECT_EQ(first->envelope.cohort, 5);
  EXPECT_EQ(first->migration_id, std::nullopt) << "a null migrationId is kept";
  EXPECT_EQ(first->code, an::MigrationFailureCode::stage_failed);
  EXPECT_EQ(first->phase, an::MigrationFailurePhase::ready);
  EXPECT_EQ(std::get<an::MigrationFailed>(answer.events[1].record()).migration_id, std::string(kMigration));

  // A device id the event id rule refuses drops every report.
  logs.clear();
  // Only the variant digit differs from an accepted id: c165 where the lower-case form of the id
  // above has a165. Both reports of the unchanged file are dropped, in one line with dropped=2,
  // and with no event left the answer is none.
  const health::BridgeReports refused = health::take_bridge_reports(source("0f8fad5b-d9cb-469f-c165-70867728950e"));
  EXPECT_EQ(refused.kind, Kind::none);
  EXPECT_THAT(logs.lines(kHealthTarget),
              ElementsAre("WARN desktop_core::analytics::health: analytics: a bridge report whose event id the "
                          "contract refuses is not taken dropped=2"));
  // Two calls have read the file by now, and its text must still equal what was written at the
  // top.
  EXPECT_EQ(file_text(path()), reports_file({report(1, "", "1700000000123", "null"), report(2)}))
      << "the file is only read";
}

// The steps build on each other at one path: nothing there, then a directory, then an oversized
// file. The log is not cleared between them, so the final list checks all the lines in order.
TEST_F(BridgeReports, AFileThatCannotBeReadNowWaitsAndOneOverTheCapIsNotTaken) {
  health::BridgeSourceParts nowhere = source();
  // Without a path the answer is wait, unlike a known path with no file, which answers none.
  nowhere.bridge_state.reset();
  EXPECT_EQ(health::take_bridge_reports(nowhere).kind, Kind::wait);
  EXPECT_EQ(health::take_bridge_reports(source()).kind, Kind::none) << "no file";
  // Puts a directory where the file belongs. It must be removed again, which works because it is
  // empty, before the next step can write a file there.
  std::filesystem::create_directories(path());
  EXPECT_EQ(health::take_bridge_reports(source()).kind, Kind::wait) << "not a regular file";
  std::filesystem::remove(path());
  // 1048575 spaces and two braces make 1048577 bytes, one more than 1048576. The text is otherwise
  // a valid empty object, so size is the only ground for refusal.
  put_file(path(), std::string(1048575, ' ') + "{}");  // 1 MiB and a byte
  EXPECT_EQ(health::take_bridge_reports(source()).kind, Kind::none) << "over the cap";
  // Four calls but three lines: the missing file logs nothing.
  EXPECT_THAT(logs.lines(kHealthTarget),
              ElementsAre("INFO desktop_core::analytics::health: analytics: the bridge state has no known "
                          "location; its reports wait for the next start",
                          kCannotRead, kNotTaken));
}

}  // namespace
}  // namespace outbox_test
