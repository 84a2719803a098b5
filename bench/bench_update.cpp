// The installer download of the update feed over loopback TLS, against the tests' HTTPS server and authority: a
// 256 MiB signed installer downloaded whole (verified, written, synced and renamed) beside two readers of the same
// body in the same run: the raw socket (a TLS connection of the fixture read into nothing) and the same HTTP port
// read through next_chunk into nothing. Aim: the download at least 0.7 of the raw socket's throughput, and its
// resident memory growth under 8 MiB. Each iteration runs the three back to back, in turn, so that the load of a
// shared machine falls on all alike; the load average is reported beside the figures.
//
// The installer backend's check of a held candidate's bytes (verify_held_bytes through this machine's file-system
// port) over a 512 MiB candidate, beside a plain BLAKE2b-512 of the same file in 64 KiB reads, in turn each
// iteration. Aim: at least 0.9 of the plain digest's throughput.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>

#include "bench/https_bench.hpp"
#include "core/net/https/https_port.hpp"
#include "core/rt/blocking.hpp"
#include "core/updater/fetch/feed.hpp"
#include "core/updater/nsis/installer.hpp"
#include "core/updater/signature/minisign.hpp"
#include "shell/platform/linux/fs_port.hpp"
#include "shell/platform/linux/version_trailer.hpp"
#include "tests/support/test_ca.hpp"
#include "tests/support/update_signer.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace fetch = desktop_core::updater::fetch;
namespace http = desktop_core::net::http;
using tcp = asio::ip::tcp;

constexpr std::size_t kInstaller = 256u << 20;
const std::string kName = "Velquarin_9.0.0_x64-setup.exe";
const std::string kPath = "/zelmo/9.0.0/" + kName;

// The peak resident size since the last reset, and the reset: the kernel's own high-water mark.
std::uint64_t peak_resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}
std::uint64_t resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}
void reset_peak() {
  const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)!::write(fd, "5", 1);
  ::close(fd);
}

struct Fixture : vq_bench::HttpsBench {
  Fixture() {
    const std::string body = [] {
      std::string bytes(kInstaller, '\0');
      for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) >> 7);
      return bytes;
    }();
    vq_test::Reply reply;
    reply.body = body;
    server.on("GET", kPath, std::move(reply));
    char dir_template[] = "/tmp/vq-bench-update-XXXXXX";
    if (::mkdtemp(dir_template) == nullptr) throw std::runtime_error("no temporary directory");
    root = dir_template;

    auto ends = std::make_shared<desktop_core::net::CloudEndpoints>();
    ends->update_host = "localhost";
    ends->update_port = server.port();
    ends->update_address = "127.0.0.1";
    ends->trust = vq_test::TestCa::get().trust();
    update_port = desktop_core::net::https::make_port(context, desktop_core::net::https::fixed_hosts(*ends));
    endpoints = ends;
    config = host_config();
    manifest.url = *desktop_core::net::url::parse("https://localhost" + kPath);
    manifest.file_name = kName;
    manifest.version = {9, 0, 0};
    manifest.min_os = desktop_core::updater::WindowsBuild{19041};
    manifest.signature =
        signer.sign({reinterpret_cast<const std::uint8_t*>(body.data()), body.size()}, kName).base64;
  }
  ~Fixture() {
    pool.shutdown();
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  std::shared_ptr<const desktop_core::updater::UpdaterConfig> host_config() {
    desktop_core::updater::UpdaterSettings settings;
    settings.current_version = "3.0.2";
    settings.public_key = signer.public_key_text();
    auto built = desktop_core::updater::build_config(settings, desktop_core::updater::Target::windows, root);
    if (!built) throw std::runtime_error("no configuration");
    return std::make_shared<const desktop_core::updater::UpdaterConfig>(std::move(*built));
  }

  fetch::FeedParts parts() {
    return fetch::FeedParts{update_port, endpoints, config, &pool, desktop_core::rt::steady_clock()};
  }

  vq_test::UpdateSigner signer;
  fs::path root;
  std::shared_ptr<http::HttpPort> update_port;
  std::shared_ptr<const desktop_core::net::CloudEndpoints> endpoints;
  std::shared_ptr<const desktop_core::updater::UpdaterConfig> config;
  desktop_core::rt::BlockingPool pool{4};
  fetch::UpdateManifest manifest;
};

