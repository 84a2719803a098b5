/*
 * Runs the start sequence on a temporary data directory with the ports that fill_import_ports
 * supplies, and checks both the files it leaves and the route it took. Every start() goes through
 * run_start and ends in one of two fakes: wire_core notes the generation id in wired, safe_mode
 * notes the cause in reasons. State passes from one start to the next through the files on disk,
 * so tests start once to get a healthy profile, damage it, and start again. The last tests call
 * decide_hook directly, to check what the gate would hear before such a start.
 */
#include "shell/startup/import_ports.hpp"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/store/generation.hpp"
#include "core/store/launch_state.hpp"
#include "tests/shell/startup/startup_harness.hpp"
#include "tests/support/data_root_builder.hpp"
#include "tests/support/journal_builder.hpp"
#include "tests/support/store_fakes.hpp"
#include "tests/support/temp_dir.hpp"

namespace startup_test {
namespace {

namespace su = velquarin_desktop_lib::startup;
namespace sm = velquarin_desktop_lib::safe_mode;
namespace gen = desktop_core::store::generation;

// Binary mode keeps newlines as they are, which the exact comparisons need. A missing file reads
// as an empty string, so comparing with non-empty content also checks that the file exists.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// The sequence over the real data directory and the import's ports; only the wiring, safe mode and the vault are
// fakes.
class ImportStart : public testing::Test, public Harness {
 public:
  // Nothing confirmed: a hand-back answers that there is no confirmation.
  std::shared_ptr<velquarin_desktop_lib::import_env::BridgeConfirmations> bridges =
      std::make_shared<velquarin_desktop_lib::import_env::BridgeConfirmations>(
          desktop_core::rt::steady_clock(), velquarin_desktop_lib::import_env::read_version_info,
          velquarin_desktop_lib::import_env::running_exe_path);

  // The fakes are assigned after fill_import_ports, so they stand whatever it put in those ports.
  // env() can be called here because dir and vault are built before the constructor body runs.
  ImportStart() {
    seq.executor = io.get_executor();
    seq.pool = &pool;
    seq.clock = clock;
    seq.data_dir = dir.path();
    seq.random = std::make_shared<desktop_core::util::ids::OsRandom>();
    seq.wall = desktop_core::store::config_store::system_wall_clock();
    su::fill_import_ports(seq.ports, env(), bridges);
    seq.ports.webview_version = [] { return std::optional<std::string>("2.40.5"); };
    // The coroutine reaches its captures through the lambda object, so the sequence that holds
    // this port has to live until the coroutine ends.
    seq.ports.wire_core = [this](std::string id, std::shared_ptr<desktop_core::app::tracker::LaunchTracker>)
        -> asio::awaitable<su::StartAnswer> {
      wired.push_back(id);
      co_return std::make_unique<vq_test::PlainRunner>();
    };
    seq.ports.safe_mode = [this](sm::SafeModeReason reason) -> asio::awaitable<su::StartedApp> {
      reasons.push_back(reason);
      co_return std::make_unique<vq_test::PlainRunner>();
    };
  }

  // A start that ends in safe mode passes the check here as well; tests tell the two routes apart
  // by wired and reasons. A failed ASSERT leaves only this helper, so the test itself runs on.
  void start(su::StartPlan plan) {
    seq.lifecycle = make_lifecycle();
    // The sequence is copied for each start, so changes a test makes to seq count from the next
    // start on.
    auto answer = run(su::run_start(std::make_shared<const su::StartSequence>(seq), std::move(plan)));
    ASSERT_TRUE(answer && answer->has_value());
  }

  // Each call describes the same directory and shares the one vault, so separate environments see
  // the same state.
  desktop_core::import::txn::context::ImportEnv env() const { return vq_test::import_env(dir.path(), vault); }

