/*
 * Checks what the wiring's free functions and LinkedSupervisor answer through a WorkerLink, both
 * with no worker and over a real Supervisor, and how settings and inputs merge into the worker's
 * environment. No worker process runs here: the supervisors get a FakeProcessPort and an
 * io_context that is not run, and the one start_worker call goes to a link without a worker.
 */
#include "shell/wiring/worker_link.hpp"

#include <memory>

#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/fake_process.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace w = velquarin_desktop_lib::wiring;
namespace sv = desktop_core::worker::supervisor;
namespace as = desktop_core::app::assembly;

constexpr sv::StatusPair kNoWorker{sv::WorkerStatus::error, sv::WorkerErrorCode::start_failed};

// Hooks whose every callback holds `token`, so that the test sees when the record is released.
sv::WorkerHooks holding(const std::shared_ptr<int>& token) {
  sv::WorkerHooks hooks;
  hooks.status = [token](sv::WorkerStatus, sv::WorkerErrorCode) {};
  return hooks;
}

TEST(WorkerLink, WithoutAWorkerEveryOperationHasItsFixedAnswer) {
  vq_test::LogCapture logs;
  const auto link = w::WorkerLink::without_worker();
  EXPECT_EQ(w::current_worker_status(*link), kNoWorker);
  EXPECT_EQ(w::current_worker_snapshot(*link), std::nullopt);
  // Taken before start_worker, so the later has_changed check also covers the refused start. The
  // channel must still have its sending half, although nothing will ever run.
  auto receiver = w::worker_state_receiver(*link);
  EXPECT_FALSE(receiver.has_changed());
  EXPECT_FALSE(receiver.sender_gone());
  EXPECT_EQ(receiver.get(), kNoWorker);

  auto token = std::make_shared<int>(0);
  w::set_worker_hook(*link, holding(token));
  auto guard_token = std::make_shared<const std::function<bool()>>([token] { return false; });
  // Moved, because a copy left in the test would itself keep the captured token alive and the
  // count below would be 2.
  w::set_worker_sink(*link, std::move(guard_token));
  EXPECT_EQ(token.use_count(), 1) << "the hook and the sink are released at once";

  EXPECT_FALSE(w::start_worker(*link));
  // ElementsAre matches the whole log, so this one line also shows that the status, hook and sink
  // calls above wrote nothing.
  EXPECT_THAT(logs.lines(), testing::ElementsAre("INFO velquarin_desktop_lib::wiring: no worker in this build; nothing started"));
  EXPECT_FALSE(receiver.has_changed());

  // The assembly's port over the link answers the same, and a stop has nothing to wait for.
  w::LinkedSupervisor port(link);
  EXPECT_EQ(port.status(), kNoWorker);
  EXPECT_EQ(port.active_sessions(), 0u);
  EXPECT_EQ(port.queue_shutdown().get(), 1);
}

TEST(WorkerLink, ASecondHookRecordReplacesAndReleasesTheFirst) {
  boost::asio::io_context io;
  vq_test::TempDir dir;
  sv::SupervisorConfig config;
  config.executor = io.get_executor();
  config.launch = {dir / "velquarin-worker.exe", std::nullopt, {}, dir.path()};
  config.processes = std::make_shared<vq_test::FakeProcessPort>();
  config.logs_dir = dir / "logs";
  const auto link = w::WorkerLink::with_supervisor(sv::Supervisor::create(std::move(config)));

  auto first = std::make_shared<int>(1);
  auto second = std::make_shared<int>(2);
  w::set_worker_hook(*link, holding(first));
  // Two owners: the local variable and the capture in the status callback. Once the second record
  // is set the count falls back to 1, so the link holds on to no older record.
  EXPECT_EQ(first.use_count(), 2);
  w::set_worker_hook(*link, holding(second));
  EXPECT_EQ(first.use_count(), 1);
  EXPECT_EQ(second.use_count(), 2);

  // The pair stands in parentheses because the preprocessor would otherwise split its braces at
  // the comma and see too many macro arguments.
  EXPECT_EQ(w::current_worker_status(*link), (sv::StatusPair{sv::WorkerStatus::stopped, sv::WorkerErrorCode::none}));
  EXPECT_EQ(w::current_worker_snapshot(*link), std::nullopt);
  auto receiver = w::worker_state_receiver(*link);
  EXPECT_FALSE(receiver.has_changed());
  w::set_worker_hook(*link, {});
}

TEST(WorkerLink, TheSupervisorPortReadsThePresenceAndThePortFlag) {
  boost::asio::io_context io;
  vq_test::TempDir dir;
  sv::SupervisorConfig config;
  config.executor = io.get_executor();
  config.launch = {dir / "velquarin-worker.exe", std::nullopt, {}, dir.path()};
  config.processes = std::make_shared<vq_test::FakeProcessPort>();
  config.logs_dir = dir / "logs";
  // Kept in a local so that the test can write to the same supervisor that the port reads through
  // its link.
  const auto supervisor = sv::Supervisor::create(std::move(config));
  const w::LinkedSupervisor port(w::WorkerLink::with_supervisor(supervisor));
  EXPECT_EQ(port.presence(), std::nullopt);
  EXPECT_FALSE(port.port_in_use());

  const desktop_core::ipc::messages::Presence report{true, 2, false, std::nullopt};
  {
    // Each write holds its lock in a block of its own, so the lock is gone before the port is read
    // below.
    auto link = supervisor->lock_link();
    supervisor->publish_presence(report);
  }
  {
    auto lock = supervisor->lock_state();
    supervisor->state(lock).port_in_use = true;
  }
  EXPECT_EQ(port.presence(), report);
  EXPECT_TRUE(port.port_in_use());
  // Without a worker both answer nothing.
  const w::LinkedSupervisor none(w::WorkerLink::without_worker());
  EXPECT_EQ(none.presence(), std::nullopt);
  EXPECT_FALSE(none.port_in_use());
}

TEST(WorkerSettings, TheWorkerGetsTheGenerationsBufferAndTheFixedExtensionRules) {
  w::WorkerSettings settings;
  settings.analytics_buffer = "/data/gen/g1/analytics-buffer.json";
  settings.app_version = "3.0.2";
  settings.analytics_endpoint = "";
  as::WorkerInputs inputs;
  inputs.token = desktop_core::util::secret::SecretBytes(std::string_view("0123456789abcdef0123"));
  inputs.device_id = "device-1";
  inputs.data_dir = "/data";
  // Differs from the settings' path, so the run_buffer_path check tells which of the two reached
  // the environment: the settings' one.
  inputs.analytics_buffer = "/data/analytics-buffer.json";

  const auto env = w::worker_env_config(settings, inputs);
  EXPECT_EQ(env.run_buffer_path, "/data/gen/g1/analytics-buffer.json");
  EXPECT_TRUE(env.release_build);
  EXPECT_EQ(env.analytics_device_id, "device-1");
  ASSERT_TRUE(env.ws_auth_token);
  EXPECT_EQ(*env.ws_auth_token, inputs.token);
  EXPECT_EQ(env.analytics_endpoint, "");
  EXPECT_EQ(env.app_version, "3.0.2");
}

}  // namespace