// The raw socket: one TLS connection with the port's peer checks, the request written by hand, then every byte
// read into one 64 KiB buffer until the head and the whole body are in.
asio::awaitable<void> raw_read(asio::ssl::context& ctx, std::uint16_t port) {
  asio::ssl::stream<tcp::socket> stream(co_await asio::this_coro::executor, ctx);
  co_await stream.next_layer().async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  stream.next_layer().set_option(tcp::no_delay(true));
  SSL_set_tlsext_host_name(stream.native_handle(), "localhost");
  SSL_set1_host(stream.native_handle(), "localhost");
  co_await stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
  const std::string request = "GET " + kPath + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                              "\r\nUser-Agent: node\r\n\r\n";
  co_await asio::async_write(stream, asio::buffer(request), asio::use_awaitable);
  std::vector<char> buffer(64 * 1024);
  std::string head;
  std::size_t body = 0;
  bool in_body = false;
  while (!in_body || body < kInstaller) {
    auto [error, n] = co_await stream.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (error) throw std::runtime_error("raw read failed");
    if (in_body) {
      body += n;
    } else {
      head.append(buffer.data(), n);
      if (const auto end = head.find("\r\n\r\n"); end != std::string::npos) {
        in_body = true;
        body = head.size() - end - 4;
      }
    }
    benchmark::DoNotOptimize(buffer.data());
  }
}

// The same body through the HTTP port the feed sends through, read chunk by chunk into nothing.
asio::awaitable<void> port_read(std::shared_ptr<http::HttpPort> port,
                                std::shared_ptr<const desktop_core::net::CloudEndpoints> endpoints) {
  http::CloudRequest request{"GET", endpoints->update_url(kPath), {}, std::nullopt};
  co_await vq_bench::drain_body(std::move(port), std::move(request), kInstaller);
}

asio::awaitable<void> download(std::shared_ptr<fetch::UpdateFeed> feed, fetch::UpdateManifest manifest) {
  auto done = co_await feed->download_installer(std::move(manifest), {}, {});
  if (!done) throw std::runtime_error("download failed: " + done.error().code());
}

asio::ssl::context raw_context() {
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  ctx.set_default_verify_paths();
  ctx.add_certificate_authority(asio::buffer(vq_test::TestCa::get().ca_pem()));
  ctx.set_verify_mode(asio::ssl::verify_peer);
  return ctx;
}

void BM_InstallerDownload(benchmark::State& state) {
  Fixture f;
  asio::ssl::context ctx = raw_context();
  const std::uint16_t server_port = f.server.port();
  const auto feed = fetch::make_update_feed(f.parts());
  double raw_time = 0;
  double port_time = 0;
  double download_time = 0;
  std::uint64_t growth_kib = 0;
  double load = 0;
  for (auto _ : state) {
    double loads[1] = {0};
    if (::getloadavg(loads, 1) == 1) load = std::max(load, loads[0]);
    raw_time += vq_bench::timed(f, [&] { return raw_read(ctx, server_port); });
    port_time += vq_bench::timed(f, [&] { return port_read(f.update_port, f.endpoints); });
    const std::uint64_t before = resident_kib();
    reset_peak();
    const double t = vq_bench::timed(f, [&] { return download(feed, f.manifest); });
    growth_kib = std::max(growth_kib, peak_resident_kib() - std::min(before, peak_resident_kib()));
    // The next download would spend its first 0.1 s removing this one's installer: gone here, untimed.
    std::error_code ignored;
    fs::remove(f.config->updates_dir / kName, ignored);
    download_time += t;
    state.SetIterationTime(t);
  }
  const auto n = static_cast<double>(state.iterations());
  const double bytes = static_cast<double>(kInstaller) * n;
  state.counters["raw_MBps"] = bytes / raw_time / 1e6;
  state.counters["port_MBps"] = bytes / port_time / 1e6;
  state.counters["download_MBps"] = bytes / download_time / 1e6;
  state.counters["download_to_raw"] = raw_time / download_time;
  state.counters["port_to_raw"] = raw_time / port_time;
  state.counters["aim_at_least"] = 0.7;
  state.counters["rss_growth_MiB"] = static_cast<double>(growth_kib) / 1024.0;
  state.counters["rss_aim_below_MiB"] = 8;
  state.counters["load_avg_1m"] = load;
}
BENCHMARK(BM_InstallerDownload)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(4)->Repetitions(3);

