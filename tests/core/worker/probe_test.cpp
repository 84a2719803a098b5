#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/rt/blocking.hpp"
#include "core/rt/clock.hpp"
#include "core/rt/spawn.hpp"
#include "core/worker/probe.hpp"
#include "core/worker/process_linux.hpp"
#include "tests/core/worker/worker_fixture.hpp"
#include "tests/support/fake_process.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/worker_pipe.hpp"

namespace desktop_core::worker::probe {
// GoogleTest finds PrintTo by argument-dependent lookup, so it has to live in the namespace of the
// probe types. It makes a failed comparison show the checks or the error code instead of raw
// bytes.
void PrintTo(const ProbeOutcome& outcome, std::ostream* out) {
  if (outcome) {
    *out << "checks:";
    for (const auto& c : *outcome) *out << " " << c.id << "=" << c.ok;
  } else {
    *out << outcome.error().code_name() << " byte " << int(outcome.error().hello_error()) << " code "
         << (outcome.error().exit_code() ? std::to_string(*outcome.error().exit_code()) : "none");
  }
}
}  // namespace desktop_core::worker::probe

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace probe = desktop_core::worker::probe;
namespace proc = desktop_core::worker::process;
namespace rt = desktop_core::rt;
using namespace std::chrono_literals;
using probe::ProbeFailure;
using vq_worker_test::run_until;

// One move of the virtual clock, made only after the probe has reached the matching sleep.
struct Step {
  rt::Duration at;           // the wake-up, from the probe's start, to move the clock to
  const char* after = nullptr;  // a log line to wait for before
};

// Holds what every probe run needs. Members are destroyed in reverse order, so the log capture and
// the thread pool go before the clock, the directory and the io_context.
class Probe : public ::testing::Test {
 protected:
  asio::io_context io;
  vq_test::TempDir dir;
  std::shared_ptr<rt::VirtualClock> clock = std::make_shared<rt::VirtualClock>();
  rt::BlockingPool pool{4, "probe-test"};
  vq_test::LogCapture logs;
  fs::path probe_dir = dir / "probes" / "0123456789abcdef0123456789abcdef";

  // Only the parent is created. The probe makes its own directory and refuses one that exists
  // already.
  void SetUp() override { fs::create_directories(probe_dir.parent_path()); }

  probe::ProbeContext context(std::vector<std::string> args,
                              std::shared_ptr<desktop_core::worker::process_port::ProcessPort> port = nullptr) {
    probe::ProbeContext c;
    c.launch = proc::WorkerLaunch{vq_test::stand_in_worker_program(), std::nullopt, std::move(args), "/"};
    // A real value is set here so that its absence from the worker's environment is the probe's
    // doing and not an empty setting.
    c.settings.ws_auth_token = desktop_core::util::secret::SecretBytes(std::string_view("never-sent"));
    c.settings.app_version = "3.0.2";
    c.processes = port ? port : desktop_core::worker::process_linux::linux_process_port();
    c.clock = clock;
    c.blocking = &pool;
    // An empty capture keeps the variables of the machine running the tests out of the worker's
    // environment.
    c.capture_env = [] { return proc::CapturedEnv{}; };
    return c;
  }

  // Runs the probe, moving the virtual clock at each step once the probe sleeps until that instant.
  std::optional<probe::ProbeOutcome> run(const probe::ProbeContext& c, std::vector<Step> steps = {},
                                         const fs::path* where = nullptr) {
    // All steps count from this instant, not from the step before. The clock is shared by all runs
    // in a test and is not reset, so a later run starts at a later time.
    const rt::Instant start = clock->now();
    auto handle = rt::spawn(io.get_executor(), probe::probe_worker(c, where ? *where : probe_dir), {"test", "probe panicked"});
    for (const Step& step : steps) {
      const rt::Instant at = start + step.at;
      // The next wake-up must equal the expected instant exactly, which shows that the probe has
      // armed this very deadline. In the no-read case the hello line is awaited as well, so the 30
      // s limit is tested after a finished handshake.
      const bool due = run_until(io, [&] {
        return (step.after == nullptr || logs.contains(step.after)) && clock->next_wake() == at;
      });
      if (!due) {
        ADD_FAILURE() << "the probe never slept until +" << std::chrono::duration_cast<std::chrono::milliseconds>(step.at).count() << " ms";
        handle.abort();
        // The aborted task still needs the io_context to run before it ends, so it is driven to
        // its finish before returning.
        run_until(io, [&] { return handle.finished(); });
        return std::nullopt;
      }
      clock->advance_to(at);
    }
    if (!run_until(io, [&] { return handle.finished(); })) return std::nullopt;
    auto outcome = handle.take();
    // An empty result means that the task itself did not deliver, for instance after an abort. A
    // probe that ran and failed still comes back as a value, with its ProbeFailure inside.
    if (!outcome || !*outcome) return std::nullopt;
    return std::move(**outcome);
  }
};

