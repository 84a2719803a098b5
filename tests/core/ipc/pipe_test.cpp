#include "core/ipc/pipe.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

#include <boost/asio/io_context.hpp>

#include "core/ipc/frame.hpp"
#include "core/ipc/reader.hpp"
#include "core/ipc/writer.hpp"
#include "core/rt/runtime.hpp"
#include "core/rt/spawn.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/patience.hpp"

namespace {

namespace ipc = desktop_core::ipc;
namespace json = desktop_core::json;
namespace rt = desktop_core::rt;
using namespace std::chrono_literals;

// The writer and the reader looped back through one real pipe: what the writer sends, the reader checks and
// queues; the retirement closes the pipe, which the reader takes as a clean end.
TEST(PipePorts, LinkLoopsBackThroughARealPipe) {
  vq_test::LogCapture logs;
  boost::asio::io_context ctx;
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  auto death = std::make_shared<ipc::lifecycle::DeathCell>();
  auto close = std::make_shared<ipc::lifecycle::CloseCell>();
  auto outbound = std::make_shared<ipc::writer::Outbound>(death);
  auto inbox = std::make_shared<ipc::reader::Inbox>();
  auto registry = std::make_shared<ipc::reader::Registry>();
  auto unknown = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::optional<ipc::writer::WriterHandle> writer(std::in_place, outbound);
  auto ex = ctx.get_executor();
  auto writer_task = rt::spawn(ex,
                               ipc::writer::writer_task(outbound, ipc::pipe::make_pipe_sink(ex, fds[1]),
                                                        death->subscribe(), rt::steady_clock()),
                               rt::PanicNote{"ipc_test", "writer panicked"});
  auto reader_task = rt::spawn(ex,
                               ipc::reader::reader_loop(ipc::pipe::make_pipe_source(ex, fds[0]),
                                                        {inbox, registry, *writer, death, close, unknown,
                                                         rt::steady_clock()}),
                               rt::PanicNote{"ipc_test", "reader panicked"});

  // More than the pipe holds, so the writer has to wait for the reader in the middle of a frame.
  json::Object big;
  big.push_back("blob", std::string(3 << 20, 'b'));
  ASSERT_EQ(writer->send_control(ipc::frame::encode_message(0, json::Value(big)).value()),
            ipc::writer::SendCode::queued);
  for (int i = 0; i < 3; ++i) {
    json::Object small;
    small.push_back("n", i);
    ASSERT_EQ(writer->send_control(ipc::frame::encode_message(0, json::Value(small)).value()),
              ipc::writer::SendCode::queued);
  }
  const auto until = std::chrono::steady_clock::now() + vq_test::kPatience;
  while (inbox->size() < 4 && std::chrono::steady_clock::now() < until) ctx.run_one_for(100ms);
  ASSERT_EQ(inbox->size(), 4u);

  outbound->retire();  // as the host's close does: the sink is shut down, which closes the pipe
  while (!(reader_task.finished() && writer_task.finished()) && std::chrono::steady_clock::now() < until) {
    ctx.run_one_for(100ms);
  }
  EXPECT_TRUE(reader_task.finished());
  EXPECT_TRUE(writer_task.finished());
  EXPECT_EQ(close->get(), ipc::lifecycle::CloseReason::end_of_stream);
  EXPECT_FALSE(death->dead());
  EXPECT_TRUE(logs.lines_at_least(desktop_core::log::Level::WARN).empty());
}

// Many small messages queued at once, more than the pipe holds: the writer's gathered writes end anywhere in a
// frame, and the reader still gets every message once, in order.
TEST(PipePorts, GatheredWritesThroughAFullPipeKeepEveryMessage) {
  boost::asio::io_context ctx;
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  auto death = std::make_shared<ipc::lifecycle::DeathCell>();
  auto close = std::make_shared<ipc::lifecycle::CloseCell>();
  auto outbound = std::make_shared<ipc::writer::Outbound>(death);
  auto inbox = std::make_shared<ipc::reader::Inbox>();
  auto registry = std::make_shared<ipc::reader::Registry>();
  auto unknown = std::make_shared<std::atomic<std::uint64_t>>(0);
  ipc::writer::WriterHandle writer(outbound);
  constexpr int kMessages = 8000;  // about 1.7 MB of frames
  for (int i = 0; i < kMessages; ++i) {
    std::string text = std::to_string(i);
    text.resize(200, 'p');
    ASSERT_EQ(writer.send_control(ipc::frame::encode_message(0, json::Value(text)).value()),
              ipc::writer::SendCode::queued);
  }
  auto ex = ctx.get_executor();
  auto writer_task = rt::spawn(ex,
                               ipc::writer::writer_task(outbound, ipc::pipe::make_pipe_sink(ex, fds[1]),
                                                        death->subscribe(), rt::steady_clock()),
                               rt::PanicNote{"ipc_test", "writer panicked"});
  auto reader_task = rt::spawn(ex,
                               ipc::reader::reader_loop(ipc::pipe::make_pipe_source(ex, fds[0]),
                                                        {inbox, registry, writer, death, close, unknown,
                                                         rt::steady_clock()}),
                               rt::PanicNote{"ipc_test", "reader panicked"});
  std::vector<json::Value> got;
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (got.size() < kMessages && !death->dead() && std::chrono::steady_clock::now() < until) {
    ctx.run_one_for(100ms);
    // Taken as they come, so the inbox stays within its budget.
    auto batch = rt::spawn(ex, inbox->recv_batch(), rt::PanicNote{"ipc_test", "consumer panicked"});
    while (!batch.finished() && std::chrono::steady_clock::now() < until) ctx.run_one_for(100ms);
    if (auto taken = batch.take(); taken && taken->has_value()) {
      for (auto& v : taken->value()) got.push_back(std::move(v));
    }
  }
  EXPECT_FALSE(death->dead());
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kMessages));
  for (int i = 0; i < kMessages; ++i) {
    const std::string* text = got[i].if_string();
    ASSERT_TRUE(text);
    ASSERT_EQ(text->substr(0, text->find('p')), std::to_string(i));
  }
  outbound->retire();
  while (!(reader_task.finished() && writer_task.finished()) && std::chrono::steady_clock::now() < until) {
    ctx.run_one_for(100ms);
  }
  EXPECT_EQ(close->get(), ipc::lifecycle::CloseReason::end_of_stream);
}

