/*
 * Pins down the JSON form of the launch state, the store that keeps it in launch-state.json, and
 * the rule that derives a launch reason from the previous state. The codec tests decode and encode
 * plain strings, so they need no disk. The store tests each open their own temporary directory,
 * change state through the store, and compare its snapshot with the bytes on disk. Log text is
 * part of what is checked, because a bad file is reported as a warning while opening carries on
 * with defaults.
 */
#include "core/store/launch_state.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "tests/support/case_names.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace ls = desktop_core::store::launch_state;
namespace fs = std::filesystem;

// The two ids differ only in the version digit that starts the third group, 4 here and 1 below. A
// rule that mixes up the two forms therefore shows up as a lost id.
constexpr const char* kGen = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr const char* kDevice = "0a1b2c3d-4e5f-1a6b-8c7d-9e0f1a2b3c4d";  // version 1

void write_file(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The input is out of order on purpose and the output is compared byte for byte. Unknown top-level
// members (alpha, zeta) come back, with keys sorted at nested levels too. The unknown "extra"
// inside installIntent does not come back, and it is not listed in dropped either. Members absent
// from the input, such as cleanExit and unstableStreak, are written with their defaults.
TEST(LaunchStateCodec, UnknownMembersSurviveAndKeysComeOutSorted) {
  const std::string text = std::string(R"({"zeta": {"b": 1, "a": 2}, "version": "3.0.2", "launchId": "L", "startedAt": 5,
    "installIntent": {"to": "3.1.0", "state": "handed-off", "from": "3.0.2", "attemptId": "A", "handedOffAt": 9, "extra": 1},
    "currentCopy": ")") + kGen + R"(", "deviceId": ")" + kDevice + R"(", "cohortBucket": 7, "alpha": [1]})";
  auto decoded = ls::decode(text);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->dropped.empty());
  auto bytes = ls::encode(decoded->state);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->view(), std::string("{\n"
                                       "  \"alpha\": [\n"
                                       "    1\n"
                                       "  ],\n"
                                       "  \"cleanExit\": false,\n"
                                       "  \"cohortBucket\": 7,\n"
                                       "  \"currentCopy\": \"") +
                               kGen +
                               "\",\n"
                               "  \"deviceId\": \"" +
                               kDevice +
                               "\",\n"
                               "  \"installIntent\": {\n"
                               "    \"attemptId\": \"A\",\n"
                               "    \"from\": \"3.0.2\",\n"
                               "    \"handedOffAt\": 9,\n"
                               "    \"state\": \"handed-off\",\n"
                               "    \"to\": \"3.1.0\"\n"
                               "  },\n"
                               "  \"launchId\": \"L\",\n"
                               "  \"safeModeRetry\": false,\n"
                               "  \"stable\": false,\n"
                               "  \"startedAt\": 5,\n"
                               "  \"unstableStreak\": 0,\n"
                               "  \"version\": \"3.0.2\",\n"
                               "  \"zeta\": {\n"
                               "    \"a\": 2,\n"
                               "    \"b\": 1\n"
                               "  }\n"
                               "}");
}

struct FieldCase {
  const char* member;  // one member added to a document that holds good values for the rest
  const char* dropped;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FieldCase. Without it a failing row is printed as raw bytes.
void PrintTo(const FieldCase& c, std::ostream* os) { *os << c.member; }

class LaunchStateBadField : public testing::TestWithParam<FieldCase> {};

// One unusable member costs only itself: the streak, the copy, the device id and the intent survive.
TEST_P(LaunchStateBadField, DropsOnlyThatField) {
  const std::string good = std::string(R"("unstableStreak": 2, "currentCopy": ")") + kGen + R"(", "deviceId": ")" +
                           kDevice + R"(", "installIntent": {"attemptId": "A", "from": "1.0.0", "to": "1.0.1", "state": "prepared"})";
  const std::string member = GetParam().member;
  // The bad member replaces its good twin when it has one (the last duplicate wins).
  auto decoded = ls::decode("{" + good + ", " + member + "}");
  ASSERT_TRUE(decoded);
  // Compares the whole list, so a second complaint about the same document fails the row as well.
  EXPECT_EQ(decoded->dropped, std::vector<std::string>{GetParam().dropped});
  const ls::LaunchState& s = decoded->state;
  EXPECT_EQ(s.current_copy, kGen);
  EXPECT_EQ(s.device_id, kDevice);
  // A row that supplies its own unstableStreak has overwritten the good 2, so survival can only be
  // checked on the other rows. The same holds for installIntent below.
  if (member.find("unstableStreak") == std::string::npos) {
    EXPECT_EQ(s.unstable_streak, 2u);
  }
  if (member.find("installIntent") == std::string::npos) {
    EXPECT_TRUE(s.install_intent);
  }
}