namespace lp = velquarin_desktop_lib::platform::linux_ports;
namespace nsis = desktop_core::updater::nsis;

constexpr std::size_t kCandidate = 512u << 20;

// A 512 MiB candidate ending in its version trailer, signed, in a temporary directory removed at the end.
struct HeldFixture {
  HeldFixture() {
    char dir_template[] = "/tmp/vq-bench-held-XXXXXX";
    if (::mkdtemp(dir_template) == nullptr) throw std::runtime_error("no temporary directory");
    root = dir_template;
    const std::string trailer = lp::version_trailer("Velquarin", "9.0.0");
    std::string bytes(kCandidate - trailer.size(), '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) >> 7);
    bytes += trailer;
    path = root / kName;
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    key = *desktop_core::updater::decode_public_key(signer.public_key_text());
    signature = *desktop_core::updater::decode_signature(
        signer.sign({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, kName).base64, key, kName);
    auto held = port.open_held(path);
    if (!held) throw std::runtime_error("the candidate does not open");
    candidate = std::make_unique<nsis::HeldCandidate>(
        path, "/opt/velquarin", nsis::HeldCandidate::File{true, std::move(held->handle), held->identity},
        std::vector<desktop_core::updater::HandleBox>{}, nullptr);
  }
  ~HeldFixture() {
    candidate.reset();
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  vq_test::UpdateSigner signer;
  fs::path root;
  fs::path path;
  lp::LinuxFsPort port{std::make_shared<lp::RegistryStandin>("/nonexistent/registry.ini")};
  desktop_core::updater::PublicKey key;
  desktop_core::updater::DecodedSignature signature;
  std::unique_ptr<nsis::HeldCandidate> candidate;
};

// The reference: the file's BLAKE2b-512 in 64 KiB reads, nothing more.
void plain_digest(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("no file");
  auto digest = desktop_core::updater::minisign::Blake2b512::start();
  std::vector<std::uint8_t> block(64 * 1024);
  for (;;) {
    const ssize_t got = ::read(fd, block.data(), block.size());
    if (got < 0) throw std::runtime_error("read failed");
    if (got == 0) break;
    if (!digest->update({block.data(), static_cast<std::size_t>(got)})) throw std::runtime_error("digest failed");
  }
  ::close(fd);
  benchmark::DoNotOptimize(digest->finish());
}

double seconds_of(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_HeldBytes(benchmark::State& state) {
  HeldFixture f;
  const desktop_core::rt::CancelToken cancel;
  const nsis::HeldBytesCheck check{&f.key, &f.signature, {9, 0, 0}, "Velquarin"};
  double plain_time = 0;
  double verify_time = 0;
  double load = 0;
  for (auto _ : state) {
    double loads[1] = {0};
    if (::getloadavg(loads, 1) == 1) load = std::max(load, loads[0]);
    plain_time += seconds_of([&] { plain_digest(f.path); });
    const double t = seconds_of([&] {
      if (!nsis::verify_held_bytes(f.port, *f.candidate, check, cancel)) throw std::runtime_error("verify failed");
    });
    verify_time += t;
    state.SetIterationTime(t);
  }
  const double bytes = static_cast<double>(kCandidate) * static_cast<double>(state.iterations());
  state.counters["blake2b_MBps"] = bytes / plain_time / 1e6;
  state.counters["verify_MBps"] = bytes / verify_time / 1e6;
  state.counters["verify_to_blake2b"] = plain_time / verify_time;
  state.counters["aim_at_least"] = 0.9;
  state.counters["load_avg_1m"] = load;
}
BENCHMARK(BM_HeldBytes)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(4)->Repetitions(3);

}  // namespace
