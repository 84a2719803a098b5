// The exit flush: its eager part, the wait that answers the owner's reply, a closed channel or the deadline, the
// later calls, the one-day deadline, and the outbox as the exit wait's client.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "tests/core/analytics/outbox/outbox_fixture.hpp"

namespace outbox_test {
namespace {

using testing::IsEmpty;

// No owner loop runs here: the fixture records each start in owner_starts, and the tests play the
// owner by taking the request and answering it. The outbox has no file, so computed statuses say
// unwritten.
struct OutboxFlush : OutboxFixture {
  std::shared_ptr<ob::Outbox> outbox = make();

  // The owner's side: takes the open request out, as the owner loop does.
  std::optional<ob::FlushRequest> take_request() {
    // The request holds the sending end of the reply, so the caller must keep it until it has
    // answered. Letting it go unanswered closes the channel, which the wait takes as the owner's
    // end.
    return std::exchange(outbox->lock_state()->flush_request, std::nullopt);
  }
};

TEST_F(OutboxFlush, TheFirstCallClosesCancelsStartsTheOwnerAndWaitsForItsReply) {
  ASSERT_TRUE(outbox->enqueue(worker_error()));
  // The clock moves only by advance, so the deadline can be compared exactly with this instant.
  const rt::Instant start = clock->now();
  const auto generation = outbox->wake_generation();
  ob::FlushWait wait = outbox->close_and_flush(3s);

  EXPECT_TRUE(outbox->closed());
  EXPECT_TRUE(outbox->flush_begun());
  EXPECT_TRUE(outbox->cancel_token().is_cancelled());
  EXPECT_EQ(outbox->wake_generation(), generation + 2);
  ASSERT_EQ(owner_starts.size(), 1u);
  EXPECT_EQ(owner_starts[0].root_file, std::nullopt) << "the flush starts the owner without inputs";
  EXPECT_EQ(owner_ref, outbox);
  // No reply, no closed channel and no passed deadline yet, so there is no answer.
  EXPECT_EQ(wait.poll(), std::nullopt);

  auto request = take_request();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->deadline, start + 3s);
  const ob::FlushStatus answer{1, 0, true, false};
  ASSERT_TRUE(request->reply.send(answer));
  EXPECT_EQ(run(wait.wait()), answer);
  // An answered flush leaves the outbox running. The stop belongs to the deadline and to a closed
  // channel.
  EXPECT_FALSE(outbox->stopped());
  EXPECT_THAT(logs.lines(), IsEmpty());
}

TEST_F(OutboxFlush, ASecondCallAnswersAtOnceAndTheFirstDeadlineGoverns) {
  ASSERT_TRUE(outbox->enqueue(worker_error()));
  const rt::Instant start = clock->now();
  ob::FlushWait first = outbox->close_and_flush(3s);
  ob::FlushWait second = outbox->close_and_flush(100s);
  EXPECT_EQ(second.poll(), (ob::FlushStatus{0, 1, false, true})) << "the owner still runs: unfinished";
  // The 100 seconds of the second call must not replace the open request, or the first caller
  // would wait past its own limit.
  EXPECT_EQ(outbox->lock_state()->flush_request->deadline, start + 3s);
  EXPECT_EQ(owner_starts.size(), 1u);

  clock->advance(3s);
  EXPECT_EQ(first.poll(), (ob::FlushStatus{0, 1, false, true}));
  EXPECT_TRUE(outbox->stopped());
  EXPECT_EQ(outbox->close_and_flush(1s).poll(), (ob::FlushStatus{0, 1, false, false}))
      << "stopped and no file job: finished, but no file holds the queue";

  // A final status replaces the computed one: the queue still holds one event here, yet the answer
  // says 4 settled and 0 left.
  outbox->lock_state()->final_status = ob::FlushStatus{4, 0, true, false};
  EXPECT_EQ(outbox->close_and_flush(1s).poll(), (ob::FlushStatus{4, 0, true, false})) << "the owner's final status";
}

TEST_F(OutboxFlush, APassedDeadlineAnswersUnwrittenAndUnfinishedAndStops) {
  ASSERT_TRUE(outbox->enqueue(worker_error()));
  ASSERT_TRUE(outbox->enqueue(worker_error()));
  // Settled before the flush is called, to show that the count is part of a deadline answer too.
  outbox->add_settled_by_flush(1);
  ob::FlushWait wait = outbox->close_and_flush(3s);
  auto handle = rt::spawn(io.get_executor(), wait.wait(), {"tests", "flush wait panicked"});
  // Lets the wait run up to its sleep before the clock moves.
  vq_test::drain(io);
  clock->advance(2999ms);
  vq_test::drain(io);
  EXPECT_FALSE(handle.finished());
  EXPECT_FALSE(outbox->stopped());
  // 2999 ms plus 1 ms is exactly the budget, so the deadline counts as passed at the instant
  // itself and not just after it.
  clock->advance(1ms);
  vq_test::drain(io);
  ASSERT_TRUE(handle.finished());
  EXPECT_EQ(handle.take()->value(), (ob::FlushStatus{1, 2, false, true}));
  EXPECT_TRUE(outbox->stopped());
  EXPECT_EQ(wait.poll(), (ob::FlushStatus{1, 2, false, true})) << "the first answer sticks";
}

TEST_F(OutboxFlush, ABudgetTooLargeForTheClockGivesOneDay) {
  const rt::Instant start = clock->now();
  EXPECT_EQ(ob::flush_deadline(start, 3s), start + 3s);
  // A negative budget is treated as zero, so the deadline never lies before the start.
  EXPECT_EQ(ob::flush_deadline(start, -5s), start);
  EXPECT_EQ(ob::flush_deadline(start, rt::Duration::max()), start + 86400s);
  // One second is left before the largest instant, so neither the 2 seconds nor a day can be added
  // without overflow, and the result is held at the maximum.
  EXPECT_EQ(ob::flush_deadline(rt::Instant::max() - 1s, 2s), rt::Instant::max()) << "no room even for one day";

  ob::FlushWait wait = outbox->close_and_flush(rt::Duration::max());
  EXPECT_EQ(outbox->lock_state()->flush_request->deadline, start + 86400s);
  clock->advance(86399s);
  EXPECT_EQ(wait.poll(), std::nullopt);
  clock->advance(1s);
  EXPECT_EQ(wait.poll(), (ob::FlushStatus{0, 0, false, true}));
}

TEST_F(OutboxFlush, AReplyChannelClosedByTheOwnersEndStopsAndAnswersTheStatus) {
  ASSERT_TRUE(outbox->enqueue(worker_error()));
  ob::FlushWait wait = outbox->close_and_flush(3s);
  auto handle = rt::spawn(io.get_executor(), wait.wait(), {"tests", "flush wait panicked"});
  vq_test::drain(io);
  outbox->owner_ended();  // the watch, after the owner panicked
  vq_test::drain(io);
  ASSERT_TRUE(handle.finished()) << "the waiter wakes at once";
  // The clock has not moved, so this answer cannot come from the deadline. The owner has ended,
  // which is why the event is unwritten but nothing counts as unfinished.
  EXPECT_EQ(handle.take()->value(), (ob::FlushStatus{0, 1, false, false}));
  EXPECT_TRUE(outbox->stopped());
  EXPECT_FALSE(outbox->lock_state()->flush_request);
}

TEST_F(OutboxFlush, AFlushAfterTheOwnerEndedAnswersAtOnce) {
  outbox->ensure_owner_started({std::filesystem::path("launch-analytics.json"), {}});
  outbox->owner_ended();
  ob::FlushWait wait = outbox->close_and_flush(3s);
  // The flush must notice that the owner is gone. A request left open would have no one to answer
  // it and would use up the whole budget.
  EXPECT_EQ(wait.poll(), (ob::FlushStatus{0, 0, false, false}));
  EXPECT_FALSE(outbox->lock_state()->flush_request) << "the request was taken back";
  ASSERT_EQ(owner_starts.size(), 1u);
  EXPECT_EQ(owner_starts[0].root_file, std::filesystem::path("launch-analytics.json"));
}

TEST_F(OutboxFlush, TheOwnerStartsOnceAndNotWithoutItsStarterOrItsOutbox) {
  outbox->ensure_owner_started({std::filesystem::path("a"), {}});
  outbox->ensure_owner_started({std::filesystem::path("b"), {}});
  // The flush also tries to start the owner, but without inputs. The first start has to win, or
  // its root file would be lost.
  static_cast<void>(outbox->close_and_flush(1s));
  ASSERT_EQ(owner_starts.size(), 1u);
  EXPECT_EQ(owner_starts[0].root_file, std::filesystem::path("a"));

  auto p = parts();
  p.owner = nullptr;
  auto without = ob::Outbox::create(std::move(p));
  ob::FlushWait wait = without->close_and_flush(3s);
  // The start counts as made even with no starter to call, so later calls do not try again.
  EXPECT_TRUE(without->owner_started());
  clock->advance(3s);
  EXPECT_EQ(wait.poll(), (ob::FlushStatus{0, 0, false, true})) << "no owner: the deadline ends the flush";
}

TEST_F(OutboxFlush, AWaitThatOutlivesItsOutboxAnswersZeros) {
  ob::FlushWait wait = outbox->close_and_flush(3s);
  // The fixture's owner reference shares ownership, so both pointers must go before the outbox is
  // destroyed. The wait itself does not keep it alive.
  owner_ref.reset();
  outbox.reset();  // the request and its reply end with the outbox
  EXPECT_EQ(wait.poll(), (ob::FlushStatus{0, 0, false, false}));
}

TEST_F(OutboxFlush, TheExitWaitTakesTheOutboxAsItsClient) {
  auto handle = rt::spawn(io.get_executor(), an::flush_outbox(*outbox, 3s, clock), {"tests", "flush panicked"});
  vq_test::drain(io);
  EXPECT_TRUE(outbox->closed()) << "the flush starts before the wait's first step";
  auto request = take_request();
  ASSERT_TRUE(request);
  // Written and not unfinished is the pair that the exit wait reports as flushed.
  ASSERT_TRUE(request->reply.send(ob::FlushStatus{0, 0, true, false}));
  vq_test::drain(io);
  ASSERT_TRUE(handle.finished());
  EXPECT_EQ(handle.take()->value(), an::FlushOutcome::flushed);

  auto late = make();
  auto timed = rt::spawn(io.get_executor(), an::flush_outbox(*late, 3s, clock), {"tests", "flush panicked"});
  vq_test::drain(io);
  // Nobody takes the request of this second outbox, so the deadline answers with unfinished set,
  // which becomes write_runs.
  clock->advance(3s);
  vq_test::drain(io);
  ASSERT_TRUE(timed.finished());
  EXPECT_EQ(timed.take()->value(), an::FlushOutcome::write_runs);
  EXPECT_TRUE(late->stopped()) << "the deadline stops the owner's further writes";
}

}  // namespace
}  // namespace outbox_test
