/*
 * Wires a core out of fakes and follows it through the ways a start can end. A failed wiring is
 * followed by abandon_start, whose teardown records the reason; a successful one by
 * hand_over_start and then finish_start_handoff, which attaches the host that wiring left pending.
 * The context's slots carry the host and the install flow between these steps, while the outbox,
 * the log and the counters show what each step did. The delivery test swaps in a real analytics
 * client and a local HTTPS server, so it waits in real time while the deadlines stay on the
 * virtual clock.
 */
#include "shell/wiring/wire_core.hpp"

#include <filesystem>
#include <fstream>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/analytics/event_id.hpp"
#include "core/app/tracker.hpp"
#include "core/json/reader.hpp"
#include "core/rt/blocking.hpp"
#include "shell/startup_builders.hpp"
#include "shell/wiring/wall_clock.hpp"
#include "tests/core/app/lifecycle_fixture.hpp"
#include "tests/support/assembly_fakes.hpp"
#include "tests/support/fake_http.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/install_flow_fakes.hpp"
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

// Names both the directory under gen and the generation passed to wire_core; the two have to agree
// for the store to open.
constexpr std::string_view kGeneration = "0f6a1d2e-3b4c-4d5e-8f60-718293a4b5c6";

struct WireFixture : testing::Test, lifecycle_test::Harness {
  // The generation directory must exist before wiring, or the configuration store cannot open. The
  // launch recorded here supplies the id launch-7, which the failed-start event carries and the
  // app_start event id is derived from.
  WireFixture() {
    std::filesystem::create_directories(dir / "gen" / std::string(kGeneration));
    tracker->record_launch("3.0.2", "launch-7", false);
  }

