#include "core/rt/runtime.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "core/rt/blocking.hpp"
#include "core/rt/clock.hpp"
#include "core/rt/notify.hpp"
#include "core/rt/select.hpp"
#include "core/rt/thread_name.hpp"
#include "tests/support/io_drive.hpp"

namespace rt = desktop_core::rt;
namespace asio = boost::asio;

namespace {

const rt::PanicNote kNote{"tests::rt", "test task panicked"};
// A bound on real time that only a fault reaches.
constexpr std::chrono::seconds kGenerous{60};

TEST(ThreadName, LongNamesAreCutToFifteenBytes) {
  struct Case {
    const char* name;
    const char* cut;
  };
  const Case cases[] = {
      {"velquarin-rt", "velquarin-rt"},
      {"generated zelmo context creation", "generated zelmo"},
      {"shutdown-watchdog", "shutdown-watchd"},
      {"electron-cleanup", "electron-cleanu"},
      {"", ""},
      {"abcdefghijklmn\xc3\xa9z", "abcdefghijklmn"},  // a two-byte character across the limit is left out whole
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rt::cut_thread_name(c.name), c.cut);
  }
  std::string seen;
  std::thread([&] {
    rt::set_current_thread_name("generated zelmo context creation");
    seen = rt::current_thread_name();
  }).join();
  EXPECT_EQ(seen, "generated zelmo");
}

TEST(Runtime, WorkersCarryTheRuntimeNameAndRunTasks) {
  auto runtime = rt::Runtime::build({.worker_threads = 2});
  ASSERT_TRUE(runtime.has_value());
  EXPECT_EQ((*runtime)->worker_count(), 2u);
  EXPECT_FALSE((*runtime)->on_worker_thread());
  std::promise<std::pair<std::string, bool>> where;
  auto task = (*runtime)->spawn(
      [](rt::Runtime& runtime, std::promise<std::pair<std::string, bool>>& where) -> asio::awaitable<void> {
        where.set_value({rt::current_thread_name(), runtime.on_worker_thread()});
        co_return;
      }(**runtime, where),
      kNote);
  auto [name, on_worker] = where.get_future().get();
  EXPECT_EQ(name, "velquarin-rt");
  EXPECT_TRUE(on_worker);
  (*runtime)->shutdown();
  (*runtime)->shutdown();
  EXPECT_TRUE(task.finished());
}

// The main thread blocks on a task that is bounded by a 15 s sleep of the virtual clock; another thread moves
// the clock once the task sleeps.
TEST(Runtime, BlockOnRunsATaskToItsEndAndItsBoundComesFromTheClock) {
  auto runtime = rt::Runtime::build({.worker_threads = 2});
  ASSERT_TRUE(runtime.has_value());
  EXPECT_EQ((*runtime)->block_on([]() -> asio::awaitable<int> { co_return 5; }(), kNote).value(), 5);
  auto boom = []() -> asio::awaitable<int> {
    co_await asio::this_coro::executor;
    throw std::runtime_error("x");
  };
  EXPECT_EQ((*runtime)->block_on(boom(), kNote).error(), rt::TaskEnd::panicked);

  rt::VirtualClock clock;
  rt::Notify never;
  std::thread mover([&] {
    while (clock.sleepers() == 0) std::this_thread::yield();
    clock.advance(std::chrono::seconds(15));
  });
  auto bounded = (*runtime)->block_on(
      [](rt::Clock& clock, rt::Notify& never) -> asio::awaitable<std::size_t> {
        auto won = co_await rt::select_biased(never.notified(), clock.sleep_for(std::chrono::seconds(15)));
        co_return won.index();
      }(clock, never),
      kNote);
  mover.join();
  EXPECT_EQ(bounded.value(), 1u);
}

