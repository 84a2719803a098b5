/*
 * Checks that calls arriving while a piece of work runs share that one run and its answer, and
 * that a later call starts afresh. The tests decide when things happen: calls are spawned on an
 * io_context that moves only when drained, and each run waits at its own gate until opened. Calls
 * must be drained before runs are counted or gates opened.
 */
#include "core/ui/single_flight.hpp"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/rt/notify.hpp"
#include "tests/support/io_drive.hpp"
#include "tests/support/log_capture.hpp"

namespace {

namespace asio = boost::asio;
namespace rt = desktop_core::rt;
namespace sf = desktop_core::ui::single_flight;

// Each run of the work waits at a gate of its own, then answers "run <n>" (or panics).
struct Runs {
  // The gates are held by pointer because a waiting run keeps the address of its gate while the
  // vector grows for the next run.
  std::vector<std::unique_ptr<rt::Notify>> gates;
  bool panic = false;
};

asio::awaitable<std::string> work(rt::Notify* gate, int n, bool panic) {
  co_await gate->notified();
  if (panic) throw std::runtime_error("the state could not be built");
  co_return "run " + std::to_string(n);
}

class SingleFlightTest : public testing::Test {
 protected:
  rt::JoinHandle<std::string> call() {
    // Called once per run, not per call, so the number of gates is the number of runs. The panic
    // flag is read here and later changes do not touch a run already made.
    auto make = [runs = &runs_] {
      auto& gate = runs->gates.emplace_back(std::make_unique<rt::Notify>());
      return work(gate.get(), static_cast<int>(runs->gates.size()), runs->panic);
    };
    return rt::spawn(io_.get_executor(), sf::run(slot_, io_.get_executor(), make, std::string("null"), kNote),
                     {"tests::single_flight", "a call panicked"});
  }
  std::size_t runs() const { return runs_.gates.size(); }
  void open(std::size_t run) {
    // Runs count from 1; opening one that has not started throws instead of passing silently.
    runs_.gates.at(run - 1)->notify_one();
    vq_test::drain(io_);
  }
  static std::string answer(rt::JoinHandle<std::string>& call) {
    // A finished task gives its text or, in brackets, its error; a pending one gives "(pending)".
    auto outcome = call.take();
    if (!outcome) return "(pending)";
    return outcome->has_value() ? **outcome : "(" + std::string(rt::display(outcome->error())) + ")";
  }

  const rt::PanicNote kNote{"tests::single_flight", "the state build panicked"};
  asio::io_context io_;
  sf::SingleFlight<std::string> slot_;
  Runs runs_;
  vq_test::LogCapture logs_;
};

TEST_F(SingleFlightTest, CallsWhileTheWorkRunsShareItAndALaterCallRunsItAnew) {
  auto first = call();
  auto second = call();
  vq_test::drain(io_);
  EXPECT_EQ(runs(), 1u);
  EXPECT_TRUE(slot_.running());
  open(1);
  EXPECT_EQ(answer(first), "run 1");
  EXPECT_EQ(answer(second), "run 1");
  EXPECT_FALSE(slot_.running());

  auto later = call();
  vq_test::drain(io_);
  EXPECT_EQ(runs(), 2u);
  open(2);
  EXPECT_EQ(answer(later), "run 2");
}

TEST_F(SingleFlightTest, ADroppedLeaderSendsItsWaitersBackAndOneOfThemLeadsANewRun) {
  auto leader = call();
  auto a = call();
  auto b = call();
  vq_test::drain(io_);
  ASSERT_EQ(runs(), 1u);

  // The abort shows its effect only after the drain. The waiters must not share the leader's fate:
  // one starts run 2 while run 1 still waits at its gate.
  leader.abort();
  vq_test::drain(io_);
  EXPECT_EQ(answer(leader), "(task was cancelled)");
  EXPECT_EQ(runs(), 2u) << "a waiter became the leader of a second run";

  // The first run still ends, unheard: nobody answers its result.
  open(1);
  EXPECT_FALSE(a.finished());
  EXPECT_FALSE(b.finished());
  open(2);
  EXPECT_EQ(answer(a), "run 2");
  EXPECT_EQ(answer(b), "run 2");
  EXPECT_FALSE(slot_.running());
}

TEST_F(SingleFlightTest, WorkThatPanicsGivesEveryCallTheFallbackAndTheNextCallRunsAgain) {
  runs_.panic = true;
  auto first = call();
  auto second = call();
  vq_test::drain(io_);
  open(1);
  EXPECT_EQ(answer(first), "null");
  EXPECT_EQ(answer(second), "null");
  EXPECT_FALSE(slot_.running());
  // Two calls got the fallback, but the panic is logged once, for the run.
  EXPECT_EQ(logs_.lines(), std::vector<std::string>{"WARN tests::single_flight: the state build panicked"});

  runs_.panic = false;
  auto next = call();
  vq_test::drain(io_);
  EXPECT_EQ(runs(), 2u);
  open(2);
  EXPECT_EQ(answer(next), "run 2");
}

}  // namespace
