#include "core/rt/clock.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/rt/spawn.hpp"
#include "tests/support/io_drive.hpp"

namespace rt = desktop_core::rt;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

const rt::PanicNote kNote{"tests::rt", "test task panicked"};

struct Woken {
  std::string name;
  rt::Instant at;  // the clock's time when the sleeper ran again
};

asio::awaitable<void> sleeper(rt::Clock& clock, std::string name, rt::Duration after, std::vector<Woken>& log) {
  const rt::Instant start = clock.now();
  if (co_await clock.sleep_until(start + after) == rt::WaitStatus::ready) log.push_back({name, clock.now()});
}

TEST(VirtualClock, AdvancingWakesSleepersInTheOrderOfTheirInstants) {
  asio::io_context io;
  rt::VirtualClock clock;
  const rt::Instant t0 = clock.now();
  std::vector<Woken> log;
  auto c = rt::spawn(io.get_executor(), sleeper(clock, "c", 30s, log), kNote);
  auto a = rt::spawn(io.get_executor(), sleeper(clock, "a", 10s, log), kNote);
  auto b = rt::spawn(io.get_executor(), sleeper(clock, "b", 20s, log), kNote);
  auto b2 = rt::spawn(io.get_executor(), sleeper(clock, "b2", 20s, log), kNote);
  auto late = rt::spawn(io.get_executor(), sleeper(clock, "late", 61s, log), kNote);
  vq_test::drain(io);
  EXPECT_EQ(clock.sleepers(), 5u);
  EXPECT_EQ(clock.next_wake(), t0 + 10s);

  clock.advance(9s);
  vq_test::drain(io);
  EXPECT_TRUE(log.empty());

  clock.advance(51s);  // to 60 s: all but "late"
  vq_test::drain(io);
  std::vector<std::string> order;
  for (const auto& w : log) order.push_back(w.name);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "b2", "c"}));
  EXPECT_EQ(clock.next_wake(), t0 + 61s);
  EXPECT_EQ(clock.now(), t0 + 60s);

  clock.advance_to(t0 + 61s);
  vq_test::drain(io);
  EXPECT_EQ(log.back().name, "late");
  EXPECT_EQ(clock.sleepers(), 0u);
  EXPECT_FALSE(clock.next_wake().has_value());
}

TEST(VirtualClock, PastInstantsAreReadyAtOnceAndACutSleeperLeaves) {
  asio::io_context io;
  rt::VirtualClock clock;
  auto past = rt::spawn(io.get_executor(), clock.sleep_until(clock.now() - 1s), kNote);
  auto forever = rt::spawn(io.get_executor(), clock.sleep_until(rt::kNever), kNote);
  vq_test::drain(io);
  EXPECT_EQ(past.take()->value(), rt::WaitStatus::ready);
  EXPECT_EQ(clock.sleepers(), 1u);
  clock.advance(std::chrono::hours(24 * 365 * 100));
  vq_test::drain(io);
  EXPECT_FALSE(forever.finished());
  forever.abort();
  vq_test::drain(io);
  EXPECT_EQ(forever.take()->error(), rt::TaskEnd::cancelled);
  EXPECT_EQ(clock.sleepers(), 0u);
  EXPECT_FALSE(clock.next_wake().has_value());
}

TEST(SteadyClock, AnInstantInThePastIsReadyAndAnAbortCutsAFarSleep) {
  asio::io_context io;
  auto clock = rt::steady_clock();
  auto past = rt::spawn(io.get_executor(), clock->sleep_until(clock->now() - 1s), kNote);
  auto far = rt::spawn(io.get_executor(), clock->sleep_for(std::chrono::hours(1)), kNote);
  vq_test::drain(io);
  EXPECT_EQ(past.take()->value(), rt::WaitStatus::ready);
  far.abort();
  vq_test::drain(io);
  EXPECT_EQ(far.take()->error(), rt::TaskEnd::cancelled);
}

}  // namespace
