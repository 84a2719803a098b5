#include "shell/wiring/wire_core.hpp"

#include <filesystem>
#include <fstream>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/app/tracker.hpp"
#include "shell/wiring/wall_clock.hpp"
#include "tests/core/app/lifecycle_fixture.hpp"
#include "tests/support/assembly_fakes.hpp"
#include "tests/support/fake_http.hpp"
#include "tests/support/store_fakes.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/window_fakes.hpp"
#include "tests/support/wiring_fakes.hpp"

namespace {

namespace w = velquarin_desktop_lib::wiring;
namespace as = desktop_core::app::assembly;
namespace app = desktop_core::app;
namespace ls = desktop_core::store::launch_state;
namespace rt = desktop_core::rt;
using namespace std::chrono_literals;

constexpr std::string_view kGeneration = "0f6a1d2e-3b4c-4d5e-8f60-718293a4b5c6";

struct WireFixture : testing::Test, lifecycle_test::Harness {
  WireFixture() {
    std::filesystem::create_directories(dir / "gen" / std::string(kGeneration));
    tracker->record_launch("3.0.2", "launch-7", false);
  }

  std::shared_ptr<w::WiringContext> context(w::AnalyticsSlot analytics = w::AnalyticsSlot::from(std::nullopt)) {
    auto ctx = std::make_shared<w::WiringContext>();
    ctx->runtime = {io.get_executor(), nullptr};
    ctx->clock = clock;
    ctx->data_dir = dir.path();
    ctx->analytics = std::move(analytics);
    ctx->root_outbox = outbox.writer();
    ctx->updater = updater;
    ctx->ui = ui;
    ctx->notices = notices;
    ctx->protector = protector;
    ctx->set_tray_click_handler = [this](const std::shared_ptr<as::AssembledCore>&) { ++click_handlers; };
    ctx->core_serves = [this] { ++serves; };
    return ctx;
  }

  std::optional<w::WireOutcome> wire(std::shared_ptr<const w::WiringContext> ctx, bool client = true) {
    w::ClientBuilder builder = [client]() -> std::optional<w::CloudClients> {
      if (!client) return std::nullopt;
      auto tls = desktop_core::net::tls::TlsContext::make({});
      if (!tls) return std::nullopt;
      return w::CloudClients{std::make_shared<const desktop_core::net::CloudEndpoints>(),
                             std::make_shared<vq_test::FakeHttpPort>(), *tls,
                             std::make_shared<const desktop_core::bridge::relay::ws::RelayDialer>()};
    };
    return run(w::wire_core(std::string(kGeneration), std::move(ctx), tracker, lifecycle, std::move(builder)));
  }

  vq_test::TempDir dir;
  std::shared_ptr<vq_test::Journal> journal = std::make_shared<vq_test::Journal>();
  vq_test::RecordingOutbox outbox;
  std::shared_ptr<vq_test::FixedWallClock> wall = std::make_shared<vq_test::FixedWallClock>(1'700'000'000'000);
  std::shared_ptr<vq_test::FakeDataProtector> protector = std::make_shared<vq_test::FakeDataProtector>();
  std::shared_ptr<vq_test::FakeUpdaterHost> updater = std::make_shared<vq_test::FakeUpdaterHost>(clock, journal);
  std::shared_ptr<vq_test::FakeUi> ui = std::make_shared<vq_test::FakeUi>(journal);
  std::shared_ptr<vq_test::FakeNotices> notices = std::make_shared<vq_test::FakeNotices>(journal);
  std::shared_ptr<app::tracker::LaunchTracker> tracker = app::tracker::LaunchTracker::create(
      std::make_shared<ls::LaunchStateStore>(dir.path(), ls::LaunchState{}), wall, clock);
  void poll() {
    io.restart();
    io.poll();
  }