// The numeric rows sit just past a limit: 4294967296 is one more than a 32-bit unsigned value
// holds, and 256 is one more than the 255 accepted for a bucket. The texts differ by cause: a
// bucket of 256 is "out of range", while 3.5 gives the bare member name. "Prepared" fails through
// its capital letter alone, and one bad part discards the whole intent.
INSTANTIATE_TEST_SUITE_P(
    Table, LaunchStateBadField,
    testing::Values(FieldCase{R"("launchId": 1)", "launchId"}, FieldCase{R"("startedAt": -1)", "startedAt"},
                    FieldCase{R"("startedAt": 1.5)", "startedAt"}, FieldCase{R"("stable": "yes")", "stable"},
                    FieldCase{R"("unstableStreak": 4294967296)", "unstableStreak out of range"},
                    FieldCase{R"("unstableStreak": "2")", "unstableStreak"},
                    FieldCase{R"("cohortBucket": 256)", "cohortBucket out of range"},
                    FieldCase{R"("cohortBucket": 3.5)", "cohortBucket"},
                    FieldCase{R"("installIntent": [])", "installIntent has the wrong type"},
                    FieldCase{R"("installIntent": {"attemptId": "A", "from": "1", "to": "2", "state": "Prepared"})",
                              "installIntent.state missing or unknown"},
                    FieldCase{R"("installIntent": {"from": "1", "to": "2", "state": "prepared"})",
                              "installIntent.attemptId missing"}),
    [](const testing::TestParamInfo<FieldCase>& info) { return vq_test::row_name(info.index, info.param.member); });

// An id that is a string of the wrong form, upper-case hex included, becomes an empty optional
// with no entry in dropped. That differs from the rows above, where a bad member is reported.
TEST(LaunchStateCodec, IdsOfAnotherFormAreDroppedSilently) {
  auto decoded = ls::decode(R"({"currentCopy": "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D", "deviceId": "x", "cohortBucket": 255})");
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->dropped.empty());
  EXPECT_FALSE(decoded->state.current_copy);
  EXPECT_FALSE(decoded->state.device_id);
  EXPECT_EQ(decoded->state.cohort_bucket, 255);
  // Valid JSON of another type and broken JSON give the same error text, so callers cannot tell
  // them apart by it.
  EXPECT_EQ(ls::decode("[1]").error(), "not a JSON object");
  EXPECT_EQ(ls::decode("{").error(), "not a JSON object");
}

TEST(LaunchStateStore, ReadsWarnAndFallBackToDefaults) {
  vq_test::TempDir dir;
  {
    // Each open gets its own capture in its own block, so a warning from an earlier step cannot
    // satisfy a later check.
    vq_test::LogCapture logs;
    auto opened = ls::LaunchStateStore::open(dir.path());
    // A missing file counts as a normal first start: not unusable, and nothing logged.
    EXPECT_FALSE(opened.unusable);
    EXPECT_TRUE(logs.events().empty());
  }
  write_file(dir / "launch-state.json", "{");
  {
    vq_test::LogCapture logs;
    auto opened = ls::LaunchStateStore::open(dir.path());
    EXPECT_TRUE(opened.unusable);
    EXPECT_TRUE(logs.contains(
        "WARN desktop_core::store::launch_state: launch-state.json does not parse; using defaults reason=not a JSON object"));
  }
  // One byte over 1 MiB (1,048,576). Blanks alone would not parse either, so the expected reason
  // also shows that the size is checked before parsing.
  write_file(dir / "launch-state.json", std::string(1'048'577, ' '));
  {
    vq_test::LogCapture logs;
    EXPECT_TRUE(ls::LaunchStateStore::open(dir.path()).unusable);
    EXPECT_TRUE(logs.contains("WARN desktop_core::store::launch_state: launch-state.json is unusable; using defaults "
                              "reason=state file exceeds the size cap"));
  }
  write_file(dir / "launch-state.json", R"({"unstableStreak": 2, "cohortBucket": 3.5})");
  {
    vq_test::LogCapture logs;
    auto opened = ls::LaunchStateStore::open(dir.path());
    // A dropped field does not make the file unusable: the streak of 2 is still read and only the
    // bucket is lost.
    EXPECT_FALSE(opened.unusable);
    EXPECT_EQ(opened.state.unstable_streak, 2u);
    EXPECT_TRUE(logs.contains("WARN desktop_core::store::launch_state: launch-state.json holds an unusable field; the "
                              "field is dropped reason=cohortBucket"));
  }
}

