/*
 * Checks how an update attempt handed to the installer is judged and then closed. open_attempt and
 * classify_attempt decide from the running version and the age of the hand-off stamp, and
 * settle_attempt passes the resulting class to one of four sinks. The sink comes first and the
 * settled record is written after it, so a sink that declines leaves the record untouched. The
 * fakes note what reaches them, and the captured log lines are compared in full.
 */
#include "core/updater/intent/settle.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/log_capture.hpp"

namespace desktop_core::updater::intent {
namespace {

using store::launch_state::InstallIntent;
using store::launch_state::IntentPhase;
using util::io::ErrorKind;
using util::io::IoError;

// A fixed stamp that the cases count from, in the same unit as the now they pass in.
constexpr std::uint64_t kHandOff = 1'700'000'000'000;

// The versions are the one updated from and the target. While 3.0.2 runs the update has not taken
// effect; with 3.0.3 running the attempt counts as installed.
InstallIntent handed_off(std::string id = "a-1") {
  return InstallIntent{std::move(id), "3.0.2", "3.0.3", IntentPhase::handed_off, kHandOff};
}

// Stores the attempt before it refuses, so written also holds refused writes. A test that asks
// whether a write took effect has to look at refuse as well.
class Recorder final : public AttemptRecorder {
 public:
  std::expected<void, IoError> set_update_attempt(const InstallIntent& attempt) override {
    written.push_back(attempt);
    if (refuse) return std::unexpected(IoError(ErrorKind::Other, "another attempt is stored"));
    return {};
  }
  std::vector<InstallIntent> written;
  bool refuse = false;
};

// Notes the attempt even when it then fails, so a test sees that the outbox was asked in both
// cases.
class Root final : public RootOutbox {
 public:
  std::expected<Recorded, IoError> record_attempt(const InstallIntent& attempt, AttemptClass cls) override {
    seen.push_back(attempt.attempt_id + " " + std::string(outcome_name(cls)));
    if (fails) return std::unexpected(IoError(ErrorKind::StorageFull));
    return Recorded::recorded;
  }
  std::vector<std::string> seen;
  bool fails = false;
};

// report_failed returns nothing, so whether a report is admitted has to come from the callback
// given to settle_attempt.
class Owner final : public OutboxOwner {
 public:
  void report_failed(const std::string& id, const std::string& to, bool launch_failed) override {
    seen.push_back(id + " " + to + (launch_failed ? " launch_failed" : " not_applied"));
  }
  std::vector<std::string> seen;
};

TEST(OpenAttempt, TheWindowAndAClockSetBack) {
  // The window excludes its end: open at 599999 past the hand-off, no longer open at 600000. A
  // stamp one ahead of now must not be subtracted blindly, as the unsigned age would wrap to a
  // huge number and close the attempt. A prepared or settled attempt is not open whatever the
  // time.
  const struct {
    std::optional<InstallIntent> attempt;
    std::uint64_t now;
    std::optional<std::string> open;
  } cases[] = {
      {handed_off(), kHandOff + 599999, "a-1"},
      {handed_off(), kHandOff + 600000, std::nullopt},
      {handed_off(), kHandOff - 1, "a-1"},  // stamped after now: open until the clock passes its window
      {InstallIntent{"a-1", "3.0.2", "3.0.3", IntentPhase::prepared, std::nullopt}, kHandOff, std::nullopt},
      {InstallIntent{"a-1", "3.0.2", "3.0.3", IntentPhase::settled, kHandOff}, kHandOff, std::nullopt},
      {std::nullopt, kHandOff, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(open_attempt(c.attempt, "3.0.2", c.now), c.open) << c.now;
  // The target running: installed, not open.
  EXPECT_EQ(open_attempt(handed_off(), "3.0.3", kHandOff + 1), std::nullopt);
  // With the stamp ahead of the clock the class is unknown, and settle_attempt leaves that class
  // alone.
  EXPECT_EQ(classify_attempt(handed_off(), "3.0.2", kHandOff - 1), AttemptClass::unknown);

  const InstallIntent prepared{"a-1", "3.0.2", "3.0.3", IntentPhase::prepared, std::nullopt};
  // The id and versions carry over; the phase changes, and the given time fills the empty stamp.
  EXPECT_EQ(mark_handed_off(prepared, 42), (InstallIntent{"a-1", "3.0.2", "3.0.3", IntentPhase::handed_off, 42}));
}

TEST(SettleAttempt, EachSinkItsLineAndWhetherTheAttemptCloses) {
  // arrange changes the fakes before the call. lines is the complete log in order, so an extra
  // line fails the case just as a missing one does.
  struct Case {
    const char* name;
    AttemptClass cls;
    int sink;  // 0 off, 1 root, 2 owner, 3 queued
    std::function<void(Recorder&, Root&, bool&)> arrange;
    std::vector<std::string> lines;
    bool settled;
  };
  // This line ends the log of each case that settles and is absent from the others, the refused
  // write among them: it is logged after the write has succeeded.
  const std::string kSettled = "INFO desktop_core::updater::intent: updater: the update attempt is settled outcome=";
  const Case cases[] = {
      {"analytics off", AttemptClass::launch_failed, 0, [](Recorder&, Root&, bool&) {},
       {"INFO desktop_core::updater::intent: updater: the analytics are off; the attempt is settled without an event "
        "outcome=launch_failed",
        kSettled + "launch_failed"},
       true},
      {"the root outbox", AttemptClass::installed, 1, [](Recorder&, Root&, bool&) {}, {kSettled + "installed"}, true},
      {"a root outbox that does not record", AttemptClass::not_applied, 1,
       [](Recorder&, Root& root, bool&) { root.fails = true; },
       {"WARN desktop_core::updater::intent: updater: the attempt could not be recorded; it closes on the next start "
        "outcome=not_applied"},
       false},
      {"the owner with a failure", AttemptClass::launch_failed, 2, [](Recorder&, Root&, bool&) {},
       {kSettled + "launch_failed"}, true},
      {"the owner with an installed attempt", AttemptClass::installed, 2, [](Recorder&, Root&, bool&) {},
       {"WARN desktop_core::updater::intent: updater: only a failure in session goes through the outbox owner; the "
        "attempt stays open outcome=installed"},
       false},
      {"the owner with an unadmitted report", AttemptClass::not_applied, 2,
       [](Recorder&, Root&, bool& admit) { admit = false; },
       {"INFO desktop_core::updater::intent: updater: the report was not admitted; the attempt stays open "
        "outcome=not_applied"},
       false},
      {"queued already", AttemptClass::installed, 3, [](Recorder&, Root&, bool&) {},
       {"INFO desktop_core::updater::intent: updater: the report was queued already; the attempt is settled "
        "outcome=installed",
        kSettled + "installed"},
       true},
      {"a tracker that refuses the write", AttemptClass::installed, 0,
       [](Recorder& recorder, Root&, bool&) { recorder.refuse = true; },
       {"INFO desktop_core::updater::intent: updater: the analytics are off; the attempt is settled without an event "
        "outcome=installed"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    Root root;
    Owner owner;
    bool admit = true;
    c.arrange(recorder, root, admit);
    // The order must match the numbers of Case::sink, which indexes this array.
    const ReportSink sinks[] = {AnalyticsOff{}, &root, &owner, QueuedAlready{}};
    // Set up right before the call, so the capture holds the lines of this one settlement.
    vq_test::LogCapture logs;
    // The attempt is passed twice because settle_attempt compares the one to close with another;
    // here they agree.
    const auto answer = settle_attempt(recorder, sinks[c.sink], c.cls, handed_off(), handed_off(),
                                       [&admit] { return admit; });
    EXPECT_EQ(answer.has_value(), c.settled);
    EXPECT_EQ(logs.lines(kLogTarget), c.lines);
    // Recorder keeps refused writes too, so a non-empty list alone does not mean the closure was
    // stored.
    const bool wrote_settled = !recorder.written.empty() && !recorder.refuse;
    EXPECT_EQ(wrote_settled, c.settled);
    // A refused write is checked here as well: it must carry the same attempt with nothing but the
    // phase changed.
    if (!recorder.written.empty()) {
      InstallIntent expected = handed_off();
      expected.state = IntentPhase::settled;
      EXPECT_EQ(recorder.written.back(), expected);
    }
    if (c.sink == 1) {
      // The outbox sees the attempt whether or not it then records it.
      EXPECT_EQ(root.seen, std::vector<std::string>{"a-1 " + std::string(outcome_name(c.cls))});
    }
    if (c.sink == 2) {
      const std::vector<std::string> reported = {"a-1 3.0.3 launch_failed"};
      // In both unsettled owner cases the owner hears nothing. Admission is therefore asked before
      // the report is made, and an installed attempt is turned away before it too.
      EXPECT_EQ(owner.seen, c.settled ? reported : std::vector<std::string>{});
    }
  }
}

TEST(SettleAttempt, OpenAttemptsAndAnotherAttemptAreNotSettled) {
  Recorder recorder;
  vq_test::LogCapture logs;
  // None of these classes is an ending, so the call succeeds without a log line or a write. A
  // returned value hence does not by itself mean that something was settled.
  for (const auto cls : {AttemptClass::none, AttemptClass::still_open, AttemptClass::unknown}) {
    EXPECT_TRUE(settle_attempt(recorder, AnalyticsOff{}, cls, handed_off(), handed_off(), {}).has_value());
  }
  EXPECT_THAT(logs.lines(), testing::IsEmpty());
  // launch_failed would close an attempt, but the ids a-2 and a-1 differ, so the call fails and
  // stores nothing.
  const auto other = settle_attempt(recorder, AnalyticsOff{}, AttemptClass::launch_failed, handed_off("a-2"),
                                    handed_off("a-1"), {});
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().kind(), ErrorKind::Other);
  EXPECT_EQ(logs.lines(),
            std::vector<std::string>{"WARN desktop_core::updater::intent: updater: a closure of another attempt is "
                                     "not settled"});
  // Covers the three calls in the loop as well as the mismatched one.
  EXPECT_THAT(recorder.written, testing::IsEmpty());
}

}  // namespace
}  // namespace desktop_core::updater::intent
