// Four relays at once through the program's relay, beside the same frames sent straight to the same speech host.
//
// Relay side: the host end of a real pipe pair is the program's worker link (the transport with its reader and
// writer tasks, the control dispatch, the relay bridge with its real open, dialer and session); the worker's end
// is a process of its own, as the program's worker is (this benchmark started again with --worker-side, the pipes
// as its standard input and output): four relay-open-requests, the grants, {"t":"ready"} on each relay channel,
// then a 640-byte data frame every 20 ms on each, echoed by the loopback WebSocket-over-TLS server and read back
// from the host's frames on the channel. Direct side: four Beast WebSocket-over-TLS clients of the same server
// sending the same frames on the same schedule. Both sides run in the same seconds, their frames interleaved, so
// that the load of a shared machine falls on both alike.
//
// Each frame carries its send instant (of the steady clock, which both processes share) and its number in its
// first bytes; the round trip is the instant its echo was read back minus that. The worker's process tells the
// benchmark its schedule's start and then its round trips through a third pipe. Counters: p50, p99 and max of both
// sides in ms, with the machine's load, and the aim: relay p99 at most direct p99 + 1 ms.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/bridge/bridges/transport_link.hpp"
#include "core/bridge/identity/identity.hpp"
#include "core/bridge/relay/dial/dial.hpp"
#include "core/bridge/relay/open.hpp"
#include "core/bridge/relay/relay_bridge.hpp"
#include "core/bridge/relay/session/run.hpp"
#include "core/bridge/scope/bridge_scope.hpp"
#include "core/ipc/dispatch.hpp"
#include "core/ipc/frame.hpp"
#include "core/ipc/pipe.hpp"
#include "core/ipc/reader.hpp"
#include "core/ipc/transport.hpp"
#include "core/json/value.hpp"
#include "core/net/endpoints.hpp"
#include "core/net/tls/tls.hpp"
#include "core/rt/runtime.hpp"
#include "core/util/ids.hpp"
#include "tests/support/test_ca.hpp"
#include "tests/support/wss_server.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace net = desktop_core::net;
namespace bridge = desktop_core::bridge;
namespace ipc = desktop_core::ipc;
namespace json = desktop_core::json;
namespace relay = desktop_core::bridge::relay;
namespace rt = desktop_core::rt;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kRelays = 4;
constexpr int kFrames = 200;  // per relay: 4 s at the interval
constexpr std::size_t kFrameBytes = 640;
constexpr auto kInterval = 20ms;
// The streams' offsets within an interval: relay r at r * kStagger, direct client r half a step later.
constexpr auto kStagger = 5ms;
constexpr double kAimSlackMs = 1.0;
// How long any step that should take milliseconds may take before the run is called broken.
constexpr auto kBound = 15s;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "bench_relay: %s\n", what);
  std::abort();
}

// ---- the frames and their round trips ----

// [send instant, steady clock ns, 8 bytes][stream u32][number u32], the rest filler.
std::string stamped_frame(std::uint32_t stream, std::uint32_t number) {
  std::string frame(kFrameBytes, 'v');
  const std::int64_t now = Clock::now().time_since_epoch().count();
  std::memcpy(frame.data(), &now, sizeof now);
  std::memcpy(frame.data() + 8, &stream, sizeof stream);
  std::memcpy(frame.data() + 12, &number, sizeof number);
  return frame;
}

// The round trips of one side, taken by whoever reads the echoes (thread-safe). An echo that comes out of
// order, for another stream or of another size is a fault of the path, not a figure.
class RoundTrips {
 public:
  static constexpr std::size_t kAll = static_cast<std::size_t>(kRelays) * kFrames;

  void on_echo(std::uint32_t stream, std::string_view payload) {
    const std::int64_t now = Clock::now().time_since_epoch().count();
    if (payload.size() != kFrameBytes) fail("an echo of another size");
    std::int64_t sent = 0;
    std::uint32_t from = 0;
    std::uint32_t number = 0;
    std::memcpy(&sent, payload.data(), sizeof sent);
    std::memcpy(&from, payload.data() + 8, sizeof from);
    std::memcpy(&number, payload.data() + 12, sizeof number);
    std::lock_guard guard(lock_);
    if (from != stream || stream >= next_.size() || number != next_[stream]) fail("an echo out of order");
    ++next_[stream];
    trips_ms_.push_back(static_cast<double>(now - sent) / 1e6);
    if (trips_ms_.size() == kAll) all_in_.notify_all();
  }
  // A round trip taken by the worker's process.
  void add_reported(double ms) {
    std::lock_guard guard(lock_);
    trips_ms_.push_back(ms);
  }
  std::vector<double> values() {
    std::lock_guard guard(lock_);
    return trips_ms_;
  }
  std::size_t size() {
    std::lock_guard guard(lock_);
    return trips_ms_.size();
  }
  // Waits until every stream's echoes are in.
  void wait_all() {
    std::unique_lock guard(lock_);
    if (!all_in_.wait_for(guard, kBound, [&] { return trips_ms_.size() == kAll; })) fail("echoes missing");
  }
  // The `q` quantile (nearest rank) in ms.
  double at(double q) {
    std::lock_guard guard(lock_);
    std::vector<double> sorted = trips_ms_;
    std::sort(sorted.begin(), sorted.end());
    const auto rank = static_cast<std::size_t>(q * static_cast<double>(sorted.size()) + 0.999999);
    return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
  }