// Optional members that hold no value are left out of the file, while the three flags and the
// streak are written even at their defaults. The unknown member is carried through the store and
// sorted in among them.
TEST(LaunchStateStore, EmptyObjectWritesTheFourAlwaysPresentFields) {
  vq_test::TempDir dir;
  write_file(dir / "launch-state.json", R"({"extra": "kept"})");
  auto opened = ls::LaunchStateStore::open(dir.path());
  ASSERT_TRUE(opened.store->arm_safe_mode_retry());
  EXPECT_EQ(read_file(dir / "launch-state.json"),
            "{\n  \"cleanExit\": false,\n  \"extra\": \"kept\",\n  \"safeModeRetry\": true,\n  \"stable\": false,\n"
            "  \"unstableStreak\": 0\n}");
}

struct ReasonCase {
  const char* name;
  ls::LaunchState before;
  bool no_data;
  ls::LaunchReason reason;
  std::uint32_t streak;
};

TEST(LaunchStateStore, LaunchReasonTable) {
  auto state = [](std::optional<std::uint64_t> started, std::optional<std::string> version, bool stable, bool clean,
                  bool retry, std::uint32_t streak) {
    ls::LaunchState s;
    s.started_at = started;
    s.version = std::move(version);
    s.stable = stable;
    s.clean_exit = clean;
    s.safe_mode_retry = retry;
    s.unstable_streak = streak;
    return s;
  };
  // Each row changes one input of the "unstable" row, so each shows a condition that overrides the
  // plain count. With a streak of 4, an unstable previous launch gives 5, a safe mode retry gives
  // 2, and the rest reset to 0. The last row starts at the 32-bit maximum and must stay there,
  // since wrapping to 0 would make a long failing streak look healthy.
  const std::vector<ReasonCase> cases = {
      {"no_data", state(1, "3.0.2", false, false, false, 4), true, ls::LaunchReason::no_data, 0},
      {"first", state(std::nullopt, "3.0.2", false, false, false, 4), false, ls::LaunchReason::first_launch, 0},
      {"new_version", state(1, "3.0.1", false, false, false, 4), false, ls::LaunchReason::new_version, 0},
      {"retry", state(1, "3.0.2", false, false, true, 4), false, ls::LaunchReason::safe_mode_retry, 2},
      {"ok_stable", state(1, "3.0.2", true, false, false, 4), false, ls::LaunchReason::previous_ok, 0},
      {"ok_clean", state(1, "3.0.2", false, true, false, 4), false, ls::LaunchReason::previous_ok, 0},
      {"unstable", state(1, "3.0.2", false, false, false, 4), false, ls::LaunchReason::previous_unstable, 5},
      {"saturates", state(1, "3.0.2", false, false, false, 0xFFFFFFFFu), false, ls::LaunchReason::previous_unstable,
       0xFFFFFFFFu},
  };
  for (const auto& c : cases) {
    auto r = ls::launch_reason(c.before, c.no_data, "3.0.2");
    EXPECT_EQ(r.reason, c.reason) << c.name;
    EXPECT_EQ(r.streak, c.streak) << c.name;
  }
}

