/*
 * Builds a complete supervisor whose surroundings are objects the test holds: processes, port
 * check and clock are the inputs, hook calls and log lines the outputs. They are shared with the
 * supervisor by pointer, so a test can change them while it runs. The rig's start, stop, say and
 * end_worker each run the io_context until it is idle, so what they set off at once has happened
 * when they return. Whatever waits for time happens in advance().
 */
#pragma once

// The supervisor over the fake process layer, driven by hand: an io_context run until nothing is ready, a virtual
// clock stepped from wake-up to wake-up, the hooks' calls recorded as short texts.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/rt/clock.hpp"
#include "core/rt/notify.hpp"
#include "core/rt/select.hpp"
#include "core/worker/supervisor/port.hpp"
#include "core/worker/supervisor/start.hpp"
#include "core/worker/supervisor/stop.hpp"
#include "core/worker/supervisor/supervisor.hpp"
#include "tests/support/fake_process.hpp"
#include "tests/support/io_drive.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/worker_pipe.hpp"

namespace vq_supervisor_test {

namespace asio = boost::asio;
namespace rt = desktop_core::rt;
namespace sv = desktop_core::worker::supervisor;
using namespace std::chrono_literals;

inline constexpr const char* kHello =
    R"({"protocol":1,"runtime":"standin/1.0.0","type":"worker-hello","version":"1.0.0"})";

// A port check that answers `answer`, at once or when released.
class FakePortProbe final : public sv::port::PortProbe {
 public:
  sv::port::PortCheck answer = sv::port::PortCheck::free;
  bool hold = false;
  // Has an effect only together with `hold`.
  bool ignore_cancel = false;  // answers even for a cancelled generation
  rt::Notify release;
  // Counted on entry, so checks that are later cancelled are included.
  int checks = 0;

  asio::awaitable<std::optional<sv::port::PortCheck>> check(rt::CancelToken generation) override {
    ++checks;
    if (hold) {
      if (ignore_cancel) {
        co_await release.notified();
      } else {
        // Index 0 is the cancellation, and the empty result then means that there is no answer
        // about the port.
        auto won = co_await rt::select_biased(generation.cancelled(), release.notified());
        if (won.index() == 0) co_return std::nullopt;
      }
    }
    // Read after the wait, so a test may still change `answer` while a check is held.
    co_return answer;
  }
};

// The hooks' calls, in order: "status running none", "error crash_loop", "presence", "sessions_ended",
// "setup 1 0", "transport".
struct HookLog {
  std::mutex lock;
  std::vector<std::string> calls;
  void add(std::string call) {
    std::lock_guard guard(lock);
    calls.push_back(std::move(call));
  }
  std::vector<std::string> take() {
    std::lock_guard guard(lock);
    // Leaves the list empty, so the next take() shows just the calls made since this one.
    return std::exchange(calls, {});
  }
};

// Each hook shares ownership of the log, so it stays valid for as long as a hook exists. The
// transport hook notes the call and lets go of the transport it was given.
inline sv::WorkerHooks recording_hooks(const std::shared_ptr<HookLog>& log) {
  sv::WorkerHooks hooks;
  hooks.status = [log](sv::WorkerStatus s, sv::WorkerErrorCode c) {
    log->add("status " + std::string(sv::status_name(s)) + " " + std::string(sv::error_code_name(c)));
  };
  hooks.error = [log](sv::WorkerErrorCode c) { log->add("error " + std::string(sv::error_code_name(c))); };
  hooks.presence = [log] { log->add("presence"); };
  hooks.sessions_ended = [log] { log->add("sessions_ended"); };
  hooks.setup_progress = [log](bool a, bool b) { log->add("setup " + std::to_string(a) + " " + std::to_string(b)); };
  hooks.transport = [log](std::shared_ptr<desktop_core::ipc::transport::Transport>) { log->add("transport"); };
  return hooks;
}

class SupervisorRig {
 public:
  std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>();
  std::shared_ptr<rt::VirtualClock> clock = std::make_shared<rt::VirtualClock>();
  vq_test::TempDir dir;
  vq_test::LogCapture logs;
  std::shared_ptr<vq_test::FakeProcessPort> processes = std::make_shared<vq_test::FakeProcessPort>();
  std::shared_ptr<FakePortProbe> probe = std::make_shared<FakePortProbe>();
  std::shared_ptr<HookLog> hooks = std::make_shared<HookLog>();
  // Created in the constructor body, because config() reads the members above.
  std::shared_ptr<sv::Supervisor> supervisor;

