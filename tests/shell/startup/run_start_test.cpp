/*
 * Runs the shell's start sequence to its answer and checks which way it went: wired app, safe mode
 * or start error. The fixture fills a StartSequence with ports that write to `calls` and
 * `reasons`, while the launch state is written to a real temporary directory and read back from
 * disk. A test first changes the answer members or the ports, then calls start(), which copies the
 * sequence and drives it on the harness. Because the safe-mode port also answers an app, a safe
 * start and a normal one both hold a value, and `reasons` tells them apart. Two tables walk the
 * failures before the wiring and those of the wiring itself.
 */
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/store/launch_state.hpp"
#include "core/app/tracker.hpp"
#include "shell/startup/sequence.hpp"
#include "tests/shell/startup/startup_harness.hpp"
#include "tests/support/temp_dir.hpp"

// The case tables leave trailing members at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace startup_test {
namespace {

namespace su = velquarin_desktop_lib::startup;
namespace sm = velquarin_desktop_lib::safe_mode;
namespace fi = desktop_core::store::generation::first_install;
using testing::Contains;
using testing::Not;

// The id given by both the faked install and the default resolve answer, so the expected
// "apply_seed" and "wire" entries read the same whichever way a start finds its generation.
constexpr const char* kGeneration = "0b8a5a4e-8f0e-4c1a-9d3b-1f2e3d4c5b6a";

// Answering a value, not nullopt, is how fill reports failure here; the buffer stays unwritten.
// The no_launch_id case expects Unrecorded safe mode from it.
class FailingRandom final : public desktop_core::util::ids::RandomSource {
 public:
  std::optional<std::uint32_t> fill(std::span<std::uint8_t>) const override { return 5; }
};

// Builds the error for the install and sweep ports. The NotFresh cases pass a scan along, and only
// BuildFailed gets an error text; the other members keep their defaults.
fi::FirstInstallError install_error(fi::FirstInstallError::Case c, std::optional<fi::ScanDecision> scan = {}) {
  fi::FirstInstallError error{};
  error.error = c;
  error.decision = std::move(scan);
  if (c == fi::FirstInstallError::Case::BuildFailed) error.build_error = "disk full";
  return error;
}

// The start sequence over fake neighbours and a real data directory; every port answers the good path until a
// test changes it.
class Sequence : public testing::Test, public Harness {
 public:
  // The port lambdas capture `this` and read the answer members when they are called, so a test
  // can set `sweep_fails` or `resolved` after construction. Fields of `seq` itself must be set
  // before start(), which takes a copy.
  Sequence() {
    seq.executor = io.get_executor();
    seq.pool = &pool;
    seq.clock = clock;
    seq.data_dir = dir.path();
    seq.lifecycle = lifecycle;
    seq.random = std::make_shared<desktop_core::util::ids::OsRandom>();
    seq.wall = desktop_core::store::config_store::system_wall_clock();
    auto& p = seq.ports;
    p.webview_version = [] { return std::optional<std::string>("2.40.5"); };
    p.zelmo_version = "1.4.0";
    // Answers a present but default seed, so a profile plan has something to hand to the install.
    // The path is ignored, which is why the cases can name a directory that need not exist.
    p.read_seed = [this](const std::filesystem::path&) -> std::expected<std::optional<su::FallbackSeed>, std::string> {
      calls.push_back("read_seed");
      return std::optional<su::FallbackSeed>(su::FallbackSeed{});
    };
    p.first_install = [this](std::optional<su::FallbackSeed> seed, bool profile)
        -> std::expected<std::string, fi::FirstInstallError> {
      // Writes the two arguments as digits, so a single string comparison checks both: a start
      // without a profile leaves "first_install seed=0 profile=0".
      calls.push_back(std::string("first_install seed=") + (seed ? "1" : "0") + " profile=" + (profile ? "1" : "0"));
      if (install_answer) return std::unexpected(*install_answer);
      return std::string(kGeneration);
    };
    // The fake does not look at the scan; the outcome after a NotFresh error comes from
    // `decision`, which each such case sets next to its install error.
    p.classify_decision = [this](const fi::ScanDecision&) { return decision; };
    p.check_bridge = [this](std::string_view text) {
      calls.push_back("bridge " + std::string(text));
      return bridge_answer;
    };
    // A failed sweep carries a LeftoverNotOwn error, the same one the sweep test builds again to
    // work out the expected log text.
    p.sweep = [this]() -> std::expected<bool, fi::FirstInstallError> {
      calls.push_back("sweep");
      if (sweep_fails) return std::unexpected(install_error(fi::FirstInstallError::Case::LeftoverNotOwn));
      return true;
    };
    p.resolve_profile = [this] {
      calls.push_back("resolve");
      return resolved;
    };
    p.apply_seed = [this](std::string_view generation_id) {
      calls.push_back("apply_seed " + std::string(generation_id));
      return seed_answer;
    };
    // The id is taken by value so that it lives in the coroutine frame. The captured `this` is
    // reached through the closure, so the sequence that holds this port has to outlive the awaited
    // call.
    p.wire_core = [this](std::string id, std::shared_ptr<desktop_core::app::tracker::LaunchTracker>)
        -> asio::awaitable<su::StartAnswer> {
      calls.push_back("wire " + id);
      if (wire_error) co_return std::unexpected(*wire_error);
      co_return std::make_unique<vq_test::PlainRunner>();
    };
    // Writes to `reasons` and not to `calls`, so in a start that fails in the wiring the "wire"
    // entry stays the last call even though safe mode follows it.
    p.safe_mode = [this](sm::SafeModeReason reason) -> asio::awaitable<su::StartedApp> {
      reasons.push_back(reason);
      co_return std::make_unique<vq_test::PlainRunner>();
    };
    p.mark_normal_start = [this] { calls.push_back("mark_normal_start"); };
  }

