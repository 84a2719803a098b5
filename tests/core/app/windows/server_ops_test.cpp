// Start, stop and restart from the dashboard with the real supervisor and the stand-in worker program; the worker's
// presence report (--send) gives it live translation sessions.

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/worker/process_linux.hpp"
#include "core/worker/supervisor/port.hpp"
#include "core/worker/supervisor/start.hpp"
#include "core/worker/supervisor/stop.hpp"
#include "tests/core/app/windows/window_fixture.hpp"
#include "tests/core/worker/worker_fixture.hpp"
#include "tests/support/worker_pipe.hpp"

namespace {

using namespace window_test;
using testing::ElementsAre;
using vq_worker_test::run_until;

// The two sessions reported here are what running_with(2) waits for, and they are what makes a
// stop or restart ask for confirmation first.
constexpr const char* kTwoSessions =
    R"({"activeSessions":2,"connectionLost":false,"extensionDetected":true,"type":"desktop-presence"})";
const std::string kInFlight = "DEBUG desktop_core::app::windows: a dialog operation is in flight; the stop is refused";

// The supervisor as the assembly reaches it, counting the starts asked of it.
class LiveSupervisor final : public as::SupervisorPort {
 public:
  explicit LiveSupervisor(std::shared_ptr<sv::Supervisor> supervisor) : supervisor_(std::move(supervisor)) {}
  rt::WatchReceiver<std::uint8_t> queue_shutdown() override { return sv::stop::queue_shutdown(supervisor_); }
  bool start_from_app() override {
    // Counted before the call is passed on, so a start that fails is counted as well.
    ++starts;
    return sv::start::start_from_app(supervisor_, true);
  }
  sv::StatusPair status() const override { return supervisor_->status(); }
  std::uint32_t active_sessions() const override { return supervisor_->subscribe_sessions().get(); }
  std::atomic<int> starts{0};

 private:
  std::shared_ptr<sv::Supervisor> supervisor_;
};

// Runs the window state against a real supervisor and a child process. A test calls make() first
// with the worker's arguments, then drives the executor through run() and running_with(); nothing
// moves on the executor between those calls. TearDown stops whatever worker is left.
class LiveWorker : public testing::Test {
 protected:
  void make(std::vector<std::string> args) {
    // Writing to the pipe of a worker that has already exited would otherwise raise SIGPIPE, whose
    // default action ends the whole test process.
    desktop_core::worker::process_linux::ignore_sigpipe();
    // The program through a link of its own, so that a test can take the worker's entry away.
    std::filesystem::create_symlink(vq_test::stand_in_worker_program(), program);
    sv::SupervisorConfig c;
    c.executor = h.io.get_executor();
    c.blocking = &h.pool;
    c.clock = h.clock;  // stands still: only the worker's own exit ends a stop
    c.launch = {program, std::nullopt, std::move(args), h.dir.path()};
    c.processes = desktop_core::worker::process_linux::linux_process_port();
    c.logs_dir = h.dir / "logs";
    c.port_probe = sv::port::default_port_probe(&h.pool, 0);
    supervisor = sv::Supervisor::create(std::move(c));
    // The test and the window state share this one port, so the test can read the start count
    // afterwards.
    port = std::make_shared<LiveSupervisor>(supervisor);
    state = h.make(std::make_shared<as::WorkerSlot>(as::WorkerSlotForm::Supervisor, port));
  }
  void TearDown() override {
    // The supervisor is still null when a test never got through make(), and then there is nothing
    // to stop.
    if (!supervisor) return;
    // Hooks go first, so that the shutdown below no longer calls what a test installed.
    supervisor->set_hooks({});
    auto handle = sv::stop::queue_shutdown(supervisor);
    // Keeps the executor running until the handle reports 1; returning earlier would tear down the
    // harness with the shutdown still under way.
    run_until(h.io, [&] { return handle.get() == 1; });
  }

  // Drives one operation to its end and returns its value. An empty result means that it did not
  // finish in run_until or ended without a value, so a true optional says only that the operation
  // completed, not that the server started or stopped.
  template <class T>
  std::optional<T> run(asio::awaitable<T> op) {
    auto task = rt::spawn(h.io.get_executor(), std::move(op), kNote);
    if (!run_until(h.io, [&] { return task.finished(); })) return std::nullopt;
    auto end = task.take();
    if (!end || !end->has_value()) return std::nullopt;
    return std::move(**end);
  }
  bool running_with(std::uint32_t sessions) {
    // Both conditions are needed: the session count comes from the worker's own report, so a
    // running status alone does not show that the report has arrived.
    return run_until(h.io, [&] {
      return supervisor->status().status == sv::WorkerStatus::running && port->active_sessions() == sessions;
    });
  }

