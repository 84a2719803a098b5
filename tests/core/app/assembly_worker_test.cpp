// The assembled core over the real supervisor with a stand-in worker child, under the lifecycle: the worker starts
// at launch as the settings say, and the exit stops it with the shutdown frame and ends with plan Exit.

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/app/assembly/assemble.hpp"
#include "core/app/tracker.hpp"
#include "core/bridge/bridges/bridges.hpp"
#include "core/bridge/relay/dial/dial.hpp"
#include "core/bridge/translate/stream/translate_bridge.hpp"
#include "core/net/https/https_port.hpp"
#include "core/net/tls/tls.hpp"
#include "core/util/ids.hpp"
#include "core/worker/process_linux.hpp"
#include "core/worker/supervisor/start.hpp"
#include "core/worker/supervisor/stop.hpp"
#include "core/worker/supervisor/supervisor.hpp"
#include "tests/core/app/lifecycle_fixture.hpp"
#include "tests/core/worker/supervisor_fixture.hpp"
#include "tests/core/worker/worker_fixture.hpp"
#include "tests/support/assembly_fakes.hpp"
#include "tests/support/fake_process.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/store_fakes.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_ca.hpp"
#include "tests/support/worker_pipe.hpp"
#include "tests/support/wss_server.hpp"
#include "worker/relay_frames.hpp"

namespace {

namespace as = desktop_core::app::assembly;
namespace bridges = desktop_core::bridge::bridges;
namespace identity = desktop_core::bridge::identity;
namespace app = desktop_core::app;
namespace sv = desktop_core::worker::supervisor;
namespace ls = desktop_core::store::launch_state;
namespace lc = desktop_core::app::lifecycle;
namespace rt = desktop_core::rt;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs `io` in slices until `done()` holds, without run_until's last run of all that is ready: while frames
// flow without end, that run would not end either.
template <class Done>
bool run_while_flowing(asio::io_context& io, Done done) {
  const auto until = std::chrono::steady_clock::now() + vq_test::kPatience;
  while (!done() && std::chrono::steady_clock::now() < until) {
    io.restart();
    io.run_for(5ms);
  }
  return done();
}

// The supervisor as the assembly reaches it.
class RealSupervisor final : public as::SupervisorPort {
 public:
  explicit RealSupervisor(std::shared_ptr<sv::Supervisor> supervisor) : supervisor_(std::move(supervisor)) {}
  rt::WatchReceiver<std::uint8_t> queue_shutdown() override { return sv::stop::queue_shutdown(supervisor_); }
  bool start_from_app() override { return sv::start::start_from_app(supervisor_, true); }
  sv::StatusPair status() const override { return supervisor_->status(); }
  std::uint32_t active_sessions() const override { return supervisor_->subscribe_sessions().get(); }
  void set_hooks(sv::WorkerHooks hooks) override { supervisor_->set_hooks(std::move(hooks)); }
  void set_sink(std::function<bool()> closing) override {
    supervisor_->set_start_guard(std::make_shared<const std::function<bool()>>(std::move(closing)));
  }

 private:
  std::shared_ptr<sv::Supervisor> supervisor_;
};

struct WorkerUnderLifecycle : testing::Test, lifecycle_test::Harness {
  WorkerUnderLifecycle() {
    std::filesystem::create_directories(dir / "gen");
    std::filesystem::create_directories(dir / "app");
    std::ofstream(dir / "app" / "velquarin-worker.exe") << "stand-in";
  }
  ~WorkerUnderLifecycle() override {
    if (supervisor) supervisor->set_hooks({});
  }

  as::AssemblyInputs inputs() {
    as::AssemblyInputs in;
    in.lifecycle = lifecycle;
    // The worker is started from a blocking job, never on a runtime thread: the jobs need a pool of their own.
    in.runtime = {io.get_executor(), &pool};
    in.generation_dir = dir / "gen";
    in.data_dir = dir.path();
    in.clock = wall;
    in.monotonic = worker_clock;
    in.random = std::make_shared<vq_test::CountingRandom>();
    in.vault_opener = std::make_shared<vq_test::FakeVaultOpener>();
    in.vault_service = desktop_core::store::os_vault::release_service_name();
    in.vault_record = "ws-auth-token";
    in.protector = std::make_shared<vq_test::FakeDataProtector>();
    in.fingerprint_factory = [](std::function<std::optional<std::string>()>)
        -> std::expected<std::shared_ptr<identity::FingerprintSource>, std::uint8_t> {
      return std::make_shared<vq_test::FakeFingerprint>();
    };
    in.tracker = app::tracker::LaunchTracker::create(
        std::make_shared<ls::LaunchStateStore>(dir.path(), ls::LaunchState{}), wall, clock);
    in.launch_published = rt::make_watch<std::uint8_t>(1).second;
    in.system_locale = "en";
    in.app_version = "3.1.0";
    in.ui = std::make_shared<vq_test::FakeUi>(journal);
    in.notices = std::make_shared<vq_test::FakeNotices>(journal);
    in.updater = std::make_shared<vq_test::FakeUpdaterHost>(clock, journal);
    in.analytics = std::make_shared<vq_test::FakeAnalyticsClient>(journal);
    in.worker_launch = as::WorkerLaunch([this](const as::WorkerInputs&) -> std::shared_ptr<as::SupervisorPort> {
      sv::SupervisorConfig c;
      c.executor = io.get_executor();
      c.blocking = &pool;
      c.clock = worker_clock;
      c.launch = launch;
      c.processes = process_port;
      c.logs_dir = dir / "logs";
      c.port_probe = probe;
      supervisor = sv::Supervisor::create(std::move(c));
      return std::make_shared<RealSupervisor>(supervisor);
    });
    in.bridges = [this](bridges::BridgeInputs) { return bridges; };
    return in;
  }

  static asio::awaitable<std::optional<std::unique_ptr<lc::ExitRunner>>> start(as::AssemblyInputs in,
                                                                               std::shared_ptr<rt::Clock> clock) {
    auto core = co_await as::assemble(std::move(in));
    if (!core) co_return std::nullopt;
    co_return desktop_core::app::shutdown::make_runner(std::move(clock), (*core)->shutdown_target());
  }