 private:
  std::mutex lock_;
  std::condition_variable all_in_;
  std::vector<std::uint32_t> next_ = std::vector<std::uint32_t>(kRelays, 0);
  std::vector<double> trips_ms_;
};

// ---- relay side: the program's worker link and relay bridge ----

class FixedKey final : public bridge::identity::FingerprintReader {
 public:
  std::expected<std::string, bridge::identity::ReadFailure> read() const override { return std::string(64, 'a'); }
};

// The control messages of the link to their routes, as the supervisor's pass does.
asio::awaitable<void> dispatch_control(ipc::reader::InboxConsumer inbox, std::shared_ptr<ipc::dispatch::Dispatcher> to) {
  for (;;) {
    std::vector<json::Value> batch = co_await inbox.recv_batch();
    if (batch.empty()) co_return;
    for (json::Value& message : batch) (void)ipc::dispatch::dispatch_message(std::move(message), *to);
  }
}

// The program's side of the pipe pair: what the host builds for a worker link, with the relay bridge alone on it.
struct Host {
  Host(std::uint16_t speech_port, int from_worker, int to_worker) {
    auto ex = runtime->executor();
    auto started = ipc::transport::Transport::start(ex, ipc::pipe::make_pipe_source(ex, from_worker),
                                                    ipc::pipe::make_pipe_sink(ex, to_worker), clock);
    transport = started.transport;
    dispatch = runtime->spawn(dispatch_control(std::move(started.inbox), transport->dispatcher()),
                              rt::PanicNote{"bench", "dispatch panicked"});
    auto e = std::make_shared<net::CloudEndpoints>();
    e->speech_host = "127.0.0.1";
    e->speech_port = speech_port;
    e->speech_secret = desktop_core::util::secret::SecretBytes(std::string_view("bench-speech-secret"));
    endpoints = e;
    auto tls = desktop_core::net::tls::TlsContext::make(vq_test::TestCa::get().trust());
    if (!tls) fail("no TLS context");
    auto dialer = relay::dial::make_relay_dialer(endpoints, {*tls, clock, relay::dial::system_resolver(runtime->blocking())},
                                                 std::make_shared<const desktop_core::util::ids::OsRandom>());
    identity = std::make_shared<const bridge::identity::Identity>(
        "5b1f0c8e-3a2d-4e9f-8b7c-6d5e4f3a2b1c", std::make_shared<FixedKey>(),
        bridge::identity::ReadRunner{ex, &runtime->blocking(), clock});
    scope = std::make_shared<bridge::scope::BridgeScope>(ex, clock);
    relay_bridge.emplace(
        clock, relay::RelaySteps{
                   relay::open_step(std::make_shared<const relay::RelayOpenServices>(
                       relay::RelayOpenServices{endpoints, relay::speech_identity(endpoints, identity)})),
                   relay::session::session_step(std::make_shared<const relay::session::SessionServices>(
                       relay::session::SessionServices{relay::session::dial_with(dialer), {}}))});
    link = bridge::bridges::TransportLink::make(*transport, ex);
    relay_bridge->attach(link, transport, scope);
  }

  // The exit's order: the services drained, then the link closed and the runtime stopped.
  ~Host() {
    (void)runtime->block_on(scope->drain_bridge_services(2s), rt::PanicNote{"bench", "drain panicked"});
    transport->hard_close();
    (void)dispatch.wait_blocking();
    runtime->shutdown(1s);
  }

  std::unique_ptr<rt::Runtime> runtime = rt::Runtime::build().value();
  std::shared_ptr<rt::Clock> clock = rt::steady_clock();
  std::shared_ptr<ipc::transport::Transport> transport;
  rt::JoinHandle<void> dispatch;
  std::shared_ptr<const net::CloudEndpoints> endpoints;
  std::shared_ptr<const bridge::identity::Identity> identity;
  std::shared_ptr<bridge::scope::BridgeScope> scope;
  std::optional<relay::RelayBridge> relay_bridge;
  std::shared_ptr<bridge::bridges::TransportLink> link;
};