  // Each call runs its own const copy of `seq`, so later changes to the fixture touch only the
  // next start. The outer optional comes from the harness and the inner expected is the start's
  // own answer; the tests check them in that order before reading the value.
  std::optional<su::StartAnswer> start(su::StartPlan plan) {
    auto shared = std::make_shared<const su::StartSequence>(seq);
    return run(su::run_start(std::move(shared), std::move(plan)));
  }

  bool logged(std::string_view line) const { return logs.contains(line); }

  vq_test::TempDir dir;
  su::StartSequence seq;
  std::vector<std::string> calls;
  std::vector<sm::SafeModeReason> reasons;
  // Empty lets the install succeed with kGeneration; a set error is copied out on each call, so it
  // holds for repeated calls too.
  std::optional<fi::FirstInstallError> install_answer;
  su::ImportDecision decision{su::ImportDecision::Start{}};
  // By default the bridge confirms the move, which ends the start with HandedBack. Another value
  // counts as a changed bridge and leads to safe mode.
  std::uint8_t bridge_answer = su::kMoveHandedBack;
  bool sweep_fails = false;
  su::ResolveAnswer resolved{su::ResolveAnswer::Kind::generation, kGeneration};
  su::SeedApplyAnswer seed_answer{};
  std::optional<su::StartError> wire_error;  // what the wiring answers in place of the app
};

// Compares the whole call list, so order and absence both count: the install comes before the
// sweep, the seed is applied before the normal start is marked, the wiring comes last, and neither
// "read_seed" nor "resolve" appears.
TEST_F(Sequence, FreshProfileCommitsRecordsTheLaunchAndAwaitsTheWiring) {
  auto answer = start({su::StartPlan::NoProfile{}});
  ASSERT_TRUE(answer && answer->has_value());
  EXPECT_TRUE(reasons.empty());
  EXPECT_EQ(calls, (std::vector<std::string>{"first_install seed=0 profile=0", "sweep",
                                             std::string("apply_seed ") + kGeneration, "mark_normal_start",
                                             std::string("wire ") + kGeneration}));
  EXPECT_TRUE(logged("INFO velquarin_desktop_lib::startup: runtime versions app=3.0.2 zelmo=1.4.0 webview=2.40.5"));
  EXPECT_TRUE(logged("INFO velquarin_desktop_lib::startup: first install committed"));
  // Reads the record back from disk, not from memory. The directory began empty, so there is no
  // earlier unstable launch to count and the streak is 0.
  const auto state = desktop_core::store::launch_state::load(dir.path());
  EXPECT_TRUE(state.launch_id.has_value());
  EXPECT_EQ(state.unstable_streak, 0u);
}

// Each failing step and the reason or start error it leads to.
struct StepCase {
  const char* name;
  // Runs on the fixture before the start and may set answer members or replace a whole port.
  std::function<void(Sequence&)> arrange;
  su::StartPlan plan;
  std::optional<sm::SafeModeReason::Kind> kind;  // safe mode, or else the start error below
  // Compared only when `kind` is set. It tells apart outcomes that share a kind, such as
  // StoreDamaged 1 from a damaged-store plan and StoreDamaged 2 from a failed step.
  std::uint8_t code = 0;
  // Must be set in every case that leaves `kind` empty, because the test dereferences it there
  // without a check.
  std::optional<su::StartError::Case> error;
  std::vector<std::string> lines;  // logged (among others)
};

void no_change(Sequence&) {}

// Without this, GoogleTest would print the parameter as raw bytes in its failure output.
void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }

class StepFailures : public Sequence, public testing::WithParamInterface<StepCase> {};

// Each case has exactly one outcome. With a `kind`, the start holds an app and one reason was
// recorded; without one, it holds the start error and safe mode was not entered.
TEST_P(StepFailures, MapToTheirReason) {
  const StepCase& c = GetParam();
  // Has to come before start(), since a port replaced later would not be in the copy that runs.
  c.arrange(*this);
  auto answer = start(c.plan);
  ASSERT_TRUE(answer);
  if (c.kind) {
    ASSERT_TRUE(answer->has_value());
    ASSERT_EQ(reasons.size(), 1u);
    EXPECT_EQ(reasons[0].kind, *c.kind);
    EXPECT_EQ(reasons[0].code, c.code);
  } else {
    ASSERT_FALSE(answer->has_value());
    EXPECT_EQ(answer->error().error, *c.error);
    EXPECT_TRUE(reasons.empty());
  }
  for (const auto& line : c.lines) EXPECT_TRUE(logged(line)) << line;
  // All these failures come before the wiring, so a "wire" entry would mean that a core was
  // assembled on top of a failed step.
  EXPECT_THAT(calls, Not(Contains(testing::StartsWith("wire"))));
}

using K = sm::SafeModeReason::Kind;
using FC = fi::FirstInstallError::Case;
const su::StartPlan kProfile{su::StartPlan::Profile{"/nowhere/older"}};

