// The health event's JSON form: golden compact texts for every kind read back to equal events, a table of objects
// per kind (null against left out, unknown and case-differing members, "type" last or twice, number forms), and
// the cross-member rules of app_start and electron_cleanup.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/analytics/event.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"

namespace {

namespace an = desktop_core::analytics;
namespace json = desktop_core::json;
using an::EventError;

constexpr std::string_view kDevice = "0f8fad5b-d9cb-469f-a165-70867728950e";
// One id serves the rows of every kind, although it is the id derived for an app_start: the reader
// takes an event's id as given and does not derive it again from the type.
constexpr std::string_view kEventId = "476beec6-86ad-8f82-b299-e92c0929b18d";
constexpr std::string_view kMigration = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
// The envelope as written, with and without a device.
constexpr std::string_view kEnvelope =
    R"("event_id":"476beec6-86ad-8f82-b299-e92c0929b18d","device_id":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
    R"("timestamp":1700000000000,"app_version":"3.0.2","shell":"zelmo","platform":"win32","arch":"x64","cohort":5)";
// Device and cohort are both null here because the contract wants them present together or absent
// together. They are still written as null: leaving either member out is a different input, which
// the reader refuses as missing_member.
constexpr std::string_view kNoDeviceEnvelope =
    R"("event_id":"476beec6-86ad-8f82-b299-e92c0929b18d","device_id":null,)"
    R"("timestamp":1700000000000,"app_version":"3.0.2","shell":"zelmo","platform":"win32","arch":"x64","cohort":null)";

// The record form of the two envelope texts above; a change to one side needs the same change to
// the other, or the golden comparison fails. Without a device the cohort stays unset as well, so
// that the pair keeps the contract's rule.
an::EventEnvelope envelope(bool device = true) {
  an::EventEnvelope e;
  e.event_id = std::string(kEventId);
  if (device) e.device_id = std::string(kDevice);
  e.timestamp = 1700000000000;
  e.app_version = "3.0.2";
  e.shell = an::Shell::zelmo;
  e.platform = an::Platform::win32;
  e.arch = an::Arch::x64;
  if (device) e.cohort = 5;
  return e;
}

// The smallest app_start that passes: failed mode needs a reason from the failed list but no
// device, and streak and config stay unset. Unset members of this sort are left out of the text,
// unlike the envelope's device_id and cohort.
an::AppStart failed_start() {
  an::AppStart r;
  r.envelope = envelope(false);
  r.mode = an::StartMode::failed;
  r.reason = an::FailedStartReason::device_id;
  return r;
}

// A normal start must have a device and must not have a reason; streak and config are optional in
// it. Both are set so that the table can remove each one and still expect a readable event.
an::AppStart normal_start() {
  an::AppStart r;
  r.envelope = envelope();
  r.mode = an::StartMode::normal;
  r.streak = 2;
  r.config = an::ConfigState::restored;
  return r;
}

// A failed clean-up must name a reason, and timeout is one the contract accepts for it. The
// envelope's zelmo shell and win32 platform are needed too. The cross-member test starts from this
// record and replaces one aspect at a time.
an::ElectronCleanup cleanup_failed() {
  an::ElectronCleanup r;
  r.envelope = envelope();
  r.phase = an::CleanupEventRoute::bridge;
  r.mode = an::CleanupEventScope::user;
  r.code = an::CleanupEventOutcome::failed;
  r.reason = an::CleanupEventCode::timeout;
  r.attempt = 1;
  return r;
}

// An event beside its exact compact text, so each row can be checked in both directions. The first
// word of the name is not only a label: the table of edits builds its row names from the whole of
// it.
struct Golden {
  std::string_view name;
  an::DesktopEvent event;
  std::string text;
};

// The order of these rows is part of the tests: the edits and several checks address them by
// index, for example 3 for worker_error and 9 for the failed clean-up. A row put in the middle
// shifts the later indexes, so they have to be changed along with it.
std::vector<Golden> goldens() {
  // A string copy, because the rows join it with literals by +.
  const std::string env(kEnvelope);
  std::vector<Golden> rows;
  rows.push_back(
      {"app_start failed", failed_start(),
       R"({"type":"app_start",)" + std::string(kNoDeviceEnvelope) + R"(,"mode":"failed","reason":"device_id"})"});
  rows.push_back({"app_start normal", normal_start(),
                  R"({"type":"app_start",)" + env + R"(,"mode":"normal","streak":2,"config":"restored"})"});
  rows.push_back({"app_start safe",
                  [] {
                    // A safe start takes its reason from the safe list and must not carry a
                    // config, so none is set. In the text the reason comes before the streak,
                    // whatever the order of the assignments here.
                    an::AppStart r;
                    r.envelope = envelope();
                    r.mode = an::StartMode::safe;
                    r.reason = an::SafeStartReason::journal_damaged;
                    // The upper end of the range: 1000 is accepted, while the table of edits has
                    // 1001 refused as a contract error.
                    r.streak = 1000;
                    return an::DesktopEvent(r);
                  }(),
                  R"({"type":"app_start",)" + env + R"(,"mode":"safe","reason":"journal_damaged","streak":1000})"});
  rows.push_back({"worker_error", an::WorkerError{envelope(), an::WorkerErrorCode::crash_loop},
                  R"({"type":"worker_error",)" + env + R"(,"code":"crash_loop"})"});
  rows.push_back({"update_failed", an::UpdateFailed{envelope(), an::UpdateFailureCode::launch_failed, "3.1.0"},
                  R"({"type":"update_failed",)" + env + R"(,"code":"launch_failed","to_version":"3.1.0"})"});
  rows.push_back({"migration_phase",
                  an::MigrationPhase{envelope(), std::string(kMigration), an::MigrationStep::verifying, 2},
                  R"({"type":"migration_phase",)" + env +
                      R"(,"migration_id":"7c9e6679-7425-40de-944b-e07fc1f90ae7","phase":"verifying","attempt":2})"});
  // An unknown migration id is written as null and stays in the text. The reader insists on the
  // member: null is accepted, a missing migration_id is not.
  rows.push_back({"migration_failed",
                  an::MigrationFailed{envelope(), std::nullopt, an::MigrationFailurePhase::handed_off,
                                      an::MigrationFailureCode::package_invalid},
                  R"({"type":"migration_failed",)" + env +
                      R"(,"migration_id":null,"phase":"handed_off","code":"package_invalid"})"});
  rows.push_back({"migration_activated", an::MigrationActivated{envelope(), std::string(kMigration), "2.4.1"},
                  R"({"type":"migration_activated",)" + env +
                      R"(,"migration_id":"7c9e6679-7425-40de-944b-e07fc1f90ae7","from_version":"2.4.1"})"});
  rows.push_back({"update_installed", an::UpdateInstalled{envelope(), "3.0.1", "3.0.2"},
                  R"({"type":"update_installed",)" + env + R"(,"from_version":"3.0.1","to_version":"3.0.2"})"});
  rows.push_back({"electron_cleanup failed", cleanup_failed(),
                  R"({"type":"electron_cleanup",)" + env +
                      R"(,"phase":"bridge","mode":"user","code":"failed","reason":"timeout","attempt":1})"});
  rows.push_back({"electron_cleanup removed",
                  [] {
                    // Mode and reason are left unset and vanish from the text, while attempt is
                    // not set here either and still appears, as 0. The outcome removed must stay
                    // without a reason.
                    an::ElectronCleanup r;
                    r.envelope = envelope();
                    r.phase = an::CleanupEventRoute::fallback;
                    r.code = an::CleanupEventOutcome::removed;
                    return an::DesktopEvent(r);
                  }(),
                  R"({"type":"electron_cleanup",)" + env + R"(,"phase":"fallback","code":"removed","attempt":0})"});
  return rows;
}

// Reports a failed write through EXPECT, since a fatal ASSERT needs a function that returns void.
// It then returns whatever text was written, so the caller's comparison shows how far the writer
// came.
std::string written(const an::DesktopEvent& event) {
  std::string text;
  json::StringSink sink(text);
  const json::WriteResult result = event.serialize(sink);
  EXPECT_TRUE(result);
  return text;
}

std::expected<an::DesktopEvent, EventError> read_text(std::string_view text) {
  // The members have to stay in the order of the text, because the reader answers with the first
  // refusal it meets in that order.
  auto value = json::parse(text, {.order = json::MemberOrder::as_read});
  EXPECT_TRUE(value) << text;
  // A text that does not parse has already failed the test above; this value only lets the
  // function return without dereferencing an empty result.
  if (!value) return std::unexpected(EventError::not_an_object);
  return an::DesktopEvent::deserialize(*value);
}

// Writes each golden event and compares the exact bytes, then reads the expected text and compares
// the events. The text is read from the table and not from the writer's output, so a mistake that
// writer and reader share cannot cancel itself out.
TEST(EventForm, GoldenCompactTextsReadBackToEqualEvents) {
  for (const Golden& g : goldens()) {
    EXPECT_EQ(written(g.event), g.text) << g.name;
    EXPECT_EQ(read_text(g.text), g.event) << g.name;
    EXPECT_EQ(g.event.wire_name(), an::wire_name(g.event.kind())) << g.name;
    EXPECT_EQ(g.event.event_id(), kEventId) << g.name;
    EXPECT_EQ(g.event.timestamp(), 1700000000000u) << g.name;
  }
  // A normal start: eleven members after "type", no reason.
  const auto normal = json::parse(goldens()[1].text, {.order = json::MemberOrder::as_read});
  ASSERT_TRUE(normal);
  // Type makes 1, the envelope 8, and mode, streak and config 3: 12 in all.
  EXPECT_EQ(normal->if_object()->size(), 12u);
  EXPECT_FALSE(normal->find("reason"));
}

TEST(EventForm, KindNumbersFollowTheListAndTheWriterStopsAtTheSinksRefusal) {
  const auto rows = goldens();
  EXPECT_EQ(rows[0].event.kind(), an::EventType::app_start);
  EXPECT_EQ(rows[3].event.kind_number(), 1);
  // Rows 0 to 2 are all app_start and share number 0, so from there on a row's kind number is its
  // index minus 2: row 3 gives 1, row 8 gives 6.
  EXPECT_EQ(rows[8].event.kind_number(), 6);
  EXPECT_EQ(rows[9].event.wire_name(), "electron_cleanup");
  // A capped sink refuses; the writer answers the refusal and writes nothing past it.
  std::string text;
  // The text up to and including "event_id": is 34 bytes long, so a cap of 40 is reached inside
  // the id and the refusal comes in the middle of the object.
  json::StringSink capped(text, 40);
  EXPECT_EQ(rows[3].event.serialize(capped), std::unexpected(json::WriteError::refused));
  EXPECT_LE(text.size(), 40u);
  // Counts the bytes without keeping them; the count has to equal the length of the golden text.
  json::CountingSink counted;
  ASSERT_TRUE(rows[3].event.serialize(counted));
  EXPECT_EQ(counted.count, rows[3].text.size());
  // A text member that is not UTF-8 is the writer's error.
  an::WorkerError bad{envelope(), an::WorkerErrorCode::port_in_use};
  // The byte 0xff occurs in no valid UTF-8 text. The event can still be built with it; the error
  // comes only when it is written.
  bad.envelope.app_version = "3.0.\xff";
  std::string out;
  json::StringSink sink(out);
  EXPECT_EQ(an::DesktopEvent(bad).serialize(sink), std::unexpected(json::WriteError::invalid_utf8));
}

// One change to a golden object, and what reading the changed object answers.
struct Edit {
  std::string name;
  std::size_t golden;  // the row of goldens()
  std::function<void(json::Object&)> edit;
  // The table's loop tells the cases apart by the alternative held: an error must match exactly, a
  // function is applied to the golden event to get the expected one.
  std::variant<EventError, std::function<void(an::DesktopEvent&)>> expected;  // the error, or the change to the event
};

// The key is captured by value, since the function is run long after this call has returned.
std::function<void(json::Object&)> without(std::string key) {
  return [key](json::Object& o) { o.erase(key); };
}
// The second argument is JSON text, not a plain value, so a string needs its own quotes:
// R"("counter")" is a string, null is the null value. It must parse, because the result is
// dereferenced unchecked. A member the golden lacks is added, as with streak on the failed start.
std::function<void(json::Object&)> with(std::string key, std::string json_text) {
  return [key, json_text](json::Object& o) { o.insert_or_assign(key, *json::parse(json_text)); };
}
// Changes the key where it stands and keeps the value and the position. The object then has an
// unknown member and lacks a required one, and the unknown member is the answer, because missing
// members are looked at only after those present.
std::function<void(json::Object&)> renamed(std::string from, std::string to) {
  return [from, to](json::Object& o) {
    for (json::Member& m : o) {
      if (m.key == from) m.key = to;
    }
  };
}
std::function<void(json::Object&)> type_last() {
  return [](json::Object& o) {
    // Copied before the erase, which removes the member that find points to.
    json::Value type = *o.find("type");
    o.erase("type");
    o.push_back("type", type);
  };
}
// For edits that must make no difference to the event read.
std::function<void(an::DesktopEvent&)> same() {
  return [](an::DesktopEvent&) {};
}
// Builds an expected event from a golden one: copies the record out, changes the copy and wraps it
// in a new event. R must be the kind of the golden row the edit names; std::get throws for another
// one.
template <class R>
std::function<void(an::DesktopEvent&)> changed(std::function<void(R&)> change) {
  return [change](an::DesktopEvent& event) {
    R record = std::get<R>(event.record());
    change(record);
    event = an::DesktopEvent(record);
  };
}

// Golden rows: 0 failed start, 1 normal start, 3 worker_error, 4 update_failed, 5 migration_phase,
// 6 migration_failed, 7 migration_activated, 8 update_installed, 9 clean-up failed, 10 clean-up removed.
std::vector<Edit> edits() {
  using E = EventError;
  // Three groups of refusal show up in the answers. A wrong JSON type gives not_a_string or
  // not_a_number, a text outside its list gives not_in_list, and a value of the right type that
  // breaks a range, a form or a cross-member rule gives contract. So cohort "null" on a
  // worker_error is not_a_number, while cohort -1 or 3.5 is contract. Numbers count by value:
  // 1000.0 and 1.7e12 are read as whole numbers.
  std::vector<Edit> rows = {
      // app_start: the nullable envelope members must be there; the left-out ones refuse null.
      {"failed start without device_id", 0, without("device_id"), E::missing_member},
      {"failed start without cohort", 0, without("cohort"), E::missing_member},
      {"failed start with reason null", 0, with("reason", "null"), E::no_start_reason},
      {"failed start with reason 1", 0, with("reason", "1"), E::no_start_reason},
      {"failed start with streak null", 0, with("streak", "null"), E::not_a_number},
      {"failed start with config null", 0, with("config", "null"), E::not_a_string},
      {"failed start with streak 0", 0, with("streak", "0"),
       changed<an::AppStart>([](an::AppStart& r) { r.streak = 0; })},
      {"normal start without streak", 1, without("streak"),
       changed<an::AppStart>([](an::AppStart& r) { r.streak.reset(); })},
      {"normal start without config", 1, without("config"),
       changed<an::AppStart>([](an::AppStart& r) { r.config.reset(); })},
      {"normal start with streak 1000.0", 1, with("streak", "1000.0"),
       changed<an::AppStart>([](an::AppStart& r) { r.streak = 1000; })},
      {"normal start with streak 1001", 1, with("streak", "1001"), E::contract},
      {"normal start with a reason", 1, with("reason", R"("counter")"), E::contract},
      {"normal start with device_id null", 1, with("device_id", "null"), E::contract},
      {"normal start with mode Normal", 1, with("mode", R"("Normal")"), E::not_in_list},
      {"normal start with a code", 1, with("code", R"("crash_loop")"), E::unknown_app_start_member},
      {"normal start with Streak", 1, renamed("streak", "Streak"), E::unknown_app_start_member},
      {"app_start with timestamp 5.0", 1, with("timestamp", "5.0"),
       changed<an::AppStart>([](an::AppStart& r) { r.envelope.timestamp = 5; })},
      {"app_start with cohort 3e0", 1, with("cohort", "3e0"),
       changed<an::AppStart>([](an::AppStart& r) { r.envelope.cohort = 3; })},
      // worker_error: no null in the envelope, no member of another kind.
      {"worker_error with device_id null", 3, with("device_id", "null"), E::not_a_string},
      {"worker_error with cohort null", 3, with("cohort", "null"), E::not_a_number},
      {"worker_error without cohort", 3, without("cohort"), E::missing_member},
      {"worker_error without code", 3, without("code"), E::missing_member},
      {"worker_error with to_version", 3, with("to_version", R"("3.0.2")"), E::unknown_worker_error_member},
      {"worker_error with Code", 3, renamed("code", "Code"), E::unknown_worker_error_member},
      {"worker_error with code none", 3, with("code", R"("none")"), E::not_in_list},
      {"worker_error with timestamp 1.7e12", 3, with("timestamp", "1.7e12"),
       changed<an::WorkerError>([](an::WorkerError& r) { r.envelope.timestamp = 1700000000000; })},
      {"worker_error with timestamp \"1\"", 3, with("timestamp", R"("1")"), E::not_a_number},
      {"worker_error with timestamp 0", 3, with("timestamp", "0"), E::contract},
      {"worker_error with cohort -1", 3, with("cohort", "-1"), E::contract},
      {"worker_error with cohort 3.5", 3, with("cohort", "3.5"), E::contract},
      {"worker_error with an upper-case event_id", 3, with("event_id", R"("476BEEC6-86AD-8F82-B299-E92C0929B18D")"),
       changed<an::WorkerError>(
           [](an::WorkerError& r) { r.envelope.event_id = "476BEEC6-86AD-8F82-B299-E92C0929B18D"; })},
      {"worker_error with shell \"zelmo \"", 3, with("shell", R"("zelmo ")"), E::not_in_list},
      {"worker_error with arch 1", 3, with("arch", "1"), E::not_a_string},
      // update_failed, migration_*, update_installed.
      {"update_failed with to_version null", 4, with("to_version", "null"), E::not_a_string},
      {"update_failed with to_version \"\"", 4, with("to_version", R"("")"), E::contract},
      {"migration_phase with attempt 0", 5, with("attempt", "0"), E::contract},
      {"migration_phase with attempt 1000", 5, with("attempt", "1000"),
       changed<an::MigrationPhase>([](an::MigrationPhase& r) { r.attempt = 1000; })},
      {"migration_phase with an upper-case migration_id", 5,
       with("migration_id", R"("7C9E6679-7425-40DE-944B-E07FC1F90AE7")"), E::contract},
      {"migration_phase with migration_id null", 5, with("migration_id", "null"), E::not_a_string},
      {"migration_phase with phase idle", 5, with("phase", R"("idle")"), E::not_in_list},
      {"migration_failed without migration_id", 6, without("migration_id"), E::missing_member},
      {"migration_failed with a migration_id", 6, with("migration_id", R"("7c9e6679-7425-40de-944b-e07fc1f90ae7")"),
       changed<an::MigrationFailed>([](an::MigrationFailed& r) { r.migration_id = std::string(kMigration); })},
      {"migration_activated with from_version 3", 7, with("from_version", "3"), E::not_a_string},
      {"migration_activated without from_version", 7, without("from_version"), E::missing_member},
      {"update_installed with a code", 8, with("code", R"("not_applied")"), E::unknown_update_installed_member},
      // electron_cleanup: mode and reason may be left out, never null.
      {"clean-up with mode null", 9, with("mode", "null"), E::not_a_string},
      {"clean-up with reason null", 9, with("reason", "null"), E::not_a_string},
      {"clean-up without mode", 9, without("mode"),
       changed<an::ElectronCleanup>([](an::ElectronCleanup& r) { r.mode.reset(); })},
      {"clean-up without reason", 9, without("reason"), E::contract},  // failed needs its code
      {"clean-up with attempt 0", 9, with("attempt", "0"),
       changed<an::ElectronCleanup>([](an::ElectronCleanup& r) { r.attempt = 0; })},
      {"clean-up with attempt 4", 9, with("attempt", "4"), E::contract},
      {"clean-up with reason Timeout", 9, with("reason", R"("Timeout")"), E::not_in_list},
      {"clean-up with a streak", 10, with("streak", "1"), E::unknown_electron_cleanup_member},
      {"clean-up removed with a reason", 10, with("reason", R"("timeout")"), E::contract},
      {"clean-up removed with mode machine", 10, with("mode", R"("machine")"),
       changed<an::ElectronCleanup>([](an::ElectronCleanup& r) { r.mode = an::CleanupEventScope::machine; })},
      {"clean-up from shell electron", 10, with("shell", R"("electron")"), E::contract},
  };
  // Every kind: "type" last, one more member, and a name that differs only in case or by a blank.
  const std::size_t kinds[] = {1, 3, 4, 5, 6, 7, 8, 9};
  const auto golden = goldens();
  // Walks the eight kinds in the order of their numbers, with one golden row for each in kinds.
  for (std::size_t i = 0; i < 8; ++i) {
    // The unknown-member errors must stand next to each other in the enum, in the same order as
    // kinds. For i = 1 this gives unknown_worker_error_member, paired with golden row 3; for i = 6
    // unknown_update_installed_member, paired with row 8. A new kind needs its place in both
    // lists.
    const auto unknown = static_cast<E>(static_cast<std::size_t>(E::unknown_app_start_member) + i);
    const std::string kind(golden[kinds[i]].name);
    // The reader has to find the type wherever it stands before it can judge the other members, so
    // moving it to the end changes nothing.
    rows.push_back({kind + " with type last", kinds[i], type_last(), same()});
    rows.push_back({kind + " with one more member", kinds[i], with("extra", "1"), unknown});
    rows.push_back({kind + " with Event_id", kinds[i], renamed("event_id", "Event_id"), unknown});
    rows.push_back({kind + " with \"cohort \"", kinds[i], renamed("cohort", "cohort "), unknown});
  }
  return rows;
}

// Each edit works on a freshly parsed golden object, so no edit sees the change of another. The
// edit is made on the parsed value and not on the text, which keeps the other members and their
// order as they were.
TEST(EventForm, ObjectTablePerKind) {
  const auto golden = goldens();
  for (const Edit& e : edits()) {
    auto value = json::parse(golden[e.golden].text, {.order = json::MemberOrder::as_read});
    ASSERT_TRUE(value);
    e.edit(*value->if_object());
    const auto read = an::DesktopEvent::deserialize(*value);
    if (const auto* error = std::get_if<EventError>(&e.expected)) {
      // Fatal, because error() may be called only on a result that holds no value.
      ASSERT_FALSE(read) << e.name;
      EXPECT_EQ(read.error(), *error) << e.name << ": " << an::display(read.error());
    } else {
      ASSERT_TRUE(read) << e.name << ": " << an::display(read.error());
      an::DesktopEvent expected = golden[e.golden].event;
      // The change is applied to a copy of the golden event, so the comparison also shows that the
      // edit left every other member as it was.
      std::get<1>(e.expected)(expected);
      EXPECT_EQ(*read, expected) << e.name;
    }
  }
}

// The checks run from the outside in: first that the value is an object, then that type is there,
// is a string and is a known name, and only then the record's own members. Type names are compared
// exactly, so another case or a trailing blank makes them unknown.
TEST(EventForm, TheObjectAndItsTypeComeFirst) {
  for (const char* text : {"[]", R"("app_start")", "null", "5", "true"}) {
    EXPECT_EQ(read_text(text), std::unexpected(EventError::not_an_object)) << text;
  }
  EXPECT_EQ(read_text("{}"), std::unexpected(EventError::missing_member));
  EXPECT_EQ(read_text(R"({"type":"App_start"})"), std::unexpected(EventError::unknown_type));
  EXPECT_EQ(read_text(R"({"type":"app_start "})"), std::unexpected(EventError::unknown_type));
  EXPECT_EQ(read_text(R"({"type":1})"), std::unexpected(EventError::not_a_string));
  EXPECT_EQ(read_text(R"({"type":null})"), std::unexpected(EventError::not_a_string));
  // Only the record's members count: an empty app_start misses them.
  EXPECT_EQ(read_text(R"({"type":"app_start"})"), std::unexpected(EventError::missing_member));

  // "type" twice in a text: the JSON layer keeps the last, so the object reads as an app_start and needs its
  // members.
  const std::string worker_members = std::string(kEnvelope) + R"(,"code":"crash_loop")";
  // Read as an app_start, the object meets the member code, which that kind does not know. This
  // refusal comes before the missing mode is noticed.
  EXPECT_EQ(read_text(R"({"type":"worker_error",)" + worker_members + R"(,"type":"app_start"})"),
            std::unexpected(EventError::unknown_app_start_member));
  const std::string start_members = std::string(kNoDeviceEnvelope) + R"(,"mode":"failed","reason":"device_id")";
  // The same two types, now with the members of a failed start. The null device and cohort show
  // that the last type decides, since a worker_error refuses null in both.
  EXPECT_EQ(read_text(R"({"type":"worker_error",)" + start_members + R"(,"type":"app_start"})"),
            an::DesktopEvent(failed_start()));
  // Any member twice: the last counts, in the text and in a value built by hand.
  EXPECT_EQ(read_text(R"({"type":"app_start","mode":"bogus",)" + start_members + "}"),
            an::DesktopEvent(failed_start()));
  auto built = json::parse(goldens()[3].text, {.order = json::MemberOrder::as_read});
  // Sets up a value that holds the same key twice, which parsing a text does not leave behind. The
  // reader itself therefore has to let the last one count.
  built->if_object()->insert_or_assign("code", "bogus");  // refused, were it the last
  built->if_object()->push_back("code", "port_in_use");
  EXPECT_EQ(an::DesktopEvent::deserialize(*built),
            an::DesktopEvent(an::WorkerError{envelope(), an::WorkerErrorCode::port_in_use}));
  // The earlier cohort is the valid number 5 and this one is the string "9", so the refusal shows
  // that the later member was the one read.
  built->if_object()->push_back("cohort", "9");
  EXPECT_EQ(an::DesktopEvent::deserialize(*built), std::unexpected(EventError::not_a_number));
}

TEST(EventForm, TheFirstRefusalInTheObjectsOrderIsTheAnswer) {
  // Event_id, device_id and app_version are absent from every text built with this tail, so a
  // missing member is waiting in each of them. It becomes the answer only in the last check, where
  // nothing present is refused.
  const std::string tail = R"(,"shell":"zelmo","platform":"win32","arch":"x64","cohort":5,"code":"crash_loop"})";
  // A bad value before an unknown member, and the other way round; a missing member only after both.
  EXPECT_EQ(read_text(R"({"type":"worker_error","timestamp":"1","extra":1)" + tail),
            std::unexpected(EventError::not_a_number));
  EXPECT_EQ(read_text(R"({"type":"worker_error","extra":1,"timestamp":"1")" + tail),
            std::unexpected(EventError::unknown_worker_error_member));
  // A value out of range is refused while the members are being read, ahead of the search for
  // missing ones: timestamp 0 gives contract, and timestamp 1 lets the reader get as far as
  // missing_member.
  EXPECT_EQ(read_text(R"({"type":"worker_error","timestamp":0)" + tail), std::unexpected(EventError::contract));
  EXPECT_EQ(read_text(R"({"type":"worker_error","timestamp":1)" + tail), std::unexpected(EventError::missing_member));
}

// The event's own check, the raw record's check and the reader give one answer; a refusal is the contract error.
void expect_cross_member(const an::DesktopEvent& event, std::expected<void, EventError> raw_checked, bool passes,
                         std::string_view name) {
  EXPECT_EQ(raw_checked.has_value(), passes) << name;
  if (!raw_checked) {
    EXPECT_EQ(raw_checked.error(), EventError::contract) << name;
  }
  // The same rule asked of the finished event, which has to agree with the answer for the raw
  // record.
  EXPECT_EQ(an::check_cross_member(event).has_value(), passes) << name;
  // The writer does not apply the cross-member rules, so a forbidden combination can be written
  // out. That makes it possible to test here that the reader refuses it.
  const auto read = read_text(written(event));
  EXPECT_EQ(read.has_value(), passes) << name;
  if (read) {
    EXPECT_EQ(*read, event) << name;
  } else {
    // A breach of these rules comes back from the reader as the plain contract error, with no
    // error of its own.
    EXPECT_EQ(read.error(), EventError::contract) << name;
  }
}

TEST(CrossMemberRules, AppStart) {
  using M = an::StartMode;
  using S = an::SafeStartReason;
  using F = an::FailedStartReason;
  // Device and cohort are separate columns so that each can be present alone, which is refused in
  // both directions. The reason may come from either list, so a safe start can be given a failed
  // reason and the other way round. Config is accepted only with the normal mode.
  const struct {
    std::string_view name;
    M mode;
    std::optional<an::StartReason> reason;
    bool device;
    bool cohort;
    bool config;
    bool passes;
  } cases[] = {
      {"normal with device, cohort and config", M::normal, std::nullopt, true, true, true, true},
      {"normal without config", M::normal, std::nullopt, true, true, false, true},
      {"normal without device and cohort", M::normal, std::nullopt, false, false, false, false},
      {"normal with a reason", M::normal, S::counter, true, true, false, false},
      {"safe with task", M::safe, F::task, true, true, false, false},
      {"safe with counter", M::safe, S::counter, true, true, false, true},
      {"safe with counter and no device", M::safe, S::counter, false, false, false, true},
      {"safe without reason", M::safe, std::nullopt, true, true, false, false},
      {"safe with a config", M::safe, S::counter, true, true, true, false},
      {"failed with device_id and no device", M::failed, F::device_id, false, false, false, true},
      {"failed with fallback", M::failed, S::fallback, true, true, false, false},
      {"failed with a config", M::failed, F::store, true, true, true, false},
      {"a device without a cohort", M::failed, F::store, true, false, false, false},
      {"a cohort without a device", M::failed, F::store, false, true, false, false},
  };
  for (const auto& c : cases) {
    an::AppStart record;
    record.envelope = envelope(c.device);
    // The envelope ties the cohort to the device, so these two lines set it again from its own
    // column. For "a device without a cohort" the envelope brings 5 and the reset takes it away;
    // for the opposite row 5 is added to an envelope without a device.
    if (c.cohort) record.envelope.cohort = 5;
    if (!c.cohort) record.envelope.cohort.reset();
    record.mode = c.mode;
    record.reason = c.reason;
    record.streak = 7;  // the streak has no cross-member rule
    if (c.config) record.config = an::ConfigState::ok;
    // The cast picks the overload for the raw record, so the rule is tested on the bare members as
    // well as on the finished event.
    expect_cross_member(an::DesktopEvent(record), an::check_cross_member(static_cast<const an::AppStartRaw&>(record)),
                        c.passes, c.name);
  }
}

TEST(CrossMemberRules, ElectronCleanup) {
  using O = an::CleanupEventOutcome;
  using C = an::CleanupEventCode;
  // Which reasons fit depends on the outcome: state_damaged passes with gave_up but not with
  // failed, and check_failed passes with skipped_running while timeout does not. Declined and
  // removed refuse a reason, failed and gave_up demand one. Shell and platform are columns because
  // only zelmo on win32 is accepted.
  const struct {
    std::string_view name;
    an::Shell shell;
    an::Platform platform;
    O code;
    std::optional<C> reason;
    bool passes;
  } cases[] = {
      {"failed with timeout", an::Shell::zelmo, an::Platform::win32, O::failed, C::timeout, true},
      {"from shell electron", an::Shell::electron, an::Platform::win32, O::failed, C::timeout, false},
      {"from platform darwin", an::Shell::zelmo, an::Platform::darwin, O::failed, C::timeout, false},
      {"failed with state_damaged", an::Shell::zelmo, an::Platform::win32, O::failed, C::state_damaged, false},
      {"failed with attempt_unknown", an::Shell::zelmo, an::Platform::win32, O::failed, C::attempt_unknown, false},
      {"failed with settings_open_failed", an::Shell::zelmo, an::Platform::win32, O::failed, C::settings_open_failed,
       true},
      {"failed without a reason", an::Shell::zelmo, an::Platform::win32, O::failed, std::nullopt, false},
      {"gave_up with state_damaged", an::Shell::zelmo, an::Platform::win32, O::gave_up, C::state_damaged, true},
      {"gave_up without a reason", an::Shell::zelmo, an::Platform::win32, O::gave_up, std::nullopt, false},
      {"declined with a reason", an::Shell::zelmo, an::Platform::win32, O::declined, C::running, false},
      {"declined without a reason", an::Shell::zelmo, an::Platform::win32, O::declined, std::nullopt, true},
      {"removed with a reason", an::Shell::zelmo, an::Platform::win32, O::removed, C::no_install, false},
      {"handed_off without a reason", an::Shell::zelmo, an::Platform::win32, O::handed_off, std::nullopt, true},
      {"skipped_running with check_failed", an::Shell::zelmo, an::Platform::win32, O::skipped_running,
       C::check_failed, true},
      {"skipped_running with timeout", an::Shell::zelmo, an::Platform::win32, O::skipped_running, C::timeout, false},
      {"not_applicable with version_unreadable", an::Shell::zelmo, an::Platform::win32, O::not_applicable,
       C::version_unreadable, true},
      {"not_applicable with running", an::Shell::zelmo, an::Platform::win32, O::not_applicable, C::running, false},
  };
  for (const auto& c : cases) {
    // Each row runs twice, once with scope user and attempt 1 from the base record, once without a
    // scope and with attempt 3. The answer must be the same both times. Attempt stays within the
    // range the reader takes, where 4 is already refused, so that a range error cannot pass for a
    // cross-member one.
    for (const bool scoped : {true, false}) {  // the scope has no cross-member rule, nor has the attempt
      an::ElectronCleanup record = cleanup_failed();
      record.envelope.shell = c.shell;
      record.envelope.platform = c.platform;
      record.code = c.code;
      record.reason = c.reason;
      if (!scoped) {
        record.mode.reset();
        record.attempt = 3;
      }
      expect_cross_member(an::DesktopEvent(record),
                          an::check_cross_member(static_cast<const an::ElectronCleanupRaw&>(record)), c.passes,
                          c.name);
    }
  }
  // The other kinds have no cross-member rule.
  an::WorkerError worker{envelope(), an::WorkerErrorCode::entry_missing};
  // Electron and darwin are the two values that make a clean-up event fail; on a worker_error they
  // are accepted.
  worker.envelope.shell = an::Shell::electron;
  worker.envelope.platform = an::Platform::darwin;
  EXPECT_TRUE(an::check_cross_member(an::DesktopEvent(worker)));
}

}  // namespace