  // The default slot holds no client but is not the same as off(): a failed start is still
  // recorded through root_outbox with it, and is not with off().
  std::shared_ptr<w::WiringContext> context(w::AnalyticsSlot analytics = w::AnalyticsSlot::from(std::nullopt)) {
    auto ctx = std::make_shared<w::WiringContext>();
    // No pool by default; the delivery fixture puts a real one in.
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

  // The outer optional is empty when the run gave no result; the inner value holds either the
  // wired core or the start error. Callers therefore check both levels before they look inside.
  std::optional<w::WireOutcome> wire(std::shared_ptr<const w::WiringContext> ctx, bool client = true) {
    w::ClientBuilder builder = [client]() -> std::optional<w::CloudClients> {
      if (!client) return std::nullopt;
      auto tls = desktop_core::net::tls::TlsContext::make({});
      // A TLS context that cannot be made ends like a refused client, so it would show up in a
      // test as a transport failure.
      if (!tls) return std::nullopt;
      return w::CloudClients{std::make_shared<const desktop_core::net::CloudEndpoints>(),
                             std::make_shared<vq_test::FakeHttpPort>(), *tls,
                             std::make_shared<const desktop_core::bridge::relay::ws::RelayDialer>()};
    };
    return run(w::wire_core(std::string(kGeneration), std::move(ctx), tracker, lifecycle, std::move(builder)));
  }

  // The order of these members matters: the journal comes before the fakes that share it, and the
  // directory and wall clock before the tracker that is built from them.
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
    // An io_context that has run out of work stays stopped until it is restarted, and poll would
    // then run nothing. Handlers that are ready run here without any virtual time passing.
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
  // The error is returned to the caller first; the reason waits for the teardown, which turns it
  // into one event with code 4, transport.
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

// The same failure as in the test above, with the analytics slot off: the teardown runs and the
// outbox stays empty.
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
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // wiring tries to use its path as a directory.
  std::ofstream(dir / "gen" / std::string(kGeneration)) << "x";
  const auto outcome = wire(context());
  ASSERT_TRUE(outcome && !outcome->has_value());
  EXPECT_EQ(outcome->error().error, velquarin_desktop_lib::startup::StartError::Case::NormalStart);
  lifecycle->abandon_start();
  settle();
  ASSERT_EQ(outbox.events().size(), 1u);
  // Code 0 is the store reason, not a missing one.
  EXPECT_EQ(outbox.events()[0].reason, 0);
}

TEST(FailedStartOf, FollowsTheAssemblyErrorsKind) {
  using K = as::AssemblyError::Kind;
  // The reason follows the kind alone in these cases; the fingerprint error also carries a 3.
  EXPECT_EQ(w::failed_start_of({K::store, std::nullopt, 0}), w::FailedStart::store);
  EXPECT_EQ(w::failed_start_of({K::no_device_id, std::nullopt, 0}), w::FailedStart::device_id);
  EXPECT_EQ(w::failed_start_of({K::fingerprint, std::nullopt, 3}), w::FailedStart::fingerprint);
  EXPECT_EQ(w::failed_start_of({K::task, std::nullopt, 0}), w::FailedStart::task);
}

TEST_F(WireFixture, AnAssembledCoreIsInstalledAndAttachedOnlyWhenHandedOver) {
  auto ctx = context();
  auto login_item = std::make_shared<vq_test::FakeLoginItem>();
  ctx->login_item = login_item;
  // Created without an install flow. The wiring supplies it, and the checks further down compare
  // it with the app's own.
  ctx->exit_adapter = desktop_core::app::update_install::new_exit_adapter(
      std::make_shared<vq_test::FakeNativeExit>(std::make_shared<vq_test::FlowJournal>()));
  auto outcome = wire(ctx);
  ASSERT_TRUE(outcome && outcome->has_value());
  EXPECT_TRUE((*outcome)->runner);
  EXPECT_TRUE(login_item->calls().empty()) << "nothing is synced before the core serves";
  EXPECT_EQ(click_handlers, 1);
  // The context configures no worker, so the core is assembled without one and the start still
  // succeeds.
  EXPECT_EQ((*outcome)->core->worker->form, as::WorkerSlotForm::NoWorkerBuilt);
  // Wiring leaves the host pending rather than attached, so that a start which is not handed over
  // can drop it without disturbing a host already in use.
  EXPECT_FALSE(ctx->slots->core_link->core_host());

  // Handed over: the pending host is attached, the shell hears that the core serves, the login item sync runs.
  // (The resume detector ticks for ever, so time is not moved here.)
  ASSERT_TRUE(lifecycle->hand_over_start(std::move((*outcome)->runner)));
  // The true says that the lifecycle accepted the runner. It moves the host from pending to
  // attached, which is why pending is empty below.
  w::finish_start_handoff(*ctx, true);
  poll();
  const auto host = ctx->slots->core_link->core_host();
  ASSERT_TRUE(host);
  EXPECT_EQ(serves, 1);
  EXPECT_THAT(login_item->calls(), testing::ElementsAre("available", "set 0")) << "autoStart absent reads as false";
  EXPECT_FALSE(host->is_closing());
  EXPECT_FALSE(ctx->slots->core_link->pending.get());
  EXPECT_TRUE(outbox.events().empty()) << "a handed-over start records nothing";
  // The exit adapter now decides through the app's install flow, and the tray's install entry reaches it too.
  const auto flow = (*outcome)->core->app.state().install_flow();
  ASSERT_TRUE(flow);
  EXPECT_EQ(ctx->exit_adapter->flow(), flow);
  EXPECT_EQ(ctx->slots->tray_flow->flow(), flow);

  // A second wiring that is not handed over leaves the attached host alone and drops its own.
  auto again = wire(ctx);
  ASSERT_TRUE(again && again->has_value());
  // With false the second host is discarded: the first stays attached, serves remains 1, and the
  // exit adapter and tray keep the first flow.
  w::finish_start_handoff(*ctx, false);
  EXPECT_EQ(ctx->slots->core_link->core_host(), host);
  EXPECT_FALSE(ctx->slots->core_link->pending.get());
  EXPECT_EQ(serves, 1);
  EXPECT_EQ(ctx->exit_adapter->flow(), flow);
  EXPECT_EQ(ctx->slots->tray_flow->flow(), flow);
}

// The real analytics client as the wiring builds it: the program's HTTPS port trusting the test authority, the
// ingest host on the loopback, real files and the blocking pool. The network and the pool run in real time; the
// virtual clock, which holds every deadline, never moves, so nothing here waits out a timer.
struct DeliveryFixture : WireFixture {
  static constexpr std::string_view kSecret = "5e01c8c195e08369a2faba80e6fb347f826bcaa42aced35dd160914cb2414314";