// The worker's side of the pipe pair, played by the benchmark: one thread writes, one reads the host's frames.
class Worker {
 public:
  Worker(int from_host, int to_host, RoundTrips& trips) : from_host_(from_host), to_host_(to_host), trips_(trips) {
    reader_ = std::thread([this] { read_host(); });
  }
  ~Worker() {
    if (to_host_ >= 0) ::close(to_host_);
    reader_.join();
    ::close(from_host_);
  }

  void write(const std::string& bytes) const {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(to_host_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) fail("the host's input closed");
      done += static_cast<std::size_t>(n);
    }
  }
  void send_control(const json::Value& message) const { write(ipc::frame::encode_message(0, message).value()); }
  void send_on(std::uint32_t channel, std::uint8_t kind, const std::string& payload) const {
    write(ipc::frame::encode_frame(channel, kind, payload).value());
  }

  // The relay channel granted to request r, once the grant and the ready frame came.
  std::uint32_t wait_ready(int r) {
    std::unique_lock guard(lock_);
    if (!changed_.wait_for(guard, kBound, [&] { return ready_[r]; })) fail("no grant and ready frame");
    return channel_[r];
  }
  // Waits until the host closed every relay channel.
  void wait_closed() {
    std::unique_lock guard(lock_);
    if (!changed_.wait_for(guard, kBound, [&] { return closed_ == kRelays; })) fail("a relay channel stayed open");
  }
  // The worker's output ends: the host's reader sees the end of the stream.
  void end_output() {
    ::close(to_host_);
    to_host_ = -1;
  }

 private:
  int relay_of(std::uint32_t channel) const {
    for (int r = 0; r < kRelays; ++r)
      if (channel_[r] == channel && channel != 0) return r;
    return -1;
  }

  void on_frame(const ipc::frame::Frame& frame) {
    if (frame.channel == 0) {
      auto parsed = ipc::reader::parse_control(frame.payload);
      if (!parsed) return;
      const json::Value& m = parsed->value;
      const json::Value* type = m.find("type");
      if (type == nullptr || type->if_string() == nullptr) return;
      if (*type->if_string() == "relay-open-error") fail("a relay open was refused");
      if (*type->if_string() != "relay-open-grant") return;
      const std::string* req = m.find("reqId") != nullptr ? m.find("reqId")->if_string() : nullptr;
      const json::Value* channel = m.find("channel");
      if (req == nullptr || channel == nullptr || !channel->to_f64() || req->size() != 2) fail("a grant without its members");
      std::lock_guard guard(lock_);
      channel_[(*req)[1] - '0'] = static_cast<std::uint32_t>(*channel->to_f64());
      return;
    }
    std::unique_lock guard(lock_);
    const int r = relay_of(frame.channel);
    if (r < 0) fail("a frame on a channel that was not granted");
    switch (static_cast<ipc::frame::FrameKind>(frame.kind)) {
      case ipc::frame::FrameKind::data:
        guard.unlock();
        trips_.on_echo(static_cast<std::uint32_t>(r), frame.payload);
        return;
      case ipc::frame::FrameKind::message:
        if (frame.payload == R"({"t":"ready"})") ready_[r] = true;
        else if (frame.payload.find(R"("t":"error")") != std::string::npos) fail("a relay ended with an error");
        break;
      case ipc::frame::FrameKind::close: ++closed_; break;
    }
    changed_.notify_all();
  }

  void read_host() {
    ipc::frame::FrameDecoder decoder;
    std::vector<char> buffer(1 << 16);
    for (;;) {
      const ssize_t n = ::read(from_host_, buffer.data(), buffer.size());
      if (n <= 0) return;
      auto pushed = decoder.push(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
      if (pushed.error) fail("the host wrote a bad frame");
      for (const auto& frame : pushed.frames) on_frame(frame);
    }
  }

  int from_host_;
  int to_host_;
  RoundTrips& trips_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::array<std::uint32_t, kRelays> channel_{};
  std::array<bool, kRelays> ready_{};
  int closed_ = 0;
  std::thread reader_;
};

json::Value open_request(int r) {
  json::Object o;
  o.push_back("type", "relay-open-request");
  o.push_back("reqId", "r" + std::to_string(r));
  o.push_back("sessionNonce", "123e4567-e89b-12d3-a456-42661417400" + std::to_string(r));
  o.push_back("direction", "in");
  return o;
}