// The `name` of a case becomes the end of its test name, as in
// Steps/StepFailures.MapToTheirReason/import_lock_busy, so names must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Steps, StepFailures,
    testing::Values(
        StepCase{"plan_store_damaged", no_change, {su::StartPlan::StoreDamaged{1}}, K::StoreDamaged, 1},
        StepCase{"plan_fallback", [](Sequence& s) {
                   s.seq.ports.first_install = nullptr;  // never reached
                 }, {su::StartPlan::Fallback{1}}, K::Fallback, 1},
        StepCase{"seed_unreadable", [](Sequence& s) {
                   // An error that is answered means the old profile cannot be read and gives
                   // Fallback with code 2. The next case throws from the same port instead, and
                   // that gives StoreDamaged with code 2.
                   s.seq.ports.read_seed = [](const std::filesystem::path&)
                       -> std::expected<std::optional<su::FallbackSeed>, std::string> {
                     return std::unexpected(std::string("settings file is damaged"));
                   };
                 }, kProfile, K::Fallback, 2, {},
                 {"WARN velquarin_desktop_lib::startup: the Electron profile cannot be read now; safe mode "
                  "error=settings file is damaged"}},
        StepCase{"seed_read_panics", [](Sequence& s) {
                   s.seq.ports.read_seed = [](const std::filesystem::path&)
                       -> std::expected<std::optional<su::FallbackSeed>, std::string> { throw std::runtime_error("x"); };
                 }, kProfile, K::StoreDamaged, 2, {},
                 {"WARN velquarin_desktop_lib::startup: a start step did not finish; safe mode"}},
        StepCase{"import_lock_busy", [](Sequence& s) { s.install_answer = install_error(FC::ImportLockBusy); },
                 {su::StartPlan::NoProfile{}}, {}, 0, su::StartError::Case::ImportBusy,
                 {"INFO velquarin_desktop_lib::startup: an import holds the import lock; exiting code=import_busy"}},
        StepCase{"first_install_fails", [](Sequence& s) { s.install_answer = install_error(FC::BuildFailed); },
                 kProfile, K::StoreDamaged, 2},
        StepCase{"not_fresh_damaged_store", [](Sequence& s) {
                   // NotFresh makes the sequence act on the classified decision. Here its own code
                   // 0 is passed through to the reason, unlike the failed steps, which end in code
                   // 2.
                   s.install_answer = install_error(FC::NotFresh, fi::ScanDecision{false, 3, "x"});
                   s.decision = {su::ImportDecision::StoreDamaged{0}};
                 }, {su::StartPlan::NoProfile{}}, K::StoreDamaged, 0, {},
                 {"INFO velquarin_desktop_lib::startup: the profile is no longer fresh; acting on the new decision"}},
        StepCase{"not_fresh_busy", [](Sequence& s) {
                   // Busy as the new decision leads to safe mode, not to the ImportBusy start
                   // error that a held import lock gives in import_lock_busy.
                   s.install_answer = install_error(FC::NotFresh, fi::ScanDecision{false, 3, "x"});
                   s.decision = {su::ImportDecision::Busy{}};
                 }, {su::StartPlan::NoProfile{}}, K::StoreDamaged, 2},
        StepCase{"move_handed_back", [](Sequence& s) {
                   s.install_answer = install_error(FC::NotFresh, fi::ScanDecision{false, 1, "m"});
                   s.decision = {su::ImportDecision::Move{"move-1"}};
                 }, {su::StartPlan::NoProfile{}}, {}, 0, su::StartError::Case::HandedBack,
                 {"INFO velquarin_desktop_lib::startup: the move was handed back to the bridge; exiting"}},
        StepCase{"bridge_changed", [](Sequence& s) {
                   s.install_answer = install_error(FC::NotFresh, fi::ScanDecision{false, 1, "m"});
                   s.decision = {su::ImportDecision::Move{"move-1"}};
                   // The same move as in the case above; only the bridge's answer differs, and it
                   // turns the HandedBack exit into safe mode with a warning.
                   s.bridge_answer = 1;
                 }, {su::StartPlan::NoProfile{}}, K::StoreDamaged, 2, {},
                 {"WARN velquarin_desktop_lib::startup: the bridge could not be started; safe mode "
                  "error=the bridge changed after its confirmation"}},
        StepCase{"resolve_busy", [](Sequence& s) { s.resolved = {su::ResolveAnswer::Kind::busy, ""}; },
                 {su::StartPlan::ImportSettled{}}, {}, 0, su::StartError::Case::ImportBusy},
        StepCase{"resolve_lock_unavailable", [](Sequence& s) { s.resolved = {su::ResolveAnswer::Kind::unavailable, ""}; },
                 {su::StartPlan::ImportSettled{}}, K::StoreDamaged, 2, {},
                 {"WARN velquarin_desktop_lib::wiring: the import lock cannot be created to resolve the profile",
                  "WARN velquarin_desktop_lib::wiring: the profile does not resolve to a generation; safe mode"}},
        StepCase{"seed_apply_fails", [](Sequence& s) { s.seed_answer = {su::SeedApply::failed, "bad seed"}; },
                 {su::StartPlan::NoProfile{}}, K::StoreDamaged, 2, {},
                 {"WARN velquarin_desktop_lib::startup: the fallback seed could not be applied; safe mode "
                  "error=bad seed"}},
        StepCase{"no_launch_id", [](Sequence& s) { s.seq.random = std::make_shared<FailingRandom>(); },
                 {su::StartPlan::NoProfile{}}, K::Unrecorded, 0, {},
                 {"WARN velquarin_desktop_lib::startup: no launch id could be drawn; safe mode"}}),
    [](const testing::TestParamInfo<StepCase>& info) { return std::string(info.param.name); });

