// The supervisor with the real stand-in worker program, real pipes and processes, and the virtual clock.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "core/rt/blocking.hpp"
#include "core/worker/process_linux.hpp"
#include "tests/core/worker/supervisor_fixture.hpp"
#include "tests/core/worker/worker_fixture.hpp"

namespace {

using namespace vq_supervisor_test;
using sv::WorkerErrorCode;
using sv::WorkerStatus;
using vq_worker_test::run_until;

// Runs the supervisor against a real child process while its timers follow a virtual clock.
// Restart delays therefore pass only when a test advances the clock, whereas pipe traffic and
// process exits take real time and are awaited by driving the io_context. Each test calls make()
// first, then starts the supervisor and judges it by its status, the captured log, the recorded
// hooks or the worker's own record. The function below supplies the port probe with a loopback
// port on which this process has no listener.
std::uint16_t unused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero initialisation leaves the port at 0, which asks the kernel to pick a free one;
  // getsockname then reads back its choice.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

class StandInWorker : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so the fixture lets go of the supervisor before the
  // pool, which the config holds by raw pointer, and before the io_context.
  asio::io_context io;
  std::shared_ptr<rt::VirtualClock> clock = std::make_shared<rt::VirtualClock>();
  rt::BlockingPool pool{2, "supervisor-test"};
  vq_test::TempDir dir;
  vq_test::LogCapture logs;
  std::shared_ptr<HookLog> hooks = std::make_shared<HookLog>();
  std::shared_ptr<sv::Supervisor> supervisor;

  void make(std::vector<std::string> args) {
    sv::SupervisorConfig c;
    c.executor = io.get_executor();
    c.blocking = &pool;
    c.clock = clock;
    c.launch = {vq_test::stand_in_worker_program(), std::nullopt, std::move(args), dir.path()};
    c.processes = desktop_core::worker::process_linux::linux_process_port();
    c.logs_dir = dir / "logs";
    c.port_probe = sv::port::default_port_probe(&pool, unused_port());
    supervisor = sv::Supervisor::create(std::move(c));
    supervisor->set_hooks(recording_hooks(hooks));
  }
  // Hooks are cleared before the shutdown, so the final stop is not recorded. A test that never
  // called make() has nothing to stop.
  void TearDown() override {
    if (!supervisor) return;
    supervisor->set_hooks({});
    auto handle = sv::stop::queue_shutdown(supervisor);
    run_until(io, [&] { return handle.get() == 1; }, std::chrono::seconds(5));
  }
  // Counts greetings across all launches, so a restarted worker adds one.
  std::size_t hellos() const {
    auto events = logs.events();
    return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [](const auto& e) {
      return e.message == "worker hello received";
    }));
  }
  bool saw(const char* line) {
    return run_until(io, [&] { return logs.contains(line); });
  }
  // Moving the clock only makes timers due; the drain runs the handlers that have become ready.
  void advance(rt::Duration d) {
    clock->advance(d);
    vq_test::drain(io);
  }
};

TEST_F(StandInWorker, StartsGreetsPassesPresenceAndStopsWithTheShutdownFrame) {
  const auto record = dir / "record.txt";
  make({"--record", record.string()});
  ASSERT_TRUE(sv::start::start_from_app(supervisor, true));
  ASSERT_TRUE(run_until(io, [&] {
    auto calls = hooks->calls;
    return std::find(calls.begin(), calls.end(), "presence") != calls.end();
  }));
  EXPECT_EQ(supervisor->status(), pair(WorkerStatus::running));
  EXPECT_THAT(hooks->take(), testing::ElementsAre("status running none", "transport", "sessions_ended", "presence"));

  // The clock stands still: the stop can only finish because the worker exits inside the 3 s window.
  auto handle = sv::stop::queue_shutdown(supervisor);
  ASSERT_TRUE(run_until(io, [&] { return handle.get() == 1; }));
  EXPECT_EQ(supervisor->status(), pair(WorkerStatus::stopped));
  EXPECT_FALSE(logs.find("worker did not exit after shutdown; killing it"));

  const auto seen = vq_test::read_worker_record(record);
  // The greeting and the shutdown frame make two; other frames may lie between them, so only the
  // first position is fixed.
  ASSERT_GE(seen.frames.size(), 2u);
  EXPECT_EQ(seen.frames.front().payload, R"({"mode":"run","protocol":1,"type":"host-hello"})");
  EXPECT_TRUE(std::any_of(seen.frames.begin(), seen.frames.end(),
                          [](const auto& f) { return f.payload == R"({"type":"shutdown"})"; }));
  EXPECT_EQ(seen.exit_code, std::optional<int>(0));
}

TEST_F(StandInWorker, AWorkerThatCrashesThreeTimesIsRestartedTwiceThenLeftInTheCrashLoop) {
  make({"--scenario", "crash"});
  ASSERT_TRUE(sv::start::start_from_app(supervisor, true));
  ASSERT_TRUE(saw("INFO desktop_core::worker::supervisor::exit: worker restart scheduled attempt=1 delay_ms=1000"));
  EXPECT_EQ(hellos(), 1u);

  // One millisecond short of the 1000 ms delay. The 200 ms of real time gives a worker restarted
  // too early the chance to greet and fail the test.
  advance(std::chrono::milliseconds(999));
  EXPECT_FALSE(run_until(io, [&] { return hellos() == 2; }, std::chrono::milliseconds(200)));
  // 999 + 1 reaches the 1000 ms delay exactly, so the second worker starts and crashes.
  advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(saw("INFO desktop_core::worker::supervisor::exit: worker restart scheduled attempt=2 delay_ms=15000"));
  EXPECT_EQ(hellos(), 2u);

  advance(std::chrono::milliseconds(15000));
  ASSERT_TRUE(saw("WARN desktop_core::worker::supervisor::exit: worker crash loop: no further restart until a start "
                  "from the app code=crash_loop crashes=3"));
  EXPECT_EQ(hellos(), 3u);
  EXPECT_EQ(supervisor->status(), pair(WorkerStatus::error, WorkerErrorCode::crash_loop));
  EXPECT_EQ(logs.count("WARN desktop_core::worker::supervisor::exit: worker crashed"), 3u);
}

TEST_F(StandInWorker, WithTheLogsFolderUnusableTheWorkerRunsWithItsLogOffAndItsPortConflictIsSeen) {
  // A regular file occupies the folder's path. The temporary stream closes at the end of this
  // statement, so the file is complete before the supervisor starts.
  std::ofstream(dir / "logs") << "a file";
  make({"--scenario", "addr-in-use", "--split", "--split-delay-ms", "50"});
  ASSERT_TRUE(sv::start::start_from_app(supervisor, true));
  // Checked without driving the io_context, so the warning must already be logged when the start
  // call returns.
  EXPECT_TRUE(logs.contains(
      "WARN desktop_core::worker::supervisor::start: worker log is off; the worker's standard error is discarded"));
  ASSERT_TRUE(run_until(io, [&] { return supervisor->status().code == WorkerErrorCode::port_in_use; }));
  EXPECT_EQ(supervisor->status(), pair(WorkerStatus::error, WorkerErrorCode::port_in_use));
  EXPECT_EQ(hellos(), 1u);
  // The clock never moves here, so a planned restart would show only as this log line, not as a
  // second greeting.
  EXPECT_FALSE(logs.find("worker restart scheduled"));
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "logs"));
}

}  // namespace
