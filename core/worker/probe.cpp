/*
 * Runs one worker in probe mode from launch to cleanup and turns whatever happens into a list of
 * checks or one failure. probe_worker vets the environment, creates the directory, spawns the
 * worker and races run_probe against an overall deadline; run_probe does the hello, reads one
 * result and waits for both the process and its output to end. ProbeWorker carries the exit state
 * between these steps, so the exit report is taken once and a worker given up on is not waited for
 * again. ProbeDirGuard covers the case where the coroutine is dropped midway: it kills the worker
 * and removes the directory.
 */
#include "core/worker/probe.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>


#include "core/ipc/handshake.hpp"
#include "core/ipc/lifecycle.hpp"
#include "core/log/log.hpp"
#include "core/rt/select.hpp"
#include "core/rt/spawn.hpp"

namespace desktop_core::worker::probe {

namespace {

namespace asio = boost::asio;
namespace io = util::io;
using process::SpawnError;
using process::WorkerExit;

constexpr std::size_t kStderrChunk = 8192;

std::string_view kind_of(const io::IoError& error) { return io::kind_name(error.kind()); }

// Present, absolute, a file name at the end, plain names only after the root, and a parent with a parent.
bool usable_buffer_path(const std::string* text) {
  if (text == nullptr) return false;
  const std::filesystem::path path(*text);
  // A trailing slash leaves no file name, so "/data/probe/" is refused here.
  if (!path.is_absolute() || !path.has_filename()) return false;
  const std::filesystem::path relative = path.relative_path();
  for (const auto& part : relative) {
    if (part == "." || part == ".." || part.empty()) return false;
  }
  const std::filesystem::path parent = path.parent_path();
  // The file may not sit directly under the root: "/analytics-buffer.json" has the parent "/" and
  // is refused, while "/data/probe/analytics-buffer.json" passes.
  return parent != path.root_path() && parent.has_relative_path();
}

// Reads and drops the output so that the worker cannot block on a full stderr pipe.
asio::awaitable<void> discard_stderr(std::unique_ptr<ipc::port::ByteSource> source) {
  std::vector<char> buffer(kStderrChunk);
  while (true) {
    const ipc::port::IoResult read = co_await source->read_some(buffer);
    if (read.error) {
      VQ_DEBUG(kLogTarget, "probe worker stderr read failed",
               {"kind", io::kind_name(io::kind_from_errno(read.error.value()))});
      co_return;
    }
    if (read.bytes == 0) co_return;
  }
}

// Takes everything by value because the guard that starts it is gone by the time it runs. Without
// a worker or a clock there is nothing to wait for, and the removal starts at once.
asio::awaitable<void> remove_later(std::filesystem::path path, std::optional<rt::OneShotReceiver<WorkerExit>> exit,
                                   std::shared_ptr<rt::Clock> clock, rt::BlockingPool* blocking) {
  if (exit && clock) {
    co_await rt::select_biased(exit->ready(), clock->sleep_for(kExitLimit));
  }
  if (blocking != nullptr) {
    auto remove = [path] { (void)remove_probe_dir(path); };
    (void)co_await rt::spawn_blocking(*blocking, std::move(remove));
  } else {
    (void)remove_probe_dir(path);
  }
}

// Passes the outcome through unchanged, so a return can be logged where it is made.
ProbeOutcome logged(ProbeOutcome outcome) {
  if (outcome) {
    VQ_INFO(kLogTarget, "probe passed", {"checks", outcome->size()});
  } else {
    VQ_WARN(kLogTarget, "probe failed", {"code", outcome.error().code_name()}, {"error", outcome.error().display()});
  }
  return outcome;
}

}  // namespace

std::string_view ProbeFailure::code_name() const {
  switch (kind_) {
    case Kind::spawn: return "spawn";
    case Kind::handshake: return "handshake";
    case Kind::no_result: return "no_result";
    case Kind::bad_exit: return "bad_exit";
    case Kind::timeout: return "timeout";
  }
  return "spawn";
}

std::string_view ProbeFailure::display() const {
  switch (kind_) {
    case Kind::spawn: return "probe worker could not be started";
    case Kind::handshake: return "probe handshake failed";
    case Kind::no_result: return "probe worker gave no valid result";
    case Kind::bad_exit: return "probe worker exited abnormally";
    case Kind::timeout: return "probe worker did not finish in time";
  }
  return "probe worker could not be started";
}

// remove_all reports no error for a path that is already gone, so removing twice is harmless; it
// deletes a symbolic link itself and not what it points to.
std::expected<void, io::IoError> remove_probe_dir(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::remove_all(path, error);
  if (error) {
    io::IoError failure = io::IoError::from_errno(error.value());
    VQ_WARN(kLogTarget, "probe directory was not removed", {"kind", kind_of(failure)});
    return std::unexpected(std::move(failure));
  }
  return {};
}

ProbeDirGuard::ProbeDirGuard(std::filesystem::path path, asio::any_io_executor executor,
                             std::shared_ptr<rt::Clock> clock, rt::BlockingPool* blocking)
    : path_(std::move(path)), executor_(std::move(executor)), clock_(std::move(clock)), blocking_(blocking) {}

// Must come before exit() is used: until then exit() answers null, and wait_exit takes a null
// receiver as an exit that cannot be learned.
void ProbeDirGuard::hold_worker(rt::CancelToken kill, rt::OneShotReceiver<WorkerExit> exit) {
  kill_ = std::move(kill);
  exit_.emplace(std::move(exit));
}

ProbeDirGuard::~ProbeDirGuard() {
  if (!held_) return;
  // The worker may still have the directory open: take it down first and remove the directory after its exit.
  if (kill_) kill_->cancel();
  if (!executor_) {
    (void)remove_probe_dir(path_);
    return;
  }
  // The receiver is moved out and the path copied, since the coroutine runs on after this object's
  // members are destroyed.
  rt::spawn(executor_, remove_later(path_, std::move(exit_), clock_, blocking_),
            {kLogTarget, "probe directory removal panicked"});
}

asio::awaitable<bool> ProbeWorker::wait_exit(rt::Instant deadline) {
  // A known exit is answered from the stored status, because the report can be received only once.
  if (exit_known) co_return true;
  if (abandoned || exit == nullptr) co_return false;
  auto won = co_await rt::select_biased(exit->ready(), clock->sleep_until(deadline));
  // The deadline passed first; the receiver is untouched, so a later call with a new deadline can
  // still get the report.
  if (won.index() != 0) co_return false;
  if (std::get<0>(won) == rt::WaitStatus::cancelled) co_return false;
  // A watcher that ended without sending leaves the exit unknown.
  exit_status = exit->try_recv().value_or(WorkerExit{});
  // Set even when no report came, so "known" means the waiting is over, not that exit_status holds
  // a code.
  exit_known = true;
  co_return true;
}

asio::awaitable<Reaped> reap_probe_worker(ProbeWorker& worker) {
  // Takes at most two waits of kExitLimit: 3 seconds for the worker to leave by itself and, after
  // the kill, 3 more, so 6 in all.
  if (co_await worker.wait_exit(rt::deadline_after(worker.clock->now(), kExitLimit)))
    co_return Reaped{false, worker.exit_status};
  if (worker.abandoned) co_return Reaped{true, WorkerExit{}};
  VQ_WARN(kLogTarget, "probe worker closed its output and did not exit; killing it");
  worker.kill.cancel();
  // killed stays true although the exit is now known, so the caller can tell a forced end from the
  // worker's own.
  if (co_await worker.wait_exit(rt::deadline_after(worker.clock->now(), kExitLimit)))
    co_return Reaped{true, worker.exit_status};
  VQ_WARN(kLogTarget, "probe worker was not reaped in time after the kill");
  // Lets probe_worker skip its own kill and wait for this worker.
  worker.abandoned = true;
  co_return Reaped{true, WorkerExit{}};
}

asio::awaitable<ProbeOutcome> run_probe(ipc::transport::Transport& transport, ipc::reader::InboxConsumer& inbox,
                                        ProbeWorker& worker) {
  using handshake::HandshakeError;
  auto hello = co_await handshake::handshake(transport, inbox, handshake::Mode::probe, kHelloLimit);
  // When the output ends before the hello, the exit code says more than the broken stream, so the
  // worker is reaped first. Exit 0 and a forced kill give hello error 15, exit 76 gives 20, and
  // another code such as 1 is passed on as bad_exit(1).
  if (!hello && hello.error() == HandshakeError::end_of_stream) {
    const Reaped reaped = co_await reap_probe_worker(worker);
    if (reaped.killed) co_return std::unexpected(ProbeFailure::handshake(15));
    // Ended without a known code: reported as a bad exit with none.
    if (!reaped.exit.code) co_return std::unexpected(ProbeFailure::bad_exit(std::nullopt));
    if (*reaped.exit.code == 0) co_return std::unexpected(ProbeFailure::handshake(15));
    if (*reaped.exit.code == 76) co_return std::unexpected(ProbeFailure::handshake(20));
    co_return std::unexpected(ProbeFailure::bad_exit(reaped.exit.code));
  }
  // Other hello errors return with the worker possibly still running; probe_worker then kills it.
  if (!hello) co_return std::unexpected(ProbeFailure::handshake(static_cast<std::uint8_t>(hello.error())));

  auto message = co_await inbox.recv_one();
  if (!message) co_return std::unexpected(ProbeFailure::no_result());
  auto result = ipc::messages::read_probe_result(*message);
  if (!result) {
    const std::string error = result.error().display();
    VQ_WARN(kLogTarget, "probe-result refused", {"error", error});
    co_return std::unexpected(ProbeFailure::no_result());
  }
  // A check with ok false does not fail the probe; the list is returned as it is, and the caller
  // has to look at each ok.
  for (const auto& check : result->checks) VQ_INFO(kLogTarget, "probe check", {"id", check.id}, {"ok", check.ok});

  auto close = transport.subscribe_close();
  const auto output_ended = [](std::uint8_t v) {
    return v != static_cast<std::uint8_t>(ipc::lifecycle::CloseReason::none);
  };
  WorkerExit exit;
  // Output and process can end in either order. This wait has no limit of its own; the deadline in
  // probe_worker bounds it.
  auto first = co_await rt::select_biased(close.wait_for(output_ended), worker.wait_exit(rt::kNever));
  if (first.index() == 0) {
    // Output ended first: the process gets a limited time to follow and is killed if it does not.
    exit = (co_await reap_probe_worker(worker)).exit;
  } else {
    exit = worker.exit_status;
    // Process ended first: its last output may still be on the way, so the close gets
    // kOutputEndLimit to arrive before the death reason is read. Running out of that second is
    // only logged and fails nothing.
    auto ended = co_await rt::select_biased(close.wait_for(output_ended),
                                            worker.clock->sleep_for(kOutputEndLimit));
    if (ended.index() != 0) VQ_DEBUG(kLogTarget, "probe worker output still open after its exit");
  }
  // Checked before the exit code, so a stream that broke off gives no_result even when the worker
  // exited with 0.
  if (const auto death = transport.death_reason()) {
    VQ_WARN(kLogTarget, "probe worker output did not end cleanly", {"cause", ipc::lifecycle::as_str(*death)});
    co_return std::unexpected(ProbeFailure::no_result());
  }
  // An unknown code compares unequal to 0, so only a reported zero passes; otherwise bad_exit
  // carries the code or none.
  if (exit.code == 0u) co_return std::move(result->checks);
  co_return std::unexpected(ProbeFailure::bad_exit(exit.code));
}

asio::awaitable<ProbeOutcome> probe_worker(ProbeContext context, std::filesystem::path probe_dir) {
  if (!context.launch) {
    VQ_WARN(kImportTarget, "probe: no worker in this build");
    co_return std::unexpected(ProbeFailure::spawn(SpawnError::missing));
  }
  // The parent becomes the working directory below, so a path without a real parent is refused
  // first.
  if (probe_dir.empty() || probe_dir == probe_dir.root_path()) {
    co_return std::unexpected(ProbeFailure::spawn(SpawnError::refused));
  }
  process::WorkerLaunch launch = *context.launch;
  // The worker starts beside the probe directory, not in it, so its working directory is not the
  // one removed at the end.
  launch.cwd = probe_dir.parent_path();

  process::WorkerEnvConfig settings = context.settings;
  // Works on a copy of the settings; for a probe_dir of "/data/p" the buffer becomes
  // "/data/p/analytics-buffer.json".
  settings.probe_buffer_path = probe_dir / kBufferFileName;
  settings.captured_env = context.capture_env ? context.capture_env() : process::CapturedEnv{};
  process::WorkerEnv env = process::worker_env_for_probe(settings);
  // This and the next check look at the finished environment, the one handed to the worker, and
  // come before the directory exists, so a refusal leaves nothing to clean up.
  if (env.auth_token()) {
    VQ_WARN(kLogTarget, "probe refused: the environment carries the token");
    co_return logged(std::unexpected(ProbeFailure::spawn(SpawnError::refused)));
  }
  if (!usable_buffer_path(env.find("ANALYTICS_BUFFER_PATH"))) {
    VQ_WARN(kLogTarget, "probe refused: the buffer path is unusable");
    co_return logged(std::unexpected(ProbeFailure::spawn(SpawnError::refused)));
  }

  const auto executor = co_await asio::this_coro::executor;
  // Named, not a temporary of the co_await expression: this compiler destroys such temporaries twice.
  auto make_dir = [probe_dir]() -> int { return ::mkdir(probe_dir.c_str(), 0700) == 0 ? 0 : errno; };
  // mkdir both tests and creates in one step, so two probes with the same path cannot both
  // succeed. errno belongs to the thread, which is why the closure returns it from the pool thread
  // as a value.
  auto made = co_await rt::spawn_blocking(*context.blocking, std::move(make_dir));
  if (!made) {
    VQ_WARN(kLogTarget, "probe directory creation did not finish");
    co_return logged(std::unexpected(ProbeFailure::spawn(SpawnError::failed)));
  }
  if (*made == EEXIST) {
    VQ_WARN(kLogTarget, "probe directory exists already; not taken over");
    co_return logged(std::unexpected(ProbeFailure::spawn(SpawnError::probe_dir_exists)));
  }
  if (*made != 0) {
    VQ_WARN(kLogTarget, "probe directory could not be created", {"kind", io::kind_name(io::kind_from_errno(*made))});
    co_return logged(std::unexpected(ProbeFailure::spawn(SpawnError::failed)));
  }
  // Created only after mkdir succeeded: a directory that was there before is never removed by this
  // probe.
  ProbeDirGuard guard(probe_dir, executor, context.clock, context.blocking);

  // Taken before the spawn, so starting the worker and the hello both count against the 30
  // seconds.
  const rt::Instant deadline = rt::deadline_after(context.clock->now(), kExchangeLimit);
  auto spawned = process::spawn_worker(executor, launch, std::move(env), *context.processes);
  ProbeOutcome outcome = std::unexpected(ProbeFailure::spawn(SpawnError::failed));
  if (!spawned) {
    outcome = std::unexpected(ProbeFailure::spawn(spawned.error()));
  } else {
    // The guard owns the exit receiver and the worker below only points to it. The guard is
    // declared outside this block and therefore outlives that pointer.
    guard.hold_worker(spawned->kill, std::move(spawned->exit));
    ProbeWorker worker{spawned->kill, guard.exit(), context.clock, false, {}, false};
    auto started = ipc::transport::Transport::start(executor, std::move(spawned->stdout_pipe), std::move(spawned->stdin_pipe),
                                                    context.clock);
    auto stderr_task = rt::spawn(executor, discard_stderr(std::move(spawned->stderr_pipe)),
                                 {kLogTarget, "probe worker stderr reader panicked"});
    ProbeOutcome exchanged = std::unexpected(ProbeFailure::timeout());
    // The closure writes to locals by reference, which holds because it is awaited in this same
    // scope.
    auto run = [&]() -> asio::awaitable<void> {
      exchanged = co_await run_probe(*started.transport, started.inbox, worker);
    };
    auto won = co_await rt::select_biased(run(), context.clock->sleep_until(deadline));
    // If the deadline won, exchanged is not used and the failure is a timeout.
    outcome = won.index() == 0 ? std::move(exchanged) : std::unexpected(ProbeFailure::timeout());

    // A passed probe has a known exit already. A failure may leave the worker running, for example
    // after a refused result, and it must be gone before its directory is removed; this can add up
    // to 3 seconds after the deadline.
    if (!outcome && !worker.exit_known && !worker.abandoned) {
      worker.kill.cancel();
      if (!co_await worker.wait_exit(rt::deadline_after(context.clock->now(), kExitLimit))) {
        VQ_WARN(kLogTarget, "probe worker was not reaped in time after the kill");
        worker.abandoned = true;
      }
    }
    started.transport->hard_close();
    // The reader would otherwise wait for as long as some process keeps the pipe open.
    stderr_task.abort();
  }

  auto remove = [probe_dir] { return remove_probe_dir(probe_dir); };
  // The result of the removal does not change the outcome; remove_probe_dir has logged its own
  // failure.
  auto removed = co_await rt::spawn_blocking(*context.blocking, std::move(remove));
  if (!removed) VQ_WARN(kLogTarget, "probe directory removal did not finish");
  // Released only after the await: if the coroutine is dropped during the removal, the guard still
  // holds the path and removes it.
  guard.let_go();
  co_return logged(std::move(outcome));
}

}  // namespace desktop_core::worker::probe