  // Starts the core with the real stand-in worker program (given its arguments) and the bridge set `make_bridges`
  // builds, on the steady clock; true once the start has finished. Nothing more is run: a worker's paced frames
  // may flow by then, without end.
  bool start_stand_in(std::vector<std::string> worker_args, as::BridgeFactory make_bridges) {
    desktop_core::worker::process_linux::ignore_sigpipe();
    worker_clock = rt::steady_clock();
    process_port = desktop_core::worker::process_linux::linux_process_port();
    launch = {vq_test::stand_in_worker_program(), std::nullopt, std::move(worker_args), dir.path()};
    lifecycle = lc::Lifecycle::create({io.get_executor(), worker_clock, [this]() -> lc::WatchdogStarter::result_type {
                                         return lc::Watchdog::create({worker_clock, false, &lifecycle_test::never_exit});
                                       }});
    as::AssemblyInputs in = inputs();
    in.bridges = std::move(make_bridges);
    stand_in_start = rt::spawn(io.get_executor(), lifecycle->run_start(start(std::move(in), worker_clock)),
                               lifecycle_test::kNote);
    return run_while_flowing(io, [&] { return stand_in_start.finished(); });
  }

  // Runs the io_context and the pool's jobs until nothing is left at work; the clock stays where it is.
  template <class Done>
  bool drive(Done done) {
    vq_test::settle(io, pool);
    return done();
  }
  // The same, moving the virtual clock whenever nothing is at work, until `done` holds.
  template <class Done>
  bool run_virtual(Done done) {
    return vq_test::drive(io, *clock, pool, std::move(done));
  }

  rt::BlockingPool pool{2, "assembly-test"};
  vq_test::TempDir dir;
  std::shared_ptr<vq_test::FixedWallClock> wall = std::make_shared<vq_test::FixedWallClock>(1'700'000'000'000);
  std::shared_ptr<vq_test::Journal> journal = std::make_shared<vq_test::Journal>();
  std::shared_ptr<vq_test::FakeBridgeSet> bridges = std::make_shared<vq_test::FakeBridgeSet>(journal);
  std::shared_ptr<vq_test::FakeProcessPort> processes = std::make_shared<vq_test::FakeProcessPort>();
  std::shared_ptr<vq_supervisor_test::FakePortProbe> probe = std::make_shared<vq_supervisor_test::FakePortProbe>();
  std::shared_ptr<sv::Supervisor> supervisor;
  // The scripted child by default; the real stand-in program runs on the steady clock.
  std::shared_ptr<rt::Clock> worker_clock = clock;
  std::shared_ptr<desktop_core::worker::process_port::ProcessPort> process_port = processes;
  desktop_core::worker::process::WorkerLaunch launch{dir / "app" / "velquarin-worker.exe", std::nullopt, {},
                                                     dir / "app"};
  rt::JoinHandle<lc::StartOutcome> stand_in_start;  // the start of start_stand_in
};

TEST_F(WorkerUnderLifecycle, StartsAtLaunchAndTheExitStopsItWithTheShutdownFrame) {
  auto started = rt::spawn(io.get_executor(), lifecycle->run_start(start(inputs(), clock)), lifecycle_test::kNote);
  ASSERT_TRUE(drive([&] { return started.finished(); }));
  EXPECT_EQ(started.take()->value(), lc::StartOutcome::handed_over);
  ASSERT_TRUE(drive([&] { return processes->children.size() == 1; }));
  auto& child = *processes->children.front();
  child.stdout_pipe->write(vq_test::encode_wire_frame(0, 1, vq_supervisor_test::kHello));
  vq_test::settle(io, pool);
  EXPECT_EQ(supervisor->status().status, sv::WorkerStatus::running);
  EXPECT_EQ(bridges->attached, 1);  // the transport hook reached the bridges

  const rt::Instant asked = clock->now();
  auto exit = rt::spawn(io.get_executor(), lifecycle->request_exit(lc::ExitCause::loop_ended), lifecycle_test::kNote);
  vq_test::settle(io, pool);
  EXPECT_THAT(child.stdin_pipe->take(), testing::HasSubstr(R"({"type":"shutdown"})"));
  // The worker obeys: its output ends and it exits with 0.
  child.stdout_pipe->close_write();
  child.stderr_pipe->close_write();
  child.finish_with_code(0);
  run_virtual([&] { return exit.finished(); });
  ASSERT_TRUE(exit.finished());
  EXPECT_EQ(exit.take()->value(), lc::ExitKind::Exit);
  EXPECT_LT(clock->now() - asked, 3s);
  EXPECT_EQ(supervisor->status().status, sv::WorkerStatus::stopped);
}

TEST_F(WorkerUnderLifecycle, IsNotStartedAtLaunchWhenTheSettingIsFalse) {
  std::ofstream(dir / "gen" / "config.json") << R"({"settingsMigratedV1": true, "startServerOnLaunch": false})";
  auto started = rt::spawn(io.get_executor(), lifecycle->run_start(start(inputs(), clock)), lifecycle_test::kNote);
  ASSERT_TRUE(drive([&] { return started.finished(); }));
  EXPECT_TRUE(processes->children.empty());
  EXPECT_EQ(supervisor->status().status, sv::WorkerStatus::stopped);
  auto exit = rt::spawn(io.get_executor(), lifecycle->request_exit(lc::ExitCause::loop_ended), lifecycle_test::kNote);
  run_virtual([&] { return exit.finished(); });
  ASSERT_TRUE(exit.finished());
  EXPECT_EQ(exit.take()->value(), lc::ExitKind::Exit);
}

TEST_F(WorkerUnderLifecycle, TheStandInWorkerStartsAtLaunchAndLeavesAtTheShutdownFrame) {
  desktop_core::worker::process_linux::ignore_sigpipe();
  worker_clock = rt::steady_clock();
  process_port = desktop_core::worker::process_linux::linux_process_port();
  launch = {vq_test::stand_in_worker_program(), std::nullopt, {}, dir.path()};
  lifecycle = lc::Lifecycle::create({io.get_executor(), worker_clock, [this]() -> lc::WatchdogStarter::result_type {
                                       return lc::Watchdog::create({worker_clock, false, &lifecycle_test::never_exit});
                                     }});
  auto started = rt::spawn(io.get_executor(), lifecycle->run_start(start(inputs(), worker_clock)),
                           lifecycle_test::kNote);
  ASSERT_TRUE(vq_worker_test::run_until(io, [&] { return started.finished(); }));
  ASSERT_TRUE(vq_worker_test::run_until(io, [&] { return bridges->attached == 1; }));  // greeted, link open
  EXPECT_EQ(supervisor->status().status, sv::WorkerStatus::running);

  auto exit = rt::spawn(io.get_executor(), lifecycle->request_exit(lc::ExitCause::loop_ended), lifecycle_test::kNote);
  ASSERT_TRUE(vq_worker_test::run_until(io, [&] { return exit.finished(); }));
  EXPECT_EQ(exit.take()->value(), lc::ExitKind::Exit);
  EXPECT_EQ(supervisor->status().status, sv::WorkerStatus::stopped);
  // It left on the shutdown frame: neither its input was closed nor was it killed.
  EXPECT_FALSE(logs.find("worker did not exit after shutdown; killing it"));
  EXPECT_THAT(journal->take(), testing::Contains("bridges drain"));
}

}  // namespace