  int click_handlers = 0;
  int serves = 0;
};

TEST_F(WireFixture, AFailingClientBuilderEndsTheStartAndItsUnwindingRecordsTransportOnce) {
  const auto outcome = wire(context(), false);
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(outcome->has_value());
  EXPECT_EQ(outcome->error().code(), 15);
  EXPECT_EQ(outcome->error().display(), "an HTTP transport could not be built");
  EXPECT_TRUE(outbox.events().empty()) << "nothing is recorded before the unwinding";

  EXPECT_FALSE(lifecycle->abandon_start());
  settle();
  ASSERT_EQ(outbox.events().size(), 1u);
  EXPECT_EQ(outbox.events()[0].reason, 4);
  EXPECT_EQ(outbox.events()[0].launch_id, "launch-7");
  EXPECT_FALSE(logs.find("the failed start could not be recorded"));
}

TEST_F(WireFixture, WithAnalyticsOffAFailedStartRecordsNothing) {
  const auto outcome = wire(context(w::AnalyticsSlot::off()), false);
  ASSERT_TRUE(outcome && !outcome->has_value());
  lifecycle->abandon_start();
  settle();
  EXPECT_TRUE(outbox.events().empty());
}

TEST_F(WireFixture, AStoreFailureOfTheAssemblyIsRecordedAsStore) {
  // A file where the generation directory should be: the configuration store cannot open.
  std::filesystem::remove_all(dir / "gen" / std::string(kGeneration));
  std::ofstream(dir / "gen" / std::string(kGeneration)) << "x";
  const auto outcome = wire(context());
  ASSERT_TRUE(outcome && !outcome->has_value());
  EXPECT_EQ(outcome->error().error, velquarin_desktop_lib::startup::StartError::Case::NormalStart);
  lifecycle->abandon_start();
  settle();
  ASSERT_EQ(outbox.events().size(), 1u);
  EXPECT_EQ(outbox.events()[0].reason, 0);
}

TEST(FailedStartOf, FollowsTheAssemblyErrorsKind) {
  using K = as::AssemblyError::Kind;
  EXPECT_EQ(w::failed_start_of({K::store, std::nullopt, 0}), w::FailedStart::store);
  EXPECT_EQ(w::failed_start_of({K::no_device_id, std::nullopt, 0}), w::FailedStart::device_id);
  EXPECT_EQ(w::failed_start_of({K::fingerprint, std::nullopt, 3}), w::FailedStart::fingerprint);
  EXPECT_EQ(w::failed_start_of({K::task, std::nullopt, 0}), w::FailedStart::task);
}

TEST_F(WireFixture, AnAssembledCoreIsInstalledAndAttachedOnlyWhenHandedOver) {
  auto ctx = context();
  auto login_item = std::make_shared<vq_test::FakeLoginItem>();
  ctx->login_item = login_item;
  auto outcome = wire(ctx);
  ASSERT_TRUE(outcome && outcome->has_value());
  EXPECT_TRUE((*outcome)->runner);
  EXPECT_TRUE(login_item->calls().empty()) << "nothing is synced before the core serves";
  EXPECT_EQ(click_handlers, 1);
  EXPECT_EQ((*outcome)->core->worker->form, as::WorkerSlotForm::NoWorkerBuilt);
  EXPECT_FALSE(ctx->slots->core_link->core_host());

  // Handed over: the pending host is attached, the shell hears that the core serves, the login item sync runs.
  // (The resume detector ticks for ever, so time is not moved here.)
  ASSERT_TRUE(lifecycle->hand_over_start(std::move((*outcome)->runner)));
  w::finish_start_handoff(*ctx, true);
  poll();
  const auto host = ctx->slots->core_link->core_host();
  ASSERT_TRUE(host);
  EXPECT_EQ(serves, 1);
  EXPECT_THAT(login_item->calls(), testing::ElementsAre("available", "set 0")) << "autoStart absent reads as false";
  EXPECT_FALSE(host->is_closing());
  EXPECT_FALSE(ctx->slots->core_link->pending.get());
  EXPECT_TRUE(outbox.events().empty()) << "a handed-over start records nothing";

  // A second wiring that is not handed over leaves the attached host alone and drops its own.
  auto again = wire(ctx);
  ASSERT_TRUE(again && again->has_value());
  w::finish_start_handoff(*ctx, false);
  EXPECT_EQ(ctx->slots->core_link->core_host(), host);
  EXPECT_FALSE(ctx->slots->core_link->pending.get());
  EXPECT_EQ(serves, 1);
}

TEST(AppCell, KeepsTheFirstAppAndTheLocaleFollowsIt) {
  w::AppCell cell;
  EXPECT_EQ(w::resolve_locale(cell, "de-AT"), "de");
  EXPECT_EQ(w::resolve_locale(cell, ""), "en");
  app::ServiceSet first;
  first.language = [] { return std::string("fr"); };
  app::ServiceSet second;
  second.language = [] { return std::string("it"); };
  EXPECT_TRUE(cell.set(app::App::make(std::move(first))));
  EXPECT_FALSE(cell.set(app::App::make(std::move(second))));
  EXPECT_EQ(w::resolve_locale(cell, "de-AT"), "fr");
}

TEST(WallClock, MillisecondsSinceTheEpochSaturateAtBothEnds) {
  using namespace std::chrono;
  EXPECT_EQ(w::epoch_ms(-1ns), 0u);
  EXPECT_EQ(w::epoch_ms(0ns), 0u);
  EXPECT_EQ(w::epoch_ms(999'999ns), 0u);
  EXPECT_EQ(w::epoch_ms(1'500'000'000ns), 1500u);
  EXPECT_GT(w::WallClock().now_ms(), 1'600'000'000'000u);
}

}  // namespace