  SupervisorRig() {
    std::filesystem::create_directories(dir / "app");
    // A start looks for this file and ends in entry_missing without it. Its content does not
    // matter, as the fake process layer never runs it.
    std::ofstream(dir / "app" / "velquarin-worker.exe") << "stand-in";
    supervisor = sv::Supervisor::create(config());
    supervisor->set_hooks(recording_hooks(hooks));
  }
  ~SupervisorRig() {
    // The hooks go first, so that a status change made while the pending tasks are destroyed
    // reaches no recorder. Resetting `io` again does nothing if a test has already done so.
    supervisor->set_hooks({});
    io.reset();
  }

  // Public so that a test can alter a copy and create a second supervisor on the same context,
  // clock and processes.
  sv::SupervisorConfig config() {
    sv::SupervisorConfig c;
    c.executor = io->get_executor();
    c.clock = clock;
    c.launch = {dir / "app" / "velquarin-worker.exe", std::nullopt, {}, dir / "app"};
    c.processes = processes;
    c.logs_dir = dir / "logs";
    c.port_probe = probe;
    return c;
  }

  void settle() { vq_test::drain(*io); }
  // Moves the clock by `d`, stopping at every wake-up on the way so that each sleeper acts at its instant.
  void advance(rt::Duration d) {
    // Lets work that is already queued register its sleeps before the next wake-up is looked up.
    settle();
    const rt::Instant until = clock->now() + d;
    // Looked up anew each round, because settling may add sleepers. After a crash, advance(2s)
    // stops at 1 s, where the restart spawns its worker, and then goes on to 2 s. A wake-up
    // exactly at `until` still runs.
    while (auto next = clock->next_wake()) {
      if (*next > until) break;
      clock->advance_to(*next);
      settle();
    }
    clock->advance_to(until);
    settle();
  }

  // The answer is given before the port check and the spawn, which run in settle(); true therefore
  // does not promise a running worker.
  bool start(bool from_app = true) {
    const bool answer = sv::start::start_from_app(supervisor, from_app);
    settle();
    return answer;
  }
  // The handle may still be unfinished on return: a worker that does not exit has to be waited for
  // with advance().
  sv::stop::StopHandle stop() {
    auto handle = sv::stop::queue_shutdown(supervisor);
    settle();
    return handle;
  }
  vq_test::FakeChildControl& child(std::size_t i) { return *processes->children.at(i); }
  vq_test::FakeChildControl& last_child() { return *processes->children.back(); }
  void say(vq_test::FakeChildControl& child, std::string_view json) {
    child.stdout_pipe->write(vq_test::encode_wire_frame(0, 1, json));
    settle();
  }
  // Started and greeted: the link is open.
  vq_test::FakeChildControl& start_greeted() {
    start();
    auto& c = last_child();
    say(c, kHello);
    return c;
  }
  // The worker's output ends and it exits with `code`.
  void end_worker(vq_test::FakeChildControl& child, int code) {
    // Both outputs and the exit are reported before the supervisor runs again, so it meets them
    // together. A test that needs a gap between them calls the child directly.
    child.stdout_pipe->close_write();
    child.stderr_pipe->close_write();
    child.finish_with_code(code);
    settle();
  }
  sv::StatusPair status() const { return supervisor->status(); }
};

inline sv::StatusPair pair(sv::WorkerStatus s, sv::WorkerErrorCode c = sv::WorkerErrorCode::none) { return {s, c}; }

}  // namespace vq_supervisor_test

namespace desktop_core::worker::supervisor {
// Placed in the namespace of StatusPair, where gtest's lookup finds it; a failure then reads like
// "error/port_in_use".
inline void PrintTo(const StatusPair& p, std::ostream* out) {
  *out << status_name(p.status) << "/" << error_code_name(p.code);
}
}  // namespace desktop_core::worker::supervisor
