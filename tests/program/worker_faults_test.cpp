// The worker misbehaving in the ways a real one can, and its port taken by another program: the app stays up, says
// what happened, takes a second launch over, and still ends with 0 and nothing left running.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include "tests/program/program_checks.hpp"
#include "tests/support/program/program_case.hpp"

namespace program_suite {
namespace {

using testing::HasSubstr;
using vq_test::WorkerSetup;

struct WorkerFault {
  std::string name;
  WorkerSetup worker;
  std::vector<std::string> shows;  // lines of the program's log, each awaited in turn
  std::string worker_log;          // what server.log holds, when the fault leaves a line there
  int starts = -1;                 // the worker's starts once the fault has shown, and still at the end; -1: any

  friend void PrintTo(const WorkerFault& fault, std::ostream* out) { *out << fault.name; }
};

class WorkerFaults : public testing::TestWithParam<WorkerFault> {};

TEST_P(WorkerFaults, TheAppStaysUpAndEndsCleanly) {
  const WorkerFault& fault = GetParam();
  vq_test::ProgramCase c(fault.worker);
  ASSERT_EQ(c.setup_error(), "");
  vq_test::ProgramRun& app = c.launch();
  for (const std::string& line : fault.shows) ASSERT_TRUE(app.wait_for(line)) << line << "\n" << app.err();
  if (!fault.worker_log.empty()) {
    EXPECT_TRUE(vq_test::eventually([&] {
      return vq_test::read_file(c.logs_dir() / "server.log").find(fault.worker_log) != std::string::npos;
    })) << vq_test::read_file(c.logs_dir() / "server.log");
  }
  if (fault.starts >= 0) {
    EXPECT_EQ(worker_starts(c), fault.starts);
  }
  EXPECT_TRUE(hands_over_a_second_launch(c, app));
  EXPECT_TRUE(ends_cleanly(c, app));
  // No restart after the app gave up (the second launch and the exit start none).
  if (fault.starts >= 0) {
    EXPECT_EQ(worker_starts(c), fault.starts);
  }
}

const std::string kCrashed = "WARN desktop_core::worker::supervisor::exit: worker crashed";

INSTANTIATE_TEST_SUITE_P(
    Program, WorkerFaults,
    testing::Values(
        // Three crashes (at once, after 1 s, after 15 s) make the crash loop: no fourth start.
        WorkerFault{"CrashesAtEveryStart", WorkerSetup::stand_in({"--scenario", "crash"}),
                    {std::string(kHello), kCrashed, std::string(kCrashLoop), notice("desktop.ux.errorCrashed")}, "",
                    3},
        WorkerFault{"ExitsAtOnceWithCode1", WorkerSetup::stand_in({"--scenario", "exit-before-hello", "--exit-code", "1"}),
                    {kCrashed, std::string(kCrashLoop), notice("desktop.ux.errorCrashed")}, "", 3},
        WorkerFault{"IsMissing", WorkerSetup::missing(), {std::string(kLaunchRecorded)},
                    "worker command: the packaged worker is missing next to the app binary\n", 0},
        WorkerFault{"IsNotExecutable", WorkerSetup::not_executable(),
                    {"WARN desktop_core::worker::supervisor::start: worker could not be spawned",
                     notice("desktop.ux.errorStartFailed")},
                    "", 0},
        WorkerFault{"ClosesItsOutputAtOnce", WorkerSetup::stand_in({"--scenario", "close-stdout", "--fault-first"}),
                    {"worker closed its output before the hello and did not exit; killing it", kCrashed}, "", -1},
        WorkerFault{"WritesAMalformedFrame", WorkerSetup::stand_in({"--scenario", "frame-kind-0"}),
                    {"IPC transport died cause=unknown_kind", kCrashed + " cause=unknown_kind"}, "", -1},
        WorkerFault{"WritesAnOversizedFrame", WorkerSetup::stand_in({"--scenario", "frame-length-over"}),
                    {"IPC transport died cause=length_out_of_range", kCrashed + " cause=length_out_of_range"}, "", -1}),
    [](const testing::TestParamInfo<WorkerFault>& info) { return info.param.name; });

TEST(WorkerFault, IgnoringTheShutdownCostsTheExitNoMoreThanItsDeadline) {
  vq_test::ProgramCase c(WorkerSetup::stand_in({"--ignore-shutdown"}));
  ASSERT_EQ(c.setup_error(), "");
  vq_test::ProgramRun& app = c.launch();
  ASSERT_TRUE(app.wait_for(kHello)) << app.err();
  // The exit's deadline is 16 s at the most, with a margin for a loaded machine.
  EXPECT_TRUE(ends_cleanly(c, app, SIGTERM, std::chrono::seconds(20)));
  EXPECT_THAT(app.err(), HasSubstr("worker did not exit after shutdown; killing it"));
  EXPECT_THAT(vq_test::read_file(c.logs_dir() / "server.log"), HasSubstr("shutdown requested; ignoring it"));
}

TEST(WorkerFault, AHeldPortTakesThePortInUsePath) {
  vq_test::ProgramCase c;
  ASSERT_EQ(c.setup_error(), "");
  ASSERT_TRUE(c.hold_port(18900)) << c.setup_error();
  vq_test::ProgramRun& app = c.launch();
  ASSERT_TRUE(app.wait_for(notice("desktop.ux.errorPortInUse"))) << app.err();
  EXPECT_THAT(app.err(), Not(HasSubstr(std::string(kHello))));
  EXPECT_EQ(worker_starts(c), 0);
  EXPECT_TRUE(hands_over_a_second_launch(c, app));
  EXPECT_TRUE(ends_cleanly(c, app));
}

TEST(WorkerFault, AStderrFloodKeepsTheLogsBoundedAndTheAppAnswering) {
  // For 10 s a helper of the worker writes lines to the worker's standard error as fast as it can; when it is done
  // it leaves a file, the event the test waits on.
  vq_test::ProgramCase c;
  ASSERT_EQ(c.setup_error(), "");
  const std::filesystem::path done = c.root() / "flood.done";
  c.set_worker(WorkerSetup::stand_in(
      {}, "( /usr/bin/timeout 10 /usr/bin/yes 'velquarin-worker: a line of a flood on stderr' >&2; : >" +
              done.string() + " ) &"));
  vq_test::ProgramRun& app = c.launch();
  ASSERT_TRUE(app.wait_for(kHello)) << app.err();
  EXPECT_TRUE(hands_over_a_second_launch(c, app));
  ASSERT_TRUE(vq_test::eventually([&] { return std::filesystem::exists(done); })) << app.err();
  // server.log rotates once it has reached 5 MiB (after the write of at most one 64 KiB copy buffer) into five
  // copies, the oldest dropped: six files of at most 5 MiB and a buffer each.
  EXPECT_GT(c.worker_log_bytes(), 5u << 20);
  EXPECT_LE(c.worker_log_bytes(), 6u * ((5u << 20) + (64u << 10)));
  // The app's own log carries none of it.
  EXPECT_LT(c.daily_logs().size(), 1u << 20);
  EXPECT_TRUE(hands_over_a_second_launch(c, app));
  EXPECT_TRUE(ends_cleanly(c, app));
}

// The bytes the process has written so far (/proc/<pid>/io), none when it cannot be read.
std::optional<std::uint64_t> written_bytes(pid_t pid) {
  std::istringstream io(vq_test::read_file("/proc/" + std::to_string(pid) + "/io"));
  std::string line;
  while (std::getline(io, line)) {
    if (line.starts_with("wchar: ")) return std::stoull(line.substr(7));
  }
  return std::nullopt;
}

TEST(WorkerFault, AFloodOfLargeMessagesIsBoundedAndGivenBack) {
  constexpr std::uint64_t kCount = 100;
  constexpr std::uint64_t kSize = 8'000'000;
  // The sanitizer keeps freed memory resident in its quarantine; a small one lets the measure see what the
  // program gives back. No effect in a build without it.
  vq_test::LaunchOptions options;
  options.env["ASAN_OPTIONS"] = "detect_leaks=1:quarantine_size_mb=16";
  vq_test::ProgramCase c;
  ASSERT_EQ(c.setup_error(), "");
  // The size at rest, from a start with a quiet worker.
  vq_test::ProgramRun& quiet = c.launch(options);
  ASSERT_TRUE(quiet.wait_for(kHello)) << quiet.err();
  ASSERT_TRUE(quiet.wait_for(kPainted)) << quiet.err();
  const std::optional<std::uint64_t> at_rest = quiet.resident_kib();
  ASSERT_TRUE(at_rest);
  ASSERT_TRUE(ends_cleanly(c, quiet));

  c.set_worker(WorkerSetup::stand_in(
      {"--scenario", "flood", "--count", std::to_string(kCount), "--size", std::to_string(kSize)}));
  vq_test::ProgramRun& app = c.launch(options);
  ASSERT_TRUE(app.wait_for(kHello)) << app.err();
  const auto workers = c.worker_pids();
  ASSERT_EQ(workers.size(), 1u);
  // The flood is over when the worker has written it all: the host then reads at most one pipe buffer more. A
  // loaded machine may take long over it, so the bound is on a stall: no byte written for a whole bound.
  std::uint64_t peak = 0;
  std::uint64_t written = 0;
  bool flooded = false;
  for (bool moved = true; moved && !flooded;) {
    const std::uint64_t before = written;
    moved = vq_test::eventually([&] {
      peak = std::max(peak, app.resident_kib().value_or(0));
      written = written_bytes(workers[0]).value_or(written);
      flooded = written >= kCount * kSize;
      return flooded || written > before;
    });
  }
  ASSERT_TRUE(flooded) << "the worker's writes stalled after " << written << " bytes\n" << app.err();
  std::uint64_t after = 0;
  const bool given_back = vq_test::eventually(
      [&] {
        after = app.resident_kib().value_or(0);
        peak = std::max(peak, after);
        return after <= *at_rest + (64u << 10);
      },
      std::chrono::seconds(30));
  std::cout << "resident KiB: at rest " << *at_rest << ", peak " << peak << ", after the flood " << after << "\n";
  EXPECT_TRUE(given_back) << "at rest " << *at_rest << " KiB, after the flood " << after << " KiB";
  EXPECT_LE(peak, *at_rest + (256u << 10)) << "at rest " << *at_rest << " KiB";
  EXPECT_TRUE(ends_cleanly(c, app));
}

}  // namespace
}  // namespace program_suite
