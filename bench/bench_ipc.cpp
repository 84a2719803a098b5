// The worker link: frame encode and decode (with the message check) for small, 4 KiB and 1 MiB messages; the
// reader and writer tasks through a real pipe beside the raw pipe, for 4 KiB, 64 KiB and 1 MiB messages, each
// ratio (median and spread of alternated rounds) beside its aim, with the machine's load; the latency (p50, p99)
// of a small relay data frame while other data channels carry bulk traffic, beside the same frame on an idle
// link; and that of a small relay frame queued behind large control frames.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/ipc/channels.hpp"
#include "core/ipc/frame.hpp"
#include "core/ipc/heap.hpp"
#include "core/ipc/pipe.hpp"
#include "core/ipc/reader.hpp"
#include "core/ipc/writer.hpp"
#include "core/json/value.hpp"
#include "core/rt/clock.hpp"
#include "core/rt/runtime.hpp"

namespace {

namespace ipc = desktop_core::ipc;
namespace json = desktop_core::json;
namespace rt = desktop_core::rt;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// A run that goes wrong ends the benchmark with what went wrong.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "bench_ipc: %s\n", what);
  std::abort();
}

// The allocator as the program sets it at its start.
[[maybe_unused]] const bool kLargeBlocksReturned = ipc::heap::return_large_blocks();

// A translate-chunk-like message whose text is `size` bytes in all.
json::Value chunk_message(std::size_t size) {
  json::Object o;
  o.push_back("data", std::string(size > 60 ? size - 60 : 1, 'a'));
  o.push_back("reqId", "4f1c2d9e-77aa-4b1e-9c3e-2a5b6c7d8e9f");
  o.push_back("type", "translate-fetch-chunk");
  return o;
}

// A control message of about `size` bytes with many small members, as bridge replies and catalogues are.
json::Value structured_message(std::size_t size) {
  json::Array voices;
  json::Object probe;
  std::size_t text = 0;
  for (int i = 0; text < size; ++i) {
    json::Object v;
    v.push_back("gender", i % 2 == 0 ? "female" : "male");
    v.push_back("id", "voice-" + std::to_string(i));
    v.push_back("lang", "de-DE");
    v.push_back("name", "Stimme Nummer " + std::to_string(i));
    v.push_back("rate", 1.25);
    v.push_back("sample", 24000);
    voices.push_back(json::Value(std::move(v)));
    text += 110;
  }
  json::Object o;
  o.push_back("reqId", "4f1c2d9e");
  o.push_back("type", "voice-catalog-response");
  o.push_back("voices", json::Value(std::move(voices)));
  return o;
}

void BM_Encode(benchmark::State& state) {
  const json::Value v = state.range(1) ? structured_message(state.range(0)) : chunk_message(state.range(0));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto frame = ipc::frame::encode_message(0, v);
    bytes += frame->size();
    benchmark::DoNotOptimize(frame);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_Encode)->Args({200, 0})->Args({4096, 0})->Args({4096, 1})->Args({1 << 20, 0})->Args({1 << 20, 1});