// The bridge set over the real supervisor and the stand-in worker, attached by the assembly's transport hook: the
// worker records the ready message and the answers to its relay-open-requests.
TEST_F(WorkerUnderLifecycle, TheBridgeSetAnswersTheStandInWorkersRelayRequests) {
  const std::filesystem::path record = dir.path() / "worker.record";
  const std::string nonce = "123e4567-e89b-12d3-a456-426614174000";
  auto multi_out = [&](std::string_view req_id) {
    return R"({"type":"relay-open-request","reqId":")" + std::string(req_id) + R"(","sessionNonce":")" + nonce +
           R"(","direction":"out","sttMode":"multi"})";
  };
  const std::string dropped = R"({"type":"relay-open-request","reqId":")" + std::string(65, 'x') +
                              R"(","sessionNonce":")" + nonce + R"(","direction":"in"})";
  // The second refusal comes after the dropped request: once it is answered, the dropped one was read too.
  ASSERT_TRUE(start_stand_in(
      {"--record", record.string(), "--send", multi_out("r1"), "--send", dropped, "--send", multi_out("r2")},
      [](bridges::BridgeInputs bridge_inputs) -> std::shared_ptr<bridges::BridgeSet> {
        return desktop_core::bridge::bridges::Bridges::make(std::move(bridge_inputs));
      }));

  // The bridge messages the worker received, in order.
  auto relay_messages = [&] {
    std::vector<std::string> texts;
    for (const vq_test::WireFrame& frame : vq_test::read_worker_record(record).frames) {
      if (frame.channel == 0 && frame.payload.find("relay") != std::string::npos) texts.push_back(frame.payload);
    }
    return texts;
  };
  ASSERT_TRUE(vq_worker_test::run_until(io, [&] { return relay_messages().size() >= 3; }));
  EXPECT_THAT(relay_messages(),
              testing::ElementsAre(R"({"type":"relay-bridge-ready"})",
                                   R"({"code":"relay_unavailable","reqId":"r1","type":"relay-open-error"})",
                                   R"({"code":"relay_unavailable","reqId":"r2","type":"relay-open-error"})"));
  EXPECT_EQ(logs.count("INFO desktop_core::bridge::relay: relay open denied reason=multi_out correlation_id=" + nonce +
                       " direction=out code=relay_unavailable"),
            2u);

  auto exit = rt::spawn(io.get_executor(), lifecycle->request_exit(lc::ExitCause::loop_ended), lifecycle_test::kNote);
  ASSERT_TRUE(vq_worker_test::run_until(io, [&] { return exit.finished(); }));
  EXPECT_EQ(exit.take()->value(), lc::ExitKind::Exit);
  EXPECT_EQ(supervisor->status().status, sv::WorkerStatus::stopped);
}

namespace {

// A machine fingerprint that is always there.
class FixedFingerprint final : public desktop_core::bridge::identity::FingerprintReader {
 public:
  std::expected<std::string, desktop_core::bridge::identity::ReadFailure> read() const override {
    return std::string(64, 'a');
  }
};

}  // namespace

// An admitted relay-open-request over the real IPC link: the worker records the grant before anything the host
// sends on the granted channel.
TEST_F(WorkerUnderLifecycle, TheStandInWorkerRecordsTheRelayGrantBeforeItsChannel) {
  const std::filesystem::path record = dir.path() / "worker.record";
  const std::string request = R"({"type":"relay-open-request","reqId":"r1","sessionNonce":")"
                              "123e4567-e89b-12d3-a456-426614174000"
                              R"(","direction":"in","listenParams":"model=a b"})";
  ASSERT_TRUE(start_stand_in(
      {"--record", record.string(), "--send", request},
      [](bridges::BridgeInputs bridge_inputs) -> std::shared_ptr<bridges::BridgeSet> {
        auto endpoints = std::make_shared<desktop_core::net::CloudEndpoints>();
        endpoints->speech_host = "relay.test";
        endpoints->speech_secret = desktop_core::util::secret::SecretBytes("5a1e0c3b-9d2f-4e71-8b6a-0c4d2e9f7a11");
        bridge_inputs.endpoints = std::move(endpoints);
        bridge_inputs.fingerprint = std::make_shared<FixedFingerprint>();
        return desktop_core::bridge::bridges::Bridges::make(std::move(bridge_inputs));
      }));

  const std::string grant = R"({"channel":1,"reqId":"r1","type":"relay-open-grant"})";
  auto frames = [&] { return vq_test::read_worker_record(record).frames; };
  auto first_on_channel = [](const std::vector<vq_test::WireFrame>& all) {
    return std::ranges::find_if(all, [](const vq_test::WireFrame& f) { return f.channel == 1; }) - all.begin();
  };
  // The interim session closes the channel at once: a frame on channel 1 follows the grant.
  ASSERT_TRUE(vq_worker_test::run_until(io, [&] {
    const auto all = frames();
    return first_on_channel(all) < static_cast<std::ptrdiff_t>(all.size());
  }));
  const std::vector<vq_test::WireFrame> all = frames();
  const auto at_grant = std::ranges::find(all, vq_test::WireFrame{0, 1, grant}) - all.begin();
  ASSERT_LT(at_grant, static_cast<std::ptrdiff_t>(all.size()));
  EXPECT_LT(at_grant, first_on_channel(all));
  EXPECT_FALSE(logs.find("relay open denied"));

  auto exit = rt::spawn(io.get_executor(), lifecycle->request_exit(lc::ExitCause::loop_ended), lifecycle_test::kNote);
  ASSERT_TRUE(vq_worker_test::run_until(io, [&] { return exit.finished(); }));
  EXPECT_EQ(exit.take()->value(), lc::ExitKind::Exit);
}