  vq_test::TempDir dir;
  std::shared_ptr<vq_test::FakeCredentialStore> vault = std::make_shared<vq_test::FakeCredentialStore>();
  su::StartSequence seq;
  std::vector<std::string> wired;
  std::vector<sm::SafeModeReason> reasons;
};

TEST_F(ImportStart, FirstStartWritesTheGenerationAndLaterStartsResolveIt) {
  start({su::StartPlan::NoProfile{}});
  ASSERT_EQ(wired.size(), 1u);
  const std::string id = wired[0];
  EXPECT_TRUE(gen::is_generation_id(id));
  // The pointer file is the bare id and one newline; the repair test below compares with the same
  // form.
  EXPECT_EQ(read_file(dir / "current"), id + "\n");
  EXPECT_EQ(read_file(dir / "gen" / id / "config.json"), su::kDefaultConfig);
  EXPECT_FALSE(std::filesystem::exists(dir / "gen" / id / "electron-fallback-origin.json"));
  EXPECT_FALSE(std::filesystem::exists(dir / "first-install.json"));
  const auto state = desktop_core::store::launch_state::load(dir.path());
  EXPECT_EQ(state.current_copy, id);
  EXPECT_EQ(state.version, "3.0.2");
  EXPECT_TRUE(state.launch_id.has_value());
  EXPECT_FALSE(state.stable);
  // The first launch has no earlier one to judge. It is left not stable, which is what the next
  // start counts.
  EXPECT_EQ(state.unstable_streak, 0u);

  // Unstable starts count up; the fourth goes to safe mode by the counter and is not wired.
  // A start planned as a first install finds the profile in place when it decides again: it is resolved, not
  // installed a second time.
  for (int later = 0; later < 3; ++later) start({su::StartPlan::NoProfile{}});
  // The streak runs 0, 1, 2 and 3 over the four starts: the first three are wired, and the last
  // goes to reasons instead.
  EXPECT_EQ(wired, (std::vector<std::string>{id, id, id}));
  EXPECT_EQ(logs.count("INFO velquarin_desktop_lib::startup: first install committed"), 1u);
  ASSERT_EQ(reasons.size(), 1u);
  EXPECT_EQ(reasons[0].kind, sm::SafeModeReason::Kind::Counter);
  EXPECT_TRUE(logs.contains("INFO desktop_core::app::tracker: launch recorded reason=previous-unstable streak=3 "
                            "safe_mode=true"))
      << testing::PrintToString(logs.lines("desktop_core::app::tracker"));
}

TEST_F(ImportStart, AFirstGenerationMadeBesideTheOlderProfileIsMarkedAsItsFallbacksOrigin) {
  // An empty older directory has no settings to carry over, so the config stays the default and
  // only the origin marker tells this generation from a plain first install.
  std::filesystem::create_directories(dir / "older");
  start({su::StartPlan::Profile{dir / "older"}});
  ASSERT_EQ(wired.size(), 1u);
  EXPECT_EQ(read_file(dir / "gen" / wired[0] / "config.json"), su::kDefaultConfig);
  EXPECT_EQ(read_file(dir / "gen" / wired[0] / "electron-fallback-origin.json"),
            "{\"generation\":\"" + wired[0] + "\",\"schema\":1}");
  EXPECT_TRUE(gen::read_fallback_origin(dir.path(), wired[0]));
}

// The older build's settings reach the first generation once, through the seed file; a profile that cannot be
// used carries none of them.
TEST_F(ImportStart, TheOlderProfilesSettingsAreCarriedOverOnce) {
  std::filesystem::create_directories(dir / "older");
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // start reads it. It holds one setting that must be carried over and one token that must not.
  std::ofstream(dir / "older" / "config.json") << R"({"theme": "dark", "wsAuthToken": "old-token-0123456789"})";
  start({su::StartPlan::Profile{dir / "older"}});
  ASSERT_EQ(wired.size(), 1u);
  const auto generation = dir / "gen" / wired[0];
  const std::string config = read_file(generation / "config.json");
  EXPECT_THAT(config, testing::HasSubstr("\"theme\": \"dark\""));
  EXPECT_THAT(config, testing::Not(testing::HasSubstr("old-token")));
  // The seed file is gone once it has been applied, which is why the next start cannot apply it
  // again.
  EXPECT_FALSE(std::filesystem::exists(generation / "electron-fallback-seed.json"));
  EXPECT_TRUE(gen::read_fallback_origin(dir.path(), wired[0]));
  EXPECT_TRUE(logs.contains("INFO velquarin_desktop_lib::startup: the fallback seed was applied"));

  // The next start resolves the generation and finds no seed.
  logs.clear();
  // The older directory is still there, but the plan does not name it and a generation already
  // exists, so the config must stay the same byte for byte.
  start({su::StartPlan::NoProfile{}});
  EXPECT_EQ(wired, (std::vector<std::string>{wired[0], wired[0]}));
  EXPECT_EQ(read_file(generation / "config.json"), config);
  for (const auto& line : logs.lines()) EXPECT_THAT(line, testing::Not(testing::HasSubstr("fallback seed")));
}

TEST_F(ImportStart, AnOlderProfileThatIsALinkGivesTheCautiousSeed) {
  vq_test::TempDir elsewhere;
  // The theme is bait: it would show up in the new config if the link were followed.
  std::ofstream(elsewhere / "config.json") << R"({"theme": "dark"})";
  std::filesystem::create_directory_symlink(elsewhere.path(), dir / "older");
  start({su::StartPlan::Profile{dir / "older"}});
  ASSERT_EQ(wired.size(), 1u);
  EXPECT_TRUE(logs.contains("WARN import: electron profile gives a cautious fallback seed cause=profile_not_a_directory"));
  EXPECT_TRUE(logs.contains("INFO velquarin_desktop_lib::startup: the fallback seed was applied"));
  const std::string config = read_file(dir / "gen" / wired[0] / "config.json");
  EXPECT_THAT(config, testing::Not(testing::HasSubstr("theme")));
  // The cautious seed is still a seed: it writes the electronFallback key although nothing was
  // read from the older profile.
  EXPECT_THAT(config, testing::HasSubstr("\"electronFallback\""));
}

TEST_F(ImportStart, GarbageCurrentWithoutACopyGoesToSafeMode) {
  start({su::StartPlan::NoProfile{}});
  std::ofstream(dir / "current", std::ios::trunc) << "garbage";
  // The first start stored the id as the copy in the launch state. While it is there the pointer
  // could be repaired from it, so it has to be cleared to reach safe mode.
  desktop_core::store::launch_state::LaunchStateStore::open(dir.path()).store->set_current_copy(std::nullopt);
  start({su::StartPlan::NoProfile{}});
  ASSERT_EQ(reasons.size(), 1u);
  EXPECT_EQ(reasons[0].kind, sm::SafeModeReason::Kind::StoreDamaged);
  // 2 is also the store number that the mapping test below expects for an unusable store.
  EXPECT_EQ(reasons[0].code, 2);
  EXPECT_TRUE(logs.contains("WARN import: store damaged at startup"))
      << testing::PrintToString(logs.lines("import"));
}

// A `current` that does not read as an id. With a launch-state copy naming a generation in place, the start uses
// that generation and rewrites the pointer (a link is replaced, never followed); without one it goes to safe mode
// and nothing is touched.
enum class Pointer { garbage, empty, too_long, link, directory };

struct PointerCase {
  const char* name;
  Pointer pointer;
  bool copy;  // the launch state keeps its currentCopy
};
// GoogleTest finds this by argument-dependent lookup and prints the case name in failures instead
// of the raw bytes of the struct.
void PrintTo(const PointerCase& c, std::ostream* os) { *os << c.name; }

class PointerRepair : public ImportStart, public testing::WithParamInterface<PointerCase> {};

TEST_P(PointerRepair, RewritesAnUnusablePointerFromTheCopy) {
  const PointerCase& c = GetParam();
  namespace fs = std::filesystem;
  // A healthy first start puts the same id in the pointer and in the launch state's copy; what
  // follows damages the pointer alone, or both.
  start({su::StartPlan::NoProfile{}});
  ASSERT_EQ(wired.size(), 1u);
  const std::string id = wired[0];
  const fs::path current = dir / "current";
  vq_test::TempDir outside;
  // The target holds a valid id, so in the link cases only the link itself makes the pointer
  // unusable. A start that followed it would find the right generation and repair nothing.
  std::ofstream(outside / "target") << id << "\n";
  // The old pointer has to go first, since neither a symlink nor a directory can be created over
  // an existing file.
  fs::remove(current);
  switch (c.pointer) {
    case Pointer::garbage: std::ofstream(current) << "garbage\n"; break;
    // The braces matter: with parentheses this statement would declare a new variable named
    // current and create no file.
    case Pointer::empty: std::ofstream{current}; break;
    // The text begins with the valid id and 40 spaces follow, so a reader that only trimmed it
    // would accept it.
    case Pointer::too_long: std::ofstream(current) << id << std::string(40, ' ') << "\n"; break;
    case Pointer::link: fs::create_symlink(outside / "target", current); break;
    case Pointer::directory: fs::create_directory(current); break;
  }
  // symlink_status looks at the entry itself, so a link is recorded as a link and not as the file
  // it points to.
  const fs::file_type placed = fs::symlink_status(current).type();
  if (!c.copy) desktop_core::store::launch_state::LaunchStateStore::open(dir.path()).store->set_current_copy({});
  logs.clear();

  start({su::StartPlan::NoProfile{}});
  const std::string rewritten = "WARN velquarin_desktop_lib::wiring: the current pointer was unusable; rewritten from "
                                "the launch state's copy generation=" + id;
  // A file cannot be renamed over a directory; on Linux that is error 21. The start still goes on,
  // because the copy already names the generation.
  const std::string not_rewritten = "WARN velquarin_desktop_lib::wiring: the current pointer was unusable and could "
                                    "not be rewritten; the start goes on generation=" + id +
                                    " error=Is a directory (os error 21)";
  if (!c.copy) {
    // Still the one id from the healthy start: the second start went to safe mode without wiring
    // anything.
    EXPECT_EQ(wired.size(), 1u);
    ASSERT_EQ(reasons.size(), 1u);
    EXPECT_EQ(reasons[0].kind, sm::SafeModeReason::Kind::StoreDamaged);
    EXPECT_EQ(fs::symlink_status(current).type(), placed);
    EXPECT_FALSE(logs.contains(rewritten));
  } else if (c.pointer == Pointer::directory) {
    EXPECT_EQ(wired, (std::vector<std::string>{id, id}));
    EXPECT_TRUE(logs.contains(not_rewritten)) << testing::PrintToString(logs.lines("velquarin_desktop_lib::wiring"));
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(current)));
  } else {
    EXPECT_EQ(wired, (std::vector<std::string>{id, id}));
    EXPECT_EQ(logs.count(rewritten), 1u) << testing::PrintToString(logs.lines("velquarin_desktop_lib::wiring"));
    // For the link case this shows that the link was replaced by a real file; for the others the
    // type was regular all along.
    EXPECT_EQ(fs::symlink_status(current).type(), fs::file_type::regular);
    EXPECT_EQ(read_file(current), id + "\n");
    // The next start reads the pointer again and repairs nothing.
    logs.clear();
    start({su::StartPlan::NoProfile{}});
    EXPECT_EQ(wired, (std::vector<std::string>{id, id, id}));
    EXPECT_FALSE(logs.contains(rewritten));
  }
  // Holds for every case, and for the link it shows that the repair did not write through to the
  // target.
  EXPECT_EQ(read_file(outside / "target"), id + "\n");
}