// Decoding as the reader does it: frame split, UTF-8, parse, value check, measure.
void BM_DecodeAndCheck(benchmark::State& state) {
  const json::Value v = state.range(1) ? structured_message(state.range(0)) : chunk_message(state.range(0));
  const std::string frame = ipc::frame::encode_message(0, v).value();
  std::size_t bytes = 0;
  for (auto _ : state) {
    ipc::frame::FrameDecoder decoder;
    auto pushed = decoder.push(frame);
    auto parsed = ipc::reader::parse_control(pushed.frames[0].payload);
    benchmark::DoNotOptimize(parsed);
    bytes += frame.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["frame_bytes"] = static_cast<double>(frame.size());
}
BENCHMARK(BM_DecodeAndCheck)
    ->Args({200, 0})
    ->Args({4096, 0})
    ->Args({4096, 1})
    ->Args({1 << 20, 0})
    ->Args({1 << 20, 1})
    ->Unit(benchmark::kMicrosecond);

// The reader's whole work on one control message: the estimate, the check and the queueing.
void BM_InboxPush(benchmark::State& state) {
  const json::Value v = state.range(1) ? structured_message(state.range(0)) : chunk_message(state.range(0));
  const std::string frame = ipc::frame::encode_message(0, v).value();
  const std::string_view payload = std::string_view(frame).substr(ipc::frame::kHeaderSize);
  ipc::reader::Inbox inbox;
  for (auto _ : state) {
    if (inbox.push(payload)) state.SkipWithError("refused");
    inbox.abandon();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_InboxPush)->Args({4096, 1})->Args({1 << 20, 0})->Unit(benchmark::kMicrosecond);

// ---- throughput: the link beside the raw pipe ----
//
// Both sides carry the same frames, built before the timing, through the same kind of pipe (widened as the link's
// pipe ports widen theirs), and read with the link's read size. The raw side writes the frames as the link's
// writer groups them and reads the bytes; the link side queues them on the writer handle and a consumer takes
// every checked message from the inbox, so the link's figure holds its framing, queueing, wake-ups and the JSON
// check of every message. Each round times one raw run and one link run back to back, so that the load of a
// shared machine falls on both alike.

constexpr std::size_t kStreamBytes = 64u << 20;  // per side and round
using ipc::pipe::kPipeBuffer;

// Writes the frames, each let go once written, as the link's writer lets go of its frames.
void raw_write_all(int fd, std::vector<std::string>& frames) {
  std::vector<iovec> buffers;
  std::size_t i = 0;
  while (i < frames.size()) {
    // The frames of one write: as many as the link's writer puts into one.
    const std::size_t batch_start = i;
    buffers.clear();
    std::size_t bytes = 0;
    do {
      buffers.push_back(iovec{const_cast<char*>(frames[i].data()), frames[i].size()});
      bytes += frames[i].size();
      ++i;
    } while (i < frames.size() && buffers.size() < ipc::writer::kGatherFrames && bytes < ipc::writer::kGatherBytes);
    std::size_t first = 0;
    while (first < buffers.size()) {
      const ssize_t n = ::writev(fd, buffers.data() + first, static_cast<int>(buffers.size() - first));
      if (n <= 0) return;
      auto left = static_cast<std::size_t>(n);
      while (first < buffers.size() && left >= buffers[first].iov_len) left -= buffers[first++].iov_len;
      if (first < buffers.size()) {
        buffers[first].iov_base = static_cast<char*>(buffers[first].iov_base) + left;
        buffers[first].iov_len -= left;
      }
    }
    for (std::size_t k = batch_start; k < i; ++k) std::string().swap(frames[k]);
  }
}

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

// One raw run: seconds from the first write to the last byte read. `frames` is used up.
double raw_pipe_run(std::vector<std::string> frames, std::size_t total) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) fail("no pipe");
  (void)fcntl(fds[0], F_SETPIPE_SZ, kPipeBuffer);
  std::atomic<bool> go{false};
  std::thread writer([&] {
    while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
    raw_write_all(fds[1], frames);
    ::close(fds[1]);
  });
  std::vector<char> buffer(ipc::reader::kReadBuffer);
  std::size_t got = 0;
  const auto start = std::chrono::steady_clock::now();
  go.store(true, std::memory_order_release);
  for (;;) {
    const ssize_t n = ::read(fds[0], buffer.data(), buffer.size());
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  const auto stop = std::chrono::steady_clock::now();
  writer.join();
  ::close(fds[0]);
  if (got != total) fail("the raw pipe lost bytes");
  return std::chrono::duration<double>(stop - start).count();
}

// Both tasks of a link on the runtime, looped back through one real pipe: the writer drains the outbound table
// into the pipe, the reader decodes and checks every message into the inbox or a channel queue.
struct Loopback {
  explicit Loopback(rt::Runtime& runtime) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) fail("no pipe");
    read_fd = fds[0];
    auto ex = runtime.executor();
    outbound = std::make_shared<ipc::writer::Outbound>(death);
    writer.emplace(outbound);
    writer_task = runtime.spawn(ipc::writer::writer_task(outbound, ipc::pipe::make_pipe_sink(ex, fds[1]),
                                                         death->subscribe(), rt::steady_clock()),
                                rt::PanicNote{"bench", "writer panicked"});
    ipc::reader::ReaderShares shares{inbox, registry, *writer, death, close, unknown, rt::steady_clock()};
    reader_task = runtime.spawn(ipc::reader::reader_loop(ipc::pipe::make_pipe_source(ex, fds[0]), shares),
                                rt::PanicNote{"bench", "reader panicked"});
  }
  ~Loopback() {
    outbound->retire();
    (void)reader_task.wait_blocking();
    (void)writer_task.wait_blocking();
  }

  // Waits (off the runtime) until the control queue has room for `bytes`.
  void wait_for_control_room(std::size_t bytes) const {
    for (;;) {
      {
        std::lock_guard guard(outbound->lock);
        if (outbound->table.control_bytes() + bytes <= ipc::channels::kControlBudget) return;
      }
      std::this_thread::sleep_for(20us);
    }
  }

  std::shared_ptr<ipc::lifecycle::DeathCell> death = std::make_shared<ipc::lifecycle::DeathCell>();
  std::shared_ptr<ipc::lifecycle::CloseCell> close = std::make_shared<ipc::lifecycle::CloseCell>();
  std::shared_ptr<ipc::reader::Inbox> inbox = std::make_shared<ipc::reader::Inbox>();
  std::shared_ptr<ipc::reader::Registry> registry = std::make_shared<ipc::reader::Registry>();
  std::shared_ptr<std::atomic<std::uint64_t>> unknown = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<ipc::writer::Outbound> outbound;
  std::optional<ipc::writer::WriterHandle> writer;
  rt::JoinHandle<void> writer_task;
  rt::JoinHandle<void> reader_task;
  int read_fd = -1;  // the pipe's reading end, owned by the reader task
};

