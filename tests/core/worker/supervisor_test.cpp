/*
 * Exercises the supervisor's starts, stops, hooks, presence and setup reports, mostly over the
 * fake children of SupervisorRig and with real sockets where the port check itself is tested.
 * Tests that change the state by hand take the state lock, make the change and pass the lock to
 * release_and_run_hooks, which delivers the queued events. A start is answered at once while its
 * port check and spawn run later on the io_context, so a test must settle before it looks at the
 * children. A stop returns a handle that reads 1 when the stop is complete, which may take several
 * seconds of virtual time.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "core/rt/blocking.hpp"
#include "core/rt/spawn.hpp"
#include "core/ipc/reader.hpp"
#include "core/worker/supervisor/exit.hpp"
#include "core/worker/supervisor/pass.hpp"
#include "tests/core/worker/supervisor_fixture.hpp"
#include "tests/core/worker/worker_fixture.hpp"
#include "tests/support/fake_worker.hpp"

namespace {

using namespace vq_supervisor_test;
using sv::WorkerErrorCode;
using sv::WorkerStatus;
using testing::ElementsAre;
using testing::IsEmpty;

// Shares its name with the class under test, which is therefore written sv::Supervisor in this
// file.
class Supervisor : public ::testing::Test, public SupervisorRig {};

// The raw bytes sent to the worker, framing included, so callers search them for a payload instead
// of comparing the whole.
std::string wire_text(vq_test::FakeChildControl& child) { return child.stdin_pipe->take(); }

TEST_F(Supervisor, StatusChangesQueueOneEventEachAndRepeatedFailuresOnlyAnError) {
  auto status = supervisor->subscribe_status();
  // Goes through the same three steps for each failure, so the events recorded below differ only
  // because of the state they meet.
  auto fail = [&](WorkerErrorCode code) {
    auto lock = supervisor->lock_state();
    supervisor->state(lock).set_error(code);
    supervisor->release_and_run_hooks(std::move(lock));
  };
  fail(WorkerErrorCode::port_in_use);
  EXPECT_TRUE(status.has_changed());
  // Without this the first change would still count as unseen and hide whether the repeated
  // failure caused a wake-up.
  status.mark_seen();
  fail(WorkerErrorCode::port_in_use);
  EXPECT_FALSE(status.has_changed());  // the same pair: no wake-up
  fail(WorkerErrorCode::crash_loop);
  EXPECT_TRUE(status.has_changed());
  EXPECT_EQ(status.get(), pair(WorkerStatus::error, WorkerErrorCode::crash_loop));
  // The first failure changes the status and queues a status event. The second repeats the pair
  // and the third changes just the code, so both queue an error event, although the third also
  // wakes the subscribers.
  EXPECT_THAT(hooks->take(), ElementsAre("status error port_in_use", "error port_in_use", "error crash_loop"));
}

TEST_F(Supervisor, APanickingHookIsNamedAndTheNextEventsStillRunInOrder) {
  auto recording = recording_hooks(hooks);
  // Copied before the hook is replaced, so that the new hook can still record its call.
  auto plain_status = recording.status;
  recording.status = [plain_status](WorkerStatus s, WorkerErrorCode c) {
    plain_status(s, c);
    // Thrown after the call is recorded, so the list below shows the failing calls too.
    throw std::runtime_error("hook fault");
  };
  supervisor->set_hooks(recording);
  {
    auto lock = supervisor->lock_state();
    // Three events are queued under one lock, two of them for the failing hook, to show that a
    // fault neither drops nor reorders the events behind it.
    auto& st = supervisor->state(lock);
    st.set_status(WorkerStatus::running);
    st.queue(sv::HookEvent{sv::HookEvent::Kind::sessions_ended});
    st.set_error(WorkerErrorCode::start_failed);
    supervisor->release_and_run_hooks(std::move(lock));
  }
  EXPECT_THAT(hooks->take(), ElementsAre("status running none", "sessions_ended", "status error start_failed"));
  // Two warnings for two status events; the sessions_ended hook does not throw.
  EXPECT_EQ(logs.count("WARN desktop_core::worker::supervisor: worker hook panicked hook=status"), 2u);
}

TEST_F(Supervisor, AHookThatStartsAndStopsTheWorkerRunsWithoutTheLockAndItsEventsFollow) {
  auto recording = recording_hooks(hooks);
  auto plain_status = recording.status;
  // The supervisor holds its hooks, so a strong pointer inside one would form a cycle and keep it
  // alive for good.
  std::weak_ptr<sv::Supervisor> weak = supervisor;
  recording.status = [plain_status, weak](WorkerStatus s, WorkerErrorCode c) {
    plain_status(s, c);
    auto self = weak.lock();
    // The hook builds a chain: the error set below asks for a start, the running status that
    // follows asks for a stop. Both calls come back into the supervisor from inside a hook, so the
    // lock must have been released by then.
    if (s == WorkerStatus::error) sv::start::start_from_app(self, true);
    if (s == WorkerStatus::running) (void)sv::stop::queue_shutdown(self);
  };
  supervisor->set_hooks(recording);
  {
    auto lock = supervisor->lock_state();
    supervisor->state(lock).set_error(WorkerErrorCode::port_in_use);
    supervisor->release_and_run_hooks(std::move(lock));
  }
  settle();  // the port check, then the spawn: running, whose hook asks for the stop
  // The worker never says hello or exits, so the stop has to wait for its kill at 3 s; ten seconds
  // leave room for that and for the stop to complete.
  advance(10s);
  EXPECT_THAT(hooks->take(), ElementsAre("status error port_in_use", "status running none", "status stopped none"));
  EXPECT_EQ(processes->children.size(), 1u);
  EXPECT_EQ(status(), pair(WorkerStatus::stopped));
}

// `answer` is what the start returns at once and `status` what holds after settling, so the two
// may seem to disagree: a port in use answers true and ends in an error.
struct AdmissionCase {
  const char* name;
  std::function<void(SupervisorRig&)> before;
  bool answer;
  sv::StatusPair status;
  std::size_t spawns;
  const char* line;  // a log line the start writes, or null
};

void PrintTo(const AdmissionCase& c, std::ostream* os) { *os << c.name; }

class Admission : public ::testing::TestWithParam<AdmissionCase> {};

TEST_P(Admission, AnswersAndLeavesTheStatusAsTheTableSays) {
  const AdmissionCase& c = GetParam();
  SupervisorRig rig;
  // Calling an empty std::function would throw, and the row that needs no preparation passes null.
  if (c.before) c.before(rig);
  rig.hooks->take();
  EXPECT_EQ(rig.start(), c.answer);
  EXPECT_EQ(rig.status(), c.status);
  EXPECT_EQ(rig.processes->children.size(), c.spawns);
  if (c.line) {
    EXPECT_TRUE(rig.logs.contains(c.line)) << testing::PrintToString(rig.logs.lines());
  }
}

// A guard that returns true refuses the start, as the GuardRefuses row shows.
sv::StartGuard guard_of(std::function<bool()> fn) { return std::make_shared<const std::function<bool()>>(fn); }

// A refusal by the guard or a missing entry is known at once and answers false. A taken port or a
// failed spawn is found later, so the answer is true and the status carries the error. An unusable
// log or an unfinished port check does not hold the worker back.
INSTANTIATE_TEST_SUITE_P(
    Table, Admission,
    testing::Values(
        AdmissionCase{"Spawns", nullptr, true, pair(WorkerStatus::running), 1, nullptr},
        AdmissionCase{"RunningAlready", [](SupervisorRig& r) { r.start(); }, true, pair(WorkerStatus::running), 1,
                      nullptr},
        AdmissionCase{"GuardRefuses",
                      [](SupervisorRig& r) { r.supervisor->set_start_guard(guard_of([] { return true; })); }, false,
                      pair(WorkerStatus::stopped), 0, nullptr},
        AdmissionCase{"GuardPanics",
                      [](SupervisorRig& r) {
                        // The return type is written out because a lambda that only throws is
                        // deduced as void and would not convert to a function returning bool.
                        r.supervisor->set_start_guard(guard_of([]() -> bool { throw std::runtime_error("x"); }));
                      },
                      false, pair(WorkerStatus::stopped), 0,
                      "WARN desktop_core::worker::supervisor::start: worker start guard panicked; the start stands "
                      "down"},
        AdmissionCase{"EntryMissing",
                      [](SupervisorRig& r) { std::filesystem::remove(r.dir / "app" / "velquarin-worker.exe"); },
                      false, pair(WorkerStatus::error, WorkerErrorCode::entry_missing), 0,
                      "WARN desktop_core::worker::supervisor::start: worker entry not found"},
        AdmissionCase{"LogUnusable", [](SupervisorRig& r) { std::ofstream(r.dir / "logs") << "a file"; }, true,
                      pair(WorkerStatus::running), 1,
                      "WARN desktop_core::worker::supervisor::start: worker log is off; the worker's standard error "
                      "is discarded"},
        AdmissionCase{"SpawnFails",
                      [](SupervisorRig& r) { r.processes->spawn_error = std::make_error_code(std::errc::io_error); },
                      true, pair(WorkerStatus::error, WorkerErrorCode::start_failed), 0,
                      "WARN desktop_core::worker::supervisor::start: worker could not be spawned error=worker could "
                      "not be started"},
        AdmissionCase{"PortInUse", [](SupervisorRig& r) { r.probe->answer = sv::port::PortCheck::in_use; }, true,
                      pair(WorkerStatus::error, WorkerErrorCode::port_in_use), 0, nullptr},
        AdmissionCase{"PortCheckUnfinished",
                      [](SupervisorRig& r) { r.probe->answer = sv::port::PortCheck::unfinished; }, true,
                      pair(WorkerStatus::running), 1,
                      "DEBUG desktop_core::worker::supervisor::start: worker port check did not finish; starting "
                      "anyway"}),
    [](const auto& info) { return std::string(info.param.name); });

// What stands where the worker's log should be: the start goes on with the log off, the worker's standard error is
// drained, and its EADDRINUSE still makes the crash a port conflict.
struct LogOffCase {
  const char* name;
  // Runs after the rig is built and before the start, so the obstacle is in place when the log is
  // prepared.
  std::function<void(const vq_test::TempDir&)> plant;
  const char* kind;
};

class WithTheLogOff : public ::testing::TestWithParam<LogOffCase> {};

TEST_P(WithTheLogOff, TheWorkerStartsItsStderrIsDrainedAndItsPortConflictIsSeen) {
  const LogOffCase& c = GetParam();
  SupervisorRig rig;
  c.plant(rig.dir);
  ASSERT_TRUE(rig.start());
  EXPECT_EQ(rig.status(), pair(WorkerStatus::running));
  ASSERT_EQ(rig.processes->children.size(), 1u);
  // A superset match, as other log lines may stand beside these two.
  EXPECT_THAT(rig.logs.lines(),
              testing::IsSupersetOf({std::string("WARN desktop_core::worker::log: worker log could not be prepared "
                                                 "kind=") + c.kind,
                                     std::string("WARN desktop_core::worker::supervisor::start: worker log is off; "
                                                 "the worker's standard error is discarded")}));
  auto& worker = rig.last_child();
  rig.say(worker, kHello);
  // More than the 65,536 bytes a Linux pipe holds by default, so a real worker would block here if
  // nobody read. The port conflict is written after it and must still be noticed behind all that
  // output.
  worker.stderr_pipe->write(std::string(70'000, 'x'));
  worker.stderr_pipe->write("Error: listen EADDRINUSE: address already in use 127.0.0.1:18900\n");
  rig.settle();
  EXPECT_EQ(worker.stderr_pipe->buffered(), 0u) << "the worker never blocks on a full pipe";
  // Exit code 1 alone would lead to a restart; the conflict seen on standard error turns it into
  // port_in_use.
  rig.end_worker(worker, 1);
  rig.advance(2s);
  EXPECT_EQ(rig.status(), pair(WorkerStatus::error, WorkerErrorCode::port_in_use));
  EXPECT_EQ(rig.processes->children.size(), 1u) << "no restart";
  // Matters for the link row: opening the log through the link would have created its target.
  EXPECT_FALSE(std::filesystem::exists(rig.dir / "outside.txt"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, WithTheLogOff,
    testing::Values(
        LogOffCase{"LogsPathIsAFile", [](const vq_test::TempDir& d) { std::ofstream(d / "logs") << "a file"; },
                   "NotADirectory"},
        LogOffCase{"ServerLogIsALink",
                   [](const vq_test::TempDir& d) {
                     // The rig creates just the app directory, so the parent of the planted entry
                     // has to be made here.
                     std::filesystem::create_directories(d / "logs");
                     // The target does not exist, so the link dangles.
                     std::filesystem::create_symlink(d / "outside.txt", d / "logs" / "server.log");
                   },
                   "FilesystemLoop"},
        LogOffCase{"ServerLogIsADirectory",
                   [](const vq_test::TempDir& d) { std::filesystem::create_directories(d / "logs" / "server.log"); },
                   "IsADirectory"},
        LogOffCase{"ServerLogIsAFifo",
                   [](const vq_test::TempDir& d) {
                     std::filesystem::create_directories(d / "logs");
                     // A plain open of a FIFO for writing blocks until a reader appears, so this
                     // row would hang if the log were opened that way.
                     ASSERT_EQ(::mkfifo((d / "logs" / "server.log").c_str(), 0600), 0);
                   },
                   "InvalidInput"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Supervisor, AStartDuringAStopIsQueuedAndRunsWhenTheStopEnds) {
  auto& first = start_greeted();
  auto handle = stop();
  EXPECT_THAT(wire_text(first), testing::HasSubstr(R"({"type":"shutdown"})"));
  // Neither start spawns anything yet. The state keeps one queued start rather than a list, so two
  // requests lead to one new worker, and the value left is that of the later request from the app.
  EXPECT_TRUE(sv::start::start_from_app(supervisor, false));
  EXPECT_TRUE(sv::start::start_from_app(supervisor, true));
  {
    auto lock = supervisor->lock_state();
    EXPECT_EQ(supervisor->state(lock).queued_start, std::optional<bool>(true));
  }
  end_worker(first, 0);
  advance(2s);
  // The first worker and the one from the queued start.
  EXPECT_EQ(processes->children.size(), 2u);
  EXPECT_EQ(status(), pair(WorkerStatus::running));
  EXPECT_EQ(handle.get(), 1);
}

TEST_F(Supervisor, ASecondStopRequestJoinsTheFirstAndForgetsAQueuedStart) {
  auto& worker = start_greeted();
  auto first = stop();
  // Queued behind the first stop, then dropped by the second: both handles complete and no second
  // child appears.
  EXPECT_TRUE(sv::start::start_from_app(supervisor, true));
  auto second = stop();
  end_worker(worker, 0);
  advance(2s);
  EXPECT_EQ(first.get(), 1);
  EXPECT_EQ(second.get(), 1);
  EXPECT_EQ(processes->children.size(), 1u);
  EXPECT_EQ(status(), pair(WorkerStatus::stopped));
}

TEST_F(Supervisor, APortTakenByAnotherProgramSpawnsNothingAndTheNextStartChecksAgain) {
  // The real port check runs on these threads, while the rest of the supervisor stays on the
  // test's io_context.
  rt::BlockingPool pool(2, "port-test");
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port is left at zero, so the kernel picks a free one; getsockname() below reads back
  // which.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
  auto c = config();
  // The socket address holds the port in network byte order, hence the conversion.
  c.port_probe = sv::port::default_port_probe(&pool, ntohs(address.sin_port));
  // A second supervisor beside the rig's own, on the same context and fake processes but without
  // recording hooks.
  auto own = sv::Supervisor::create(c);

  EXPECT_TRUE(sv::start::start_from_app(own, true));
  // The result comes from another thread, so draining the context once might end before it
  // arrives.
  ASSERT_TRUE(vq_worker_test::run_until(*io, [&] { return own->status().status == WorkerStatus::error; }));
  EXPECT_EQ(own->status(), pair(WorkerStatus::error, WorkerErrorCode::port_in_use));
  EXPECT_TRUE(processes->children.empty());

  ::close(holder);
  // The refusal must not be remembered. The holder accepted no connection, so closing it frees the
  // port at once.
  EXPECT_TRUE(sv::start::start_from_app(own, true));
  ASSERT_TRUE(vq_worker_test::run_until(*io, [&] { return own->status().status == WorkerStatus::running; }));
  EXPECT_EQ(processes->children.size(), 1u);
  (void)sv::stop::queue_shutdown(own);
  settle();
}

// After a worker's server closes its connections, they linger in TIME_WAIT for a while. If that
// counted as a port in use, a restart would fail although nothing is listening.
TEST(PortFree, APortWithConnectionsInTimeWaitIsFree) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;  // as the worker's server binds
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  // The counterpart to the last check: SO_REUSEADDR on the listener does not make its port look
  // free.
  EXPECT_FALSE(sv::port::port_free(ntohs(address.sin_port)));  // a live listener

  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const int accepted = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  ::close(accepted);  // the server's side closes first and stays in TIME_WAIT
  ::close(listener);
  // The read returns at the end of the stream, so the client is sure to close second. The side
  // that closes first is the one that enters TIME_WAIT, and that has to be the server's.
  char byte;
  (void)::read(client, &byte, 1);
  ::close(client);
  // On Linux a bind without SO_REUSEADDR would be refused at this point.
  EXPECT_TRUE(sv::port::port_free(ntohs(address.sin_port)));
}

TEST_F(Supervisor, APortCheckOfASupersededGenerationIsDropped) {
  // Both checks stay pending until released, and the first then answers although its generation
  // was cancelled. That is the late answer which must be thrown away.
  probe->hold = true;
  probe->ignore_cancel = true;
  EXPECT_TRUE(start());
  // No worker exists yet, so the stop completes without the clock moving.
  auto handle = stop();  // drops the pending start
  EXPECT_EQ(handle.get(), 1);
  EXPECT_TRUE(start());
  EXPECT_EQ(probe->checks, 2);
  // Wakes both checks together. Each answers that the port is free, so a second child would show
  // that the stale answer was used.
  probe->release.notify_waiters();
  settle();
  EXPECT_EQ(processes->children.size(), 1u);  // only the newest generation's
  EXPECT_EQ(status(), pair(WorkerStatus::running));
}

TEST_F(Supervisor, AStopWhileGreetingClosesStdinThenKillsAndCallsNoTransportHook) {
  start();
  auto& worker = last_child();
  auto handle = stop();
  // Before the hello there is no open link to send a shutdown message on, so the end of its stdin
  // is what tells the worker to go.
  EXPECT_TRUE(worker.stdin_pipe->shut_down());
  advance(3s);
  EXPECT_TRUE(logs.contains(
      "WARN desktop_core::worker::supervisor::stop: worker did not exit after its stdin closed; killing it"));
  EXPECT_EQ(worker.kills.load(), 1);
  // The kill comes at 3 s and the handle is complete by 5 s.
  advance(2s);
  EXPECT_EQ(handle.get(), 1);
  EXPECT_EQ(status(), pair(WorkerStatus::stopped));
  EXPECT_THAT(hooks->take(), ElementsAre("status running none", "status stopped none"));
  // An end that was asked for is not classified: no crash line and no restart line.
  EXPECT_THAT(logs.lines("desktop_core::worker::supervisor::exit"), IsEmpty());
}

TEST_F(Supervisor, AStopThatMeetsAHelloStillWins) {
  start();
  auto& worker = last_child();
  // Nothing runs between the hello, the stop and the exit, so the stop is requested while the
  // hello lies unread. For the same reason queue_shutdown is called directly here: the rig's
  // stop() would settle in between.
  worker.stdout_pipe->write(vq_test::encode_wire_frame(0, 1, kHello));
  auto handle = sv::stop::queue_shutdown(supervisor);
  worker.finish_with_code(0);
  advance(2s);
  EXPECT_EQ(handle.get(), 1);
  EXPECT_THAT(hooks->take(), testing::Not(testing::Contains("transport")));
  EXPECT_EQ(status(), pair(WorkerStatus::stopped));
}

// The dashboard's restart: the stop, then the start once the stop's handle reads 1.
asio::awaitable<void> restart_from_app(std::shared_ptr<sv::Supervisor> supervisor) {
  auto stopping = sv::stop::stop_and_wait(supervisor);
  co_await std::move(stopping);
  // Reached once the stop has completed. With several restarts in flight another one may have
  // started a worker already, and this call then starts no second one.
  sv::start::start_from_app(supervisor, true);
}

// Wraps the plain call in a coroutine so that it can be spawned next to the restarts and tracked
// by a join handle.
asio::awaitable<void> start_from_app(std::shared_ptr<sv::Supervisor> supervisor) {
  sv::start::start_from_app(supervisor, true);
  co_return;
}

// Adds in-process workers that answer over the fake children's pipes, for tests in which many
// requests overlap.
class Bursts : public Supervisor {
 protected:
  // `n` restarts and `n` starts from the app, asked for at once, in turn.
  void burst(int n) {
    // burst(50) queues 100 requests, restarts and starts alternating, before the context runs
    // again.
    for (int i = 0; i < n; ++i) {
      requests.push_back(rt::spawn(io->get_executor(), restart_from_app(supervisor), {"test", "restart panicked"}));
      requests.push_back(rt::spawn(io->get_executor(), start_from_app(supervisor), {"test", "start panicked"}));
    }
    settle();
  }
  // The in-process worker on the streams of the i-th spawned process.
  vq_test::FakeWorker& worker(std::size_t i) {
    // Fills the list in order, so that worker i belongs to child i. The child must already be
    // spawned, as child() throws for an index out of range.
    while (workers.size() <= i) {
      auto& c = child(workers.size());
      // The pipes are named from the child's side: the worker writes to its stdout and reads from
      // its stdin.
      workers.push_back(std::make_unique<vq_test::FakeWorker>(c.stdout_pipe, c.stdin_pipe));
    }
    return *workers[i];
  }
  std::size_t shutdowns(std::size_t i) {
    const auto& frames = worker(i).received();
    return static_cast<std::size_t>(std::count_if(frames.begin(), frames.end(), [](const auto& f) {
      return f.payload == R"({"type":"shutdown"})";
    }));
  }

  // Kept so that the test can check that none of the requests is left waiting.
  std::vector<rt::JoinHandle<void>> requests;
  // Held by pointer, so a reference returned by worker() stays valid when the list grows.
  std::vector<std::unique_ptr<vq_test::FakeWorker>> workers;
};

TEST_F(Bursts, RequestsJoinAsTheStopsAndStartsDoAndARestartDuringAHandshakeLeavesTheHelloToIt) {
  start();
  worker(0).play("normal");
  settle();

  // At once while the worker runs: the stops join one, and the start queued behind it runs when it ends.
  burst(50);
  worker(0).pump();  // the shutdown: its output ends, and it exits
  child(0).finish_with_code(0);
  settle();
  ASSERT_EQ(processes->children.size(), 2u);
  // Fifty restarts, yet one message.
  EXPECT_EQ(shutdowns(0), 1u);

  // Again while the new worker is in its handshake, before it has said its hello: its greeting is cut, and the
  // hello it says on its way out is read by its own handshake.
  burst(50);
  // The stop closes stdin at once instead of waiting for the handshake to finish.
  EXPECT_TRUE(child(1).stdin_pipe->shut_down());
  worker(1).say_hello();
  worker(1).pump();
  child(1).finish_with_code(0);
  advance(2s);

  // One more child for the second burst, again not fifty.
  ASSERT_EQ(processes->children.size(), 3u);
  worker(2).play("normal");
  // As long as the time allowed for a hello, so a worker left ungreeted or a surplus start would
  // show by now.
  advance(10s);
  EXPECT_EQ(processes->children.size(), 3u);
  EXPECT_TRUE(std::all_of(requests.begin(), requests.end(), [](const auto& r) { return r.finished(); }));
  EXPECT_EQ(shutdowns(1), 0u);  // never greeted, never asked to shut down
  EXPECT_FALSE(child(2).ended());
  EXPECT_EQ(status(), pair(WorkerStatus::running));
  EXPECT_EQ(logs.count("INFO desktop_core::worker::handshake: worker hello received runtime=standin/1.0.0 "
                       "version=1.0.0"),
            2u);
  // Overlapping requests are ordinary work here: no kill, no crash and no failed handshake may be
  // logged.
  EXPECT_THAT(logs.lines_at_least(desktop_core::log::Level::WARN), IsEmpty());
  const auto calls = hooks->take();
  // Three workers were spawned but two links opened, as the one whose greeting was cut never got
  // that far.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "transport"), 2);
}

TEST_F(Supervisor, AHelloAfterANewerGenerationTookTheSlotKillsTheOldWorkerAndLeavesTheNewOneAlone) {
  start();
  auto& old = last_child();
  {
    // A newer start has taken the process record and the link slot meanwhile.
    auto lock = supervisor->lock_state();
    auto& st = supervisor->state(lock);
    // Any number other than the first worker's generation would do. The record and the slot are
    // both renumbered, so that the first worker belongs to neither.
    st.generation = 7;
    st.process->generation = 7;
    // Taken while the state lock is held. Both are released at the end of this block, before say()
    // lets the supervisor run.
    auto link_lock = supervisor->lock_link();
    supervisor->link(link_lock).generation = 7;
    supervisor->link(link_lock).phase = sv::LinkPhase::spawned;
  }
  // Discards the events of the start, so that the check for an empty list covers just the late
  // hello.
  hooks->take();
  say(old, kHello);
  // The outdated worker is sent away like one stopped during its greeting: stdin closes, and the
  // kill follows after 3 s.
  EXPECT_TRUE(old.stdin_pipe->shut_down());
  advance(3s);
  EXPECT_EQ(old.kills.load(), 1);
  advance(2s);
  EXPECT_THAT(hooks->take(), IsEmpty());  // no transport hook, no status change
  EXPECT_EQ(status(), pair(WorkerStatus::running));
  auto link_lock = supervisor->lock_link();
  // Had the old generation cleaned up the slot on its way out, it would have taken away the newer
  // worker's link.
  EXPECT_EQ(supervisor->link(link_lock).generation, 7u);
  EXPECT_EQ(supervisor->link(link_lock).phase, sv::LinkPhase::spawned);
}

TEST_F(Supervisor, AWorkerThatIgnoresTheShutdownIsKilledAfterThreeSecondsAndTheStopCompletes) {
  // The kill is counted but has no effect, so the stop has to finish without ever seeing the
  // process end.
  processes->ignores_kill = true;  // and never reports an exit
  auto& worker = start_greeted();
  auto handle = stop();
  // The checks at 2900 ms and 3100 ms enclose the 3 s deadline.
  advance(2900ms);
  EXPECT_EQ(worker.kills.load(), 0);
  advance(200ms);
  EXPECT_TRUE(logs.contains("WARN desktop_core::worker::supervisor::stop: worker did not exit after shutdown; "
                            "killing it"));
  EXPECT_TRUE(worker.stdin_pipe->shut_down());
  EXPECT_EQ(worker.kills.load(), 1);
  // The second limit: the supervisor waits again for the exit after the kill, then logs that it
  // did not come.
  advance(3s);
  EXPECT_TRUE(logs.contains("WARN desktop_core::worker::supervisor::tail: worker was not reaped in time after the "
                            "kill"));
  advance(2s);
  // The stop completes although the child never exited; otherwise whoever waits on the handle
  // would wait forever.
  EXPECT_EQ(handle.get(), 1);
  EXPECT_EQ(status(), pair(WorkerStatus::stopped));
}

TEST_F(Supervisor, PresenceOfTheOpenLinkReachesTheWatchesAndIsResetOnceWhenTheWorkerStops) {
  auto& worker = start_greeted();
  hooks->take();
  auto sessions = supervisor->subscribe_sessions();
  say(worker, R"({"activeSessions":2,"connectionLost":false,"extensionDetected":true,"session":{"kind":"demo",)"
              R"("mode":"pair","peerLang":"de","startedAt":5,"userLang":"en"},"type":"desktop-presence"})");
  EXPECT_EQ(sessions.get(), 2u);
  ASSERT_TRUE(supervisor->presence());
  EXPECT_TRUE(supervisor->presence()->session);
  // The message still carries a session while its count is 0. The count decides, so the stored
  // presence has no session.
  say(worker, R"({"activeSessions":0,"connectionLost":false,"extensionDetected":true,)"
              R"("session":{"kind":"demo","mode":"pair","peerLang":"de","startedAt":5,"userLang":"en"},)"
              R"("type":"desktop-presence"})");
  EXPECT_EQ(sessions.get(), 0u);
  ASSERT_TRUE(supervisor->presence());
  EXPECT_FALSE(supervisor->presence()->session);
  say(worker, R"({"activeSessions":1,"connectionLost":false,"extensionDetected":true,"type":"desktop-presence"})");
  // The fall from 2 to 0 sessions adds sessions_ended just before its presence event; the rise
  // from 0 to 1 brings a presence event alone.
  EXPECT_THAT(hooks->take(), ElementsAre("presence", "sessions_ended", "presence", "presence"));

  (void)stop();
  end_worker(worker, 0);
  advance(2s);
  EXPECT_EQ(sessions.get(), 0u);
  EXPECT_FALSE(supervisor->presence());
  // One presence event for the reset, even though a session was still counted when the worker
  // stopped, and no sessions_ended.
  EXPECT_THAT(hooks->take(), ElementsAre("presence", "status stopped none"));
}

TEST_F(Supervisor, SetupProgressReportsOfABatchMergeOnlyForTheOpenLinkOfTheLiveGeneration) {
  start_greeted();
  // Builds the messages anew for each of the three calls. They split the flags between them, so
  // the result has to be merged.
  auto batch = [] {
    std::vector<desktop_core::json::Value> messages;
    for (const char* text : {R"({"extensionConnected":true,"meetJoined":true,"type":"setup-progress"})",
                             R"({"sttConfigured":false,"type":"setup-progress"})"})
      messages.push_back(desktop_core::ipc::reader::parse_control(text)->value);
    return messages;
  };
  desktop_core::ipc::dispatch::Dispatcher dispatcher;
  auto merged = sv::pass::pass_batch(batch(), true, *supervisor, 1, dispatcher);
  // The second message does not mention the flags that the first one set, and they survive the
  // merge.
  EXPECT_EQ(merged.setup, std::optional<sv::pass::SetupFlags>(sv::pass::SetupFlags{1, 0, 1, 0}));
  // These two calls each change one argument of the call that succeeded, so either condition alone
  // is enough to drop the report.
  EXPECT_FALSE(sv::pass::pass_batch(batch(), false, *supervisor, 1, dispatcher).setup);  // not live
  EXPECT_FALSE(sv::pass::pass_batch(batch(), true, *supervisor, 2, dispatcher).setup);   // another generation
}

}  // namespace