TEST(LaunchStateStore, RecordLaunchMarksAndAttempts) {
  vq_test::TempDir dir;
  auto store = ls::LaunchStateStore::open(dir.path()).store;
  ASSERT_TRUE(store->set_cohort_bucket(kDevice, 12));
  auto first = store->record_launch(false, "L1", "3.0.2", 100);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->reason, ls::LaunchReason::first_launch);
  EXPECT_FALSE(store->snapshot().cohort_bucket);  // 10 and above is not kept
  EXPECT_EQ(store->snapshot().device_id, kDevice);

  // A mark naming a launch other than the recorded one succeeds but changes nothing.
  ASSERT_TRUE(store->mark(ls::MarkKind::stable, "other"));
  EXPECT_FALSE(store->snapshot().stable);
  ASSERT_TRUE(store->set_update_attempt({"A", "3.0.2", "3.1.0", ls::IntentPhase::prepared, std::nullopt}, std::nullopt));
  // Passing the id of the prepared attempt holds the clean-exit mark back. The same call without
  // that id sets it, although the intent is still stored.
  ASSERT_TRUE(store->mark(ls::MarkKind::clean_exit, "L1", std::string_view("A")));
  EXPECT_FALSE(store->snapshot().clean_exit);  // an install is about to take over
  ASSERT_TRUE(store->mark(ls::MarkKind::clean_exit, "L1"));
  EXPECT_TRUE(store->snapshot().clean_exit);

  // The second argument is the attempt the caller believes is stored. A is stored, not "not-A", so
  // nothing is replaced, and the answer is the value not_applied rather than an error.
  auto refused = store->set_update_attempt({"B", "3.0.2", "3.1.0", ls::IntentPhase::settled, std::nullopt},
                                           std::string_view("not-A"));
  EXPECT_EQ(*refused, ls::WriteAnswer::not_applied);
  ASSERT_TRUE(store->set_current_copy(std::string_view("not an id")));
  EXPECT_FALSE(store->snapshot().current_copy);
  ASSERT_TRUE(store->set_current_copy(std::string_view(kGen)));
  EXPECT_EQ(ls::read_at(dir.path()), kGen);
  // Reads the file afresh, proving that disk and memory agree after the whole sequence.
  EXPECT_EQ(ls::load(dir.path()), store->snapshot());
}

TEST(LaunchStateStore, AFailedWriteKeepsFileAndMemory) {
  vq_test::TempDir dir;
  auto store = ls::LaunchStateStore::open(dir.path()).store;
  ASSERT_TRUE(store->record_launch(false, "L1", "3.0.2", 100));
  const std::string before = read_file(dir / "launch-state.json");
  // The string alone is 1,048,576 bytes, so the surrounding JSON pushes the file past the cap. The
  // edit asks to be saved, yet neither the file nor the snapshot may show it afterwards.
  auto big = store->write([](ls::LaunchState& s) {
    s.other.insert_or_assign("big", desktop_core::json::Value(std::string(1'048'576, 'x')));
    return true;
  });
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().display(), "state file would exceed the size cap; nothing written");
  EXPECT_EQ(read_file(dir / "launch-state.json"), before);
  EXPECT_FALSE(store->snapshot().other.contains("big"));
}

TEST(LaunchStateStore, TrySnapshotIsBusyDuringAWrite) {
  vq_test::TempDir dir;
  auto store = ls::LaunchStateStore::open(dir.path()).store;
  // The two flags fix the order: the check waits until the edit is running, and the edit waits
  // until the check is done.
  std::atomic<bool> inside{false};
  std::atomic<bool> release{false};
  std::thread writer([&] {
    (void)store->write([&](ls::LaunchState&) {
      inside = true;
      while (!release) std::this_thread::yield();
      return false;
    });
  });
  while (!inside) std::this_thread::yield();
  // Has to be a non-fatal check. An ASSERT would return before release is set and the thread
  // joined, and destroying a joinable std::thread ends the process.
  EXPECT_FALSE(store->try_snapshot());
  release = true;
  writer.join();
  EXPECT_TRUE(store->try_snapshot());
}

}  // namespace