// Takes `n` messages from the inbox; `taken`, when given, counts them as they come.
asio::awaitable<std::size_t> receive(ipc::reader::Inbox& inbox, std::size_t n,
                                     std::atomic<std::size_t>* taken = nullptr) {
  std::size_t got = 0;
  while (got < n) {
    auto batch = co_await inbox.recv_batch();
    if (batch.empty()) break;
    got += batch.size();
    if (taken) taken->store(got, std::memory_order_release);
  }
  co_return got;
}

// The most bytes the link run lets be sent and not yet taken by its consumer. A worker's host takes its messages
// as they come; without a bound, a consumer that falls behind on a loaded machine lets the inbox pass its budget,
// and the link ends as it would for a worker that floods the host.
constexpr std::size_t kLinkWindowBytes = 8u << 20;

// One link run: seconds from the first send to the consumer holding the last message. `frames` is used up.
double link_run(rt::Runtime& runtime, Loopback& link, std::vector<std::string> frames) {
  const std::size_t n = frames.size();
  const std::size_t window = std::max<std::size_t>(1, kLinkWindowBytes / std::max<std::size_t>(1, frames.front().size()));
  std::atomic<std::size_t> taken{0};
  const auto start = std::chrono::steady_clock::now();
  auto consumer = runtime.spawn(receive(*link.inbox, n, &taken), rt::PanicNote{"bench", "consumer panicked"});
  std::size_t sent = 0;
  for (std::string& frame : frames) {
    while (sent - taken.load(std::memory_order_acquire) >= window) std::this_thread::sleep_for(20us);
    link.wait_for_control_room(frame.size());
    if (link.writer->send_control(std::move(frame)) != ipc::writer::SendCode::queued) {
      // The link died: say why (a consumer that falls behind lets the inbox pass its budget).
      std::fprintf(stderr, "bench_ipc: link death %d with %llu bytes in the inbox\n",
                   link.death->dead() ? static_cast<int>(*link.death->get()) : -1,
                   static_cast<unsigned long long>(link.inbox->queued_bytes()));
      fail("a control frame was refused");
    }
    ++sent;
  }
  auto got = consumer.wait_blocking();
  const auto stop = std::chrono::steady_clock::now();
  if (!got || *got != n) fail(got ? "the link lost messages" : "the consumer ended without an answer");
  return std::chrono::duration<double>(stop - start).count();
}

// The figures of a run over its rounds: median, smallest and largest.
struct Spread {
  double median = 0;
  double min = 0;
  double max = 0;
};
Spread spread_of(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  return Spread{values[(values.size() - 1) / 2], values.front(), values.back()};
}
void put_spread(benchmark::State& state, const std::string& name, const Spread& s) {
  state.counters[name] = s.median;
  state.counters[name + "_min"] = s.min;
  state.counters[name + "_max"] = s.max;
}