TEST_F(Probe, OutcomesAgainstTheStandInWorker) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<Step> steps;
    probe::ProbeOutcome expected;
    std::vector<std::string> lines;  // lines that must appear, in this order
  };
  using Checks = std::vector<probe::ProbeCheck>;
  // A check reporting false does not fail the probe: the first case still logs "probe passed
  // checks=2". Before the hello, exit code 76 gives the same handshake(20) as a hello with another
  // protocol, while exit code 3 is kept as bad_exit(3). After the hello, a good result is not
  // enough: exit code 1 or a malformed frame following it still turns the outcome into a failure.
  // A worker that closes its output but keeps running gets 3 s, is then killed, and ends as
  // bad_exit(1).
  const Case cases[] = {
      {"two checks, one false",
       {"--fail-check", "2"},
       {},
       Checks{{"check-1", true, "stand-in check 1"}, {"check-2", false, "stand-in check 2"}},
       {"INFO desktop_core::worker::probe: probe check id=check-1 ok=true",
        "INFO desktop_core::worker::probe: probe check id=check-2 ok=false",
        "INFO desktop_core::worker::probe: probe passed checks=2"}},
      {"exit 0 before the hello",
       {"--scenario", "exit-before-hello"},
       {},
       std::unexpected(ProbeFailure::handshake(15)),
       {"WARN desktop_core::worker::probe: probe failed code=handshake error=probe handshake failed"}},
      {"exit 76 before the hello", {"--scenario", "exit-before-hello", "--exit-code", "76"}, {},
       std::unexpected(ProbeFailure::handshake(20)), {}},
      {"exit 3 before the hello",
       {"--scenario", "exit-before-hello", "--exit-code", "3"},
       {},
       std::unexpected(ProbeFailure::bad_exit(3)),
       {"WARN desktop_core::worker::probe: probe failed code=bad_exit error=probe worker exited abnormally"}},
      {"another protocol", {"--scenario", "wrong-protocol"}, {}, std::unexpected(ProbeFailure::handshake(20)), {}},
      {"silent: the hello times out", {"--scenario", "silent"}, {{10s}}, std::unexpected(ProbeFailure::handshake(18)),
       {}},
      {"hello, then nothing for 30 s",
       {"--scenario", "no-read"},
       {{30s, "INFO desktop_core::worker::handshake: worker hello received runtime=standin/1.0.0 version=3.0.2"}},
       std::unexpected(ProbeFailure::timeout()),
       {"WARN desktop_core::worker::probe: probe failed code=timeout error=probe worker did not finish in time"}},
      {"65 checks",
       {"--checks", "65"},
       {},
       std::unexpected(ProbeFailure::no_result()),
       {"WARN desktop_core::worker::probe: probe failed code=no_result error=probe worker gave no valid result"}},
      {"checks read, then exit 1", {"--exit-code", "1"}, {}, std::unexpected(ProbeFailure::bad_exit(1)), {}},
      {"a malformed frame after the result",
       {"--scenario", "frame-kind-4"},
       {},
       std::unexpected(ProbeFailure::no_result()),
       {"WARN desktop_core::worker::probe: probe worker output did not end cleanly cause=unknown_kind"}},
      {"output closed, worker keeps running",
       {"--scenario", "close-stdout"},
       {{3s, "INFO desktop_core::worker::probe: probe check id=check-2 ok=true"}},
       std::unexpected(ProbeFailure::bad_exit(1)),
       {"WARN desktop_core::worker::probe: probe worker closed its output and did not exit; killing it"}},
  };
  for (const auto& c : cases) {
    logs.clear();
    SCOPED_TRACE(c.name);
    // Each case uses the same probe_dir, so a run that failed to remove it would make the next one
    // fail as already existing.
    const auto outcome = run(context(c.args), c.steps);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, c.expected);
    const auto lines = logs.lines();
    auto at = lines.begin();
    for (const auto& line : c.lines) {
      // The search resumes from the last match, so other lines may lie in between but the order
      // must hold. After one miss the position stays at the end, and the remaining lines are
      // reported as missing too.
      at = std::find(at, lines.end(), line);
      EXPECT_NE(at, lines.end()) << "missing or out of order: " << line;
    }
    EXPECT_FALSE(fs::exists(probe_dir)) << "the probe directory is removed";
  }
}

