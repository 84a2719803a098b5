// The health event builders (device ids kept as given, streak, start reasons, the clean-up pairs, versions) and
// what the start reads for the analytics: the cached device, the profile's migration activation and the app_start
// of a start without a client.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/analytics/event_id.hpp"
#include "core/analytics/health/builders.hpp"
#include "core/analytics/health/start.hpp"
#include "core/json/reader.hpp"
#include "tests/core/analytics/client_fixture.hpp"

namespace client_test {
namespace {

namespace health = desktop_core::analytics::health;
using testing::ElementsAre;
using testing::IsEmpty;

// Two hosts the contract names; the second one is there for the clean-up row that must be refused
// because of its host.
const an::EnvelopeConstants kWin = an::EnvelopeConstants::of("3.0.2", "win32", "x64");
const an::EnvelopeConstants kDarwin = an::EnvelopeConstants::of("3.0.2", "darwin", "arm64");
// The test device's id in capitals. Both spellings name the same UUID, but the code below treats
// them as different texts.
constexpr std::string_view kUpper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
// The source id of the clean-up reports, which is also the first part of their event ids.
constexpr std::string_view kSource = "9b2c1a3e-8d7f-4e6a-b5c4-3d2e1f0a9b8c";

// Gives the serialized event as text, so the tests can check member names, their order and which
// ones are left out, not just the stored fields.
std::string json_of(const an::DesktopEvent& event) {
  std::string text;
  desktop_core::json::StringSink sink(text);
  EXPECT_TRUE(event.serialize(sink));
  return text;
}

// The random source is a plain member here because the builders take it by reference; setting its
// failure makes the next draw fail.
struct Builders : testing::Test {
  vq_test::CountingRandom random;
  vq_test::LogCapture logs;
};

// Nothing may normalize the id. Letter case changes the cohort, 5 for the lower-case text and 9
// for the upper-case one, and it changes the derived event id, so folding the case anywhere would
// turn one device into another.
TEST_F(Builders, ADeviceIdIsCarriedInItsOwnLetterCase) {
  const auto lower = health::build_worker_error(device(), kWin, kLaunch, an::WorkerErrorCode::crash_loop, kNowMs,
                                                random);
  const auto upper = health::build_worker_error(device(kUpper), kWin, kLaunch, an::WorkerErrorCode::crash_loop,
                                                kNowMs, random);
  ASSERT_TRUE(lower && upper);
  // Compares the full text, so a change in member order, in a wire name or in the way the event id
  // is derived shows up here.
  EXPECT_EQ(json_of(*lower),
            R"({"type":"worker_error","event_id":"e2e382fe-6bc3-870c-9eeb-f331fb6b8842",)"
            R"("device_id":"0f8fad5b-d9cb-469f-a165-70867728950e","timestamp":1700000000000,"app_version":"3.0.2",)"
            R"("shell":"zelmo","platform":"win32","arch":"x64","cohort":5,"code":"crash_loop"})");
  EXPECT_EQ(upper->envelope().device_id, std::string(kUpper));
  EXPECT_EQ(upper->envelope().cohort, 9) << "the bucket of the upper-case text";
  EXPECT_NE(upper->event_id(), lower->event_id());

  // An id, its cohort bucket, and whether an envelope may be built from the two.
  struct Row {
    std::string_view id;
    std::uint8_t bucket;
    bool built;
  };
  // The version digit opens the third group and the variant digit the fourth. Versions 4 and 8
  // pass, 9 and 0 do not, and variant c is refused. The all-zero and the lower-case all-f ids pass
  // as they are, but the upper-case all-f one does not. An id one digit short fails, and so does
  // bucket 10, while 0 and 9 are accepted.
  const Row rows[] = {
      {"1b4e28ba-2fa1-41d2-883f-0016d3cca427", 0, true},  {"1b4e28ba-2fa1-81d2-b83f-0016d3cca427", 9, true},
      {"1b4e28ba-2fa1-91d2-883f-0016d3cca427", 1, false}, {"1b4e28ba-2fa1-01d2-883f-0016d3cca427", 1, false},
      {"1b4e28ba-2fa1-41d2-c83f-0016d3cca427", 1, false}, {"00000000-0000-0000-0000-000000000000", 1, true},
      {"ffffffff-ffff-ffff-ffff-ffffffffffff", 1, true},  {"FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", 1, false},
      {"1b4e28ba-2fa1-41d2-883f-0016d3cca42", 1, false},  {"1b4e28ba-2fa1-41d2-883f-0016d3cca427", 10, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    EXPECT_EQ(health::build_event_envelope(an::Device{std::string(row.id), row.bucket}, kWin, kNowMs).has_value(),
              row.built);
  }
}

// Each row turns start facts into the tail of the JSON, or into no event at all. The table
// separates facts that are quietly left out from facts that refuse the whole event.
TEST_F(Builders, AppStartByModeReasonStreakAndDevice) {
  struct Row {
    const char* name;
    std::optional<an::Device> device;
    an::StartMode mode;
    std::uint8_t reason;
    std::optional<std::string> launch_id;
    bool streak_known;
    std::uint32_t streak;
    std::uint64_t timestamp;
    std::optional<std::string> members;  // what follows the cohort; none: refused
  };
  const std::optional<std::string> launch(kLaunch);
  // A streak of 1000 is written; 1001 or an unknown streak is left out, yet the event is still
  // built. Reason 5 is the last one a safe start accepts, so 6 refuses the event, as do a normal
  // start without a device and a timestamp of 0.
  const Row rows[] = {
      {"streak 1000", device(), an::StartMode::normal, 0, launch, true, 1000, kNowMs,
       R"("mode":"normal","streak":1000,"config":"ok"})"},
      {"streak 1001", device(), an::StartMode::normal, 0, launch, true, 1001, kNowMs,
       R"("mode":"normal","config":"ok"})"},
      {"streak unknown", device(), an::StartMode::normal, 0, launch, false, 3, kNowMs,
       R"("mode":"normal","config":"ok"})"},
      {"failed transport", device(), an::StartMode::failed, 4, std::nullopt, false, 0, kNowMs,
       R"("mode":"failed","reason":"transport"})"},
      {"safe unrecorded", device(), an::StartMode::safe, 5, launch, true, 2, kNowMs,
       R"("mode":"safe","reason":"unrecorded","streak":2})"},
      {"safe reason past its list", device(), an::StartMode::safe, 6, launch, true, 2, kNowMs, std::nullopt},
      {"normal without a device", std::nullopt, an::StartMode::normal, 0, launch, true, 0, kNowMs, std::nullopt},
      {"a clock before the epoch", device(), an::StartMode::normal, 0, launch, true, 0, 0, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    an::StartFacts facts;
    facts.launch_id = row.launch_id;
    facts.streak_known = row.streak_known;
    facts.streak = row.streak;
    facts.mode = row.mode;
    facts.reason = row.reason;
    // Set for every row, so the failed and safe rows also prove that the builder leaves config out
    // for them.
    facts.config = an::ConfigState::ok;  // kept for normal starts only
    const auto event = health::build_app_start(row.device, kWin, facts, row.timestamp, random);
    // Stops on a mismatch, because the lines below dereference both the event and the expected
    // text. Rows that expect a refusal end at the continue.
    ASSERT_EQ(event.has_value(), row.members.has_value());
    if (!event) continue;
    // The expected end runs from the cohort through the closing brace, so an unexpected member
    // after the cohort fails the row.
    EXPECT_THAT(json_of(*event), testing::EndsWith(R"("cohort":5,)" + *row.members));
    const std::string& id = event->event_id();
    if (row.launch_id) {
      // With a device and a launch id the event id is derived from them, so the same start
      // reported again gets the same id.
      EXPECT_EQ(id, an::derive_event_id("app_start", kDevice, {*row.launch_id}));
    } else {
      // Index 14 is the version digit: eight digits, a hyphen, four digits and a second hyphen
      // come before it. Random ids have version 4 there.
      EXPECT_EQ(id[14], '4') << "random without a launch id";
    }
  }

  // Without a device: null device_id and cohort, a random id that passes the event id rule.
  an::StartFacts safe;
  // The launch id is set, but without a device there is nothing to derive from, so the event id is
  // random all the same.
  safe.mode = an::StartMode::safe;
  safe.launch_id = std::string(kLaunch);
  const auto anonymous = health::build_app_start(std::nullopt, kWin, safe, kNowMs, random);
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->envelope().device_id, std::nullopt);
  EXPECT_EQ(anonymous->envelope().cohort, std::nullopt);
  EXPECT_TRUE(an::check_event_id(anonymous->event_id()));
  EXPECT_EQ(anonymous->event_id()[14], '4');
  // The anonymous event depends on the random source, so a failed draw must give no event rather
  // than one with an empty id.
  random.failure = 7;
  EXPECT_FALSE(health::build_app_start(std::nullopt, kWin, safe, kNowMs, random)) << "no id, no event";
}

// Checks which outcome may go with which code, the limit on failures and the host rule; then how
// the report's fields map to JSON and to the event id.
TEST_F(Builders, CleanUpPairsFailuresAndHosts) {
  using O = an::CleanupEventOutcome;
  using C = an::CleanupEventCode;
  // The darwin flag swaps the envelope constants, and the built flag says whether an event is
  // expected.
  struct Row {
    O outcome;
    std::optional<C> code;
    std::uint8_t failures;
    bool darwin;
    bool built;
  };
  // Failed and gave_up need a code, and removed refuses one. Some codes fit certain outcomes only:
  // timeout goes with failed but not with skipped_running, and running is refused for
  // not_applicable. Three failures pass and four do not. The last row repeats the valid first one
  // on darwin and is refused for the host alone.
  const Row rows[] = {
      {O::removed, std::nullopt, 0, false, true},        {O::removed, C::timeout, 0, false, false},
      {O::handed_off, std::nullopt, 0, false, true},     {O::declined, std::nullopt, 1, false, true},
      {O::failed, C::settings_open_failed, 2, false, true}, {O::failed, C::attempt_unknown, 2, false, false},
      {O::failed, std::nullopt, 2, false, false},        {O::gave_up, C::state_damaged, 3, false, true},
      {O::gave_up, std::nullopt, 3, false, false},       {O::skipped_running, C::check_failed, 0, false, true},
      {O::skipped_running, C::timeout, 0, false, false}, {O::not_applicable, C::version_unreadable, 0, false, true},
      {O::not_applicable, C::running, 0, false, false},  {O::removed, std::nullopt, 4, false, false},
      {O::removed, std::nullopt, 0, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << an::wire_name(row.outcome) << " "
                                    << (row.code ? an::wire_name(*row.code) : "none") << " " << int(row.failures)
                                    << (row.darwin ? " darwin" : ""));
    const an::CleanupReport report{std::string(kSource), an::CleanupEventRoute::fallback,
                                   an::CleanupEventScope::machine, row.outcome, row.code, row.failures};
    EXPECT_EQ(health::build_electron_cleanup(device(), row.darwin ? kDarwin : kWin, report, kNowMs).has_value(),
              row.built);
  }

  // This report has no scope, and the JSON below then has no member for it instead of a null.
  const an::CleanupReport timed_out{std::string(kSource), an::CleanupEventRoute::bridge, std::nullopt, O::failed,
                                    C::timeout, 2};
  const auto event = health::build_electron_cleanup(device(), kWin, timed_out, kNowMs);
  ASSERT_TRUE(event);
  // The wire names differ from the field names: the route is written as phase, the outcome as
  // code, the code as reason and the failure count as attempt. The event id is derived from
  // source, outcome and code; the count is not a part, so a further failure with the same code
  // gets the same id.
  EXPECT_EQ(json_of(*event), R"({"type":"electron_cleanup","event_id":")" +
                                 an::derive_event_id("electron_cleanup", kDevice, {kSource, "failed", "timeout"}) +
                                 R"(","device_id":"0f8fad5b-d9cb-469f-a165-70867728950e","timestamp":1700000000000,)"
                                 R"("app_version":"3.0.2","shell":"zelmo","platform":"win32","arch":"x64","cohort":5,)"
                                 R"("phase":"bridge","code":"failed","reason":"timeout","attempt":2})");
  const an::CleanupReport removed{std::string(kSource), an::CleanupEventRoute::bridge, an::CleanupEventScope::user,
                                  O::removed, std::nullopt, 0};
  // Without a code the list of parts is shorter; no empty part stands in for it.
  EXPECT_EQ(health::build_electron_cleanup(device(), kWin, removed, kNowMs)->event_id(),
            an::derive_event_id("electron_cleanup", kDevice, {kSource, "removed"}));
}

// Walks through the text rules of the update and migration builders. One invalid version or id
// refuses the whole event, and the accepted events show which parts make up the event id.
TEST_F(Builders, VersionsAndMigrationIds) {
  EXPECT_FALSE(health::build_update_failed(device(), kWin, "a1", an::UpdateFailureCode::launch_failed, "", kNowMs));
  const auto failed = health::build_update_failed(device(), kWin, "a1", an::UpdateFailureCode::launch_failed, "3.1.0",
                                                  kNowMs);
  ASSERT_TRUE(failed);
  // The attempt id is the only part besides type and device, so neither the failure code nor the
  // version changes the event id.
  EXPECT_EQ(failed->event_id(), an::derive_event_id("update_failed", kDevice, {"a1"}));
  EXPECT_THAT(json_of(*failed), testing::EndsWith(R"("code":"launch_failed","to_version":"3.1.0"})"));

  // The space in the target version is enough to refuse the event.
  EXPECT_FALSE(health::build_update_installed(device(), kWin, "a1", "3.0.2", "3.1 0", kNowMs));
  const auto installed = health::build_update_installed(device(), kWin, "a1", "3.0.2", "3.1.0", kNowMs);
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->event_id(), an::derive_event_id("update_installed", kDevice, {"a1"}));
  // Both update versions are valid here; the empty app version in the envelope is what refuses the
  // event.
  EXPECT_FALSE(health::build_update_installed(device(), an::EnvelopeConstants::of("", "win32", "x64"), "a1", "3.0.2",
                                              "3.1.0", kNowMs))
      << "the app version's rule";

