// Starting the worker process and watching it until it ends.

#include <sys/stat.h>

#include <csignal>

#include <fmt/format.h>

#include "core/log/log.hpp"
#include "core/rt/select.hpp"
#include "core/rt/spawn.hpp"
#include "core/util/io.hpp"
#include "core/worker/job.hpp"
#include "core/worker/process.hpp"

namespace desktop_core::worker::process {

namespace asio = boost::asio;

namespace {

std::string_view kind_of(const std::error_code& error) {
  return util::io::kind_name(util::io::kind_from_errno(error.value()));
}

// Closes the job before the child is released: the group's id stays reserved while the child is unreaped.
struct Owned {
  // Members are destroyed in reverse order of declaration, which would release the child first, so
  // the destructor spells the order out. When watch_process has already closed the job, the first
  // reset does nothing.
  std::unique_ptr<process_port::Job> job;
  std::unique_ptr<process_port::Child> child;
  ~Owned() {
    job.reset();
    child.reset();
  }
};

}  // namespace

std::string describe(const WorkerExit& exit) {
  return exit.code ? fmt::format("code {}", *exit.code) : std::string("unknown");
}

// An ordinary exit keeps its code, so 76 stays 76 even when a kill was sent as well. SIGKILL
// becomes code 1 only when the watcher's own kill was delivered; a SIGKILL from elsewhere, or a
// SIGSEGV, leaves the code empty, which exit::classify counts as a crash unless the hello already
// showed another protocol.
WorkerExit read_exit_status(const std::expected<process_port::RawExit, std::error_code>& status, bool killed_by_us) {
  if (!status) {
    VQ_WARN(kLogTarget, "worker exit status could not be read", {"kind", kind_of(status.error())});
    return WorkerExit{};
  }
  if (status->how == process_port::RawExit::How::exited) return WorkerExit{static_cast<std::uint32_t>(status->value)};
  // TerminateProcess(1) reports 1; our SIGKILL is the same kill. Any other signal is a crash without a code.
  if (killed_by_us && status->value == SIGKILL) return WorkerExit{1};
  return WorkerExit{};
}

// Owns the child and its job until the process has ended, and sends one report at the end. A
// cancelled `kill` token and a dropped receiver have the same effect: nobody wants the worker any
// more, so it is killed.
asio::awaitable<void> watch_process(std::unique_ptr<process_port::Child> child,
                                    std::unique_ptr<process_port::Job> job, rt::CancelToken kill,
                                    rt::OneShotSender<WorkerExit> exit) {
  Owned owned{std::move(job), std::move(child)};
  bool killed = false;
  // The exit comes first in the biased select, so a process that has ended by the time a kill is
  // asked for is reported as it ended, without a kill.
  auto first = co_await rt::select_biased(owned.child->exited(), kill.cancelled(), exit.receiver_dropped());
  if (first.index() != 0) {
    if (const std::error_code error = owned.child->kill()) {
      VQ_DEBUG(kLogTarget, "worker kill was not delivered", {"kind", kind_of(error)});
    } else {
      killed = true;
    }
    // Needed after a kill too, because exit_status() may be read only once exited() is ready.
    // Awaiting it a second time is allowed, as it consumes nothing.
    co_await owned.child->exited();
  }
  // Whatever the worker started is ended before the report goes out, so the receiver learns of the
  // exit only after the job is closed.
  owned.job.reset();
  const WorkerExit report = read_exit_status(owned.child->exit_status(), killed);
  const std::string text = describe(report);
  VQ_DEBUG(kLogTarget, "worker process exited", {"exit", text});
  (void)exit.send(report);
}

std::expected<WorkerProcess, SpawnError> spawn_worker(const asio::any_io_executor& executor,
                                                      const WorkerLaunch& launch, WorkerEnv env,
                                                      process_port::ProcessPort& port) {
  if (check_worker_command(launch) == CommandCheck::refused) return std::unexpected(SpawnError::refused);
  if (!executor) return std::unexpected(SpawnError::failed);

  // The request holds its own copy of the environment. Keeping it inside the lambda lets the copy
  // be wiped right after the spawn, whether that succeeded or not.
  auto child = [&] {
    process_port::SpawnRequest request = worker_command(launch, env);
    auto started = port.spawn(executor, request);
    for (std::string& entry : request.env) util::secret::wipe(entry.data(), entry.size());
    return started;
  }();
  env = WorkerEnv{};  // the secrets go as soon as the child has them
  if (!child) {
    const std::error_code error = child.error();
    VQ_WARN(kLogTarget, "worker process could not be started", {"kind", kind_of(error)});
    struct stat info{};
    // ENOENT alone does not prove that the program is absent: a script whose interpreter is
    // missing gives it too. Hence the stat of the program itself before `missing` is answered.
    if (error == std::errc::no_such_file_or_directory && !launch.entry && ::stat(launch.program.c_str(), &info) != 0)
      return std::unexpected(SpawnError::missing);
    return std::unexpected(SpawnError::failed);
  }

  auto job = job::assign_job(port, **child);

  auto input = (*child)->take_stdin();
  auto output = (*child)->take_stdout();
  auto errors = (*child)->take_stderr();
  if (!input || !output || !errors) {
    VQ_WARN(kLogTarget, "worker process has no pipes");
    input.reset();
    output.reset();
    errors.reset();
    job.reset();
    child->reset();  // kill-on-drop
    return std::unexpected(SpawnError::failed);
  }
  // Read before the child moves into the watcher, which is its only owner from then on.
  const int pid = (*child)->pid();

  auto [exit_tx, exit_rx] = rt::make_oneshot<WorkerExit>();
  WorkerProcess process{std::move(input), std::move(output), std::move(errors), rt::CancelToken(),
                        std::move(exit_rx), pid};
  // The watcher gets a copy of the token kept in `process`, so cancelling process.kill reaches it.
  // Destroying `process` drops the exit receiver, which makes the watcher kill the worker as well.
  rt::spawn(executor, watch_process(std::move(*child), std::move(job), process.kill, std::move(exit_tx)),
            {kLogTarget, "worker watcher panicked"});
  VQ_DEBUG(kLogTarget, "worker process started");
  return process;
}

}  // namespace desktop_core::worker::process