TEST_F(Probe, TheWorkerGetsNoTokenAndItsBufferInTheProbeDirectory) {
  const fs::path record = dir / "record.txt";
  const auto outcome = run(context({"--record", record.string()}));
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(*outcome);
  const auto seen = vq_test::read_worker_record(record);
  std::map<std::string, std::string> env(seen.env.begin(), seen.env.end());
  EXPECT_FALSE(env.contains("WS_AUTH_TOKEN"));
  EXPECT_FALSE(env.contains("ANALYTICS_DEVICE_ID"));
  // operator[] inserts an empty string for a missing name, so an absent variable fails the
  // comparison here instead of throwing.
  EXPECT_EQ(env["ANALYTICS_ENABLED"], "false");
  EXPECT_EQ(env["ANALYTICS_BUFFER_PATH"], (probe_dir / "analytics-buffer.json").string());
  // The launch asked for "/" as working directory; the probe replaces it with the parent of its
  // own directory.
  EXPECT_EQ(seen.cwd, probe_dir.parent_path().string());
}

TEST_F(Probe, RefusalsBeforeTheSpawn) {
  struct Case {
    const char* name;
    fs::path where;
    ProbeFailure expected;
    std::vector<std::string> lines;
  };
  fs::create_directories(probe_dir);
  // The file marks the directory as someone else's. It must survive every refusal below, which the
  // check after the loop confirms.
  std::ofstream(probe_dir / "keep.txt") << "mine";
  // The cases separate three spawn errors: probe_dir_exists for a directory that is already there,
  // refused for a path that is unusable as such, and failed for one whose creation the system
  // rejects. The root path is refused without any log line.
  const Case cases[] = {
      {"exists already", probe_dir, ProbeFailure::spawn(proc::SpawnError::probe_dir_exists),
       {"WARN desktop_core::worker::probe: probe directory exists already; not taken over",
        "WARN desktop_core::worker::probe: probe failed code=spawn error=probe worker could not be started"}},
      {"relative", "probes/abc", ProbeFailure::spawn(proc::SpawnError::refused),
       {"WARN desktop_core::worker::probe: probe refused: the buffer path is unusable",
        "WARN desktop_core::worker::probe: probe failed code=spawn error=probe worker could not be started"}},
      {"ends in ..", dir / "probes" / "..", ProbeFailure::spawn(proc::SpawnError::refused),
       {"WARN desktop_core::worker::probe: probe refused: the buffer path is unusable",
        "WARN desktop_core::worker::probe: probe failed code=spawn error=probe worker could not be started"}},
      {"no parent", "/", ProbeFailure::spawn(proc::SpawnError::refused), {}},
      {"parent missing", dir / "absent" / "p", ProbeFailure::spawn(proc::SpawnError::failed),
       {"WARN desktop_core::worker::probe: probe directory could not be created kind=NotFound",
        "WARN desktop_core::worker::probe: probe failed code=spawn error=probe worker could not be started"}},
  };
  for (const auto& c : cases) {
    logs.clear();
    SCOPED_TRACE(c.name);
    const auto outcome = run(context({}), {}, &c.where);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, probe::ProbeOutcome(std::unexpected(c.expected)));
    // The whole log is compared here, so an additional line fails the test as much as a missing
    // one.
    EXPECT_EQ(logs.lines(), c.lines);
  }
  EXPECT_TRUE(fs::exists(probe_dir / "keep.txt")) << "an existing directory is left alone";

  logs.clear();
  probe::ProbeContext none = context({});
  none.launch.reset();
  // A path that does not exist yet rules out the refusal for an existing directory, so the missing
  // launch is the only possible cause.
  const fs::path fresh = dir / "probes" / "fresh";
  const auto outcome = run(none, {}, &fresh);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, probe::ProbeOutcome(std::unexpected(ProbeFailure::spawn(proc::SpawnError::missing))));
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"WARN import: probe: no worker in this build"});
  EXPECT_FALSE(fs::exists(fresh));
}