  DeliveryFixture() {
    vq_test::Reply ack;
    // One accepted event per reply matches the batches of one that delivered() insists on.
    ack.body = R"({"accepted":1,"rejected":0})";
    server.on("POST", "/ingest", ack);
  }

  std::shared_ptr<w::WiringContext> delivering() {
    // The server picks its port at run time, and its certificate comes from the test authority, so
    // the client has to be built with that trust.
    auto built = w::build_analytics_client(fmt::format("https://localhost:{}", server.port()), kSecret,
                                           w::https_client(vq_test::TestCa::get().trust()));
    EXPECT_TRUE(built);
    auto ctx = context(w::AnalyticsSlot::from(std::move(built)));
    // Replaces the empty pool from context(), since this client works with real files.
    ctx->runtime = {io.get_executor(), &pool};
    return ctx;
  }

  // The pool and the network finish on other threads in real time, so the loop runs in 2 ms slices
  // and is restarted each time. The last call to done decides the answer, so a condition met just
  // as patience runs out still counts.
  template <class Done>
  bool run_until(Done done) {
    const auto give_up = std::chrono::steady_clock::now() + vq_test::kPatience;
    while (!done() && std::chrono::steady_clock::now() < give_up) {
      io.restart();
      io.run_for(2ms);
    }
    return done();
  }