  // Must stay the first member: program is built from its directory, and members are destroyed in
  // reverse order, so the harness outlives the state, the port and the supervisor.
  Harness h;
  std::filesystem::path program = h.dir / "velquarin-worker.exe";
  std::shared_ptr<sv::Supervisor> supervisor;
  std::shared_ptr<LiveSupervisor> port;
  std::shared_ptr<win::WindowState> state;
};

TEST_F(LiveWorker, AStopWithoutSessionsAsksNothing) {
  make({});
  const auto started = run(state->start_server());
  ASSERT_TRUE(started);
  EXPECT_TRUE(started->ok);
  EXPECT_TRUE(started->state) << "the state as the start left it";
  ASSERT_TRUE(running_with(0));
  // Empties the journal of what the start recorded, so that the check below sees the stop's
  // entries alone.
  h.journal->take();
  EXPECT_EQ(summary(run(state->stop_server())), "ok state stopped none");
  EXPECT_EQ(h.dialogs->count(), 0u);
  EXPECT_THAT(h.journal->take(), ElementsAre("refresh_dashboard", "render_tray"));
}

TEST_F(LiveWorker, TwoSessionsDeclinedLeaveTheWorkerRunning) {
  make({"--send", kTwoSessions});
  ASSERT_TRUE(run(state->start_server()));
  ASSERT_TRUE(running_with(2));
  h.journal->take();
  h.dialogs->answer = false;
  EXPECT_EQ(summary(run(state->stop_server())), "cancelled state running none");
  EXPECT_EQ(h.dialogs->calls(), std::vector<std::string>{"confirm de:title|body|Cancel|Stop"});
  // A declined stop still refreshes the dashboard and the tray, just as a completed one does.
  EXPECT_THAT(h.journal->take(), ElementsAre("refresh_dashboard", "render_tray"));
  EXPECT_TRUE(running_with(2)) << "the worker was not touched";
}

TEST_F(LiveWorker, ASecondStopDuringTheDialogIsRefusedWithOneLine) {
  make({"--send", kTwoSessions});
  ASSERT_TRUE(run(state->start_server()));
  ASSERT_TRUE(running_with(2));
  h.dialogs->gate = &h.gate;
  h.dialogs->answer = true;
  // Spawned and not passed to run(), because this stop has to stay pending at the gate while the
  // next two operations are tried.
  auto first = rt::spawn(h.io.get_executor(), state->stop_server(), kNote);
  ASSERT_TRUE(run_until(h.io, [&] { return h.gate.waiting() == 1; })) << "the confirmation is up";
  // A restart contains a stop, so it takes the same guard and is refused with the same log line.
  EXPECT_EQ(summary(run(state->restart_server())), "refused");
  EXPECT_EQ(summary(run(state->stop_server())), "refused");
  EXPECT_EQ(h.logs.count(kInFlight), 2u) << "one line for each refused operation";
  // Still one dialog: the refused operations were turned away before asking anything.
  EXPECT_EQ(h.dialogs->count(), 1u);

  h.gate.open();
  ASSERT_TRUE(run_until(h.io, [&] { return first.finished(); }));
  EXPECT_EQ(summary(first.take()->value()), "ok state stopped none");
  EXPECT_EQ(h.logs.count(kInFlight), 2u);
}

TEST_F(LiveWorker, ARestartWhoseStartFailsStillAnswersOk) {
  make({});
  ASSERT_TRUE(run(state->start_server()));
  ASSERT_TRUE(running_with(0));
  // Removes only the link. The worker already running is not affected, but the start within the
  // restart no longer finds its program.
  std::filesystem::remove(program);
  // The answer is ok because the stop went through; the failed start shows only in the state, as
  // error with entry_missing.
  EXPECT_EQ(summary(run(state->restart_server())), "ok state error entry_missing");
  // One start from start_server and one from the restart, the failed one included.
  EXPECT_EQ(port->starts, 2);
}

TEST_F(LiveWorker, AnExitBegunAfterTheStopStartsNothing) {
  make({"--send", kTwoSessions});
  ASSERT_TRUE(run(state->start_server()));
  ASSERT_TRUE(running_with(2));
  h.dialogs->answer = true;
  // The exit begins while the restart's stop ends: as the worker is reported stopped.
  sv::WorkerHooks hooks;
  hooks.status = [flags = h.flags](sv::WorkerStatus status, sv::WorkerErrorCode) {
    // Installed after the first start, so the stopped status that triggers it is the one from the
    // restart's own stop.
    if (status == sv::WorkerStatus::stopped) flags->set_closing();
  };
  supervisor->set_hooks(std::move(hooks));
  // The restart ends as a plain stop: the closing flag is seen between its two halves, and the
  // answer is still ok.
  EXPECT_EQ(summary(run(state->restart_server())), "ok state stopped none");
  EXPECT_EQ(port->starts, 1) << "no start after the stop";
  EXPECT_EQ(h.dialogs->count(), 1u);
}

}  // namespace