// On a runtime of several threads, where messages are checked beside the reader while it reads on: every message
// before a refused one arrives once and in order, and the refusal ends the link with its reason.
TEST(PipePorts, ChecksOnOtherThreadsKeepTheOrderUpToARefusal) {
  auto runtime = rt::Runtime::build({.worker_threads = 4}).value();
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  auto death = std::make_shared<ipc::lifecycle::DeathCell>();
  auto close = std::make_shared<ipc::lifecycle::CloseCell>();
  auto outbound = std::make_shared<ipc::writer::Outbound>(death);
  auto inbox = std::make_shared<ipc::reader::Inbox>();
  auto registry = std::make_shared<ipc::reader::Registry>();
  auto unknown = std::make_shared<std::atomic<std::uint64_t>>(0);
  ipc::writer::WriterHandle writer(outbound);
  constexpr int kMessages = 400;  // about 8 MB, within the inbox's budget
  for (int i = 0; i < kMessages; ++i) {
    json::Object o;
    o.push_back("n", i);
    o.push_back("pad", std::string(20000, 'p'));
    ASSERT_EQ(writer.send_control(ipc::frame::encode_message(0, json::Value(std::move(o))).value()),
              ipc::writer::SendCode::queued);
  }
  ASSERT_EQ(writer.send_control(ipc::frame::encode_frame(0, 1, R"({"n":)").value()), ipc::writer::SendCode::queued);
  ASSERT_EQ(writer.send_control(ipc::frame::encode_message(0, json::Value("after")).value()),
            ipc::writer::SendCode::queued);
  auto ex = runtime->executor();
  auto writer_task = runtime->spawn(ipc::writer::writer_task(outbound, ipc::pipe::make_pipe_sink(ex, fds[1]),
                                                             death->subscribe(), rt::steady_clock()),
                                    rt::PanicNote{"ipc_test", "writer panicked"});
  auto reader_task = runtime->spawn(ipc::reader::reader_loop(ipc::pipe::make_pipe_source(ex, fds[0]),
                                                             {inbox, registry, writer, death, close, unknown,
                                                              rt::steady_clock()}),
                                    rt::PanicNote{"ipc_test", "reader panicked"});
  (void)reader_task.wait_blocking();  // the refusal ends the reader
  EXPECT_EQ(death->get(), ipc::lifecycle::DeathReason::invalid_json);
  EXPECT_EQ(close->get(), ipc::lifecycle::close_from_death(ipc::lifecycle::DeathReason::invalid_json));
  std::vector<json::Value> got;
  for (;;) {
    auto batch = runtime->spawn(inbox->recv_batch(), rt::PanicNote{"ipc_test", "consumer panicked"}).wait_blocking();
    if (!batch || batch->empty()) break;
    for (auto& v : *batch) got.push_back(std::move(v));
  }
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kMessages));
  for (int i = 0; i < kMessages; ++i) ASSERT_EQ(*got[i].find("n")->if_u64(), static_cast<std::uint64_t>(i));
  outbound->retire();
  (void)writer_task.wait_blocking();
}

}  // namespace
