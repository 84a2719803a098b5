/*
 * Checks the three ways a spawned task can end: with its value, as panicked when an exception
 * leaves it, or as cancelled by an abort or a runtime shutdown. Most coroutines here suspend on a
 * Notify, so the test decides when they go on; after a drain, take() gives the outcome. The log
 * capture shows that a panic writes its warning and the other two endings write nothing.
 */
#include "core/rt/spawn.hpp"

#include <stdexcept>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/rt/notify.hpp"
#include "core/rt/runtime.hpp"
#include "tests/support/io_drive.hpp"
#include "tests/support/log_capture.hpp"

namespace rt = desktop_core::rt;
namespace asio = boost::asio;

namespace {

asio::awaitable<int> answer(int value) { co_return value; }

asio::awaitable<int> fail_after_wait(rt::Notify& go) {
  co_await go.notified();
  // The panic test compares the complete log output, so this text showing up there would fail it.
  throw std::runtime_error("secret payload");
}

asio::awaitable<int> wait_then_answer(rt::Notify& go) {
  // A non-throwing wait: the abort still cuts the task at its next await.
  const rt::WaitStatus status = co_await go.notified();
  co_await go.notified();
  co_return status == rt::WaitStatus::ready ? 1 : 2;
}

TEST(Spawn, ATaskThatReturnsGivesItsValueOnce) {
  asio::io_context io;
  vq_test::LogCapture logs;
  auto handle = rt::spawn(io.get_executor(), answer(42), {"tests::rt", "answer task panicked"});
  // Nothing has driven the io_context yet, so even a coroutine that returns at once is still
  // unfinished.
  EXPECT_FALSE(handle.finished());
  vq_test::drain(io);
  ASSERT_TRUE(handle.finished());
  auto outcome = handle.take();
  ASSERT_TRUE(outcome && outcome->has_value());
  EXPECT_EQ(**outcome, 42);
  EXPECT_FALSE(handle.take().has_value());
  EXPECT_TRUE(logs.lines().empty());
}

TEST(Spawn, APanickingTaskIsReportedAsPanickedWithItsWarningAndNoPayload) {
  asio::io_context io;
  vq_test::LogCapture logs;
  rt::Notify go;
  // The expected line is built from these parts in order: target, message, then the field as
  // generation=3.
  rt::PanicNote note{"desktop_core::worker::supervisor", "worker generation task panicked", {{"generation", "3"}}};
  auto handle = rt::spawn(io.get_executor(), fail_after_wait(go), std::move(note));
  vq_test::drain(io);
  go.notify_one();
  vq_test::drain(io);
  EXPECT_EQ(handle.take()->error(), rt::TaskEnd::panicked);
  EXPECT_EQ(logs.lines(), std::vector<std::string>{
                              "WARN desktop_core::worker::supervisor: worker generation task panicked generation=3"});
}

// Every way of cancelling: an abort while suspended, an abort before the first run, an abort of a task that uses
// only non-throwing waits, and a shutdown of the runtime under a suspended task. None is a panic.
TEST(Spawn, ACancelledTaskIsNeverReportedAsPanicked) {
  vq_test::LogCapture logs;
  {
    asio::io_context io;
    rt::Notify never;
    auto suspended = rt::spawn(io.get_executor(), fail_after_wait(never), {"tests::rt", "a panicked"});
    auto not_started = rt::spawn(io.get_executor(), answer(1), {"tests::rt", "b panicked"});
    // Aborted before the first drain: answer() has no await to be cut at, yet it ends as cancelled
    // instead of giving 1.
    not_started.abort();
    auto quiet = rt::spawn(io.get_executor(), wait_then_answer(never), {"tests::rt", "c panicked"});
    vq_test::drain(io);
    suspended.abort();
    quiet.abort();
    vq_test::drain(io);
    EXPECT_EQ(suspended.take()->error(), rt::TaskEnd::cancelled);
    EXPECT_EQ(not_started.take()->error(), rt::TaskEnd::cancelled);
    EXPECT_EQ(quiet.take()->error(), rt::TaskEnd::cancelled);
  }
  {
    auto runtime = rt::Runtime::build({.worker_threads = 2});
    ASSERT_TRUE(runtime.has_value());
    rt::Notify never;
    auto pending = (*runtime)->spawn(fail_after_wait(never), {"tests::rt", "d panicked"});
    (*runtime)->shutdown();
    // The shutdown returns only with the suspended task ended, so no polling is needed before
    // take().
    ASSERT_TRUE(pending.finished());
    EXPECT_EQ(pending.take()->error(), rt::TaskEnd::cancelled);
  }
  EXPECT_TRUE(logs.lines().empty());
}

TEST(Spawn, AnotherTaskCanJoinAndAbortFinishedTasksIsHarmless) {
  asio::io_context io;
  rt::Notify go;
  auto worker = rt::spawn(io.get_executor(), wait_then_answer(go), {"tests::rt", "worker panicked"});
  auto joiner = rt::spawn(
      io.get_executor(),
      [](rt::JoinHandle<int>& worker) -> asio::awaitable<int> {
        auto outcome = co_await worker.join();
        // A worker that ended without a value would give -1, so the 1 expected below proves that
        // its own result came through join().
        co_return outcome.value_or(-1);
      }(worker),
      {"tests::rt", "joiner panicked"});
  vq_test::drain(io);
  // The worker waits twice, so it needs two notifies. The drain after the first takes it to its
  // second wait; the drain after the second lets it return and the joiner finish.
  go.notify_one();
  vq_test::drain(io);
  go.notify_one();
  vq_test::drain(io);
  ASSERT_TRUE(joiner.finished());
  EXPECT_EQ(joiner.take()->value(), 1);
  worker.abort();
  EXPECT_TRUE(worker.finished());
}

}  // namespace
