#pragma once

// A fake of the process services (core/worker/process_port.hpp) for the cases a real process cannot show: a kill
// that is not delivered, an exit that is never reported, a job or a pipe that cannot be set up. The child's
// standard streams are in-memory pipes.
//
//   vq_test::FakeProcessPort port;
//   port.kill_error = std::make_error_code(std::errc::permission_denied);
//   auto process = spawn_worker(io.get_executor(), launch, std::move(env), port);
//   auto& child = *port.children.back();
//   child.finish_with_code(3);

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "core/rt/watch.hpp"
#include "core/worker/process_port.hpp"
#include "tests/support/memory_pipe.hpp"

namespace vq_test {

// The test's side of one fake child. Shared by the test and the Child object.
struct FakeChildControl {
  FakeChildControl();

  std::shared_ptr<MemoryPipe> stdin_pipe = MemoryPipe::make();   // the host writes, the test takes
  std::shared_ptr<MemoryPipe> stdout_pipe = MemoryPipe::make();  // the test writes, the host reads
  std::shared_ptr<MemoryPipe> stderr_pipe = MemoryPipe::make();
  int pid = 4242;

  // What kill() answers; empty: delivered, and the child then ends with SIGKILL unless ignores_kill.
  std::error_code kill_error;
  bool ignores_kill = false;
  std::atomic<int> kills{0};
  // Set when the Child object is destroyed (the host let go of the process).
  std::atomic<bool> released{false};
  // What exit_status() answers once ended.
  std::expected<desktop_core::worker::process_port::RawExit, std::error_code> status{};

  // Ends the child: exited() becomes ready.
  void finish(desktop_core::worker::process_port::RawExit how);
  void finish_with_code(int code) { finish({desktop_core::worker::process_port::RawExit::How::exited, code}); }
  // Ends the child with an unreadable status.
  void finish_unreadable(std::error_code error);
  bool ended() const { return ended_.get(); }

  desktop_core::rt::WatchSender<bool> ended_;
};

class FakeProcessPort final : public desktop_core::worker::process_port::ProcessPort {
 public:
  // Failure injection.
  std::optional<std::error_code> spawn_error;
  std::optional<std::error_code> create_job_error;
  std::optional<std::error_code> assign_error;
  bool stdout_missing = false;
  // Settings copied into each new child.
  std::error_code kill_error;
  bool ignores_kill = false;

  // The call log.
  std::vector<desktop_core::worker::process_port::SpawnRequest> requests;
  std::vector<std::shared_ptr<FakeChildControl>> children;
  std::shared_ptr<std::atomic<int>> jobs_closed = std::make_shared<std::atomic<int>>(0);

  std::expected<std::unique_ptr<desktop_core::worker::process_port::Child>, std::error_code> spawn(
      const boost::asio::any_io_executor& executor,
      const desktop_core::worker::process_port::SpawnRequest& request) override;
  std::expected<std::unique_ptr<desktop_core::worker::process_port::Job>, std::error_code> create_job() override;
  std::error_code assign(desktop_core::worker::process_port::Job& job,
                         desktop_core::worker::process_port::Child& child) override;
};

}  // namespace vq_test