namespace {

vq_test::Reply http_reply(std::uint16_t status, std::string body = "") {
  vq_test::Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Points the API and speech hosts of the bridge inputs at the loopback server on `port`, trusted through the test CA.
void on_loopback(bridges::BridgeInputs& bridge_inputs, std::uint16_t port, std::string_view api_secret) {
  auto endpoints = std::make_shared<desktop_core::net::CloudEndpoints>();
  endpoints->api_host = "127.0.0.1";
  endpoints->api_port = port;
  endpoints->api_secret = desktop_core::util::secret::SecretBytes(api_secret);
  endpoints->speech_host = "127.0.0.1";
  endpoints->speech_port = port;
  endpoints->speech_secret = desktop_core::util::secret::SecretBytes(std::string_view("speech-secret-e2e"));
  auto tls = desktop_core::net::tls::TlsContext::make(vq_test::TestCa::get().trust());
  bridge_inputs.http = desktop_core::net::https::make_port(tls ? *tls : nullptr);
  bridge_inputs.endpoints = std::move(endpoints);
  bridge_inputs.fingerprint = std::make_shared<FixedFingerprint>();
}

std::string token_request(std::string_view id) {
  return R"({"type":"tts-token-request","id":")" + std::string(id) + "\"}";
}

}  // namespace

// The tts bridge over the real supervisor, the stand-in worker and the loopback API and speech hosts: a token
// request, the same id again once it is answered, and a usage report. The replies are the exact frames, the
// requests as the hosts saw them, and no secret, grant or token reaches a log line.
TEST_F(WorkerUnderLifecycle, TheBridgeSetAnswersTheStandInWorkersTtsRequests) {
  const std::string grant = "vqe1.grant.e2e.sig";
  const std::string secret = "api-secret-of-the-e2e-case";
  const std::string token = "tok-e2e-5f2c";
  vq_test::HttpsServer server;
  server.on("POST", "/v1/entitlement", http_reply(200, R"({"token":")" + grant + R"(","expiresIn":3600})"));
  server.on("POST", "/tts-token",
            http_reply(200, R"({"accessToken":")" + token + R"(","expiresAt":1700000600000})"));
  server.on("POST", "/tts-usage", http_reply(204));
  const std::filesystem::path record = dir.path() / "worker.record";
  const std::uint16_t port = server.port();
  ASSERT_TRUE(start_stand_in(
      {"--record", record.string(), "--send", token_request("t1"), "--send", R"({"type":"tts-usage","chars":12})",
       "--send-after", "tts-token-response", token_request("t1")},
      [port, secret](bridges::BridgeInputs bridge_inputs) -> std::shared_ptr<bridges::BridgeSet> {
        on_loopback(bridge_inputs, port, secret);
        return desktop_core::bridge::bridges::Bridges::make(std::move(bridge_inputs));
      }));

  auto replies = [&] {
    std::vector<std::string> texts;
    for (const vq_test::WireFrame& frame : vq_test::read_worker_record(record).frames) {
      if (frame.channel == 0 && frame.payload.find("tts-token-response") != std::string::npos) {
        texts.push_back(frame.payload);
      }
    }
    return texts;
  };
  auto paths = [&](std::string_view path) {
    std::vector<vq_test::RecordedRequest> out;
    for (auto& request : server.requests()) {
      if (request.target == path) out.push_back(std::move(request));
    }
    return out;
  };
  ASSERT_TRUE(vq_worker_test::run_until(io, [&] { return replies().size() >= 2 && !paths("/tts-usage").empty(); }));
  const std::string expected = R"({"type":"tts-token-response","id":"t1","ok":true,"accessToken":")" + token +
                               R"(","expiresAt":1700000600000.0})";
  EXPECT_THAT(replies(), testing::ElementsAre(expected, expected));
  const auto tokens = paths("/tts-token");
  ASSERT_EQ(tokens.size(), 2u);
  for (const auto& request : tokens) {
    EXPECT_EQ(request.body, "{}");
    EXPECT_THAT(request.values("x-entitlement"), testing::ElementsAre(grant));
    EXPECT_THAT(request.values("x-app-secret"), testing::ElementsAre(secret));
  }
  const auto usage = paths("/tts-usage");
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0].body, R"({"chars":12})");
  for (const std::string& line : logs.lines()) {
    for (const std::string& hidden : {grant, secret, token}) EXPECT_EQ(line.find(hidden), std::string::npos) << line;
  }

  auto exit = rt::spawn(io.get_executor(), lifecycle->request_exit(lc::ExitCause::loop_ended), lifecycle_test::kNote);
  ASSERT_TRUE(vq_worker_test::run_until(io, [&] { return exit.finished(); }));
  EXPECT_EQ(exit.take()->value(), lc::ExitKind::Exit);
}

