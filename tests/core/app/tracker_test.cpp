/*
 * Checks the launch tracker against a real launch-state file in a temporary directory: a test
 * drives a tracker, then reads the file back and compares the log lines. Calling open() again
 * gives a new tracker over the same directory, which plays the next start of the process, so what
 * one tracker wrote decides what the next one reports. A launch has to be recorded before a mark
 * has anything to write to. Once the exit is under way, the update attempt, the retry, the cohort
 * bucket and the stable mark are refused, while the clean-exit mark still goes through. Waits run
 * on a VirtualClock and an io_context pumped by hand.
 */
#include "core/app/tracker.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/core/app/lifecycle_fixture.hpp"
#include "tests/support/io_drive.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/store_fakes.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace tr = desktop_core::app::tracker;
namespace ls = desktop_core::store::launch_state;
namespace rt = desktop_core::rt;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Contains;
using testing::ElementsAre;
using testing::IsEmpty;

// Lower case, with version digit 4 and variant digit a. The invalid ids further down each differ
// from it in one trait.
constexpr std::string_view kDevice = "0f8fad5b-d9cb-469f-a165-70867728950e";

struct TrackerTest : testing::Test {
  // A tracker over the directory's launch state as a new process would open it.
  std::shared_ptr<tr::LaunchTracker> open() {
    auto opened = ls::LaunchStateStore::open(dir.path());
    return tr::LaunchTracker::create(opened.store, std::make_shared<vq_test::FixedWallClock>(1'700'000'000'000),
                                     clock);
  }
  // Reads the file afresh instead of asking a tracker, so the checks see what was really written.
  ls::LaunchState on_disk() const { return ls::load(dir.path()); }

  vq_test::TempDir dir;
  std::shared_ptr<rt::VirtualClock> clock = std::make_shared<rt::VirtualClock>();
  vq_test::LogCapture logs;
};

TEST_F(TrackerTest, LaunchReasonsAndStreaks) {
  enum class Before { nothing, stable_mark, arm_retry };
  // The rows form one history, each launch judged by what the one before left on disk. An unmarked
  // end adds one to the streak, and at streak=3 safe mode turns on. An armed retry lowers 3 to 2
  // for one launch, and the next unmarked end brings it back to 3. A stable mark, a new version or
  // a launch without data sets it to 0.
  const struct {
    std::string_view version;
    bool no_data;
    Before before;  // what the previous launch did before it ended
    std::string_view line;
  } launches[] = {
      {"1.0.0", false, Before::nothing, "reason=first-launch streak=0 safe_mode=false"},
      {"1.0.0", false, Before::nothing, "reason=previous-unstable streak=1 safe_mode=false"},
      {"1.0.0", false, Before::nothing, "reason=previous-unstable streak=2 safe_mode=false"},
      {"1.0.0", false, Before::nothing, "reason=previous-unstable streak=3 safe_mode=true"},
      {"1.0.0", false, Before::arm_retry, "reason=safe-mode-retry streak=2 safe_mode=false"},
      {"1.0.0", false, Before::nothing, "reason=previous-unstable streak=3 safe_mode=true"},
      {"1.0.0", false, Before::stable_mark, "reason=previous-ok streak=0 safe_mode=false"},
      {"1.0.0", false, Before::nothing, "reason=previous-unstable streak=1 safe_mode=false"},
      {"1.1.0", false, Before::nothing, "reason=new-version streak=0 safe_mode=false"},
      {"1.1.0", true, Before::nothing, "reason=no-data streak=0 safe_mode=false"},
  };
  std::shared_ptr<tr::LaunchTracker> previous;
  int n = 0;
  for (const auto& launch : launches) {
    // These actions belong to the launch that is ending, so they go through the previous tracker
    // and must come before open() reads the directory for the next one.
    if (previous && launch.before == Before::stable_mark) previous->mark(tr::MarkKind::stable);
    if (previous && launch.before == Before::arm_retry) {
      ASSERT_TRUE(previous->arm_safe_mode_retry());
    }
    // Stores an id and a bucket first; otherwise the nullopt checks after a launch without data
    // would hold even if that launch cleared nothing.
    if (previous && launch.no_data) previous->set_cohort_bucket(kDevice);
    // Some rows expect the same line, such as previous-unstable with streak=1, so lines of earlier
    // launches must not be there to satisfy Contains.
    logs.clear();
    auto tracker = open();
    const std::string id = "launch-" + std::to_string(++n);
    auto safe_mode = tracker->record_launch(launch.version, id, launch.no_data);
    ASSERT_TRUE(safe_mode) << launch.line;
    // Works because safe_mode is the last field of the expected line.
    EXPECT_EQ(*safe_mode, launch.line.ends_with("true"));
    EXPECT_THAT(logs.lines(tr::kLogTarget), Contains("INFO desktop_core::app::tracker: launch recorded " +
                                                     std::string(launch.line)));
    const ls::LaunchState state = on_disk();
    EXPECT_EQ(state.launch_id, id);
    // This holds after the retry launch as well: the armed retry is used up by one launch, which
    // is why the row after it is in safe mode again.
    EXPECT_FALSE(state.safe_mode_retry);
    EXPECT_EQ(tracker->launch_id(), id);
    if (launch.no_data) {
      EXPECT_EQ(state.device_id, std::nullopt);
      EXPECT_EQ(state.cohort_bucket, std::nullopt);
    }
    previous = tracker;
  }
}