  const std::string migration = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
  // Unlike a device id, a migration id must be in lower case. This is the accepted id below in
  // capitals.
  EXPECT_FALSE(health::build_migration_activated(device(), kWin, {"1B4E28BA-2FA1-41D2-883F-0016D3CCA427", "2.4.1"},
                                                 kNowMs));
  // A version may not start with a dot.
  EXPECT_FALSE(health::build_migration_activated(device(), kWin, {migration, ".2"}, kNowMs));
  const auto activated = health::build_migration_activated(device(), kWin, {migration, "2.4.1"}, kNowMs);
  ASSERT_TRUE(activated);
  // The old version is not a part, so one migration gives one event id per device.
  EXPECT_EQ(activated->event_id(), an::derive_event_id("migration_activated", kDevice, {migration}));
}

// An absent migratedFrom is normal and silent. One that is present but unusable gives no
// activation and exactly one warning.
TEST_F(Builders, TheProfilesMigratedFromNamesAnActivationOrWarns) {
  // The same text covers each kind of bad value; it does not say which member was wrong.
  const std::string warn =
      "WARN desktop_core::analytics::health: analytics: migratedFrom of the profile is not an Electron migration; no "
      "activation is reported";
  struct Row {
    const char* text;  // null: no migratedFrom
    std::optional<an::MigrationActivation> activation;
  };
  // Apart from the empty object, each refused row changes one thing in the valid one: the id's
  // letter case, the shell, a number for the version, or no version at all.
  const Row rows[] = {
      {nullptr, std::nullopt},
      {R"({"shell":"electron","migrationId":"1b4e28ba-2fa1-41d2-883f-0016d3cca427","version":"2.4.1"})",
       an::MigrationActivation{"1b4e28ba-2fa1-41d2-883f-0016d3cca427", "2.4.1"}},
      {R"({"shell":"electron","migrationId":"1B4E28BA-2FA1-41D2-883F-0016D3CCA427","version":"2.4.1"})", std::nullopt},
      {R"({"shell":"zelmo","migrationId":"1b4e28ba-2fa1-41d2-883f-0016d3cca427","version":"2.4.1"})", std::nullopt},
      {R"({"shell":"electron","migrationId":"1b4e28ba-2fa1-41d2-883f-0016d3cca427","version":2})", std::nullopt},
      {R"({"shell":"electron","migrationId":"1b4e28ba-2fa1-41d2-883f-0016d3cca427"})", std::nullopt},
      {"{}", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text ? row.text : "none");
    logs.clear();
    // Stays empty for the row with null text, which is how a profile without the member reaches
    // the function.
    std::optional<desktop_core::json::Object> object;
    if (row.text) {
      auto value = desktop_core::json::parse(row.text);
      // Guards the dereference that follows, both for text that does not parse and for a value
      // that is not an object.
      ASSERT_TRUE(value && value->if_object());
      // Moved out because the parsed value ends with this block, while the object is used after
      // it.
      object = std::move(*value->if_object());
    }
    EXPECT_EQ(health::migration_activation_from_profile(object), row.activation);
    // A line is expected just when there was a member and no activation came of it.
    const bool warned = row.text && !row.activation;
    EXPECT_EQ(logs.lines(), warned ? std::vector<std::string>{warn} : std::vector<std::string>{});
  }
}