namespace {

// A translate-fetch-request of the loopback API host on `port`.
std::string fetch_request(std::string_view id, std::uint16_t port, std::string_view path, std::string_view rest) {
  return R"({"type":"translate-fetch-request","id":")" + std::string(id) + R"(","url":"https://127.0.0.1:)" +
         std::to_string(port) + std::string(path) + "\"," + std::string(rest) + "}";
}

}  // namespace

// The translate bridge over the real supervisor, the stand-in worker and the loopback API host. A fetch whose body
// the host holds after its head is aborted once the worker has its headers; the abort's error brings a fetch that
// is answered whole, whose end brings one of the endpoint the extension may not name. The worker records every
// frame byte for byte as it got them, and the API secret reaches the host alone, never a log line or the worker.
TEST_F(WorkerUnderLifecycle, TheBridgeSetStreamsTheStandInWorkersTranslateFetches) {
  const std::string secret = "api-secret-of-the-fetch-case";
  vq_test::HttpsServer server;
  vq_test::Reply held = http_reply(200, "never");
  held.hold_body = std::make_shared<vq_test::Hold>();  // released only by the server's end
  server.on("GET", "/held", held);
  vq_test::Reply answered = http_reply(200, R"({"translation":"hallo"})");
  answered.headers = {{"Content-Type", "application/json"}, {"Set-Cookie", "a"}, {"Set-Cookie", "b"}};
  server.on("POST", "/v1/translate", answered);
  const std::filesystem::path record = dir.path() / "worker.record";
  const std::uint16_t port = server.port();
  ASSERT_TRUE(start_stand_in(
      {"--record", record.string(), "--send", fetch_request("f1", port, "/held", R"("method":"GET")"),
       "--send-after", "translate-fetch-headers", R"({"type":"translate-fetch-abort","id":"f1"})",
       "--send-after", "translate-fetch-error",
       fetch_request("f2", port, "/v1/translate", R"("method":"POST","body":"{\"text\":\"hi\"}")"),
       "--send-after", "translate-fetch-end", fetch_request("f3", port, "/v1/term-explanation", R"("method":"POST")")},
      [port, secret](bridges::BridgeInputs bridge_inputs) -> std::shared_ptr<bridges::BridgeSet> {
        on_loopback(bridge_inputs, port, secret);
        desktop_core::bridge::bridges::CloudBridges cloud;
        cloud.translate = std::make_shared<desktop_core::bridge::translate::stream::TranslateMember>(
            desktop_core::bridge::translate::stream::TranslateServices{bridge_inputs.endpoints, bridge_inputs.http,
                                                                       bridge_inputs.monotonic});
        return desktop_core::bridge::bridges::Bridges::make(std::move(bridge_inputs), std::move(cloud));
      }));

  auto translate_frames = [&] {
    std::vector<vq_test::WireFrame> out;
    for (vq_test::WireFrame& frame : vq_test::read_worker_record(record).frames) {
      if (frame.channel == 0 && frame.payload.find("translate-fetch") != std::string::npos) {
        out.push_back(std::move(frame));
      }
    }
    return out;
  };
  const std::string last = R"({"type":"translate-fetch-end","id":"f3"})";
  ASSERT_TRUE(vq_worker_test::run_until(io, [&] {
    const auto frames = translate_frames();
    return !frames.empty() && frames.back().payload == last;
  }));
  auto control = [](std::string text) { return vq_test::WireFrame{0, 1, std::move(text)}; };
  EXPECT_THAT(
      translate_frames(),
      testing::ElementsAre(
          control(R"({"type":"translate-fetch-bridge-ready"})"),
          control(R"({"type":"translate-fetch-headers","id":"f1","status":200,"headers":{"content-length":"5"}})"),
          control(R"({"type":"translate-fetch-error","id":"f1","error":"upstream_error"})"),
          control(R"({"type":"translate-fetch-headers","id":"f2","status":200,"headers":{"content-length":"23",)"
                  R"("content-type":"application/json","set-cookie":"a, b"}})"),
          control(R"({"type":"translate-fetch-chunk","id":"f2","chunk":"eyJ0cmFuc2xhdGlvbiI6ImhhbGxvIn0="})"),
          control(R"({"type":"translate-fetch-end","id":"f2"})"),
          control(R"({"type":"translate-fetch-headers","id":"f3","status":403,)"
                  R"("headers":{"content-type":"application/json"}})"),
          control(R"({"type":"translate-fetch-chunk","id":"f3","chunk":"eyJlcnJvciI6ImZvcmJpZGRlbl9wYXRoIn0="})"),
          control(last)));

  // Beside the grant the set asks for on its own, the host saw the two fetches, with the secret and the
  // extension's body; the forbidden path never reached it.
  std::vector<vq_test::RecordedRequest> requests = server.requests();
  std::erase_if(requests, [](const vq_test::RecordedRequest& r) { return r.target == "/v1/entitlement"; });
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/held");
  EXPECT_EQ(requests[1].target, "/v1/translate");
  EXPECT_EQ(requests[1].body, R"({"text":"hi"})");
  for (const auto& request : requests) EXPECT_THAT(request.values("x-app-secret"), testing::ElementsAre(secret));
  for (const std::string& line : logs.lines()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  std::ifstream record_file(record);
  const std::string recorded{std::istreambuf_iterator<char>(record_file), std::istreambuf_iterator<char>()};
  EXPECT_EQ(recorded.find(secret), std::string::npos);

  auto exit = rt::spawn(io.get_executor(), lifecycle->request_exit(lc::ExitCause::loop_ended), lifecycle_test::kNote);
  ASSERT_TRUE(vq_worker_test::run_until(io, [&] { return exit.finished(); }));
  EXPECT_EQ(exit.take()->value(), lc::ExitKind::Exit);
}

namespace {

namespace paced = velquarin_worker::relay_frames;

constexpr std::string_view kRelayNonce = "123e4567-e89b-12d3-a456-426614174000";
const std::string kRelayRequest = R"({"type":"relay-open-request","reqId":"r1","sessionNonce":")" +
                                  std::string(kRelayNonce) + R"(","direction":"in"})";