// The machine's load average over the last minute.
double load_now() {
  double load = 0;
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = 0;
    std::fclose(f);
  }
  return load;
}

// Rounds of one raw run and one link run each, which of the two goes first alternating from round to round, so
// that neither always runs on a machine (and a heap) that the other just left. Figures are of the per-round
// ratios: the link's throughput over the raw pipe's, and the link's processor time (all threads) per byte over
// the raw pipe's.
constexpr int kThroughputRounds = 15;

// range(0): the message size; range(1): the aim for link / raw, in hundredths.
void BM_LinkBesideRawPipe(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::string one = ipc::frame::encode_message(0, chunk_message(size)).value();
  const std::vector<std::string> frames(kStreamBytes / size, one);
  const std::size_t total = frames.size() * one.size();
  auto runtime = rt::Runtime::build().value();
  Loopback link(*runtime);
  std::vector<double> ratios;
  std::vector<double> cpu_ratios;
  std::vector<double> raw_rates;
  std::vector<double> link_rates;
  const double load_before = load_now();
  for (auto _ : state) {
    for (int round = 0; round < kThroughputRounds; ++round) {
      double raw = 0;
      double ours = 0;
      double raw_cpu = 0;
      double link_cpu = 0;
      for (int turn = 0; turn < 2; ++turn) {
        const bool raw_turn = (turn == 0) == (round % 2 == 0);
        // Both sides get their frames built before the timing, and both let go of each once it is written.
        std::vector<std::string> copy = frames;
        const double c0 = cpu_seconds();
        if (raw_turn) {
          raw = raw_pipe_run(std::move(copy), total);
          raw_cpu = cpu_seconds() - c0;
        } else {
          ours = link_run(*runtime, link, std::move(copy));
          link_cpu = cpu_seconds() - c0;
        }
      }
      ratios.push_back(raw / ours);
      cpu_ratios.push_back(link_cpu / raw_cpu);
      raw_rates.push_back(static_cast<double>(total) / raw / 1e9);
      link_rates.push_back(static_cast<double>(total) / ours / 1e9);
      state.SetIterationTime(ours);
    }
  }
  put_spread(state, "ratio", spread_of(ratios));
  put_spread(state, "cpu_ratio", spread_of(cpu_ratios));
  state.counters["raw_GBps"] = spread_of(raw_rates).median;
  state.counters["link_GBps"] = spread_of(link_rates).median;
  state.counters["aim"] = static_cast<double>(state.range(1)) / 100.0;
  state.counters["aim_cpu_at_most"] = 1.3;
  state.counters["load_start"] = load_before;
  state.counters["load_end"] = load_now();
  state.counters["frame_bytes"] = static_cast<double>(one.size());
}
BENCHMARK(BM_LinkBesideRawPipe)
    ->Args({4096, 60})
    ->Args({65536, 90})
    ->Args({1 << 20, 90})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// ---- latency ----

constexpr std::size_t kMessageSize = 1 << 20;

// A 3 KiB relay frame queued behind `range(0)` control frames of 1 MiB (at most 15 fit the 16 MiB control
// budget beside what is in flight): the time until the far side's channel queue holds it. The writer lets at most
// 8 control frames pass a waiting data frame, so the wait levels off at about 8 MiB of control traffic.
void BM_SmallFrameBehindLargeControl(benchmark::State& state) {
  auto runtime = rt::Runtime::build().value();
  Loopback link(*runtime);
  auto opened = link.registry->open().value();
  link.writer->open_channel(opened.channel);
  const std::string grant = ipc::frame::encode_message(0, json::Value("grant")).value();
  link.writer->send_control_for_channel(grant, opened.channel);
  {
    auto first = runtime->spawn(receive(*link.inbox, 1), rt::PanicNote{"bench", "consumer panicked"});
    while (!first.finished()) std::this_thread::sleep_for(100us);
  }
  const std::string big = ipc::frame::encode_message(0, chunk_message(kMessageSize)).value();
  const std::string small = ipc::frame::encode_frame(opened.channel, 2, std::string(3072, 'r')).value();
  const auto ahead = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::size_t queued = 0;
    for (std::size_t i = 0; i < ahead; ++i) queued += link.writer->send_control(big) == ipc::writer::SendCode::queued;
    auto consumer = runtime->spawn(receive(*link.inbox, queued), rt::PanicNote{"bench", "consumer panicked"});
    link.writer->send_data(opened.channel, small);
    for (;;) {
      auto pop = opened.inbox->pop();
      if (pop.kind == ipc::reader::ChannelInbox::PopKind::item) break;
      if (pop.kind != ipc::reader::ChannelInbox::PopKind::empty) {
        state.SkipWithError("channel ended");
        break;
      }
    }
    const auto stop = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    while (!consumer.finished()) std::this_thread::sleep_for(100us);
  }
}
BENCHMARK(BM_SmallFrameBehindLargeControl)->Arg(0)->Arg(1)->Arg(8)->Arg(15)->UseManualTime()->Unit(benchmark::kMicrosecond);