// ---- the worker's process ----

// What the worker's process tells the benchmark, one line each on its report pipe: "start <steady ns>" once every
// relay is ready, "trips <ms> <ms> ..." once every echo is in, "closed" once the host closed every relay channel
// and the worker's output has ended.
void report_line(int fd, const std::string& line) {
  std::string text = line + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) fail("the report pipe closed");
    done += static_cast<std::size_t>(n);
  }
}

// The worker's side, in its own process: standard input is the host's output, standard output the host's input.
int run_worker_side(int report) {
  RoundTrips trips;
  {
    Worker worker(STDIN_FILENO, STDOUT_FILENO, trips);
    std::array<std::uint32_t, kRelays> channels{};
    for (int r = 0; r < kRelays; ++r) worker.send_control(open_request(r));
    for (int r = 0; r < kRelays; ++r) channels[r] = worker.wait_ready(r);
    const Clock::time_point start = Clock::now() + 50ms;
    report_line(report, "start " + std::to_string(start.time_since_epoch().count()));
    // The frames in schedule order, each stamped as it is written.
    for (int i = 0; i < kFrames; ++i) {
      for (int r = 0; r < kRelays; ++r) {
        std::this_thread::sleep_until(start + i * kInterval + r * kStagger);
        worker.send_on(channels[r], static_cast<std::uint8_t>(ipc::frame::FrameKind::data),
                       stamped_frame(static_cast<std::uint32_t>(r), static_cast<std::uint32_t>(i)));
      }
    }
    trips.wait_all();
    std::string line = "trips";
    for (const double ms : trips.values()) line += " " + std::to_string(ms);
    report_line(report, line);
    // Each relay ends as the extension ends it; the host closes the channels.
    for (int r = 0; r < kRelays; ++r) {
      worker.send_on(channels[r], static_cast<std::uint8_t>(ipc::frame::FrameKind::message), R"({"t":"close"})");
    }
    worker.wait_closed();
    worker.end_output();
    report_line(report, "closed");
    // The worker goes once the host has closed its end of the link.
  }
  return 0;
}

// The worker's process, started from this benchmark's own executable; its pipes are its standard input and
// output and descriptor 3 its report pipe. Reads the report lines.
class WorkerProcess {
 public:
  WorkerProcess(int from_host, int to_host) {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) fail("no pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, from_host, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, to_host, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, report[1], kReportFd);
    char self[] = "/proc/self/exe";
    char flag[] = "--worker-side";
    char* argv[] = {self, flag, nullptr};
    const int spawned = posix_spawn(&pid_, self, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(from_host);
    ::close(to_host);
    ::close(report[1]);
    if (spawned != 0) fail("the worker's process could not be started");
    report_ = ::fdopen(report[0], "r");
    if (report_ == nullptr) fail("no report stream");
  }
  ~WorkerProcess() {
    if (report_ != nullptr) std::fclose(report_);
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_ && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
      fail("the worker's process failed");
    }
  }

  // The next report line, which must start with `word`; the rest of it.
  std::string expect(std::string_view word) {
    std::string line;
    for (int c = std::fgetc(report_); c != EOF && c != '\n'; c = std::fgetc(report_)) {
      line.push_back(static_cast<char>(c));
    }
    if (line.compare(0, word.size(), word) != 0) fail("the worker's process ended early or said something else");
    return line.size() > word.size() ? line.substr(word.size() + 1) : std::string();
  }

  static constexpr int kReportFd = 3;

 private:
  pid_t pid_ = -1;
  std::FILE* report_ = nullptr;
};


// ---- direct side: Beast clients of the same server ----

using WssStream = beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

struct DirectClients {
  explicit DirectClients(std::uint16_t port) : tls(asio::ssl::context::tls_client) {
    tls.add_certificate_authority(asio::buffer(vq_test::TestCa::get().ca_pem()));
    tls.set_verify_mode(asio::ssl::verify_peer);
    const asio::ip::tcp::endpoint to(asio::ip::make_address("127.0.0.1"), port);
    for (int r = 0; r < kRelays; ++r) {
      auto& ws = *streams.emplace_back(std::make_unique<WssStream>(io, tls));
      beast::get_lowest_layer(ws).connect(to);
      beast::get_lowest_layer(ws).socket().set_option(asio::ip::tcp::no_delay(true));
      ws.next_layer().set_verify_callback(asio::ssl::host_name_verification("127.0.0.1"));
      ws.next_layer().handshake(asio::ssl::stream_base::client);
      ws.handshake("127.0.0.1:" + std::to_string(port), "/");
      ws.binary(true);
    }
  }