// The bridge set with its relay dialed to the loopback speech host on `port`, trusted through the test CA.
as::BridgeFactory relay_bridges(std::uint16_t port, rt::BlockingPool& pool) {
  return [port, resolver_pool = &pool](bridges::BridgeInputs bridge_inputs) -> std::shared_ptr<bridges::BridgeSet> {
    auto endpoints = std::make_shared<desktop_core::net::CloudEndpoints>();
    endpoints->speech_host = "127.0.0.1";
    endpoints->speech_port = port;
    endpoints->speech_secret = desktop_core::util::secret::SecretBytes(std::string_view("speech-secret-e2e"));
    auto tls = desktop_core::net::tls::TlsContext::make(vq_test::TestCa::get().trust());
    namespace dial = desktop_core::bridge::relay::dial;
    auto dialer = dial::make_relay_dialer(
        endpoints, {tls ? *tls : nullptr, bridge_inputs.monotonic, dial::system_resolver(*resolver_pool)},
        std::make_shared<const desktop_core::util::ids::OsRandom>());
    bridge_inputs.endpoints = std::move(endpoints);
    bridge_inputs.fingerprint = std::make_shared<FixedFingerprint>();
    return desktop_core::bridge::bridges::Bridges::make(std::move(bridge_inputs), {}, {},
                                                        desktop_core::bridge::relay::session::dial_with(dialer));
  };
}

// The frames the stand-in worker recorded on the relay channel.
std::vector<vq_test::WireFrame> relay_channel_frames(const std::filesystem::path& record) {
  std::vector<vq_test::WireFrame> frames;
  for (vq_test::WireFrame& frame : vq_test::read_worker_record(record).frames) {
    if (frame.channel == 1) frames.push_back(std::move(frame));
  }
  return frames;
}

// The binary messages the speech host received on its first connection.
std::vector<std::string> upstream_binaries(const vq_test::WssServer& server) {
  std::vector<std::string> out;
  for (const vq_test::WsFrame& frame : server.frames()) {
    if (frame.opcode == 0x2) out.push_back(frame.payload);
  }
  return out;
}

std::vector<std::string> paced_frames(std::uint32_t count, std::size_t size) {
  std::vector<std::string> out;
  for (std::uint32_t i = 0; i < count; ++i) out.push_back(paced::numbered(i, size));
  return out;
}

// One relay end to end: the stand-in worker's relay options, what the loopback speech host plays, what the worker
// must then have received on the relay channel, what the host must have received (all of `sent`, or an in-order
// part of it where the relay's end may drop what is still queued), and the session's line.
struct RelayEndCase {
  std::string name;
  std::vector<std::string> worker_args;
  vq_test::WsScript script;
  std::vector<vq_test::WireFrame> on_channel;
  std::vector<std::string> sent;
  bool all_sent = true;
  std::string line;
  bool ws_error = false;  // WARN "relay ws error" too
};
void PrintTo(const RelayEndCase& c, std::ostream* os) { *os << c.name; }

std::vector<RelayEndCase> relay_end_cases() {
  using Step = vq_test::WsStep;
  auto echo = [](std::size_t count) {
    Step step;
    step.kind = Step::Kind::echo_some;
    step.count = count;
    return step;
  };
  Step bye;
  bye.kind = Step::Kind::close;
  bye.payload = "bye";
  bye.code = 4000;
  auto script = [](std::vector<Step> steps) {
    vq_test::WsScript s;
    s.steps = std::move(steps);
    return s;
  };
  Step no_status;
  no_status.kind = Step::Kind::close_no_status;
  Step end;
  end.kind = Step::Kind::tls_end;
  Step reset;
  reset.kind = Step::Kind::reset;
  vq_test::WsScript refused;
  refused.status = 403;
  const vq_test::WireFrame ready{1, 1, R"({"t":"ready"})"};
  const vq_test::WireFrame closed{1, 3, ""};
  auto data = [](std::string payload) { return vq_test::WireFrame{1, 2, std::move(payload)}; };
  auto message = [](std::string payload) { return vq_test::WireFrame{1, 1, std::move(payload)}; };

  constexpr std::uint32_t kPaced = 12;
  constexpr std::size_t kSize = 640;
  const std::vector<std::string> numbered = paced_frames(kPaced, kSize);
  std::vector<vq_test::WireFrame> paced_echoed{ready};
  for (const std::string& frame : numbered) paced_echoed.push_back(data(frame));
  paced_echoed.push_back(message(R"({"code":4000,"reason":"bye","t":"close"})"));
  paced_echoed.push_back(closed);
  const std::vector<std::string> paced_args = {"--relay-frames", std::to_string(kPaced), "--relay-frame-size",
                                               std::to_string(kSize), "--relay-interval-ms", "2"};
  std::vector<std::string> close_after_args = paced_args;
  close_after_args.insert(close_after_args.end(), {"--relay-close-after", "5"});

  const std::string close_line = "INFO desktop_core::bridge::relay::session: relay ws close correlation_id=" +
                                 std::string(kRelayNonce) + " direction=in ";
  return {
      {"echo_then_close_4000",
       {"--relay-data", "f1", "--relay-data", "f2", "--relay-data", "f3"},
       script({echo(3), bye}),
       {ready, data("f1"), data("f2"), data("f3"), message(R"({"code":4000,"reason":"bye","t":"close"})"), closed},
       {"f1", "f2", "f3"},
       true,
       close_line + "code=4000 end=upstream_closed terminal=sent handshake=done ignored_child_frames=0"},
      {"paced_frames_echoed_in_order",
       paced_args,
       script({echo(kPaced), bye}),
       paced_echoed,
       numbered,
       true,
       close_line + "code=4000 end=upstream_closed terminal=sent handshake=done ignored_child_frames=0"},
      // The extension's close ends the relay with no terminal frame; what was still queued for the host may go.
      {"child_close",
       close_after_args,
       script({}),
       {ready, closed},
       paced_frames(5, kSize),
       false,
       close_line + "end=child_close terminal=none handshake=done ignored_child_frames=0"},
      {"close_without_status_1005",
       {},
       script({no_status}),
       {ready, message(R"({"code":1005,"reason":"","t":"close"})"), closed},
       {},
       true,
       close_line + "code=1005 end=upstream_closed terminal=sent handshake=done ignored_child_frames=0"},
      // A connection dropped without a close frame is a close 1006 and no error; one reset by the network is.
      {"connection_dropped_1006",
       {},
       script({end}),
       {ready, message(R"({"code":1006,"reason":"","t":"close"})"), closed},
       {},
       true,
       close_line + "code=1006 end=upstream_closed terminal=sent handshake=done ignored_child_frames=0"},
      {"connection_reset",
       {},
       script({reset}),
       {ready, message(R"({"code":"relay_unavailable","t":"error"})"), closed},
       {},
       true,
       close_line + "end=upstream_error terminal=sent handshake=unanswered ignored_child_frames=0",
       true},
      {"upgrade_403",
       {"--relay-data", "f1"},
       refused,
       {message(R"({"code":"relay_unavailable","t":"error"})"), closed},
       {},
       true,
       "WARN desktop_core::bridge::relay::session: relay ws unexpected-response correlation_id=" +
           std::string(kRelayNonce) + " direction=in status=403 code=relay_unavailable"},
  };
}

