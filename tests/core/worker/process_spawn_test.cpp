/*
 * Drives spawn_worker end to end against real Linux children, then against a fake port for
 * outcomes a real process cannot be made to show. In both halves a launch and an environment go
 * in, and a WorkerProcess comes out with its pipes, a kill token and an exit receiver. Cancelling
 * the token only asks for the kill; the exit report arrives once the io_context has run. Tests
 * therefore cancel or finish the child first, then drive io, then read the result. Log lines are
 * part of the checked behaviour, because some outcomes are visible nowhere else.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <csignal>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/worker/process.hpp"
#include "core/worker/process_linux.hpp"
#include "tests/core/worker/worker_fixture.hpp"
#include "tests/support/descriptors.hpp"
#include "tests/support/fake_process.hpp"
#include "tests/support/io_drive.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/worker_pipe.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace proc = desktop_core::worker::process;
namespace rt = desktop_core::rt;
using desktop_core::util::secret::SecretBytes;
using Pairs = std::vector<std::pair<std::string, std::string>>;
using vq_worker_test::run_task;
using vq_worker_test::run_until;

// The captured environment comes from the given entries alone, so the machine running the tests
// cannot change what a worker is expected to see. The fixed values reappear literally in the
// environment test and must be changed together with it.
proc::WorkerEnvConfig config_with(std::vector<std::string_view> host_env) {
  proc::WorkerEnvConfig config;
  config.ws_auth_token = SecretBytes(std::string_view("tok-xyz"));
  config.analytics_endpoint = "https://ingest.example/v1";
  config.analytics_app_secret = SecretBytes(std::string_view("s3cret"));
  config.run_buffer_path = "/data/analytics-buffer.json";
  config.app_version = "3.0.2";
  config.captured_env = proc::capture_env_from(host_env);
  return config;
}

// The nullopt is the launch's entry, which the error table shows matters: an absent program with
// an entry is reported as failed, without one as missing.
proc::WorkerLaunch stand_in(std::vector<std::string> args, fs::path cwd = fs::temp_directory_path()) {
  return proc::WorkerLaunch{vq_test::stand_in_worker_program(), std::nullopt, std::move(args), std::move(cwd)};
}

// A receiver that closes without a report gives the same empty WorkerExit as a report without a
// code. Tests that must tell the two apart use try_recv directly instead.
asio::awaitable<proc::WorkerExit> exit_of(proc::WorkerProcess& process) {
  auto got = co_await process.exit.recv();
  co_return got ? *got : proc::WorkerExit{};
}

// Members are destroyed in reverse order, so io, declared first, outlives the port and the config.
// Processes made in a test body are gone before any of them.
class RealSpawn : public ::testing::Test {
 protected:
  asio::io_context io;
  vq_test::TempDir dir;
  proc::WorkerEnvConfig config = config_with({});
  std::shared_ptr<desktop_core::worker::process_port::ProcessPort> port =
      desktop_core::worker::process_linux::linux_process_port();

  proc::WorkerProcess spawn(std::vector<std::string> args) {
    auto process = proc::spawn_worker(io.get_executor(), stand_in(std::move(args), dir.path()),
                                      proc::worker_env_for_run(config), *port);
    // ASSERT macros need a function returning void, so a failed start is thrown here and
    // GoogleTest reports the exception as the test's failure.
    if (!process) throw std::runtime_error("spawn failed");
    // The local is the expected, not the process inside it, so the move has to be spelled out; a
    // plain return of *process would ask for a copy.
    return std::move(*process);
  }
};

TEST_F(RealSpawn, TheWorkerSeesExactlyItsEnvironmentArgumentsAndDirectory) {
  ::setenv("USERNAME", "someone", 1);
  // Each entry probes one rule. PATH passes unchanged, the empty TEMP is dropped, Home comes out
  // as HOME, and USERNAME is left out even though it is also set in this process, which would
  // expose a spawn that simply inherited the host's environment.
  config = config_with({"PATH=/usr/bin:/bin", "TEMP=", "USERNAME=someone", "Home=/home/u"});
  const fs::path record = dir / "record.txt";
  auto process = spawn({"--scenario", "exit-before-hello", "--record", record.string()});
  // The record is read only after the exit, so the worker can no longer be writing it.
  const auto exit = run_task(io, exit_of(process));
  ::unsetenv("USERNAME");
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 0u);

  const vq_test::WorkerRecord seen = vq_test::read_worker_record(record);
  // The comparison is on an ordered list, so an extra variable, a missing one or a changed
  // position each fail it.
  EXPECT_EQ(seen.env, (Pairs{{"WS_PORT", "18900"},
                             {"WS_HOST", "127.0.0.1"},
                             {"NODE_ENV", "production"},
                             {"ANALYTICS_ENDPOINT", "https://ingest.example/v1"},
                             {"ANALYTICS_ENABLED", "true"},
                             {"ANALYTICS_APP_SECRET", "s3cret"},
                             {"ANALYTICS_BUFFER_PATH", "/data/analytics-buffer.json"},
                             {"APP_VERSION", "3.0.2"},
                             {"VELQUARIN_HOST_IPC", "stdio"},
                             {"VELQUARIN_DEV_EXTENSION_IDS", ","},
                             {"VELQUARIN_DEV_ALLOW_ANY_EXTENSION_ORIGIN", "0"},
                             {"PATH", "/usr/bin:/bin"},
                             {"HOME", "/home/u"},
                             {"WS_AUTH_TOKEN", "tok-xyz"}}));
  // front() on an empty vector is undefined, so this has to stop the test rather than merely note
  // the failure.
  ASSERT_FALSE(seen.argv.empty());
  EXPECT_EQ(seen.argv.front(), vq_test::stand_in_worker_program().string());
  EXPECT_EQ(seen.cwd, dir.path().string());
}

TEST_F(RealSpawn, OnlyTheThreeStandardStreamsReachTheWorker) {
  // A descriptor of ours without close-on-exec must not leak into the child.
  const int opened = ::open("/dev/null", O_RDONLY);
  const int leaky = ::dup2(opened, 100);  // a copy without close-on-exec
  ::close(opened);
  // A failed open ends here as well: dup2 of -1 returns -1, not 100. The high number keeps the
  // copy clear of the low descriptors that the shell and ls open for themselves.
  ASSERT_EQ(leaky, 100);
  const fs::path fds = dir / "fds.txt";
  // The shell redirects ls into the file, so the listing shows the descriptors of a process two
  // steps below the host, and anything inheritable would have passed through both.
  proc::WorkerLaunch launch{"/bin/sh", std::nullopt, {"-c", "ls /proc/self/fd > " + fds.string()}, dir.path()};
  auto process = proc::spawn_worker(io.get_executor(), launch, proc::worker_env_for_run(config), *port);
  ASSERT_TRUE(process);
  ASSERT_TRUE(run_task(io, exit_of(*process)));
  ::close(leaky);
  std::ifstream in(fds);
  std::vector<std::string> open;
  for (std::string line; std::getline(in, line);) open.push_back(line);
  // 0, 1, 2 and the descriptor ls opens to read the directory.
  EXPECT_LE(open.size(), 4u);
  // With a leak the list would be 0, 1, 2, 3 and 100, which already breaks the limit of four. This
  // check still catches it if one of the other entries were absent.
  EXPECT_THAT(open, ::testing::Not(::testing::Contains(std::to_string(leaky))));
}

TEST_F(RealSpawn, TheHostsEndsOfALaunchAreCloseOnExec) {
  // The worker gets its three streams; no other child (a second worker, the web view's) may get the host's ends.
  const vq_test::DescriptorBaseline baseline;
  auto running = spawn({"--scenario", "no-read"});
  // The three pipe ends, the pidfd and its copy for the reactor.
  EXPECT_GE(baseline.opened().size(), 5u) << testing::PrintToString(baseline.opened());
  // The baseline was taken before the spawn, so this looks at what the launch itself opened and
  // not at descriptors the test runner already held.
  EXPECT_THAT(baseline.inheritable(), testing::IsEmpty());
  running.kill.cancel();
  ASSERT_TRUE(run_task(io, exit_of(running)));
}

// Covers both sides of one race. A kill we delivered is reported as code 1, although a signalled
// process has no exit code of its own; a worker that had already ended with 3 keeps its 3 even if
// a kill is requested before the exit is noticed.
TEST_F(RealSpawn, OurKillReportsCodeOneAndASelfExitItsCode) {
  auto running = spawn({"--scenario", "no-read"});
  running.kill.cancel();
  const auto killed = run_task(io, exit_of(running));
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->code, 1u);

  auto exiting = spawn({"--scenario", "exit-before-hello", "--exit-code", "3"});
  // The io_context is not running, so the watcher sees the exit and the kill request together.
  ASSERT_TRUE(vq_test::process_ended(exiting.pid, std::chrono::seconds(10)));
  // Cancelled before io runs again, so the watcher cannot have handled the exit first. Running io
  // earlier would turn this into the ordinary case.
  exiting.kill.cancel();
  const auto own = run_task(io, exit_of(exiting));
  ASSERT_TRUE(own);
  EXPECT_EQ(own->code, 3u);
}

TEST_F(RealSpawn, WritingToAWorkerThatIsGoneAnswersAnError) {
  auto process = spawn({"--scenario", "exit-before-hello"});
  // Waiting for the exit guarantees that the read end of stdin is closed. While the worker lives,
  // 1024 bytes would just fit into the pipe's buffer and the write would succeed.
  ASSERT_TRUE(run_task(io, exit_of(process)));
  const std::string bytes(1024, 'x');
  // The coroutine reaches its captures through the lambda object, a temporary that lives until the
  // end of this full expression. It has to be run to completion inside run_task and not stored for
  // later.
  auto wrote = run_task(io, [&]() -> asio::awaitable<std::error_code> {
    auto result = co_await process.stdin_pipe->write_some(std::span<const char>(bytes.data(), bytes.size()));
    co_return result.error;
  }());
  ASSERT_TRUE(wrote) << "the host is still here";
  // By default a write to a pipe without readers raises SIGPIPE, which ends the process. Getting
  // an error code back shows that the signal did not take the host down.
  EXPECT_EQ(*wrote, std::errc::broken_pipe);
}

TEST_F(RealSpawn, DroppingTheProcessKillsTheWorkerAndItsGrandchild) {
  vq_test::LogCapture logs;
  const fs::path pid_file = dir / "grandchild.pid";
  auto process = spawn({"--ignore-eof", "--grandchild", pid_file.string()});
  // The file exists before the pid is in it, so its size is checked too; the existence test comes
  // first because file_size throws on a missing file.
  ASSERT_TRUE(run_until(io, [&] { return fs::exists(pid_file) && fs::file_size(pid_file) > 0; }));
  // Taken now because the process object is moved away below.
  const int worker = process.pid;
  int grandchild = 0;
  std::ifstream(pid_file) >> grandchild;
  ASSERT_GT(grandchild, 0);
  {
    // Takes over ownership so that the end of this scope destroys the process, and with it the
    // exit receiver. From then on the log line is the remaining sign that the exit was collected.
    proc::WorkerProcess dropped = std::move(process);
  }
  ASSERT_TRUE(run_until(io, [&] { return logs.contains("DEBUG desktop_core::worker::process: worker process exited exit=code 1"); }));
  EXPECT_TRUE(vq_test::process_ended(grandchild, std::chrono::seconds(5)));
  // Signal 0 delivers nothing and only checks that the pid exists. It still succeeds for a zombie,
  // so a failure means the worker was waited for, not merely dead.
  EXPECT_NE(::kill(worker, 0), 0) << "the worker is reaped";
}

// Starts the child through the port directly, so there is no watcher and no kill token that could
// explain its death. The end of the starting thread is the sole cause, which is why a host must
// start workers from a thread that lives as long as they should.
TEST_F(RealSpawn, AWorkerDiesWithTheThreadThatStartedIt) {
  const auto request = proc::worker_command(stand_in({"--scenario", "no-read"}, dir.path()),
                                            proc::worker_env_for_run(config));
  std::unique_ptr<desktop_core::worker::process_port::Child> child;
  std::thread([&] {
    auto started = port->spawn(io.get_executor(), request);
    if (started) child = std::move(*started);
  }).join();
  ASSERT_TRUE(child);
  // The raw status is read only after the wait reports ready.
  auto ended = run_task(io, [&]() -> asio::awaitable<rt::WaitStatus> { co_return co_await child->exited(); }());
  ASSERT_EQ(ended, rt::WaitStatus::ready);
  const auto status = child->exit_status();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->how, desktop_core::worker::process_port::RawExit::How::signalled);
  EXPECT_EQ(status->value, SIGKILL);
  // The same SIGKILL is read as code 1 when the kill was ours; with false as the second argument
  // it stays an exit without a code.
  EXPECT_EQ(proc::read_exit_status(status, false), proc::WorkerExit{}) << "not our kill: no code";
}

TEST_F(RealSpawn, SpawnErrorsTellAMissingProgramFromAFailedStart) {
  vq_test::LogCapture logs;
  const fs::path not_executable = dir / "plain.exe";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before any case tries to start it.
  std::ofstream(not_executable) << "not a program";
  struct Case {
    const char* name;
    proc::WorkerLaunch launch;
    proc::SpawnError expected;
    bool logged;
  };
  // worker.bat is never created, yet the result is refused and not missing, so the decision rests
  // on the name and comes before any attempt to start. That is also why it logs nothing.
  const Case cases[] = {
      {"missing program", proc::WorkerLaunch{dir / "absent.exe", std::nullopt, {}, dir.path()},
       proc::SpawnError::missing, true},
      {"missing program with an entry", proc::WorkerLaunch{dir / "absent.exe", dir / "entry.js", {}, dir.path()},
       proc::SpawnError::failed, true},
      {"not executable", proc::WorkerLaunch{not_executable, std::nullopt, {}, dir.path()}, proc::SpawnError::failed,
       true},
      {"missing directory", stand_in({}, dir / "absent-dir"), proc::SpawnError::failed, true},
      {"refused", proc::WorkerLaunch{dir / "worker.bat", std::nullopt, {}, dir.path()}, proc::SpawnError::refused,
       false},
  };
  for (const auto& c : cases) {
    // Without this, the warning of an earlier case would satisfy the check of a later one.
    logs.clear();
    auto process = proc::spawn_worker(io.get_executor(), c.launch, proc::worker_env_for_run(config), *port);
    ASSERT_FALSE(process) << c.name;
    EXPECT_EQ(process.error(), c.expected) << c.name;
    EXPECT_EQ(logs.find("worker process could not be started").has_value(), c.logged) << c.name;
  }
  // The log still holds the last case alone, so this widens the refused check from one warning to
  // no lines at all.
  EXPECT_THAT(logs.lines(), ::testing::IsEmpty());
  logs.clear();
  auto missing = proc::spawn_worker(io.get_executor(), cases[0].launch, proc::worker_env_for_run(config), *port);
  EXPECT_THAT(logs.lines(),
              ::testing::ElementsAre("WARN desktop_core::worker::process: worker process could not be started kind=NotFound"));
  // A default-constructed executor has no context behind it to watch the child, and the call
  // answers with an error.
  EXPECT_EQ(proc::spawn_worker(asio::any_io_executor(), stand_in({}), proc::worker_env_for_run(config), *port).error(),
            proc::SpawnError::failed)
      << "no runtime";
}

// The cases a real process cannot show.
class FakeSpawn : public ::testing::Test {
 protected:
  asio::io_context io;
  vq_test::FakeProcessPort port;
  vq_test::LogCapture logs;

  std::expected<proc::WorkerProcess, proc::SpawnError> spawn() {
    // The port is passed by reference and stays a fixture member, so tests can steer it before the
    // spawn and inspect its children afterwards.
    return proc::spawn_worker(io.get_executor(), stand_in({}), proc::worker_env_for_run(config_with({})), port);
  }
};

TEST_F(FakeSpawn, AKillThatIsNotDeliveredStillWaitsForTheExit) {
  // Must be set before the kill is requested. EPERM is logged as PermissionDenied, the same kind
  // that EACCES gets in the job test below.
  port.kill_error = std::make_error_code(std::errc::operation_not_permitted);
  auto process = spawn();
  ASSERT_TRUE(process);
  auto& child = *port.children.back();
  process->kill.cancel();
  vq_test::drain(io);
  EXPECT_EQ(child.kills.load(), 1);
  EXPECT_TRUE(logs.contains("DEBUG desktop_core::worker::process: worker kill was not delivered kind=PermissionDenied"));
  // A failed kill must not count as an exit: the child may still be running, and a report now
  // would lose the 7 it ends with later.
  EXPECT_FALSE(process->exit.try_recv()) << "no report before the exit";
  child.finish_with_code(7);
  vq_test::drain(io);
  EXPECT_EQ(process->exit.try_recv(), (proc::WorkerExit{7u}));
  EXPECT_TRUE(child.released.load());
  // The child and its job are let go only after the exit was seen, once each kill attempt is over;
  // a count other than 1 would mean a leaked or doubly closed job.
  EXPECT_EQ(port.jobs_closed->load(), 1);
}

TEST_F(FakeSpawn, AnExitNeverReportedLeavesTheReceiverWaiting) {
  port.ignores_kill = true;
  auto process = spawn();
  ASSERT_TRUE(process);
  process->kill.cancel();
  vq_test::drain(io);
  EXPECT_EQ(port.children.back()->kills.load(), 1);
  // Code 1 is not assumed from having asked for the kill. With no exit from the child there is no
  // report, and the child stays held.
  EXPECT_FALSE(process->exit.try_recv());
  EXPECT_FALSE(port.children.back()->released.load());
}

TEST_F(FakeSpawn, ExitStatusesAsReported) {
  struct Case {
    const char* name;
    std::function<void(vq_test::FakeChildControl&)> end;
    bool kill_first;
    proc::WorkerExit expected;
    // A nullptr means that no line is looked for, not that the log must be empty.
    const char* line;
  };
  using Raw = desktop_core::worker::process_port::RawExit;
  const Case cases[] = {
      {"own exit", [](auto& c) { c.finish_with_code(76); }, false, {76u}, nullptr},
      {"our kill", [](auto&) {}, true, {1u}, nullptr},
      {"someone else's SIGKILL", [](auto& c) { c.finish({Raw::How::signalled, SIGKILL}); }, false, {}, nullptr},
      {"a crash signal", [](auto& c) { c.finish({Raw::How::signalled, SIGSEGV}); }, false, {}, nullptr},
      {"unreadable", [](auto& c) { c.finish_unreadable(std::make_error_code(std::errc::no_child_process)); }, false,
       {}, "WARN desktop_core::worker::process: worker exit status could not be read kind=Uncategorized"},
  };
  for (const auto& c : cases) {
    logs.clear();
    auto process = spawn();
    ASSERT_TRUE(process) << c.name;
    // The fake ends its child when killed, so the "our kill" case needs no further step in its end
    // function. The request is made before io is drained, as in the real race above.
    if (c.kill_first) process->kill.cancel();
    c.end(*port.children.back());
    vq_test::drain(io);
    // An empty receive does not compare equal to WorkerExit{}, so the cases expecting {} still
    // require that a report arrived, just without a code.
    EXPECT_EQ(process->exit.try_recv(), c.expected) << c.name;
    if (c.line) {
      EXPECT_TRUE(logs.contains(c.line)) << c.name;
    }
  }
}

TEST_F(FakeSpawn, AJobThatCannotBeSetUpLeavesTheWorkerRunning) {
  // The job is an extra safeguard, so its failure is logged and the spawn still succeeds, with
  // exits reported as usual.
  port.assign_error = std::make_error_code(std::errc::permission_denied);
  auto process = spawn();
  ASSERT_TRUE(process);
  EXPECT_TRUE(logs.contains(
      "WARN desktop_core::worker::job: worker job object not set up; the worker runs without it kind=PermissionDenied"));
  port.children.back()->finish_with_code(0);
  vq_test::drain(io);
  EXPECT_EQ(process->exit.try_recv(), (proc::WorkerExit{0u}));
}

TEST_F(FakeSpawn, AMissingPipeEndFailsAndReleasesTheChild) {
  // The child has already been started when the gap is noticed, so the failing path has to release
  // it; otherwise a worker would run on with nobody holding it.
  port.stdout_missing = true;
  auto process = spawn();
  ASSERT_FALSE(process);
  EXPECT_EQ(process.error(), proc::SpawnError::failed);
  EXPECT_TRUE(logs.contains("WARN desktop_core::worker::process: worker process has no pipes"));
  EXPECT_TRUE(port.children.back()->released.load());
}

}  // namespace
