// The wired core on a real runtime with the stand-in worker: the assembly starts it at launch through the worker
// settings the wiring built, and the app's stop ends it.

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "core/app/tracker.hpp"
#include "core/rt/runtime.hpp"
#include "core/rt/spawn.hpp"
#include "shell/wiring/cloud_clients.hpp"
#include "shell/wiring/wire_core.hpp"
#include "tests/support/assembly_fakes.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/patience.hpp"
#include "tests/support/store_fakes.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wiring_fakes.hpp"

namespace {

namespace w = velquarin_desktop_lib::wiring;
namespace sv = desktop_core::worker::supervisor;
namespace app = desktop_core::app;
namespace lc = desktop_core::app::lifecycle;
namespace ls = desktop_core::store::launch_state;
namespace rt = desktop_core::rt;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// One id for both the directory made under gen and the generation passed to wire_core, so the two
// cannot drift apart.
constexpr std::string_view kGeneration = "0f6a1d2e-3b4c-4d5e-8f60-718293a4b5c6";

// Takes the pointer by value: the coroutine frame then owns a share of the worker until the stop
// is over, whatever the caller does with its own.
asio::awaitable<void> stop(std::shared_ptr<app::assembly::WorkerControl> worker) {
  auto stopping = worker->stop();
  co_await std::move(stopping);
}

// With no logs directory (LOCALAPPDATA unset) the worker still runs, its log off.
class WiredWorker : public testing::TestWithParam<bool> {};

// Wires the core on the runtime, polls until the worker runs, stops it through the app's services
// and then shuts the runtime down. The test itself never asks for a start, so reaching running
// shows that the wiring led to one.
TEST_P(WiredWorker, TheAssemblyStartsTheStandInWorkerAndTheAppStopsIt) {
  const bool with_logs = GetParam();
  vq_test::LogCapture logs;
  vq_test::TempDir dir;
  std::filesystem::create_directories(dir / "gen" / std::string(kGeneration));
  auto runtime = rt::Runtime::build();
  ASSERT_TRUE(runtime);
  rt::Runtime& rt_ref = **runtime;
  {
    auto journal = std::make_shared<vq_test::Journal>();
    auto lifecycle = lc::Lifecycle::create(lc::LifecycleOptions{rt_ref.executor()});
    auto wall = std::make_shared<vq_test::FixedWallClock>(1'700'000'000'000);
    auto tracker = app::tracker::LaunchTracker::create(
        std::make_shared<ls::LaunchStateStore>(dir.path(), ls::LaunchState{}), wall, rt::steady_clock());

    auto ctx = std::make_shared<w::WiringContext>();
    ctx->runtime = {rt_ref.executor(), &rt_ref.blocking()};
    ctx->data_dir = dir.path();
    if (with_logs) ctx->logs_dir = dir / "logs";
    ctx->worker_launch = desktop_core::worker::process::WorkerLaunch{VQ_WORKER_PROGRAM, std::nullopt, {}, dir.path()};
    ctx->port_probe = std::make_shared<vq_test::FreePortProbe>();
    ctx->ui = std::make_shared<vq_test::FakeUi>(journal);
    ctx->notices = std::make_shared<vq_test::FakeNotices>(journal);
    ctx->protector = std::make_shared<vq_test::FakeDataProtector>();

    auto clients = w::build_cloud_clients(std::make_shared<const desktop_core::net::CloudEndpoints>(),
                                          rt_ref.blocking(), rt::steady_clock());
    auto task = rt::spawn(rt_ref.executor(),
                          w::wire_core(std::string(kGeneration), ctx, tracker, lifecycle, std::move(clients)),
                          {"tests::wiring", "the wiring panicked"});
    auto outcome = task.wait_blocking();
    // Two layers are checked: the task gave a result at all, and that result holds a wired core
    // and not an error.
    ASSERT_TRUE(outcome && outcome->has_value());
    const auto core = (*outcome)->core;
    ASSERT_EQ(core->worker->form, app::assembly::WorkerSlotForm::Supervisor);

    // The worker may come up after wire_core has returned, so the status is polled instead of read
    // once.
    EXPECT_TRUE(vq_test::eventually([&] { return core->worker->status().status == sv::WorkerStatus::running; }))
        << "status " << int(core->worker->status().status);
    // Comes after the wait for running, as the file is looked for once, with no polling. In the
    // Unknown row it must be absent.
    EXPECT_EQ(std::filesystem::exists(dir / "logs" / "server.log"), with_logs);

    auto stopped = rt::spawn(rt_ref.executor(), stop(core->app.services().worker.shared()), {"tests::wiring", "stop"});
    EXPECT_TRUE(stopped.wait_blocking());
    // Read at once with no polling: when the stop coroutine has ended, the status must already be
    // stopped.
    EXPECT_EQ(core->worker->status().status, sv::WorkerStatus::stopped);
  }
  // Stands outside the block so that the test's own references to the core, the context and the
  // tracker are dropped before the runtime goes down.
  rt_ref.shutdown();
}

INSTANTIATE_TEST_SUITE_P(LogsDirectory, WiredWorker, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Known" : "Unknown");
                         });

}  // namespace
