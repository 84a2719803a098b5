/*
 * Checks how the supervisor judges the end of a worker and what follows from it: a stopped status,
 * an error, or a restart after a delay. One table calls the classifier directly; the other tests
 * run a whole supervisor through SupervisorRig, with fake children that write frames and exit on
 * demand and a virtual clock moved by hand. Results are read from the status pair, the spawned
 * children, their kill counts and the captured log. Whether a child says its hello before it ends
 * matters throughout, since exit code 0 without a hello is judged a crash.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/worker/supervisor/exit.hpp"
#include "tests/core/worker/supervisor_fixture.hpp"

namespace {

using namespace vq_supervisor_test;
using sv::WorkerErrorCode;
using sv::WorkerStatus;
using sv::exit::ExitClass;
using sv::exit::GenerationEnd;
using sv::exit::HelloOutcome;
using DR = desktop_core::ipc::lifecycle::DeathReason;
using testing::ElementsAre;

// The tests look these texts up in the captured log, so a change to the wording or the field order
// of the log line breaks them.
constexpr const char* kRestart1 =
    "INFO desktop_core::worker::supervisor::exit: worker restart scheduled attempt=1 delay_ms=1000";
constexpr const char* kRestart2 =
    "INFO desktop_core::worker::supervisor::exit: worker restart scheduled attempt=2 delay_ms=15000";
// Written at the third crash in a row, in place of a third restart line.
constexpr const char* kCrashLoop =
    "WARN desktop_core::worker::supervisor::exit: worker crash loop: no further restart until a start from the app "
    "code=crash_loop crashes=3";

// One input row for classify(): an empty `code` is an end without an exit code, an empty `death` a
// link that gave no cause.
struct ClassCase {
  std::optional<std::uint32_t> code;
  HelloOutcome hello;
  std::optional<DR> death;
  ExitClass expected;
};

// The rows show which input outweighs which. Code 0 after a valid hello is an exit by itself, yet
// the same end with length_out_of_range on the link is a crash. Code 76 gives other_protocol even
// with a valid hello and a stall, and a hello of another protocol does so with code 1 or with no
// code.
TEST(ExitClassification, FollowsTheHelloTheCodeAndTheLinksDeath) {
  const ClassCase cases[] = {
      {0, HelloOutcome::valid, std::nullopt, ExitClass::by_itself},
      {0, HelloOutcome::valid, DR::length_out_of_range, ExitClass::crash},
      {0, HelloOutcome::none, std::nullopt, ExitClass::crash},
      {0, HelloOutcome::failed, std::nullopt, ExitClass::crash},
      {76, HelloOutcome::none, std::nullopt, ExitClass::other_protocol},
      {76, HelloOutcome::valid, DR::stall, ExitClass::other_protocol},
      {1, HelloOutcome::other_protocol, std::nullopt, ExitClass::other_protocol},
      {std::nullopt, HelloOutcome::other_protocol, std::nullopt, ExitClass::other_protocol},
      {std::nullopt, HelloOutcome::valid, std::nullopt, ExitClass::crash},
      {3, HelloOutcome::valid, std::nullopt, ExitClass::crash},
  };
  for (const auto& c : cases) {
    // The flag for a valid hello is derived from `hello`, so a row cannot contradict itself.
    GenerationEnd end{{c.code}, false, c.hello == HelloOutcome::valid, c.hello};
    // In a failure message 999 stands for an absent code; no row uses it as a real one.
    EXPECT_EQ(sv::exit::classify(end, c.death), c.expected)
        << "code " << c.code.value_or(999) << " hello " << int(c.hello) << " death " << c.death.has_value();
    // The port flag stays up only for the crashes.
    EXPECT_EQ(sv::exit::abnormal_end(end, c.death), c.expected == ExitClass::crash);
  }
}

// gtest builds a new object for each test, so supervisor, clock, log and temporary directory are
// not carried from one test to the next.
class Exit : public ::testing::Test, public SupervisorRig {};

// One way for a worker to end: `play` acts it out on a started rig, the other fields say what must
// hold two seconds later.
struct EndCase {
  const char* name;
  std::function<void(SupervisorRig&, vq_test::FakeChildControl&)> play;
  sv::StatusPair status;
  const char* line;
  bool restarts;
};

// gtest finds this by argument-dependent lookup; without it a failing row would be printed as raw
// bytes.
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class EndOfAWorker : public ::testing::TestWithParam<EndCase> {};

// The worker is started but not greeted here, so each row decides whether a hello comes first. The
// two seconds cover the first restart delay of 1000 ms, which is why a crash row expects
// `running`: that is the status of the second child.
TEST_P(EndOfAWorker, IsClassifiedAsTheTableSays) {
  const EndCase& c = GetParam();
  SupervisorRig rig;
  rig.start();
  // Taken before `play`, because after a restart last_child() would be the new worker.
  auto& worker = rig.last_child();
  c.play(rig, worker);
  rig.advance(2s);
  EXPECT_EQ(rig.status(), c.status);
  EXPECT_TRUE(rig.logs.contains(c.line)) << testing::PrintToString(rig.logs.lines());
  EXPECT_EQ(rig.logs.contains(kRestart1), c.restarts);
}

INSTANTIATE_TEST_SUITE_P(
    Table, EndOfAWorker,
    testing::Values(
        EndCase{"ByItselfAfterAHelloAndACleanEnd",
                [](SupervisorRig& r, vq_test::FakeChildControl& w) {
                  r.say(w, kHello);
                  r.end_worker(w, 0);
                },
                pair(WorkerStatus::stopped), "INFO desktop_core::worker::supervisor::exit: worker exited by itself",
                false},
        EndCase{"Code76",
                [](SupervisorRig& r, vq_test::FakeChildControl& w) {
                  r.say(w, kHello);
                  r.end_worker(w, 76);
                },
                pair(WorkerStatus::error, WorkerErrorCode::start_failed),
                "WARN desktop_core::worker::supervisor::exit: worker speaks another protocol; not restarting it", false},
        EndCase{"HelloOfAnotherProtocol",
                [](SupervisorRig& r, vq_test::FakeChildControl& w) {
                  // Protocol 2 where kHello says 1. The row does not end the worker: the refused
                  // hello alone must settle the status.
                  r.say(w, R"({"protocol":2,"runtime":"standin/1.0.0","type":"worker-hello","version":"1.0.0"})");
                },
                pair(WorkerStatus::error, WorkerErrorCode::start_failed),
                "WARN desktop_core::worker::supervisor: worker handshake failed error=worker speaks another protocol "
                "version",
                false},
        EndCase{"CrashWithACode",
                [](SupervisorRig& r, vq_test::FakeChildControl& w) {
                  r.say(w, kHello);
                  r.end_worker(w, 3);
                },
                pair(WorkerStatus::running), "WARN desktop_core::worker::supervisor::exit: worker crashed", true},
        EndCase{"ExitZeroWithoutAHello", [](SupervisorRig& r, vq_test::FakeChildControl& w) { r.end_worker(w, 0); },
                pair(WorkerStatus::running), "WARN desktop_core::worker::supervisor::exit: worker crashed", true},
        EndCase{"ABadFrameKillsTheWorker",
                [](SupervisorRig& r, vq_test::FakeChildControl& w) {
                  r.say(w, kHello);
                  // The size is given because the text starts with a NUL, at which a string built
                  // from the bare literal would end. The row never calls end_worker, so the crash
                  // comes from the bad frame.
                  w.stdout_pipe->write(std::string("\0\0\0\4", 4));
                  r.settle();
                },
                pair(WorkerStatus::running),
                "WARN desktop_core::worker::supervisor::exit: worker crashed cause=length_out_of_range", true},
        EndCase{"AddressInUseOnStderr",
                [](SupervisorRig& r, vq_test::FakeChildControl& w) {
                  r.say(w, kHello);
                  // Without this text, exit code 1 would be an ordinary crash and lead to a
                  // restart; with it the status becomes port_in_use and no restart is scheduled.
                  w.stderr_pipe->write("Error: listen EADDRINUSE: address already in use 127.0.0.1:18900\n");
                  // Gives the supervisor a chance to read the text before the exit is reported.
                  r.settle();
                  r.end_worker(w, 1);
                },
                pair(WorkerStatus::error, WorkerErrorCode::port_in_use),
                "WARN desktop_core::worker::supervisor::exit: worker crashed", false}),
    [](const auto& info) { return std::string(info.param.name); });

// `greet` and `close_output` prepare the worker, and `wait` is counted from after that
// preparation.
struct KillCase {
  const char* name;
  bool greet;
  bool close_output;
  rt::Duration wait;  // until the kill
  const char* line;
};

void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }

class AWorkerThatStaysAlive : public ::testing::TestWithParam<KillCase> {};

// The two checks bracket the deadline to the millisecond: with a wait of 10 s there is no kill at
// 9999 ms and exactly one at 10000 ms.
TEST_P(AWorkerThatStaysAlive, IsKilledWhenItsTimeIsUp) {
  const KillCase& c = GetParam();
  SupervisorRig rig;
  rig.start();
  auto& worker = rig.last_child();
  if (c.greet) rig.say(worker, kHello);
  if (c.close_output) {
    // Ends the output but not the process, which goes on living without a way to speak.
    worker.stdout_pipe->close_write();
    rig.settle();
  }
  rig.advance(c.wait - 1ms);
  EXPECT_EQ(worker.kills.load(), 0);
  rig.advance(1ms);
  EXPECT_EQ(worker.kills.load(), 1);
  EXPECT_TRUE(rig.logs.contains(c.line)) << testing::PrintToString(rig.logs.lines());
}

// A silent worker has 10 s for its hello. Closing the output brings the kill forward to 3 s,
// greeted or not, and the log line tells the two cases apart.
INSTANTIATE_TEST_SUITE_P(
    Table, AWorkerThatStaysAlive,
    testing::Values(
        KillCase{"SilentPastTheHelloTime", false, false, 10s,
                 "WARN desktop_core::worker::supervisor: worker handshake failed error=worker did not answer the "
                 "hello in time"},
        KillCase{"OutputClosedBeforeTheHello", false, true, 3s,
                 "WARN desktop_core::worker::supervisor::tail: worker closed its output before the hello and did not "
                 "exit; killing it"},
        KillCase{"OutputClosedWhileRunning", true, true, 3s,
                 "WARN desktop_core::worker::supervisor::tail: worker closed its output and did not exit; killing "
                 "it"}),
    [](const auto& info) { return std::string(info.param.name); });

// A first worker has 10 s for its hello, but the one started after a crash has 30: it lives at 29
// s and is killed at 30.
TEST_F(Exit, AfterACrashTheHelloMayTakeThirtySeconds) {
  start();
  auto& first = last_child();
  say(first, kHello);
  end_worker(first, 1);
  advance(1s);
  // Fatal, because without a second child last_child() would return the first one again.
  ASSERT_EQ(processes->children.size(), 2u);
  auto& second = last_child();
  advance(29s);
  EXPECT_EQ(second.kills.load(), 0);
  advance(1s);
  EXPECT_EQ(second.kills.load(), 1);
}

TEST_F(Exit, AMessageInTheSecondAfterTheEndStillReachesItsBridgeRoute) {
  // Shared with the route handler, which the dispatcher may keep beyond the end of this test body.
  auto routed = std::make_shared<int>(0);
  auto recording = recording_hooks(hooks);
  recording.transport = [routed](std::shared_ptr<desktop_core::ipc::transport::Transport> transport) {
    transport->dispatcher()->register_route(
        "tts-usage", desktop_core::ipc::dispatch::Route::of([routed](desktop_core::json::Value) { ++*routed; }, true));
  };
  // Must come before the start, as the hook receives the transport when the link opens.
  supervisor->set_hooks(recording);
  auto& worker = start_greeted();
  // Unlike end_worker(), this leaves the output pipe open, so a frame can still arrive after the
  // exit.
  worker.finish_with_code(0);
  settle();
  say(worker, R"({"chars":3,"type":"tts-usage"})");
  EXPECT_EQ(*routed, 1);
  advance(1s);  // the tail is over
  say(worker, R"({"chars":3,"type":"tts-usage"})");
  EXPECT_EQ(*routed, 1);
}

TEST_F(Exit, AHelloLeftInTheInboxByAWorkerThatExitedCountsAsSeen) {
  start();
  auto& worker = last_child();
  // Written straight to the pipe, since say() would settle and let the hello be read early. Hello,
  // end of output and exit are all waiting when the supervisor next runs; if it judged the exit
  // without reading the inbox, code 0 would count as a crash.
  worker.stdout_pipe->write(vq_test::encode_wire_frame(0, 1, kHello));
  worker.stdout_pipe->close_write();
  worker.finish_with_code(0);
  advance(2s);
  EXPECT_TRUE(logs.contains("INFO desktop_core::worker::supervisor::exit: worker exited by itself"));
}

TEST_F(Exit, CrashesRestartAfterOneAndFifteenSecondsThenTheLoopWaitsForAStartFromTheApp) {
  // Looks up the newest child at each call. The hello it says does not reset the crash count; the
  // delays still grow.
  auto crash = [&] {
    auto& worker = last_child();
    say(worker, kHello);
    end_worker(worker, 1);
  };
  start();
  crash();
  EXPECT_TRUE(logs.contains(kRestart1));
  advance(999ms);
  EXPECT_EQ(processes->children.size(), 1u);
  advance(1ms);
  EXPECT_EQ(processes->children.size(), 2u);
  crash();
  EXPECT_TRUE(logs.contains(kRestart2));
  advance(14999ms);
  EXPECT_EQ(processes->children.size(), 2u);
  advance(1ms);
  EXPECT_EQ(processes->children.size(), 3u);
  crash();
  EXPECT_TRUE(logs.contains(kCrashLoop));
  EXPECT_EQ(status(), pair(WorkerStatus::error, WorkerErrorCode::crash_loop));
  // Far beyond both restart delays, so a restart still pending would show as a fourth child.
  advance(120s);
  EXPECT_EQ(processes->children.size(), 3u);
  EXPECT_THAT(hooks->take(), testing::Contains("status error crash_loop"));

  // A start from the app resets the count: the next crash restarts after 1000 ms again.
  logs.clear();
  EXPECT_TRUE(start());
  EXPECT_EQ(processes->children.size(), 4u);
  crash();
  EXPECT_TRUE(logs.contains(kRestart1));
}

TEST_F(Exit, SixtySecondsOfRunningResetTheCrashCount) {
  start();
  auto& first = last_child();
  say(first, kHello);
  end_worker(first, 1);
  advance(1s);
  ASSERT_EQ(processes->children.size(), 2u);
  auto& second = last_child();
  say(second, kHello);
  // Without the reset after these 60 s, the next crash would be attempt 2 with a delay of 15000
  // ms.
  advance(60s);
  // The first crash already logged kRestart1, which would satisfy the check below by itself.
  logs.clear();
  end_worker(second, 1);
  EXPECT_TRUE(logs.contains(kRestart1));
}

TEST_F(Exit, AStopCancelsAPendingRestartAndItsHandleCompletes) {
  start();
  auto& worker = last_child();
  say(worker, kHello);
  end_worker(worker, 1);
  ASSERT_TRUE(logs.contains(kRestart1));
  auto handle = stop();
  EXPECT_EQ(status(), pair(WorkerStatus::stopped));
  // Well past the 1000 ms of the cancelled restart.
  advance(5s);
  EXPECT_EQ(processes->children.size(), 1u);
  EXPECT_EQ(handle.get(), 1);
}

TEST_F(Exit, AnExitAfterANewerStartChangesNothing) {
  auto& old = start_greeted();
  auto handle = stop();
  end_worker(old, 3);  // inside the stop window: stopped on request, never a crash
  advance(2s);
  EXPECT_EQ(handle.get(), 1);
  EXPECT_EQ(status(), pair(WorkerStatus::stopped));
  // Code 3 is a crash in the tables above; with a stop under way it must not be logged as one.
  EXPECT_FALSE(logs.find("worker crashed"));
}

TEST_F(Exit, AGenerationTaskDroppedWithoutAPanicLeavesTheStatusStopped) {
  start_greeted();
  ASSERT_EQ(status(), pair(WorkerStatus::running));
  // Destroying the io_context destroys the suspended coroutines without resuming them, so the
  // status can be put right only by what runs during their destruction.
  io.reset();  // the runtime goes down under the running generation
  EXPECT_EQ(status(), pair(WorkerStatus::stopped));
}

}  // namespace
