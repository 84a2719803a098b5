// The small helpers that neighbouring subsystems call: the rejection slot, the in-flight gate's release, the
// updater's line and version readers and attempt classes, the outbox's event ids, the usage cache key.

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/analytics/event_id.hpp"
#include "core/analytics/outbox/event_ids.hpp"
#include "core/app/windows/usage_cache_key.hpp"
#include "core/bridge/relay/interval_slot.hpp"
#include "core/bridge/scope.hpp"
#include "core/updater/intent/classify.hpp"
#include "core/updater/os_version.hpp"
#include "core/updater/text_lines.hpp"

namespace {

namespace rt = desktop_core::rt;
namespace json = desktop_core::json;
using namespace std::chrono_literals;
using Lines = std::optional<std::vector<std::string>>;
using Parts = std::optional<std::vector<std::uint64_t>>;

TEST(IntervalSlot, OneClaimPerSixtySeconds) {
  desktop_core::bridge::relay::IntervalSlot slot;
  const rt::Instant t0 = rt::Instant(1000h);
  // One slot serves all rows, so their order matters and each row depends on the claims before it.
  const struct {
    rt::Duration at;
    bool claimed;
  } claims[] = {
      {0ms, true},
      {59900ms, false},
      {60s, true},     // an elapsed time equal to the interval passes
      {30s, false},    // earlier than the stored instant: refused, the stored one kept
      {119999ms, false},
      {120s, true},
  };
  // Refused claims must not move the stored instant. Had 59.9s been stored, 60s would fail after
  // only 0.1s; had 30s been stored, 119.999s would pass after 89.999s. It is measured from 60s
  // instead, which gives 59.999s and a refusal.
  for (const auto& c : claims) EXPECT_EQ(slot.try_claim(t0 + c.at), c.claimed) << c.at.count();
}

TEST(InFlightGate, ReleaseAtZeroStaysZeroAndStillWakes) {
  desktop_core::bridge::scope::InFlightGate gate;
  auto rx = gate.subscribe();
  // Nothing has entered, so the count is 0; an unsigned count that was simply decremented would
  // wrap to a huge value and the gate would never look idle.
  gate.leave();
  EXPECT_EQ(gate.value().count, 0u);
  // Subscribers are woken even though the count did not change.
  EXPECT_TRUE(rx.has_changed());

  // Traces one gate: this entry makes the count 1, the first close succeeds and the second reports
  // that it was already closed. try_enter is then refused without counting, while enter_saturating
  // ignores the closing and gives {2, true}. Releasing through the sender takes one off and leaves
  // the gate closed.
  EXPECT_TRUE(gate.try_enter());
  EXPECT_TRUE(gate.close_once());
  EXPECT_FALSE(gate.close_once());
  EXPECT_FALSE(gate.try_enter());
  gate.enter_saturating();
  EXPECT_EQ(gate.value(), (desktop_core::bridge::scope::GateValue{2, true}));
  desktop_core::bridge::scope::release_inflight(gate.sender());
  EXPECT_EQ(gate.value(), (desktop_core::bridge::scope::GateValue{1, true}));
}

TEST(TextLines, CrLfEndingsAndStrayCarriageReturns) {
  using V = std::vector<std::string>;
  // A CR is accepted only directly before a LF. A final line ending adds no empty line, but an
  // empty line in the middle is kept; one stray CR refuses the whole text, not just its line.
  const struct {
    std::string_view text;
    Lines lines;
  } cases[] = {
      {"key\r\nsig", V{"key", "sig"}},
      {"key\r\nsig\r\n", V{"key", "sig"}},
      {"key\nsig\n", V{"key", "sig"}},
      {"key\n\nsig", V{"key", "", "sig"}},
      {"key\r\nsig\r", std::nullopt},   // the last line ends with CR
      {"key\r\r\nsig", std::nullopt},   // two trailing CRs
      {"ke\ry\nsig", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_core::updater::split_lines(c.text), c.lines) << c.text;
}

TEST(VersionParts, PlainDecimalPartsOnly) {
  using V = std::vector<std::uint64_t>;
  // The number of parts is free, so a single number is a version too. Leading zeros, empty parts,
  // signs and letters are refused, and so is a part above 2^64 - 1: it must not wrap to 0.
  const struct {
    std::string_view text;
    Parts parts;
  } cases[] = {
      {"10.0.19045", V{10, 0, 19045}},
      {"10.00.1", std::nullopt},
      {"10..1", std::nullopt},
      {"10.0.", std::nullopt},
      {".10.0", std::nullopt},
      {"1.2.3a", std::nullopt},
      {"1.+2.3", std::nullopt},
      {"18446744073709551615", V{std::numeric_limits<std::uint64_t>::max()}},
      {"18446744073709551616", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_core::updater::version_parts(c.text), c.parts) << c.text;
}

TEST(EventIds, CheckAndArrayRules) {
  // Hex digits may be in either case, but the all-f id passes only in lower case. It and the
  // all-zero id are exceptions to the version and variant digits, which the other ids must
  // satisfy.
  const struct {
    std::string_view id;
    bool passes;
  } ids[] = {
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", true},  // upper case, version 4
      {"0f8fad5b-d9cb-469f-b165-70867728950e", true},
      {"00000000-0000-0000-0000-000000000000", true},
      {"ffffffff-ffff-ffff-ffff-ffffffffffff", true},
      {"FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", false},
      {"0f8fad5b-d9cb-069f-a165-70867728950e", false},  // version digit 0
      {"0f8fad5b-d9cb-469f-c165-70867728950e", false},  // variant c
      {"0f8fad5b-d9cb-469f-a165-70867728950", false},
      {"0f8fad5bxd9cb-469f-a165-70867728950e", false},
  };
  for (const auto& c : ids) {
    const auto checked = desktop_core::analytics::check_event_id(c.id);
    EXPECT_EQ(checked.has_value(), c.passes) << c.id;
    if (checked) {
      // The id comes back as written, with upper case kept.
      EXPECT_EQ(*checked, c.id);
    }
  }

  namespace ob = desktop_core::analytics::outbox;
  const std::string good = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  // Duplicates are kept and the order stays; the reader checks, it does not make a set.
  EXPECT_EQ(ob::read_event_ids(json::Value(json::Array{good, good})), (std::vector<std::string>{good, good}));
  EXPECT_EQ(ob::read_event_ids(json::Value(json::Array{good, 5})), std::nullopt);  // a number element
  EXPECT_EQ(ob::read_event_ids(json::Value(good)), std::nullopt);
  // 200 ids are the most an array may hold; one more refuses the whole array instead of cutting
  // it. The parentheses ask for 200 copies of one value.
  EXPECT_TRUE(ob::read_event_ids(json::Value(json::Array(200, json::Value(good)))));
  EXPECT_EQ(ob::read_event_ids(json::Value(json::Array(201, json::Value(good)))), std::nullopt);
}

TEST(UsageCacheKey, OnlyAnEntryCarryingRecordGivesAKey) {
  namespace win = desktop_core::app::windows;
  constexpr std::uint32_t kEntryState = 3;
  // A key needs the first number to equal kEntryState and the second to be 1 rather than 0; each
  // of the next two calls breaks one of these. The trailing 7 is passed through into the key.
  EXPECT_EQ(win::usage_cache_key({3, 1, "stt", 42}, kEntryState, 7), (win::UsageCacheKey{"stt", 42, 7}));
  EXPECT_EQ(win::usage_cache_key({3, 0, "stt", 42}, kEntryState, 7), std::nullopt);
  EXPECT_EQ(win::usage_cache_key({2, 1, "stt", 42}, kEntryState, 7), std::nullopt);
}

TEST(ClassifyAttempt, ClassesByStageVersionAndTime) {
  namespace in = desktop_core::updater::intent;
  namespace ls = desktop_core::store::launch_state;
  using C = in::AttemptClass;
  // The attempt starts from 1.0.0, which is also the running version in the call below, so a
  // target of 1.0.0 means that the update has arrived.
  const auto attempt = [](ls::IntentPhase phase, std::string to, std::optional<std::uint64_t> at) {
    return std::optional<ls::InstallIntent>(ls::InstallIntent{"att", "1.0.0", std::move(to), phase, at});
  };
  constexpr std::uint64_t kNow = 1'000'000'000;
  const struct {
    std::string_view name;
    std::optional<ls::InstallIntent> attempt;
    C expected;
  } cases[] = {
      {"no attempt", std::nullopt, C::none},
      {"settled", attempt(ls::IntentPhase::settled, "1.1.0", kNow), C::none},
      {"installed", attempt(ls::IntentPhase::handed_off, "1.0.0", kNow - 1), C::installed},
      {"just handed off", attempt(ls::IntentPhase::handed_off, "1.1.0", kNow - 599'999), C::still_open},
      {"handed off at now", attempt(ls::IntentPhase::handed_off, "1.1.0", kNow), C::still_open},
      {"open for exactly 600000 ms", attempt(ls::IntentPhase::handed_off, "1.1.0", kNow - 600'000), C::launch_failed},
      {"prepared only", attempt(ls::IntentPhase::prepared, "1.1.0", std::nullopt), C::not_applied},
      {"clock set back", attempt(ls::IntentPhase::handed_off, "1.1.0", kNow + 3'600'000), C::unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(in::classify_attempt(c.attempt, "1.0.0", kNow), c.expected) << c.name;
}

}  // namespace
