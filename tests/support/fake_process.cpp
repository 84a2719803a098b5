/*
 * Stands in for process spawning, with one control block for each child shared between the test
 * and the child object. Spawning logs the request, copies the port's kill settings into a new
 * control and hands out a child over its in-memory pipes. Ending a child, by the test or by a
 * kill, stores the status and then flips a watch that exited() waits on.
 */
#include "tests/support/fake_process.hpp"

#include <csignal>

namespace vq_test {

namespace pp = desktop_core::worker::process_port;
namespace rt = desktop_core::rt;
namespace asio = boost::asio;

namespace {

// Only the sender is kept; each child subscribes its own receiver.
rt::WatchSender<bool> make_ended() { return rt::make_watch<bool>(false).first; }

class FakeChild final : public pp::Child {
 public:
  FakeChild(std::shared_ptr<FakeChildControl> control, bool stdout_missing)
      : control_(std::move(control)), receiver_(control_->ended_.subscribe()) {
    stdin_ = control_->stdin_pipe->sink();
    // When stdout is missing the pointer stays null, and take_stdout() hands out that null.
    if (!stdout_missing) stdout_ = control_->stdout_pipe->source();
    stderr_ = control_->stderr_pipe->source();
  }
  ~FakeChild() override { control_->released.store(true); }

  // Each stream can be taken once; a second take gives null.
  std::unique_ptr<desktop_core::ipc::port::ByteSink> take_stdin() override { return std::move(stdin_); }
  std::unique_ptr<desktop_core::ipc::port::ByteSource> take_stdout() override { return std::move(stdout_); }
  std::unique_ptr<desktop_core::ipc::port::ByteSource> take_stderr() override { return std::move(stderr_); }
  int pid() const override { return control_->pid; }

  std::error_code kill() override {
    // Counted before the outcome is decided, so failed and ignored kills count too.
    control_->kills.fetch_add(1);
    if (control_->kill_error) return control_->kill_error;
    // A child that has already ended keeps its status: after finish_with_code(3) a kill still
    // leaves 3.
    if (!control_->ignores_kill && !control_->ended()) control_->finish({pp::RawExit::How::signalled, SIGKILL});
    return {};
  }

  asio::awaitable<rt::WaitStatus> exited() override {
    // Waits on a copy, so the member receiver stays as it was for another call.
    auto receiver = receiver_;
    const rt::WaitStatus status = co_await receiver.wait_for([](bool ended) { return ended; });
    // Whatever ends the wait other than a cancellation counts as the exit.
    co_return status == rt::WaitStatus::cancelled ? status : rt::WaitStatus::ready;
  }

  // Meaningful only after the end; before that it is the default value of the status.
  std::expected<pp::RawExit, std::error_code> exit_status() override { return control_->status; }

 private:
  std::shared_ptr<FakeChildControl> control_;
  rt::WatchReceiver<bool> receiver_;
  std::unique_ptr<desktop_core::ipc::port::ByteSink> stdin_;
  std::unique_ptr<desktop_core::ipc::port::ByteSource> stdout_;
  std::unique_ptr<desktop_core::ipc::port::ByteSource> stderr_;
};

class FakeJob final : public pp::Job {
 public:
  explicit FakeJob(std::shared_ptr<std::atomic<int>> closed) : closed_(std::move(closed)) {}
  ~FakeJob() override { closed_->fetch_add(1); }

 private:
  std::shared_ptr<std::atomic<int>> closed_;
};

}  // namespace

FakeChildControl::FakeChildControl() : ended_(make_ended()) {}

void FakeChildControl::finish(pp::RawExit how) {
  // The status has to be stored before the watch is sent, since a woken waiter may read it
  // straight away.
  status = how;
  ended_.send(true);
}

void FakeChildControl::finish_unreadable(std::error_code error) {
  status = std::unexpected(error);
  ended_.send(true);
}

std::expected<std::unique_ptr<pp::Child>, std::error_code> FakeProcessPort::spawn(const asio::any_io_executor&,
                                                                                  const pp::SpawnRequest& request) {
  // Logged before the injected error, so failed spawns show in requests but add no child.
  requests.push_back(request);
  if (spawn_error) return std::unexpected(*spawn_error);
  auto control = std::make_shared<FakeChildControl>();
  // Copied once: a later change on the port affects only children spawned after it, and a running
  // one is changed through its control.
  control->kill_error = kill_error;
  control->ignores_kill = ignores_kill;
  children.push_back(control);
  return std::make_unique<FakeChild>(control, stdout_missing);
}

std::expected<std::unique_ptr<pp::Job>, std::error_code> FakeProcessPort::create_job() {
  if (create_job_error) return std::unexpected(*create_job_error);
  return std::make_unique<FakeJob>(jobs_closed);
}

std::error_code FakeProcessPort::assign(pp::Job&, pp::Child&) { return assign_error.value_or(std::error_code{}); }

}  // namespace vq_test