  // Client r's frames on its schedule from `start`.
  asio::awaitable<void> send(int r, Clock::time_point start) {
    asio::steady_timer timer(io);
    for (int i = 0; i < kFrames; ++i) {
      timer.expires_at(start + i * kInterval + r * kStagger + kStagger / 2);
      co_await timer.async_wait(asio::use_awaitable);
      const std::string frame = stamped_frame(static_cast<std::uint32_t>(r), static_cast<std::uint32_t>(i));
      co_await streams[r]->async_write(asio::buffer(frame), asio::use_awaitable);
    }
  }
  // Client r's echoes, read as they come.
  asio::awaitable<void> receive(int r, RoundTrips& trips) {
    beast::flat_buffer buffer;
    for (int i = 0; i < kFrames; ++i) {
      co_await streams[r]->async_read(buffer, asio::use_awaitable);
      trips.on_echo(static_cast<std::uint32_t>(r), beast::buffers_to_string(buffer.data()));
      buffer.consume(buffer.size());
    }
  }
  // Both at once, then the close.
  asio::awaitable<void> run(int r, Clock::time_point start, RoundTrips& trips) {
    using namespace asio::experimental::awaitable_operators;
    co_await (send(r, start) && receive(r, trips));
    // The server's end of the TLS session after the close handshake is no fault of the figures.
    beast::error_code ignored;
    co_await streams[r]->async_close(beast::websocket::close_code::normal,
                                     asio::redirect_error(asio::use_awaitable, ignored));
  }

  asio::io_context io;
  asio::ssl::context tls;
  std::vector<std::unique_ptr<WssStream>> streams;
};

// The machine's load average over the last minute.
double load_now() {
  double load = 0;
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = 0;
    std::fclose(f);
  }
  return load;
}

void BM_FourRelaysBesideDirect(benchmark::State& state) {
  vq_test::WssServer server;
  vq_test::WsStep echo;
  echo.kind = vq_test::WsStep::Kind::echo;
  vq_test::WsScript script;
  script.steps = {echo};
  server.play(script);

  const double load_before = load_now();
  for (auto _ : state) {
    RoundTrips relayed;
    RoundTrips direct;
    int from_worker[2];
    int to_worker[2];
    if (pipe2(from_worker, O_CLOEXEC) != 0 || pipe2(to_worker, O_CLOEXEC) != 0) fail("no pipe");
    auto host = std::make_unique<Host>(server.port(), from_worker[0], to_worker[1]);
    DirectClients clients(server.port());
    auto worker = std::make_unique<WorkerProcess>(to_worker[0], from_worker[1]);

    const Clock::time_point start{Clock::duration(std::stoll(worker->expect("start")))};
    std::atomic<bool> direct_failed{false};
    for (int r = 0; r < kRelays; ++r) {
      asio::co_spawn(clients.io, clients.run(r, start, direct), [&](const std::exception_ptr& e) {
        if (e) direct_failed = true;
      });
    }
    std::thread direct_thread([&] { clients.io.run(); });
    {
      const std::string trips = worker->expect("trips");
      const char* p = trips.c_str();
      char* end = nullptr;
      for (double ms = std::strtod(p, &end); end != p; ms = std::strtod(p, &end)) {
        relayed.add_reported(ms);
        p = end;
      }
    }
    direct_thread.join();
    if (direct_failed) fail("a direct client failed");
    if (relayed.size() != RoundTrips::kAll) fail("the worker's process told too few round trips");

    (void)worker->expect("closed");
    host.reset();
    worker.reset();
    // Each relay dialled the host on its own: one connection per relay and per direct client.
    if (server.connections() != 2 * kRelays) fail("the relays did not each dial the host");

    state.counters["relay_p50_ms"] = relayed.at(0.50);
    state.counters["relay_p99_ms"] = relayed.at(0.99);
    state.counters["relay_max_ms"] = relayed.at(1.0);
    state.counters["direct_p50_ms"] = direct.at(0.50);
    state.counters["direct_p99_ms"] = direct.at(0.99);
    state.counters["direct_max_ms"] = direct.at(1.0);
    state.counters["aim_relay_p99_at_most_ms"] = direct.at(0.99) + kAimSlackMs;
    state.counters["aim_met"] = relayed.at(0.99) <= direct.at(0.99) + kAimSlackMs ? 1 : 0;
  }
  state.counters["load_start"] = load_before;
  state.counters["load_end"] = load_now();
}
BENCHMARK(BM_FourRelaysBesideDirect)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// The benchmark, or with --worker-side the worker's process that it starts.
int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--worker-side") return run_worker_side(WorkerProcess::kReportFd);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