TEST(BlockingPool, JobsGiveTheirValueOrTellAPanicOrAShutdown) {
  asio::io_context io;
  auto pool = std::make_unique<rt::BlockingPool>(2);
  auto value = rt::spawn(io.get_executor(), rt::spawn_blocking(*pool, [] { return std::string("read"); }), kNote);
  auto panics = rt::spawn(
      io.get_executor(), rt::spawn_blocking(*pool, []() -> int { throw std::runtime_error("payload"); }), kNote);
  auto done_void = rt::spawn(io.get_executor(), rt::spawn_blocking(*pool, [] {}), kNote);
  // The jobs answer from the pool's threads; the pending waits keep io.run() going until they are back.
  io.run();
  EXPECT_EQ(value.take()->value().value(), "read");
  EXPECT_EQ(panics.take()->value().error(), rt::TaskEnd::panicked);
  EXPECT_TRUE(done_void.take()->value().has_value());

  pool->shutdown();
  io.restart();
  auto refused = rt::spawn(io.get_executor(), rt::spawn_blocking(*pool, [] { return 1; }), kNote);
  io.run();
  EXPECT_EQ(refused.take()->value().error(), rt::TaskEnd::cancelled);
}

// The count that lets a test driver move a virtual clock only once the pool is idle: a job stays counted until
// its awaiter's resumption is queued, and jobs dropped by a shutdown leave it too.
TEST(BlockingPool, CountsItsJobsUntilTheirAwaitersAreWoken) {
  asio::io_context io;
  rt::BlockingPool pool(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> started;
  auto first = rt::spawn(io.get_executor(), rt::spawn_blocking(pool, [released, &started] {
                           started.set_value();
                           released.wait();
                           return 1;
                         }),
                         kNote);
  auto second = rt::spawn(io.get_executor(), rt::spawn_blocking(pool, [] { return 2; }), kNote);
  vq_test::drain(io);
  started.get_future().wait();
  EXPECT_EQ(pool.jobs(), 2u);  // one running, one queued behind it
  EXPECT_FALSE(pool.wait_jobs([](std::size_t jobs) { return jobs == 0; }, std::chrono::milliseconds(0)));

  release.set_value();
  ASSERT_TRUE(pool.wait_jobs([](std::size_t jobs) { return jobs == 0; }, kGenerous));
  // Both awaiters were woken before their jobs left the count: one drain finishes both tasks.
  vq_test::drain(io);
  ASSERT_TRUE(first.finished() && second.finished());
  EXPECT_EQ(first.take()->value().value(), 1);
  EXPECT_EQ(second.take()->value().value(), 2);

  std::promise<void> release_again;
  auto released_again = release_again.get_future().share();
  std::promise<void> started_again;
  auto running = rt::spawn(io.get_executor(), rt::spawn_blocking(pool, [released_again, &started_again] {
                             started_again.set_value();
                             released_again.wait();
                           }),
                           kNote);
  auto queued = rt::spawn(io.get_executor(), rt::spawn_blocking(pool, [] {}), kNote);
  vq_test::drain(io);
  started_again.get_future().wait();
  std::thread stopper([&] { pool.shutdown(); });  // drops the queued job, then joins the running one
  ASSERT_TRUE(pool.wait_jobs([](std::size_t jobs) { return jobs == 1; }, kGenerous));
  release_again.set_value();
  stopper.join();
  EXPECT_EQ(pool.jobs(), 0u);
  vq_test::drain(io);
  EXPECT_TRUE(running.take()->value().has_value());
  EXPECT_EQ(queued.take()->value().error(), rt::TaskEnd::cancelled);
}

// An idle thread ends after the keep-alive; a job that comes later starts another, and the shutdown joins them
// all, whether they ended on their own or not.
TEST(BlockingPool, IdleThreadsEndAndLaterJobsStillRun) {
  asio::io_context io;
  rt::BlockingPool pool(2, "velquarin-rt", std::chrono::nanoseconds(0));
  for (int round = 0; round < 3; ++round) {
    auto job = rt::spawn(io.get_executor(), rt::spawn_blocking(pool, [round] { return round; }), kNote);
    io.restart();
    io.run();
    EXPECT_EQ(job.take()->value().value(), round);
    EXPECT_TRUE(pool.wait_threads([](std::size_t threads) { return threads == 0; }, kGenerous)) << round;
  }
  rt::BlockingPool kept(1);
  auto job = rt::spawn(io.get_executor(), rt::spawn_blocking(kept, [] { return 1; }), kNote);
  io.restart();
  io.run();
  EXPECT_EQ(job.take()->value().value(), 1);
  EXPECT_EQ(kept.thread_count(), 1u);  // within its keep-alive
  EXPECT_FALSE(kept.wait_threads([](std::size_t threads) { return threads == 0; }, std::chrono::milliseconds(0)));
  pool.shutdown();
  kept.shutdown();
  EXPECT_EQ(kept.thread_count(), 0u);
}

// A condition that also reads state outside the pool is asked again on request.
TEST(BlockingPool, AJobWaiterRechecksOnRequest) {
  rt::BlockingPool pool(1);
  std::atomic<bool> outside{false};
  bool seen = false;
  std::thread waiter([&] { seen = pool.wait_jobs([&](std::size_t) { return outside.load(); }, kGenerous); });
  outside = true;
  pool.recheck_job_waiters();
  waiter.join();
  EXPECT_TRUE(seen);
}

// The awaiter goes away while its job still runs: the job finishes into its shared slot without harm.
TEST(BlockingPool, ACutAwaiterLeavesItsJobRunning) {
  asio::io_context io;
  rt::BlockingPool pool(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> job_ended{false};
  std::promise<void> started;
  auto waiting = rt::spawn(io.get_executor(), rt::spawn_blocking(pool, [released, &job_ended, &started] {
                             started.set_value();
                             released.wait();
                             job_ended = true;
                             return std::string(1000, 'x');
                           }),
                           kNote);
  vq_test::drain(io);
  started.get_future().wait();
  waiting.abort();
  vq_test::drain(io);
  EXPECT_EQ(waiting.take()->error(), rt::TaskEnd::cancelled);
  release.set_value();
  pool.shutdown();  // joins: the job has ended by now
  EXPECT_TRUE(job_ended.load());
}

}  // namespace

namespace {

// A job that hangs (a system call that never answers) must not hold the process's last step forever.
TEST(BlockingPool, ABoundedShutdownLeavesAHangingJobBehind) {
  asio::io_context io;
  auto pool = std::make_unique<rt::BlockingPool>(2);
  std::promise<void> started;
  std::promise<void> release;
  auto released = release.get_future().share();
  auto job_ended = std::make_shared<std::atomic<bool>>(false);
  auto started_now = [&started] { started.set_value(); };
  auto hanging = rt::spawn(io.get_executor(), rt::spawn_blocking(*pool, [released, job_ended, started_now] {
                             started_now();
                             released.wait();
                             *job_ended = true;
                           }),
                           kNote);
  vq_test::drain(io);
  started.get_future().wait();
  pool->shutdown(std::chrono::milliseconds(0));
  pool.reset();
  EXPECT_FALSE(job_ended->load());
  release.set_value();
  // The job left behind still answers its awaiter when it ends.
  while (!hanging.finished()) {
    vq_test::drain(io);
    std::this_thread::yield();
  }
  EXPECT_TRUE(job_ended->load());
  EXPECT_TRUE(hanging.take()->has_value());
}

}  // namespace

namespace {

// A job that ends while its awaiter's context is being destroyed (the runtime's shutdown with a job still running)
// must let go of the awaiter's strand while the context still lives. Each round races the two; the sanitizer build
// reports the one that loses.
TEST(BlockingPool, AJobEndingAsItsAwaitersContextGoesLeavesNothingOfIt) {
  rt::BlockingPool pool(1);
  for (int round = 0; round < 2000; ++round) {
    auto io = std::make_unique<asio::io_context>();
    auto go = std::make_shared<std::atomic<bool>>(false);
    auto spin = [go] {
      while (!go->load()) std::this_thread::yield();
    };
    auto waiting = rt::spawn(asio::make_strand(io->get_executor()), rt::spawn_blocking(pool, std::move(spin)), kNote);
    vq_test::drain(*io);
    go->store(true);
    io.reset();
    ASSERT_TRUE(pool.wait_jobs([](std::size_t jobs) { return jobs == 0; }, kGenerous));
  }
}

}  // namespace