// A small relay data frame (3 KiB, as a voice frame) on one channel while three other channels carry bulk data
// frames of range(0) bytes, range(1) MB/s in all (0: as fast as the link takes them): the time from its send until
// the far side's channel queue holds it. The writer gives every data source one frame per turn, so the small frame
// waits for at most the frame being written and one bulk frame of each other channel (about 4 x 16 KiB, or
// 4 x 64 KiB), and for what the pipe holds ahead of it: bulk at the link's full speed keeps the pipe full, since
// the far side reads no faster than the writer writes, and the small frame then waits for all of it. Beside it:
// the floor (the probe on the same link before the bulk starts), the p99 of each iteration (median and spread)
// and the bulk's throughput while the probes run.
void BM_SmallDataFrameBehindBulk(benchmark::State& state) {
  constexpr int kBulkChannels = 3;
  const auto bulk_size = static_cast<std::size_t>(state.range(0));
  const auto pace = std::chrono::duration<double>(state.range(1) > 0 ? static_cast<double>(bulk_size) /
                                                                            (static_cast<double>(state.range(1)) * 1e6)
                                                                      : 0.0);
  constexpr int kSamples = 2000;
  auto runtime = rt::Runtime::build().value();
  Loopback link(*runtime);
  std::vector<ipc::reader::Registry::Opened> opened;
  for (int i = 0; i <= kBulkChannels; ++i) {
    opened.push_back(link.registry->open().value());
    link.writer->open_channel(opened.back().channel);
    const std::string grant = ipc::frame::encode_message(0, json::Value("grant")).value();
    link.writer->send_control_for_channel(grant, opened.back().channel);
  }
  (void)runtime->spawn(receive(*link.inbox, opened.size()), rt::PanicNote{"bench", "consumer panicked"})
      .wait_blocking();

  // The bulk bytes the far side has taken, counted as they come.
  std::atomic<std::uint64_t> bulk_taken{0};
  std::vector<rt::JoinHandle<std::size_t>> drains;
  for (int i = 0; i < kBulkChannels; ++i) {
    drains.push_back(runtime->spawn(
        [](std::shared_ptr<ipc::reader::ChannelInbox> inbox,
           std::atomic<std::uint64_t>& taken) -> asio::awaitable<std::size_t> {
          std::size_t items = 0;
          for (;;) {
            auto pop = inbox->pop();
            if (pop.kind == ipc::reader::ChannelInbox::PopKind::item) {
              ++items;
              taken.fetch_add(pop.item->data.size(), std::memory_order_relaxed);
              continue;
            }
            if (pop.kind != ipc::reader::ChannelInbox::PopKind::empty) co_return items;
            if (co_await inbox->data_ready() == rt::WaitStatus::cancelled) co_return items;
          }
        }(opened[i].inbox, bulk_taken),
        rt::PanicNote{"bench", "drain panicked"}));
  }
  const auto& probe = opened.back();
  const std::string small = ipc::frame::encode_frame(probe.channel, 2, std::string(3072, 'r')).value();
  // One sample: the probe's wait, and what the pipe held when it was sent.
  auto sample = [&](int s, std::vector<double>& waits, std::vector<int>& in_pipe) {
    std::string frame = small;
    int unread = 0;
    (void)ioctl(link.read_fd, FIONREAD, &unread);
    in_pipe.push_back(unread);
    const auto start = std::chrono::steady_clock::now();
    if (link.writer->send_data(probe.channel, std::move(frame)) != ipc::writer::SendCode::queued) {
      fail("a probe frame was refused");
    }
    for (;;) {
      auto pop = probe.inbox->pop();
      if (pop.kind == ipc::reader::ChannelInbox::PopKind::item) break;
      if (pop.kind != ipc::reader::ChannelInbox::PopKind::empty) fail("the probe channel ended");
    }
    const double wait = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    waits.push_back(wait);
    // Spaced apart, so that the samples do not fall into step with the bulk frames.
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(10 + s % 37);
    while (std::chrono::steady_clock::now() < until) {
    }
    return wait;
  };
  auto quantile = [](std::vector<double> waits, double q) {
    std::sort(waits.begin(), waits.end());
    return waits[static_cast<std::size_t>(q * static_cast<double>(waits.size() - 1))] * 1e6;
  };
  // The floor: the same probe on the same link with no bulk under way.
  {
    std::vector<double> idle;
    std::vector<int> idle_pipe;
    for (int s = 0; s < kSamples; ++s) sample(s, idle, idle_pipe);
    state.counters["floor_p50_us"] = quantile(idle, 0.50);
    state.counters["floor_p99_us"] = quantile(idle, 0.99);
  }

  std::atomic<bool> stop{false};
  std::thread bulk([&] {
    std::vector<std::string> frames;
    for (int i = 0; i < kBulkChannels; ++i) {
      frames.push_back(ipc::frame::encode_frame(opened[i].channel, 2, std::string(bulk_size, 'b')).value());
    }
    auto next = std::chrono::steady_clock::now();
    while (!stop.load(std::memory_order_relaxed)) {
      bool any = false;
      for (int i = 0; i < kBulkChannels; ++i) {
        if (pace.count() > 0 && std::chrono::steady_clock::now() < next) continue;
        if (link.writer->send_data(opened[i].channel, frames[i]) == ipc::writer::SendCode::queued) {
          any = true;
          next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(pace);
        }
      }
      if (!any) std::this_thread::yield();
    }
  });

  std::vector<double> waits;
  std::vector<int> in_pipe;  // bytes written and not yet read when a sample starts
  std::vector<double> p99s;  // of each iteration
  const double load_before = load_now();
  // The bulk's throughput over the samples (the bulk is under way before the first).
  std::this_thread::sleep_for(50ms);
  const std::uint64_t bulk_before = bulk_taken.load(std::memory_order_relaxed);
  const auto bulk_start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    double sum = 0;
    std::vector<double> these;
    for (int s = 0; s < kSamples; ++s) sum += sample(s, these, in_pipe);
    p99s.push_back(quantile(these, 0.99));
    waits.insert(waits.end(), these.begin(), these.end());
    state.SetIterationTime(sum / kSamples);
  }
  const double bulk_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - bulk_start).count();
  const std::uint64_t bulk_bytes = bulk_taken.load(std::memory_order_relaxed) - bulk_before;
  stop = true;
  bulk.join();
  state.counters["bulk_MBps"] = static_cast<double>(bulk_bytes) / bulk_seconds / 1e6;
  state.counters["load_start"] = load_before;
  state.counters["load_end"] = load_now();
  state.counters["p50_us"] = quantile(waits, 0.50);
  put_spread(state, "p99_us", spread_of(p99s));
  state.counters["max_us"] = quantile(waits, 1.0);
  state.counters["aim_p99_us"] = 500;
  // What the small frame found ahead of it in the pipe: a reader that falls behind (a loaded machine takes its
  // thread away) lets bulk fill the pipe, and all of that is read first.
  std::sort(in_pipe.begin(), in_pipe.end());
  state.counters["in_pipe_p50"] = in_pipe[in_pipe.size() / 2];
  state.counters["in_pipe_p99"] = in_pipe[in_pipe.size() * 99 / 100];
  for (int i = 0; i <= kBulkChannels; ++i) link.writer->close_channel(opened[i].channel);
  link.registry->close_all(*link.writer);
  for (auto& d : drains) (void)d.wait_blocking();
}
BENCHMARK(BM_SmallDataFrameBehindBulk)
    ->Args({16384, 0})
    ->Args({65536, 0})
    ->Args({65536, 800})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(5);

}  // namespace