// The names become part of the test names, where GoogleTest takes only letters, digits and
// underscores. The last two cases have no copy and expect safe mode; the others expect a wired
// start.
INSTANTIATE_TEST_SUITE_P(
    Pointers, PointerRepair,
    testing::Values(PointerCase{"garbage", Pointer::garbage, true}, PointerCase{"empty", Pointer::empty, true},
                    PointerCase{"too_long", Pointer::too_long, true}, PointerCase{"link", Pointer::link, true},
                    PointerCase{"directory", Pointer::directory, true},
                    PointerCase{"garbage_no_copy", Pointer::garbage, false},
                    PointerCase{"link_no_copy", Pointer::link, false}),
    [](const testing::TestParamInfo<PointerCase>& info) { return std::string(info.param.name); });

// The one mapping, as the gate gets it straight from the decision and the first install through its scan
// decision: both give the same answer for every outcome.
TEST(ImportDecisionMapping, EveryOutcomeAsTheGateAndTheFirstInstallActOnIt) {
  namespace st = desktop_core::import::startup;
  using O = st::StartupDecision::Outcome;
  using D = su::ImportDecision;
  struct Row {
    O outcome;
    // Counts only for the refused rows; the others carry store_unusable as a filler.
    st::Refusal reason;
    std::size_t index;  // in ImportDecision's variant
    std::optional<std::uint8_t> store;
  };
  // The three refused rows share index 4 and differ only in the store number: 0 for the activated
  // store, 1 for the journals, 2 for an unusable store.
  const Row rows[] = {
      {O::hand_back, st::Refusal::store_unusable, 0, std::nullopt},
      {O::start, st::Refusal::store_unusable, 1, std::nullopt},
      {O::hand_off_rolled_back, st::Refusal::store_unusable, 2, std::nullopt},
      {O::import_busy, st::Refusal::store_unusable, 3, std::nullopt},
      {O::refused, st::Refusal::activated_store_damaged, 4, 0},
      {O::refused, st::Refusal::journals_unusable, 4, 1},
      {O::refused, st::Refusal::store_unusable, 4, 2},
      {O::first_install, st::Refusal::store_unusable, 5, std::nullopt},
  };
  for (const Row& row : rows) {
    st::StartupDecision decision;
    decision.outcome = row.outcome;
    decision.reason = row.reason;
    if (row.outcome == O::hand_back) decision.bridge_exe = "/opt/Old/OLD.EXE";
    const D direct = su::import_decision(decision);
    // The same decision goes into a ScanDecision and back out, so a field lost on the way would
    // show as a difference from direct.
    const D carried = su::classify_scan(su::scan_decision(decision));
    for (const D* mapped : {&direct, &carried}) {
      ASSERT_EQ(mapped->value.index(), row.index) << static_cast<int>(row.outcome);
      if (const auto* move = std::get_if<D::Move>(&mapped->value)) {
        EXPECT_EQ(move->text, "/opt/Old/OLD.EXE");
      }
      if (const auto* damaged = std::get_if<D::StoreDamaged>(&mapped->value)) {
        EXPECT_EQ(damaged->store, row.store);
      }
    }
    EXPECT_EQ(su::scan_decision(decision).nothing_pending, row.outcome == O::first_install);
  }
  // A scan decision that no decision makes is a store that cannot be trusted.
  const D unknown = su::classify_scan(desktop_core::store::generation::first_install::ScanDecision{false, 9, "", 0});
  ASSERT_TRUE(std::holds_alternative<D::StoreDamaged>(unknown.value));
  // The unknown number 9 falls to the same store number as store_unusable, not to a start or a
  // first install.
  EXPECT_EQ(std::get<D::StoreDamaged>(unknown.value).store, 2);
}