  std::filesystem::path outbox_file() const {
    return dir / "gen" / std::string(kGeneration) / "analytics-outbox.json";
  }
  // A file that does not exist yet reads as an empty string, so polling before the first write
  // just compares unequal.
  std::string outbox_text() const {
    std::ifstream in(outbox_file(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The one event of each recorded request's batch.
  std::vector<desktop_core::json::Value> delivered() const {
    std::vector<desktop_core::json::Value> events;
    for (const auto& request : server.requests()) {
      auto body = desktop_core::json::parse(request.body);
      const auto* batch = body ? body->if_object()->find("batch") : nullptr;
      if (!batch || !batch->if_array() || batch->if_array()->size() != 1) {
        ADD_FAILURE() << "not a batch of one: " << request.body;
        continue;
      }
      // The batch points into body, which ends with this iteration, so the event is copied out.
      events.push_back((*batch->if_array())[0]);
    }
    return events;
  }

  vq_test::HttpsServer server;
  desktop_core::rt::BlockingPool pool{4, "test-pool"};
};

std::string member(const desktop_core::json::Value& event, std::string_view key) {
  const auto* value = event.if_object() ? event.if_object()->find(key) : nullptr;
  return value && value->if_string() ? *value->if_string() : std::string("<none>");
}

TEST_F(DeliveryFixture, TheStartDeliversTheLaunchAndAppStartAndTheExitFlushEndsWithoutWaitingItsTime) {
  auto ctx = delivering();
  // Declared outside the block so that the result outlives the task that produced it.
  std::optional<w::WireOutcome> outcome;
  {
    w::ClientBuilder builder = []() -> std::optional<w::CloudClients> {
      auto tls = desktop_core::net::tls::TlsContext::make({});
      if (!tls) return std::nullopt;
      return w::CloudClients{std::make_shared<const desktop_core::net::CloudEndpoints>(),
                             std::make_shared<vq_test::FakeHttpPort>(), *tls,
                             std::make_shared<const desktop_core::bridge::relay::ws::RelayDialer>()};
    };
    // Spawned here instead of going through wire(), because the work on the real pool has to be
    // waited for with run_until.
    auto task = rt::spawn(io.get_executor(),
                          w::wire_core(std::string(kGeneration), ctx, tracker, lifecycle, std::move(builder)),
                          lifecycle_test::kNote);
    ASSERT_TRUE(run_until([&] { return task.finished(); }));
    auto taken = task.take();
    ASSERT_TRUE(taken && taken->has_value());
    outcome = std::move(**taken);
  }
  ASSERT_TRUE(outcome->has_value()) << outcome->error().display();
  const rt::Instant started = clock->now();
  ASSERT_TRUE(lifecycle->hand_over_start(std::move((*outcome)->runner)));

  // Both conditions are needed: a reply can arrive before the client has written the emptied queue
  // back to its file. A surplus reply passes here too, and the exact count of three below catches
  // it.
  ASSERT_TRUE(run_until([&] { return server.replies() >= 3 && outbox_text() == R"({"queue":[],"dropped_since_ack":0})"; }))
      << outbox_text();
  const auto events = delivered();
  // One POST per event, in the queue's order. This context has no worker to launch, so the worker's start is
  // reported too, after the start's two.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(member(events[2], "type"), "worker_error");
  EXPECT_EQ(member(events[2], "code"), "start_failed");
  EXPECT_EQ(member(events[0], "type"), "desktop_launched");
  EXPECT_EQ(member(events[1], "type"), "app_start");
  EXPECT_EQ(member(events[1], "mode"), "normal");
  EXPECT_EQ(member(events[1], "config"), "ok");
  const std::string device = member(events[1], "device_id");
  EXPECT_EQ(member(events[0], "device_id"), device);
  // The id is recomputed from the event type, the device and the launch id, which shows that it is
  // derived from them and not random.
  EXPECT_EQ(member(events[1], "event_id"), desktop_core::analytics::derive_event_id("app_start", device, {"launch-7"}));
  for (const auto& request : server.requests()) {
    EXPECT_EQ(request.target, "/ingest");
    EXPECT_THAT(request.values("x-app-secret"), testing::ElementsAre(std::string(kSecret)));
    EXPECT_THAT(request.values("user-agent"), testing::ElementsAre("node"));
  }

  // The queue is already empty, so the exit's flush has nothing left to send: the file keeps its
  // content and the request count stays at three.
  auto exit = rt::spawn(io.get_executor(), lifecycle->request_exit(app::lifecycle::ExitCause::loop_ended), lifecycle_test::kNote);
  ASSERT_TRUE(run_until([&] { return exit.finished(); }));
  EXPECT_LT(clock->now() - started, 3s);
  EXPECT_FALSE(logs.find("shutdown step did not finish"));
  EXPECT_EQ(outbox_text(), R"({"queue":[],"dropped_since_ack":0})");
  EXPECT_EQ(server.requests().size(), 3u) << "nothing is sent twice";
}

TEST(AppCell, KeepsTheFirstAppAndTheLocaleFollowsIt) {
  w::AppCell cell;
  // With no app set, the locale comes from the tag passed in: de-AT is reduced to de, and an empty
  // tag gives en. Once an app is set its language wins, so the same de-AT gives fr, and the
  // refused second app changes nothing.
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
  // Times before the epoch clamp to 0 instead of wrapping round in the unsigned result. Part
  // milliseconds are dropped: 999,999 ns gives 0 and 1,500,000,000 ns gives 1500.
  EXPECT_EQ(w::epoch_ms(-1ns), 0u);
  EXPECT_EQ(w::epoch_ms(0ns), 0u);
  EXPECT_EQ(w::epoch_ms(999'999ns), 0u);
  EXPECT_EQ(w::epoch_ms(1'500'000'000ns), 1500u);
  // A lower bound is enough to catch a wrong unit: the present time in seconds would be about a
  // thousand times too small.
  EXPECT_GT(w::WallClock().now_ms(), 1'600'000'000'000u);
}

}  // namespace
