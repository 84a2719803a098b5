// The worker link: frame encode and decode (with the message check) for small, 4 KiB and 1 MiB messages; the
// reader and writer tasks through a real pipe beside the raw pipe's own throughput; and the latency of a small
// relay frame queued behind large control frames.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/ipc/frame.hpp"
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

constexpr std::size_t kMessages = 64;
constexpr std::size_t kMessageSize = 1 << 20;

// The pipe's own throughput: one thread writes kMessages chunks of kMessageSize, another reads in 64 KiB reads.
// range(0) = 1: the pipe buffer widened to 1 MiB as the link's pipe ports do; 0: the system default.
void BM_RawPipe(benchmark::State& state) {
  for (auto _ : state) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) state.SkipWithError("pipe2");
    if (state.range(0) == 1) (void)fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    std::thread writer([&] {
      const std::string chunk(kMessageSize, 'a');
      for (std::size_t m = 0; m < kMessages; ++m) {
        std::size_t done = 0;
        while (done < chunk.size()) {
          const ssize_t n = ::write(fds[1], chunk.data() + done, chunk.size() - done);
          if (n <= 0) return;
          done += static_cast<std::size_t>(n);
        }
      }
      ::close(fds[1]);
    });
    std::vector<char> buffer(65536);
    std::size_t total = 0;
    for (;;) {
      const ssize_t n = ::read(fds[0], buffer.data(), buffer.size());
      if (n <= 0) break;
      total += static_cast<std::size_t>(n);
    }
    writer.join();
    ::close(fds[0]);
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMessages * kMessageSize));
}
BENCHMARK(BM_RawPipe)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Both tasks of a link on the runtime, looped back through one real pipe: the writer drains the control queue
// into the pipe, the reader decodes and checks every message into the inbox, a consumer takes them.
struct Loopback {
  explicit Loopback(rt::Runtime& runtime) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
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
    while (!reader_task.finished() || !writer_task.finished()) std::this_thread::sleep_for(1ms);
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
};

asio::awaitable<void> send_all(const ipc::writer::WriterHandle& writer, const std::string& frame, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    while (writer.send_control(frame) == ipc::writer::SendCode::over_budget) {
      co_await rt::steady_clock()->sleep_for(50us);
    }
  }
}

asio::awaitable<std::size_t> receive(ipc::reader::Inbox& inbox, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    auto batch = co_await inbox.recv_batch();
    if (batch.empty()) break;
    got += batch.size();
  }
  co_return got;
}

void BM_LinkPipe(benchmark::State& state) {
  auto runtime = rt::Runtime::build({.worker_threads = 4}).value();
  Loopback link(*runtime);
  const std::string frame = ipc::frame::encode_message(0, chunk_message(kMessageSize)).value();
  for (auto _ : state) {
    auto consumer = runtime->spawn(receive(*link.inbox, kMessages), rt::PanicNote{"bench", "consumer panicked"});
    auto sender = runtime->spawn(send_all(*link.writer, frame, kMessages), rt::PanicNote{"bench", "sender panicked"});
    while (!consumer.finished()) std::this_thread::sleep_for(100us);
    if (auto got = consumer.take(); !got || **got != kMessages) state.SkipWithError("messages lost");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMessages * frame.size()));
}
BENCHMARK(BM_LinkPipe)->Unit(benchmark::kMillisecond)->UseRealTime();

// A 3 KiB relay frame queued behind `range(0)` control frames of 1 MiB (at most 15 fit the 16 MiB control
// budget beside what is in flight): the time until the far side's channel queue holds it. The writer lets at most
// 8 control frames pass a waiting data frame, so the wait levels off at about 8 MiB of control traffic.
void BM_SmallFrameBehindLargeControl(benchmark::State& state) {
  auto runtime = rt::Runtime::build({.worker_threads = 4}).value();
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

}  // namespace