// The context carries settings and no client, so this covers what a start can report on its own:
// first without a cached device, then with one, then on a host the contract does not name.
TEST(HealthWithoutAClient, TheCachedDeviceAndTheAppStartOfAFailedStart) {
  vq_test::TempDir dir;
  vq_test::LogCapture logs;
  an::RecorderContext context;
  context.settings.data_dir = dir.path();
  context.settings.app_version = "3.0.2";
  context.settings.platform = "win32";
  context.settings.arch = "x64";
  context.settings.clock = std::make_shared<vq_test::FixedWallClock>(kNowMs);
  an::StartFacts failed;
  failed.mode = an::StartMode::failed;
  failed.reason = 3;  // task

  // No launch-state.json exists yet, which reads as no device, without a warning.
  EXPECT_EQ(health::read_cached_device(dir.path()), std::nullopt);
  // A failed start is still reported without a device, with a null device id.
  const auto anonymous = health::report_app_start(context, failed);
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->envelope().device_id, std::nullopt);

  put_file(dir / "launch-state.json", R"({"deviceId":"0f8fad5b-d9cb-469f-a165-70867728950e"})");
  // The file holds only the id, so the cohort in device() has to be worked out from that text.
  EXPECT_EQ(health::read_cached_device(dir.path()), device());
  const auto known = health::report_app_start(context, failed);
  ASSERT_TRUE(known);
  // The cached device now gives the event its cohort, and reason 3 is written by its name.
  EXPECT_THAT(json_of(*known), testing::EndsWith(R"("cohort":5,"mode":"failed","reason":"task"})"));
  EXPECT_THAT(logs.lines(), IsEmpty());

  // The device is still cached and the facts are the ones that just worked, so the platform alone
  // stops the event.
  context.settings.platform = "linux";
  EXPECT_FALSE(health::report_app_start(context, failed));
  // The log was never cleared, so this list also shows that the two reports before it logged
  // nothing.
  EXPECT_THAT(logs.lines(), ElementsAre("INFO desktop_core::analytics::health: analytics: this host is not one the "
                                        "shared contract names; the health event is skipped event_type=app_start"));
}

}  // namespace
}  // namespace client_test