// A config store that cannot be used even after its own recovery (codes 0-9) leaves no core to start: the start
// goes to the store-damaged safe mode, whose notice the user sees. Every other failure of the wiring is the answer.
struct WireCase {
  const char* name;
  su::StartError error;
  // True for the store's own codes: 0 and 8 lie in the range 0-9, while 10, 12 and NoTransport go
  // back to the caller unchanged.
  bool safe;
  std::string line;  // logged, or nothing logged by the sequence when empty
};
void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }

class WiringFailures : public Sequence, public testing::WithParamInterface<WireCase> {};

// Both outcomes share the path up to the wiring, which is why the last call is checked first.
// After that, either safe mode takes over or the wiring's error is the answer.
TEST_P(WiringFailures, StoreFailuresGoToTheStoreDamagedSafeMode) {
  const WireCase& c = GetParam();
  wire_error = c.error;
  auto answer = start({su::StartPlan::NoProfile{}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(calls.back(), std::string("wire ") + kGeneration);
  if (c.safe) {
    ASSERT_TRUE(answer->has_value());
    ASSERT_EQ(reasons.size(), 1u);
    EXPECT_EQ(reasons[0].kind, K::StoreDamaged);
    // The reason's code is 2 whichever store code the wiring gave: both 0 and 8 end here as 2, and
    // only the log line still carries the error text.
    EXPECT_EQ(reasons[0].code, 2);
    EXPECT_TRUE(logged(c.line)) << testing::PrintToString(logs.lines());
  } else {
    ASSERT_FALSE(answer->has_value());
    // Compares the numeric code because the error case alone would not separate two normal-start
    // errors such as 10 and 12.
    EXPECT_EQ(answer->error().code(), c.error.code());
    EXPECT_TRUE(reasons.empty());
    EXPECT_TRUE(logs.lines_at_least(desktop_core::log::Level::WARN).empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Wiring, WiringFailures,
    testing::Values(
        WireCase{"store_not_regular",
                 su::StartError::normal_start(0, "config.json is not a regular file; left untouched"), true,
                 "WARN velquarin_desktop_lib::startup: the config store cannot be used; safe mode "
                 "error=config.json is not a regular file; left untouched"},
        WireCase{"store_write", su::StartError::normal_start(8, "writing config.json.bak failed"), true,
                 "WARN velquarin_desktop_lib::startup: the config store cannot be used; safe mode "
                 "error=writing config.json.bak failed"},
        WireCase{"no_device_id", su::StartError::normal_start(10, "the configuration yielded no device id"), false},
        WireCase{"task", su::StartError::normal_start(12, "a blocking job of the assembly panicked"), false},
        WireCase{"no_transport", su::StartError::of(su::StartError::Case::NoTransport), false}),
    [](const testing::TestParamInfo<WireCase>& info) { return std::string(info.param.name); });

// With a settled import nothing is installed: the sweep runs first, then the profile is resolved.
// Neither the failed sweep nor a seed that was applied before stops the start, so it still answers
// an app.
TEST_F(Sequence, SettledImportResolvesTheProfileAndAFailedSweepOnlyWarns) {
  sweep_fails = true;
  seed_answer = {su::SeedApply::applied_before, ""};
  auto answer = start({su::StartPlan::ImportSettled{}});
  ASSERT_TRUE(answer && answer->has_value());
  EXPECT_EQ(calls.front(), "sweep");
  EXPECT_EQ(calls[1], "resolve");
  EXPECT_TRUE(logged("WARN velquarin_desktop_lib::startup: first install leftovers not swept; the next launch retries "
                     "error=" + install_error(FC::LeftoverNotOwn).display()));
  EXPECT_TRUE(logged("INFO velquarin_desktop_lib::startup: the fallback seed was applied before; it is not applied "
                     "again"));
}

// The exit is spawned on the same executor before the start, so the start meets a lifecycle that
// is already ending. It answers StepUnfinished and leaves no launch id on disk, so this launch
// cannot count as unstable next time.
TEST_F(Sequence, ExitBegunBeforeTheRecordAnswersStepUnfinished) {
  rt::spawn(io.get_executor(), lifecycle->request_exit(lc::ExitCause::exit_without_mark), {"tests", "exit"});
  auto answer = start({su::StartPlan::NoProfile{}});
  ASSERT_TRUE(answer && !answer->has_value());
  EXPECT_EQ(answer->error().error, su::StartError::Case::StepUnfinished);
  EXPECT_FALSE(desktop_core::store::launch_state::load(dir.path()).launch_id.has_value());
}

// Three unstable launches in a row send the fourth into safe mode by the counter; that start is never marked
// stable, so the streak survives it.
TEST_F(Sequence, FourthUnstableStartGoesToSafeModeAndIsNotMarkedStable) {
  // Keeps the tracker alive after the reason is gone, so the test can go on using it once the safe
  // start has returned.
  std::shared_ptr<desktop_core::app::tracker::LaunchTracker> counted;
  seq.ports.safe_mode = [&](sm::SafeModeReason reason) -> asio::awaitable<su::StartedApp> {
    reasons.push_back(reason);
    counted = reason.tracker;
    co_return std::make_unique<vq_test::PlainRunner>();
  };
  // Every round gets a new lifecycle but shares the data directory, so the count carries over: the
  // streak is 0, 1, 2 and then 3, and 3 selects safe mode. Exactly one reason at the end shows
  // that the first three started normally.
  for (int launch = 0; launch < 4; ++launch) {
    auto fresh = make_lifecycle();
    seq.lifecycle = fresh;
    auto answer = start({su::StartPlan::ImportSettled{}});
    ASSERT_TRUE(answer && answer->has_value());
  }
  ASSERT_EQ(reasons.size(), 1u);
  EXPECT_EQ(reasons[0].kind, K::Counter);
  ASSERT_TRUE(counted);
  // Gives the tracker what a normal launch would offer, a started mark and two minutes on the
  // clock, then lets pending work run before the file is read.
  counted->mark_started();
  clock->advance(120s);
  settle_for(5s);
  const auto state = desktop_core::store::launch_state::load(dir.path());
  EXPECT_FALSE(state.stable);
  EXPECT_EQ(state.unstable_streak, 3u);
}

// Trimming comes before the empty check, so text of nothing but whitespace reads as "unknown" just
// like a missing version. Long text is cut: 100 characters become the first 64.
TEST(WebviewVersion, TrimmedCutAndUnknown) {
  const std::string hundred(100, '7');
  EXPECT_EQ(su::webview_version_text(std::nullopt), "unknown");
  EXPECT_EQ(su::webview_version_text(" \t\n "), "unknown");
  EXPECT_EQ(su::webview_version_text("  2.40.5\n"), "2.40.5");
  EXPECT_EQ(su::webview_version_text(hundred), hundred.substr(0, 64));
}

TEST_F(Sequence, WebviewReadIsBoundedAtTwoSeconds) {
  // Holds the read at the gate, so "late" cannot arrive within the limit and the timeout has to
  // give the answer.
  seq.ports.webview_version = [this] {
    gate.wait();
    return std::optional<std::string>("late");
  };
  const auto before = clock->now();
  // Spawned and not awaited, so the test can drive the fake clock until the limit passes. The
  // elapsed time is then exactly 2 s, with no tolerance for a slow machine.
  auto task = rt::spawn(io.get_executor(),
                        su::bounded_webview_version(pool, *clock, seq.ports.webview_version), {"tests", "read"});
  drive([&] { return task.finished(); });
  auto outcome = task.take();
  ASSERT_TRUE(outcome && outcome->has_value());
  EXPECT_EQ(**outcome, "unknown");
  EXPECT_EQ(clock->now() - before, 2s);
  // Releases the read that is still waiting on the pool; the limit stopped the wait for it, not
  // the read itself.
  gate.open();
}

}  // namespace
}  // namespace startup_test