TEST_F(TrackerTest, CohortBucketIsWrittenOnceAndAnInvalidIdDropsTheStoredOne) {
  EXPECT_EQ(tr::cohort_bucket_of(""), 0);     // e3b0c442... = 3820012610
  // The SHA-256 of "abc" begins with the bytes ba7816bf. Read as one big-endian number they give
  // 3128432319, whose last decimal digit, 9, is the bucket.
  EXPECT_EQ(tr::cohort_bucket_of("abc"), 9);  // ba7816bf... = 3128432319

  auto tracker = open();
  ASSERT_TRUE(tracker->record_launch("1.0.0", "a", false));
  tracker->set_cohort_bucket(kDevice);
  EXPECT_EQ(on_disk().cohort_bucket, tr::cohort_bucket_of(kDevice));
  EXPECT_EQ(on_disk().device_id, std::string(kDevice));

  // Removing the file makes a repeated write visible: if the tracker wrote the unchanged pair
  // again, the file would come back.
  fs::remove(dir / "launch-state.json");
  tracker->set_cohort_bucket(kDevice);
  EXPECT_FALSE(fs::exists(dir / "launch-state.json")) << "the same bucket and id must not be written again";

  // An id that fails validation still gets a bucket, computed from its text as given, but the
  // device id stored earlier is dropped and not kept beside a bucket it does not belong to.
  tracker->set_cohort_bucket("NOT-A-UUID");
  const ls::LaunchState state = on_disk();
  EXPECT_EQ(state.cohort_bucket, tr::cohort_bucket_of("NOT-A-UUID"));
  EXPECT_EQ(state.device_id, std::nullopt);

  const struct {
    std::string_view id;
    bool valid;
  } ids[] = {{kDevice, true},
             {"0f8fad5b-d9cb-969f-a165-70867728950e", false},  // version 9
             {"0f8fad5b-d9cb-469f-c165-70867728950e", false},  // variant c
             {"0F8FAD5B-D9CB-469F-A165-70867728950E", false},  // upper case
             {"0f8fad5b-d9cb-469f-a165-70867728950", false}};
  for (const auto& c : ids) EXPECT_EQ(tr::is_valid_device_id(c.id), c.valid) << c.id;
}

TEST_F(TrackerTest, UpdateAttemptStagesAndAMismatchedSettle) {
  auto tracker = open();
  ASSERT_TRUE(tracker->record_launch("1.0.0", "a", false));
  ls::InstallIntent attempt{"att-1", "1.0.0", "1.1.0", ls::IntentPhase::prepared, std::nullopt};
  ASSERT_TRUE(tracker->set_update_attempt(attempt));
  EXPECT_EQ(tracker->read_update_attempt(), attempt);

  ls::InstallIntent other = attempt;
  // A settle has to name the attempt that is stored. With another id it is refused with an error,
  // and the prepared attempt stays on disk unchanged.
  other.attempt_id = "att-2";
  other.state = ls::IntentPhase::settled;
  auto refused = tracker->set_update_attempt(other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "the stored update attempt is another one");
  EXPECT_EQ(on_disk().install_intent, attempt);
  EXPECT_THAT(logs.lines(tr::kLogTarget),
              ElementsAre("INFO desktop_core::app::tracker: launch recorded reason=first-launch streak=0 safe_mode=false",
                          "INFO desktop_core::app::tracker: update attempt recorded state=prepared",
                          "WARN desktop_core::app::tracker: update attempt not settled: another attempt is stored"));

  // A clean exit with the prepared attempt never handed off is not marked.
  logs.clear();
  // Because the prepared attempt was not handed off, this exit leaves clean_exit false, and the
  // next launch counts it as unstable with a streak of 1.
  tracker->mark_clean_exit_now();
  EXPECT_FALSE(on_disk().clean_exit);
  EXPECT_THAT(logs.lines(tr::kLogTarget),
              ElementsAre("INFO desktop_core::app::tracker: an update attempt is prepared, not handed off; the launch "
                          "is not marked mark=clean-exit"));
  // value_or(true) turns a failed record into true, so one comparison catches both an error and an
  // unexpected safe mode.
  EXPECT_EQ(open()->record_launch("1.0.0", "b", false).value_or(true), false);
  EXPECT_EQ(on_disk().unstable_streak, 1u);
}