// The gate's decision over the real files, then the start it plans: it drops its context before it answers,
// so the first install takes the lock at once.
TEST_F(ImportStart, ACommittedImportWhoseBridgeIsGoneIsTakenBackAndTheFirstInstallCommits) {
  namespace jr = desktop_core::import::journal;
  const jr::GenerationId imported = vq_test::generation_id(1);
  jr::Journal journal = vq_test::JournalBuilder(vq_test::migration_id(1), jr::TxnState::committed)
                            .committed(imported)
                            .build();
  // Nothing creates this path under the temporary directory, so the bridge named in the journal
  // does not exist.
  journal.bridge = jr::BridgeRecord{(dir / "Old" / "Velquarin.exe").string(), "2.14.3"};
  // The imported generation is on disk, in the pointer and in the launch state, so without the
  // take-back a start would resolve it.
  vq_test::DataRootBuilder(dir.path()).generation(imported, vq_test::migration_id(1)).current(imported)
      .launch_state(imported).journal(journal);

  // decide_hook returns a callable that is run at once; the temporary is gone before the start
  // below needs the lock.
  const su::ImportDecision decision = su::decide_hook(env(), std::nullopt, bridges)();
  ASSERT_TRUE(std::holds_alternative<su::ImportDecision::NothingPending>(decision.value));
  start({su::StartPlan::NoProfile{}});
  ASSERT_EQ(wired.size(), 1u);
  EXPECT_NE(wired[0], imported.text());
  // The new generation is the only entry left, so the imported one was removed and not just
  // unlinked from the pointer.
  EXPECT_EQ(vq_test::entry_names(dir / "gen"), std::vector<std::string>{wired[0]});
  EXPECT_EQ(logs.count("INFO velquarin_desktop_lib::startup: first install committed"), 1u);
}

// A decision that needs the lock while another process holds it: the gate is told busy.
TEST_F(ImportStart, TheGateHearsBusyWhileTheImportLockIsHeld) {
  // held keeps the import lock until the test ends, so the decision below meets it as taken.
  auto held = desktop_core::import::txn::context::TxnContext::lock(env());
  ASSERT_TRUE(held.has_value());
  const su::ImportDecision decision = su::decide_hook(env(), std::nullopt, bridges)();
  EXPECT_TRUE(std::holds_alternative<su::ImportDecision::Busy>(decision.value));
}

}  // namespace
}  // namespace startup_test
