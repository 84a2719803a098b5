/*
 * Runs the start sequence on a temporary data directory with the ports that fill_local_ports
 * supplies, which need only the directory path. Each start() ends in a fake that notes either the
 * generation id in wired or the cause in reasons, and tests read the outcome from these lists, the
 * log and the files. The directory outlives the single start, so a test can build a profile with
 * one start, change its files, and see what the next start makes of them.
 */
#include "shell/startup/local_ports.hpp"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/store/generation.hpp"
#include "core/store/launch_state.hpp"
#include "tests/shell/startup/startup_harness.hpp"
#include "tests/support/temp_dir.hpp"

namespace startup_test {
namespace {

namespace su = velquarin_desktop_lib::startup;
namespace sm = velquarin_desktop_lib::safe_mode;
namespace gen = desktop_core::store::generation;

// Returns the bytes unchanged, and an empty string when the file cannot be opened, so a match with
// non-empty text proves that the file is there.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// The sequence over the real data directory and the ports of this build; only the wiring and safe mode are fakes.
class LocalStart : public testing::Test, public Harness {
 public:
  // fill_local_ports comes before the three assignments below it, so the fixed webview version and
  // the two fakes are what the sequence ends up with.
  LocalStart() {
    seq.executor = io.get_executor();
    seq.pool = &pool;
    seq.clock = clock;
    seq.data_dir = dir.path();
    seq.random = std::make_shared<desktop_core::util::ids::OsRandom>();
    seq.wall = desktop_core::store::config_store::system_wall_clock();
    su::fill_local_ports(seq.ports, dir.path());
    seq.ports.webview_version = [] { return std::optional<std::string>("2.40.5"); };
    // The runner does nothing of its own; it lets the start succeed so that a test can go on to
    // the next one.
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

  // Both routes, wired and safe mode, count as an answer here. The lifecycle is made anew for each
  // start, while wired, reasons and the files carry on from the start before.
  void start(su::StartPlan plan) {
    seq.lifecycle = make_lifecycle();
    auto answer = run(su::run_start(std::make_shared<const su::StartSequence>(seq), std::move(plan)));
    ASSERT_TRUE(answer && answer->has_value());
  }

  vq_test::TempDir dir;
  su::StartSequence seq;
  std::vector<std::string> wired;
  std::vector<sm::SafeModeReason> reasons;
};

TEST_F(LocalStart, FirstStartWritesTheGenerationAndLaterStartsResolveIt) {
  start({su::StartPlan::NoProfile{}});
  ASSERT_EQ(wired.size(), 1u);
  const std::string id = wired[0];
  EXPECT_TRUE(gen::is_generation_id(id));
  // The trailing newline is part of the format: a repaired pointer must have it too.
  EXPECT_EQ(read_file(dir / "current"), id + "\n");
  EXPECT_EQ(read_file(dir / "gen" / id / "config.json"), su::kDefaultConfig);
  EXPECT_FALSE(std::filesystem::exists(dir / "gen" / id / "electron-fallback-origin.json"));
  EXPECT_FALSE(std::filesystem::exists(dir / "first-install.json"));
  const auto state = desktop_core::store::launch_state::load(dir.path());
  EXPECT_EQ(state.current_copy, id);
  EXPECT_EQ(state.version, "3.0.2");
  EXPECT_TRUE(state.launch_id.has_value());
  EXPECT_FALSE(state.stable);
  EXPECT_EQ(state.unstable_streak, 0u);

  // Unstable starts count up; the fourth goes to safe mode by the counter and is not wired.
  // The gate of this build plans NoProfile every time: the profile in place is resolved, not installed again.
  for (int later = 0; later < 3; ++later) start({su::StartPlan::NoProfile{}});
  // Four starts but three ids: the streak was 0, 1 and 2 for the wired ones and reached 3 on the
  // fourth.
  EXPECT_EQ(wired, (std::vector<std::string>{id, id, id}));
  // The log is not cleared in between, so a count of 1 covers all four starts.
  EXPECT_EQ(logs.count("INFO velquarin_desktop_lib::startup: first install committed"), 1u);
  ASSERT_EQ(reasons.size(), 1u);
  EXPECT_EQ(reasons[0].kind, sm::SafeModeReason::Kind::Counter);
  EXPECT_TRUE(logs.contains("INFO desktop_core::app::tracker: launch recorded reason=previous-unstable streak=3 "
                            "safe_mode=true"))
      << testing::PrintToString(logs.lines("desktop_core::app::tracker"));
}

TEST_F(LocalStart, AFirstGenerationMadeBesideTheOlderProfileIsMarkedAsItsFallbacksOrigin) {
  // The directory is left empty, so there is a profile to fall back to but no setting to carry
  // over.
  std::filesystem::create_directories(dir / "older");
  start({su::StartPlan::Profile{dir / "older"}});
  ASSERT_EQ(wired.size(), 1u);
  EXPECT_EQ(read_file(dir / "gen" / wired[0] / "config.json"), su::kDefaultConfig);
  // Compared as exact text, so the order of the keys and the lack of spaces are fixed by this test
  // as well.
  EXPECT_EQ(read_file(dir / "gen" / wired[0] / "electron-fallback-origin.json"),
            "{\"generation\":\"" + wired[0] + "\",\"schema\":1}");
  EXPECT_TRUE(gen::read_fallback_origin(dir.path(), wired[0]));
}

// The older build's settings reach the first generation once, through the seed file; a profile that cannot be
// used carries none of them.
TEST_F(LocalStart, TheOlderProfilesSettingsAreCarriedOverOnce) {
  std::filesystem::create_directories(dir / "older");
  // theme stands for the settings that are carried over, wsAuthToken for what must stay behind.
  std::ofstream(dir / "older" / "config.json") << R"({"theme": "dark", "wsAuthToken": "old-token-0123456789"})";
  start({su::StartPlan::Profile{dir / "older"}});
  ASSERT_EQ(wired.size(), 1u);
  const auto generation = dir / "gen" / wired[0];
  const std::string config = read_file(generation / "config.json");
  EXPECT_THAT(config, testing::HasSubstr("\"theme\": \"dark\""));
  EXPECT_THAT(config, testing::Not(testing::HasSubstr("old-token")));
  EXPECT_FALSE(std::filesystem::exists(generation / "electron-fallback-seed.json"));
  EXPECT_TRUE(gen::read_fallback_origin(dir.path(), wired[0]));
  EXPECT_TRUE(logs.contains("INFO velquarin_desktop_lib::startup: the fallback seed was applied"));

  // The next start resolves the generation and finds no seed.
  logs.clear();
  // This start does not name the older profile and finds a generation in place, so a changed
  // config would mean that the settings were applied twice.
  start({su::StartPlan::NoProfile{}});
  EXPECT_EQ(wired, (std::vector<std::string>{wired[0], wired[0]}));
  EXPECT_EQ(read_file(generation / "config.json"), config);
  for (const auto& line : logs.lines()) EXPECT_THAT(line, testing::Not(testing::HasSubstr("fallback seed")));
}

TEST_F(LocalStart, AnOlderProfileThatIsALinkGivesTheCautiousSeed) {
  vq_test::TempDir elsewhere;
  std::ofstream(elsewhere / "config.json") << R"({"theme": "dark"})";
  // The link leads to a usable directory with a readable config, so it is refused for being a link
  // and not for what it holds.
  std::filesystem::create_directory_symlink(elsewhere.path(), dir / "older");
  start({su::StartPlan::Profile{dir / "older"}});
  ASSERT_EQ(wired.size(), 1u);
  EXPECT_TRUE(logs.contains("WARN import: electron profile gives a cautious fallback seed cause=profile_not_a_directory"));
  EXPECT_TRUE(logs.contains("INFO velquarin_desktop_lib::startup: the fallback seed was applied"));
  const std::string config = read_file(dir / "gen" / wired[0] / "config.json");
  // The theme behind the link must not arrive, while the electronFallback key shows that a seed
  // was applied all the same.
  EXPECT_THAT(config, testing::Not(testing::HasSubstr("theme")));
  EXPECT_THAT(config, testing::HasSubstr("\"electronFallback\""));
}

TEST_F(LocalStart, GarbageCurrentWithoutACopyGoesToSafeMode) {
  start({su::StartPlan::NoProfile{}});
  std::ofstream(dir / "current", std::ios::trunc) << "garbage";
  // With the copy cleared, neither the pointer nor the launch state names the generation, though
  // its directory is still on disk. The start does not guess from the directory.
  desktop_core::store::launch_state::LaunchStateStore::open(dir.path()).store->set_current_copy(std::nullopt);
  start({su::StartPlan::NoProfile{}});
  ASSERT_EQ(reasons.size(), 1u);
  EXPECT_EQ(reasons[0].kind, sm::SafeModeReason::Kind::StoreDamaged);
  EXPECT_EQ(reasons[0].code, 2);
  EXPECT_TRUE(logs.contains(
      "WARN velquarin_desktop_lib::wiring: the profile does not resolve to a generation; safe mode"));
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
// Keeps failure output readable: without it GoogleTest would print the bytes of the struct.
void PrintTo(const PointerCase& c, std::ostream* os) { *os << c.name; }

class PointerRepair : public LocalStart, public testing::WithParamInterface<PointerCase> {};

TEST_P(PointerRepair, RewritesAnUnusablePointerFromTheCopy) {
  const PointerCase& c = GetParam();
  namespace fs = std::filesystem;
  start({su::StartPlan::NoProfile{}});
  ASSERT_EQ(wired.size(), 1u);
  const std::string id = wired[0];
  const fs::path current = dir / "current";
  vq_test::TempDir outside;
  // Valid content behind the link, so the link case fails on the kind of entry and not on the id.
  std::ofstream(outside / "target") << id << "\n";
  fs::remove(current);
  switch (c.pointer) {
    case Pointer::garbage: std::ofstream(current) << "garbage\n"; break;
    // Braces create and close an empty file; parentheses would make this a declaration of a
    // variable named current.
    case Pointer::empty: std::ofstream{current}; break;
    // The id is intact at the front, so what spoils this pointer is the 40 spaces of padding after
    // it.
    case Pointer::too_long: std::ofstream(current) << id << std::string(40, ' ') << "\n"; break;
    case Pointer::link: fs::create_symlink(outside / "target", current); break;
    case Pointer::directory: fs::create_directory(current); break;
  }
  const fs::file_type placed = fs::symlink_status(current).type();
  // Done only after the healthy start, which is what wrote the copy in the first place.
  if (!c.copy) desktop_core::store::launch_state::LaunchStateStore::open(dir.path()).store->set_current_copy({});
  logs.clear();

  start({su::StartPlan::NoProfile{}});
  const std::string rewritten = "WARN velquarin_desktop_lib::wiring: the current pointer was unusable; rewritten from "
                                "the launch state's copy generation=" + id;
  // The directory case ends here: the generation is known from the copy, but a file cannot replace
  // a directory, so the start is wired and the pointer stays as it was.
  const std::string not_rewritten = "WARN velquarin_desktop_lib::wiring: the current pointer was unusable and could "
                                    "not be rewritten; the start goes on generation=" + id +
                                    " error=Is a directory (os error 21)";
  if (!c.copy) {
    EXPECT_EQ(wired.size(), 1u);
    ASSERT_EQ(reasons.size(), 1u);
    EXPECT_EQ(reasons[0].kind, sm::SafeModeReason::Kind::StoreDamaged);
    // In safe mode the damaged pointer is left alone: garbage is still a regular file and the link
    // still a link.
    EXPECT_EQ(fs::symlink_status(current).type(), placed);
    EXPECT_FALSE(logs.contains(rewritten));
  } else if (c.pointer == Pointer::directory) {
    EXPECT_EQ(wired, (std::vector<std::string>{id, id}));
    EXPECT_TRUE(logs.contains(not_rewritten)) << testing::PrintToString(logs.lines("velquarin_desktop_lib::wiring"));
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(current)));
  } else {
    EXPECT_EQ(wired, (std::vector<std::string>{id, id}));
    EXPECT_EQ(logs.count(rewritten), 1u) << testing::PrintToString(logs.lines("velquarin_desktop_lib::wiring"));
    // A repaired link has become a regular file of its own, and the check after the branches shows
    // that its old target was not written to.
    EXPECT_EQ(fs::symlink_status(current).type(), fs::file_type::regular);
    EXPECT_EQ(read_file(current), id + "\n");
    // The next start reads the pointer again and repairs nothing.
    logs.clear();
    start({su::StartPlan::NoProfile{}});
    EXPECT_EQ(wired, (std::vector<std::string>{id, id, id}));
    EXPECT_FALSE(logs.contains(rewritten));
  }
  EXPECT_EQ(read_file(outside / "target"), id + "\n");
}

// Five cases keep the copy and two drop it. The names may hold only letters, digits and
// underscores, because they end up in the test names.
INSTANTIATE_TEST_SUITE_P(
    Pointers, PointerRepair,
    testing::Values(PointerCase{"garbage", Pointer::garbage, true}, PointerCase{"empty", Pointer::empty, true},
                    PointerCase{"too_long", Pointer::too_long, true}, PointerCase{"link", Pointer::link, true},
                    PointerCase{"directory", Pointer::directory, true},
                    PointerCase{"garbage_no_copy", Pointer::garbage, false},
                    PointerCase{"link_no_copy", Pointer::link, false}),
    [](const testing::TestParamInfo<PointerCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace startup_test