TEST_F(TrackerTest, TheGateAfterTheExitBegins) {
  auto tracker = open();
  ASSERT_TRUE(tracker->record_launch("1.0.0", "a", false));
  // From here on the gate is closed to new writes. The refused attempt and the refused retry
  // return an error, and the file must show that nothing of the three calls was stored.
  tracker->set_exit_under_way();
  logs.clear();

  auto attempt = tracker->set_update_attempt({"att-1", "1.0.0", "1.1.0", ls::IntentPhase::prepared, std::nullopt});
  ASSERT_FALSE(attempt);
  EXPECT_EQ(attempt.error().display(), "an exit is under way");
  auto retry = tracker->arm_safe_mode_retry();
  ASSERT_FALSE(retry);
  EXPECT_EQ(retry.error().display(), "an exit is under way");
  tracker->set_cohort_bucket(kDevice);
  EXPECT_EQ(on_disk().install_intent, std::nullopt);
  EXPECT_FALSE(on_disk().safe_mode_retry);
  EXPECT_EQ(on_disk().cohort_bucket, std::nullopt);

  // The clean-exit mark holds a gate entry until it has run, and is still written.
  auto mark = tracker->clean_exit_mark();
  // The entry is taken when the mark is created, before it is spawned, so whoever watches the
  // count can see a mark that has not run yet.
  EXPECT_EQ(tracker->gate().value().count, 1u);
  asio::io_context io;
  auto task = rt::spawn(io.get_executor(), std::move(mark), {"tests", "mark panicked"});
  vq_test::drain(io);
  ASSERT_TRUE(task.finished());
  EXPECT_EQ(tracker->gate().value().count, 0u);
  EXPECT_TRUE(on_disk().clean_exit);
  // The exact list also shows that the two refusals above add no line of their own under this
  // target; the skipped bucket and the written mark do.
  EXPECT_THAT(logs.lines(tr::kLogTarget),
              ElementsAre("DEBUG desktop_core::app::tracker: an exit is under way; the cohort bucket is not written",
                          "INFO desktop_core::app::tracker: launch marked mark=clean-exit"));

  // A mark dropped unrun only leaves the gate.
  { auto dropped = tracker->clean_exit_mark(); }
  // Destroying the mark gives its gate entry back just as running it does; otherwise a dropped
  // mark would keep the count at 1.
  EXPECT_EQ(tracker->gate().value().count, 0u);
}

TEST_F(TrackerTest, MarkBeforeAnyLaunchWritesNothing) {
  auto tracker = open();
  tracker->mark(tr::MarkKind::stable);
  // With no launch recorded the mark must not create a state file of its own.
  EXPECT_FALSE(fs::exists(dir / "launch-state.json"));
  EXPECT_THAT(logs.lines(tr::kLogTarget),
              ElementsAre("DEBUG desktop_core::app::tracker: no launch recorded; nothing marked mark=stable"));
}

TEST_F(TrackerTest, StableMarkSixtySecondsAfterTheStartMark) {
  // Both passes share the directory. The first leaves stable set to true, so the false expected in
  // the second pass also depends on record_launch clearing the flag for the new launch.
  for (const bool exit_first : {false, true}) {
    SCOPED_TRACE(exit_first);
    auto tracker = open();
    ASSERT_TRUE(tracker->record_launch("1.0.0", exit_first ? "x" : "s", false));
    asio::io_context io;
    rt::BlockingPool pool(1);
    auto task = rt::spawn(io.get_executor(), tr::run_stable_mark(tracker, pool), {"tests", "stable mark panicked"});
    vq_test::drain(io);
    clock->advance(120s);  // no start mark yet: nothing happens
    vq_test::drain(io);
    EXPECT_FALSE(task.finished());

    // The sixty seconds count from this call and not from the spawn: the 120 s that passed before
    // it do not help, and 59 s + 1 s after it is the first moment the mark may be written.
    tracker->mark_started();
    vq_test::drain(io);
    clock->advance(59s);
    vq_test::drain(io);
    EXPECT_FALSE(task.finished());
    // The exit begins during the wait, one second before the mark is due. The gate therefore has
    // to be asked when the time comes and not when the wait starts.
    if (exit_first) tracker->set_exit_under_way();
    logs.clear();
    clock->advance(1s);
    // The mark goes through the blocking pool, so draining the loop alone is not enough; the loop
    // and the pool are settled together before the file is read.
    ASSERT_TRUE(vq_test::settle(io, pool));
    ASSERT_TRUE(task.finished());
    EXPECT_EQ(on_disk().stable, !exit_first);
    EXPECT_THAT(logs.lines(tr::kLogTarget),
                ElementsAre(exit_first ? "DEBUG desktop_core::app::tracker: an exit is under way; the stable mark is "
                                         "not written"
                                       : "INFO desktop_core::app::tracker: launch marked mark=stable"));
    pool.shutdown();
  }
}