// Follows a worker that sends a valid result, closes its output and never exits, even when killed.
// The probe waits 3 s for the exit, kills once, waits 3 s more and then gives up.
TEST_F(Probe, AWorkerThatIgnoresTheKillIsNotWaitedForTwice) {
  auto port = std::make_shared<vq_test::FakeProcessPort>();
  port->ignores_kill = true;
  auto handle = rt::spawn(io.get_executor(), probe::probe_worker(context({}, port), probe_dir), {"test", "probe panicked"});
  // The child appears only after the io_context has run the probe up to its spawn, so there is
  // nothing to write to before this.
  ASSERT_TRUE(run_until(io, [&] { return !port->children.empty(); }));
  auto& child = *port->children.back();
  child.stdout_pipe->write(vq_test::encode_wire_frame(
      0, 1, R"({"protocol":1,"runtime":"fake/1.0.0","type":"worker-hello","version":"3.0.2"})"));
  child.stdout_pipe->write(
      vq_test::encode_wire_frame(0, 1, R"({"checks":[{"id":"disk","ok":true}],"type":"probe-result"})"));
  // Ends the output without ending the process, which moves the probe from reading to waiting for
  // the exit.
  child.stdout_pipe->close_write();
  // The virtual clock has not moved since the spawn, so the wait for the exit also begins here:
  // the first deadline is start + 3 s and the second start + 6 s.
  const rt::Instant start = clock->now();
  ASSERT_TRUE(run_until(io, [&] { return clock->next_wake() == start + 3s; }));
  clock->advance(3s);
  ASSERT_TRUE(run_until(io, [&] { return clock->next_wake() == start + 6s; }));
  EXPECT_EQ(child.kills.load(), 1);
  clock->advance(3s);
  // The clock is not moved again, so a third wait would keep the task from finishing and fail this
  // line.
  ASSERT_TRUE(run_until(io, [&] { return handle.finished(); }));
  auto outcome = handle.take();
  ASSERT_TRUE(outcome && *outcome);
  // No exit was ever observed, so the failure carries no exit code.
  EXPECT_EQ(**outcome, probe::ProbeOutcome(std::unexpected(ProbeFailure::bad_exit(std::nullopt))));
  EXPECT_EQ(child.kills.load(), 1) << "no second kill and no second wait";
  EXPECT_THAT(logs.lines(), ::testing::IsSupersetOf(
                                {"WARN desktop_core::worker::probe: probe worker closed its output and did not exit; killing it",
                                 "WARN desktop_core::worker::probe: probe worker was not reaped in time after the kill"}));
  EXPECT_FALSE(fs::exists(probe_dir));
}

// Aborts a probe in the middle of its work. The worker has to be killed along with the process it
// started, and the directory may go only after the worker's exit.
TEST_F(Probe, DroppingTheProbeKillsTheWorkerThenRemovesTheDirectory) {
  const fs::path pid_file = dir / "worker.pid";
  auto handle = rt::spawn(io.get_executor(),
                          probe::probe_worker(context({"--scenario", "no-read", "--grandchild", pid_file.string()}), probe_dir),
                          {"test", "probe panicked"});
  // Waiting for the hello makes sure that the worker is running and the directory exists before
  // the abort.
  ASSERT_TRUE(run_until(io, [&] { return logs.find("worker hello received").has_value(); }));
  ASSERT_TRUE(fs::exists(probe_dir));
  handle.abort();
  ASSERT_TRUE(run_until(io, [&] { return handle.finished(); }));
  // Awaited separately from the handle, because the cleanup may still be running when the aborted
  // task counts as finished.
  ASSERT_TRUE(run_until(io, [&] { return !fs::exists(probe_dir); }));
  // Checked without further waiting: the exit line must already be there once the directory is
  // gone, which is what proves the order.
  EXPECT_TRUE(logs.contains("DEBUG desktop_core::worker::process: worker process exited exit=code 1"))
      << "removed after the worker's exit";
  int grandchild = 0;
  std::ifstream(pid_file) >> grandchild;
  // If the file could not be read, the number stays 0 or becomes 0, and this stops the test before
  // it asks about a process that was never recorded.
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(vq_test::process_ended(grandchild));
}

}  // namespace