class RelayEndToEnd : public WorkerUnderLifecycle, public testing::WithParamInterface<RelayEndCase> {};

}  // namespace

// The relay between the stand-in worker under the real supervisor and the loopback speech host: the worker sends
// its frames once the ready frame came, and receives the host's answers and the relay's end on its channel. (The
// open deadline's row needs a virtual clock under the dial, which the real worker's run does not have: the
// session's own cases cover it.)
TEST_P(RelayEndToEnd, JoinsTheWorkersChannelToTheSpeechHost) {
  const RelayEndCase& c = GetParam();
  vq_test::WssServer server;
  server.play(c.script);
  const std::filesystem::path record = dir.path() / "worker.record";
  std::vector<std::string> args = {"--record", record.string(), "--send", kRelayRequest, "--relay-wait-ready"};
  args.insert(args.end(), c.worker_args.begin(), c.worker_args.end());
  ASSERT_TRUE(start_stand_in(args, relay_bridges(server.port(), pool)));

  ASSERT_TRUE(vq_worker_test::run_until(
      io, [&] { return logs.count(c.line) > 0 && relay_channel_frames(record).size() >= c.on_channel.size(); }))
      << testing::PrintToString(logs.lines("desktop_core::bridge::relay::session"));
  EXPECT_THAT(relay_channel_frames(record), testing::ElementsAreArray(c.on_channel));
  const std::vector<std::string> upstream = upstream_binaries(server);
  if (c.all_sent) {
    EXPECT_EQ(upstream, c.sent);
  } else {
    ASSERT_LE(upstream.size(), c.sent.size());
    EXPECT_TRUE(std::equal(upstream.begin(), upstream.end(), c.sent.begin()));
  }
  EXPECT_EQ(logs.count("WARN desktop_core::bridge::relay::session: relay ws error correlation_id=" +
                       std::string(kRelayNonce) + " direction=in code=relay_unavailable"),
            c.ws_error ? 1u : 0u);

  auto exit = rt::spawn(io.get_executor(), lifecycle->request_exit(lc::ExitCause::loop_ended), lifecycle_test::kNote);
  ASSERT_TRUE(vq_worker_test::run_until(io, [&] { return exit.finished(); }));
  EXPECT_EQ(exit.take()->value(), lc::ExitKind::Exit);
}
INSTANTIATE_TEST_SUITE_P(Ends, RelayEndToEnd, testing::ValuesIn(relay_end_cases()),
                         [](const auto& info) { return info.param.name; });

namespace {

// The bridge set as the exit reaches it, noting what the log held when its drain began and how the drain ended.
class WatchedBridges final : public bridges::BridgeSet {
 public:
  WatchedBridges(std::shared_ptr<bridges::BridgeSet> inner, const vq_test::LogCapture& logs)
      : inner_(std::move(inner)), logs_(logs) {}
  void attach(std::shared_ptr<desktop_core::ipc::transport::Transport> transport) override {
    inner_->attach(std::move(transport));
  }
  bool can_read_usage() const override { return inner_->can_read_usage(); }
  asio::awaitable<desktop_core::ui::UsageAnswer> read_usage(rt::Instant deadline) override {
    return inner_->read_usage(deadline);
  }
  asio::awaitable<desktop_core::bridge::scope::ServicesDrain> drain_bridge_services(rt::Duration share) override {
    lines_at_drain = logs_.lines();
    drained = co_await inner_->drain_bridge_services(share);
    co_return *drained;
  }

  std::vector<std::string> lines_at_drain;
  std::optional<desktop_core::bridge::scope::ServicesDrain> drained;

 private:
  std::shared_ptr<bridges::BridgeSet> inner_;
  const vq_test::LogCapture& logs_;
};

}  // namespace