TEST_F(TrackerTest, StableMarkEndsWhenTheTrackerGoesBeforeTheStart) {
  asio::io_context io;
  rt::BlockingPool pool(1);
  auto tracker = open();
  auto task = rt::spawn(io.get_executor(), tr::run_stable_mark(tracker, tracker->started(), clock, pool),
                        {"tests", "stable mark panicked"});
  vq_test::drain(io);
  // Drops the test's reference while the task still waits for the start. The task can end only if
  // it does not keep the tracker alive itself; otherwise the start it waits for would not come.
  tracker.reset();
  vq_test::drain(io);
  EXPECT_TRUE(task.finished());
}

TEST_F(TrackerTest, WaitPublishedAnswersWhetherTheSenderWentFirst) {
  asio::io_context io;
  std::vector<bool> answers;
  auto [tx, rx] = rt::make_watch<std::uint8_t>(0);
  auto gone = rt::make_watch<std::uint8_t>(0);
  // A coroutine lambda reads its captures from the closure object, so this named local has to stay
  // alive until both tasks are done with it. The receiver is a parameter and is kept in the
  // coroutine frame.
  auto collect = [&](rt::WatchReceiver<std::uint8_t> r) -> asio::awaitable<void> {
    answers.push_back(co_await tr::wait_published(std::move(r)));
  };
  auto a = rt::spawn(io.get_executor(), collect(rx), {"tests", "wait panicked"});
  auto b = rt::spawn(io.get_executor(), collect(gone.second), {"tests", "wait panicked"});
  vq_test::drain(io);
  // One watch gets a value and the other loses its sender without one, so the answers must be true
  // and false. The initial 0 does not count as published. The order in which the two tasks resume
  // is left open by the matcher.
  tx.send(1);
  { auto dropped = std::move(gone.first); }
  vq_test::drain(io);
  EXPECT_THAT(answers, testing::UnorderedElementsAre(false, true));
}

TEST(RecordLaunchJob, NoLaunchIdAndAnExitUnderWayWriteNothing) {
  lifecycle_test::Harness h;
  vq_test::TempDir dir;
  auto opened = ls::LaunchStateStore::open(dir.path());
  auto tracker = tr::LaunchTracker::create(opened.store, std::make_shared<vq_test::FixedWallClock>(5), h.clock);

  EXPECT_EQ(tr::record_launch_job(*h.lifecycle, tracker, "1.0.0", std::nullopt, false).kind,
            tr::RecordJobAnswer::Kind::no_launch_id);
  // The job receives the lifecycle and the tracker together, and no other call in this test links
  // the two. The closed gate checked at the end therefore shows that the job attached the tracker
  // to the exit.
  const auto good = tr::record_launch_job(*h.lifecycle, tracker, "1.0.0", "id-1", false);
  EXPECT_EQ(good.kind, tr::RecordJobAnswer::Kind::recorded);
  EXPECT_FALSE(good.safe_mode);

  auto exit = rt::spawn(h.io.get_executor(), h.lifecycle->request_exit(desktop_core::app::lifecycle::ExitCause::loop_ended),
                        {"tests", "exit panicked"});
  // Lets the requested exit begin, after which a job with a valid id must be turned away and id-1
  // must remain on disk.
  vq_test::drain(h.io);
  EXPECT_EQ(tr::record_launch_job(*h.lifecycle, tracker, "1.0.0", "id-2", false).kind,
            tr::RecordJobAnswer::Kind::exit_under_way);
  EXPECT_EQ(ls::load(dir.path()).launch_id, "id-1");
  // The attached tracker's gate closed with the exit.
  EXPECT_TRUE(tracker->gate().value().closed);
  // The test needs no more than the start of the exit, so the task is cancelled and the loop
  // drained once more before the tracker and the directory are destroyed.
  exit.abort();
  vq_test::drain(h.io);
}

}  // namespace