// The exit while paced frames flow both ways: the worker's stop ends the relay (its channel and link are gone)
// before the bridges' drain begins, so the drain finds nothing pending and reports nothing.
TEST_F(WorkerUnderLifecycle, TheExitEndsARunningRelayBeforeTheBridgesDrain) {
  vq_test::WssServer server;
  vq_test::WsScript echo;
  echo.steps.emplace_back().kind = vq_test::WsStep::Kind::echo;
  server.play(echo);
  const std::filesystem::path record = dir.path() / "worker.record";
  std::shared_ptr<WatchedBridges> watched;
  as::BridgeFactory make = relay_bridges(server.port(), pool);
  ASSERT_TRUE(start_stand_in({"--record", record.string(), "--send", kRelayRequest, "--relay-wait-ready",
                              "--relay-honour-pause", "--relay-frames", "100000", "--relay-frame-size", "640",
                              "--relay-interval-ms", "2"},
                             [&](bridges::BridgeInputs bridge_inputs) -> std::shared_ptr<bridges::BridgeSet> {
                               watched = std::make_shared<WatchedBridges>(make(std::move(bridge_inputs)), logs);
                               return watched;
                             }));
  // Running: the worker has had some of its frames back, in order.
  constexpr std::size_t kEchoed = 5;
  ASSERT_TRUE(run_while_flowing(io, [&] { return relay_channel_frames(record).size() > kEchoed; }));

  auto exit = rt::spawn(io.get_executor(), lifecycle->request_exit(lc::ExitCause::loop_ended), lifecycle_test::kNote);
  ASSERT_TRUE(vq_worker_test::run_until(io, [&] { return exit.finished(); }));
  EXPECT_EQ(exit.take()->value(), lc::ExitKind::Exit);

  // The worker's exit takes its channel and its link at once: the session sees whichever comes first, and ends
  // with no terminal frame and the socket closed.
  auto close_line = [](std::string_view end) {
    return "INFO desktop_core::bridge::relay::session: relay ws close correlation_id=" + std::string(kRelayNonce) +
           " direction=in end=" + std::string(end) + " terminal=none handshake=done ignored_child_frames=0";
  };
  ASSERT_TRUE(watched->drained);
  EXPECT_THAT(watched->lines_at_drain,
              testing::Contains(testing::AnyOf(close_line("generation_ended"), close_line("channel_gone"))))
      << testing::PrintToString(logs.lines("desktop_core::bridge::relay::session"));
  EXPECT_FALSE(watched->drained->timed_out);
  EXPECT_FALSE(logs.find("bridge services drain timed out"));
  EXPECT_FALSE(logs.find("bridge services drain cut before its deadline"));
  EXPECT_EQ(logs.count(close_line("generation_ended")) + logs.count(close_line("channel_gone")), 1u);

  // What came back before the end is the worker's frames from the first, in order (a loaded machine may have
  // paused the worker in between).
  const std::vector<vq_test::WireFrame> frames = relay_channel_frames(record);
  ASSERT_GT(frames.size(), kEchoed);
  EXPECT_EQ(frames.front(), (vq_test::WireFrame{1, 1, R"({"t":"ready"})"}));
  std::uint32_t next = 0;
  for (const vq_test::WireFrame& frame : frames) {
    if (frame.kind == 2) {
      EXPECT_EQ(paced::number_of(frame.payload), next++);
    }
  }
}

// Back-pressure end to end: the speech host stops reading, the relay's queue for it grows past its pause mark and
// the session pauses the worker, which (honouring it) stops; once the host reads again the session resumes it. No
// frame is lost or reordered on the way, and the hard cap is never reached.
TEST_F(WorkerUnderLifecycle, ASpeechHostThatStopsReadingPausesTheWorkerUntilItReadsAgain) {
  vq_test::WssServer server;
  auto hold = std::make_shared<vq_test::Hold>();
  vq_test::WsScript stall;
  stall.receive_buffer = 16 * 1024;
  vq_test::WsStep& held = stall.steps.emplace_back();
  held.kind = vq_test::WsStep::Kind::hold;
  held.hold = hold;
  server.play(stall);
  const std::filesystem::path record = dir.path() / "worker.record";
  constexpr std::size_t kSize = 4096;
  ASSERT_TRUE(start_stand_in({"--record", record.string(), "--send", kRelayRequest, "--relay-wait-ready",
                              "--relay-honour-pause", "--relay-frames", "100000", "--relay-frame-size",
                              std::to_string(kSize), "--relay-interval-ms", "2"},
                             relay_bridges(server.port(), pool)));
  // The last back-pressure message the worker got: a slow moment before the host's buffers are full may pause
  // and resume it too, so only the last one tells where the relay stands.
  auto last_backpressure = [&]() -> std::string {
    std::string last;
    for (const vq_test::WireFrame& frame : relay_channel_frames(record)) {
      if (frame.kind == 1 && frame.payload.find("backpressure") != std::string::npos) last = frame.payload;
    }
    return last;
  };
  const std::string paused = R"({"pause":true,"t":"backpressure"})";
  const std::string resumed = R"({"pause":false,"t":"backpressure"})";
  ASSERT_TRUE(vq_worker_test::run_until(io, [&] { return hold->reached() > 0 && last_backpressure() == paused; }))
      << testing::PrintToString(logs.lines("desktop_core::bridge::relay::session"));
  auto count_of = [&](const std::string& payload) {
    return std::ranges::count(relay_channel_frames(record), vq_test::WireFrame{1, 1, payload});
  };
  const auto resumes_held = count_of(resumed);
  hold->release();
  ASSERT_TRUE(run_while_flowing(io, [&] { return count_of(resumed) > resumes_held; }))
      << testing::PrintToString(logs.lines("desktop_core::bridge::relay::session")) << count_of(paused) << " "
      << resumes_held << " " << upstream_binaries(server).size();
  // Frames flow again after the resume.
  const std::size_t at_resume = upstream_binaries(server).size();
  ASSERT_TRUE(run_while_flowing(io, [&] { return upstream_binaries(server).size() > at_resume + 3; }));

  auto exit = rt::spawn(io.get_executor(), lifecycle->request_exit(lc::ExitCause::loop_ended), lifecycle_test::kNote);
  ASSERT_TRUE(vq_worker_test::run_until(io, [&] { return exit.finished(); }));
  EXPECT_EQ(exit.take()->value(), lc::ExitKind::Exit);
  const std::vector<std::string> upstream = upstream_binaries(server);
  for (std::size_t i = 0; i < upstream.size(); ++i) {
    ASSERT_EQ(paced::number_of(upstream[i]), std::optional<std::uint32_t>(i)) << i;
    ASSERT_EQ(upstream[i].size(), kSize);
  }
  for (const std::string& line : logs.lines("desktop_core::bridge::relay::session")) {
    EXPECT_EQ(line.find("end=hard_cap"), std::string::npos) << line;
  }
}
