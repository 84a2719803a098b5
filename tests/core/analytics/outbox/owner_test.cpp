// The owner: its passes (at once, per wake, after an enqueue during a pass, on delayed ticks), the exit flush that
// cuts an ordinary delivery and gives its own three quarters of the time left, the start sweep, and its watch.
// Everything runs on the virtual clock against a scripted HTTP port.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>

#include "core/analytics/outbox/owner.hpp"
#include "core/net/url.hpp"
#include "tests/core/analytics/outbox/outbox_fixture.hpp"
#include "tests/support/fake_http.hpp"

namespace outbox_test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using vq_test::FakeAnswer;
using vq_test::FakeBodyStep;

// Acknowledges a delivery of one event. Without such a scripted answer the tests' deliveries fail
// and the event stays queued.
FakeAnswer ack() { return FakeAnswer{200, {}, {FakeBodyStep::data(R"({"accepted":1,"rejected":0})")}, std::nullopt}; }

struct Owner : OutboxFixture {
  std::shared_ptr<vq_test::FakeHttpPort> http = std::make_shared<vq_test::FakeHttpPort>();
  // The test's take-over step keeps the start input, so that it runs in every ordinary pass and counts them.
  int passes = 0;
  // Called with the number of the pass, counted from 1. A test replaces it to hold, fail or feed a
  // certain pass.
  std::function<asio::awaitable<void>(int pass)> in_pass = [](int) -> asio::awaitable<void> { co_return; };

  ob::OwnerSettings counting() {
    ob::OwnerSettings settings;
    settings.take_over = [this](ob::Outbox&, ob::OwnerContext&,
                                std::optional<ob::OwnerStartInput>&) -> asio::awaitable<void> {
      // The count rises before the hook runs, so a pass that is held inside its hook is already
      // counted.
      co_await in_pass(++passes);
    };
    return settings;
  }

  std::shared_ptr<ob::Outbox> owned(std::optional<std::filesystem::path> file) {
    ob::OutboxParts p = parts(std::move(file));
    p.ingest = *desktop_core::net::url::parse("https://ingest.example/ingest");
    // The 5 s limit an ordinary delivery; the flush test finds it again in the deadline of its
    // first call.
    p.delivery = {http, desktop_core::util::secret::SecretBytes(std::string_view("secret")), 5s};
    // Replaces the recording starter from parts(), so that ensure_owner_started() sets a real loop
    // going.
    p.owner = ob::owner_starter(counting());
    return ob::Outbox::create(std::move(p));
  }

  // Runs whatever is ready and leaves the clock where it is. Passes seen after it are therefore
  // due to a start or a wake and not to a tick.
  void settle() { ASSERT_TRUE(vq_test::settle(io, pool)); }
  template <class Done>
  void drive_until(Done done) {
    // Unlike settle(), this lets virtual time move on until the condition holds, so it is the way
    // to reach a tick.
    ASSERT_TRUE(vq_test::drive(io, *clock, pool, done));
  }
};

TEST_F(Owner, TheFirstPassRunsAtOnceAndTheTimerTicksEvery300Seconds) {
  auto outbox = owned(outbox_file());
  ASSERT_TRUE(outbox->enqueue(worker_error()));
  const rt::Instant start = clock->now();
  outbox->ensure_owner_started({dir / "launch-analytics.json", {}});
  settle();
  EXPECT_EQ(passes, 1);
  EXPECT_EQ(http->calls().size(), 1u) << "written, then sent";
  EXPECT_THAT(file_text(outbox_file()), testing::HasSubstr(R"("kind":"desktop")"));

  drive_until([&] { return passes == 2; });
  // The clock stops at the moment the condition holds, which makes the exact time of the tick
  // visible.
  EXPECT_EQ(clock->now(), start + 300s);
  drive_until([&] { return passes == 3; });
  EXPECT_EQ(clock->now(), start + 600s);
  EXPECT_EQ(http->calls().size(), 3u) << "a failed event is tried again at each pass, not sooner";
}

TEST_F(Owner, AWakeGivesOnePassAndAnEnqueueDuringAPassAnother) {
  auto outbox = owned(std::nullopt);
  // The hook is a coroutine that reaches its captures through the closure, so the closure must
  // live while a pass is running. Storing it in in_pass ensures that.
  in_pass = [&](int pass) -> asio::awaitable<void> {
    if (pass == 3) {
      EXPECT_TRUE(outbox->enqueue(worker_error()));
    }
    co_return;
  };
  const rt::Instant start = clock->now();
  outbox->ensure_owner_started();
  settle();
  EXPECT_EQ(passes, 1);

  ASSERT_TRUE(outbox->enqueue(worker_error()));
  ASSERT_TRUE(outbox->enqueue(worker_error()));
  settle();
  // The two enqueues leave a single permit on the wake signal, so the loop turns once for both.
  EXPECT_EQ(passes, 2) << "both wakes came before the pass";

  ASSERT_TRUE(outbox->enqueue(worker_error()));
  settle();
  // The enqueue above gives pass 3. The hook enqueues during that pass, which leaves a new wake
  // behind, and pass 4 follows; it adds nothing, so the loop rests.
  EXPECT_EQ(passes, 4) << "the enqueue of the third pass gave a fourth";
  // Signals directly and so bypasses wake(), which would also raise the generation. The loop
  // turns, finds no new generation and makes no pass.
  outbox->wake_signal().notify_one();  // a wake that changed nothing
  settle();
  EXPECT_EQ(passes, 4);
  EXPECT_EQ(clock->now(), start);
}

TEST_F(Owner, APassLongerThanThePeriodIsFollowedByOneTickNotSeveral) {
  auto outbox = owned(std::nullopt);
  // The first pass runs from 0 to 700 s, across the ticks due at 300 and 600 s. They merge into
  // one, taken at 700 s as soon as the pass ends.
  in_pass = [&](int pass) -> asio::awaitable<void> {
    if (pass == 1) co_await clock->sleep_until(clock->now() + 700s);
  };
  const rt::Instant start = clock->now();
  outbox->ensure_owner_started();
  drive_until([&] { return passes == 2; });
  EXPECT_EQ(clock->now(), start + 700s);
  settle();
  EXPECT_EQ(passes, 2);
  drive_until([&] { return passes == 3; });
  // The period counts from the late tick: 700 + 300 = 1000 s, and not 900 s as a fixed grid would
  // give.
  EXPECT_EQ(clock->now(), start + 1000s) << "300 s after the late tick";
}

TEST_F(Owner, AFlushCutsAnOrdinaryDeliveryAndDeliversInThreeQuartersOfItsTime) {
  auto outbox = owned(outbox_file());
  ASSERT_TRUE(outbox->enqueue(worker_error()));
  // Answers are used in the order of the script. The first never finishes its body, so the
  // ordinary delivery hangs until the flush cuts it; the second is there for the flush's own
  // delivery.
  http->script(FakeAnswer{200, {}, {FakeBodyStep::hold()}, std::nullopt});
  http->script(ack());
  const rt::Instant start = clock->now();
  outbox->ensure_owner_started();
  settle();
  ASSERT_EQ(http->calls().size(), 1u) << "the ordinary delivery waits for its body";

  // Moves time off the start, so that the flush deadline is seen to count from the call to flush
  // and not from the owner's start.
  clock->advance(1s);
  ob::FlushWait flush = outbox->close_and_flush(3s);
  const ob::FlushStatus status = run(flush.wait());
  // One event was acknowledged and none is left. Compare the panicking loop below, which ends with
  // 0 and 1 because its event was not delivered.
  EXPECT_EQ(status, (ob::FlushStatus{1, 0, true, false}));
  const auto calls = http->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].deadline, start + 5s);
  EXPECT_EQ(calls[1].deadline, start + 1s + 2250ms) << "3 s left: the delivery gets 2.25 s";
  EXPECT_EQ(clock->now(), start + 1s) << "nothing waited for time";
  // The flush also writes the file after the delivery; otherwise the next start would load the
  // delivered event and send it again.
  EXPECT_THAT(file_text(outbox_file()), testing::HasSubstr(R"({"queue":[],)"));
  EXPECT_EQ(passes, 1) << "the flush turn takes nothing over";

  // The waiter gets its status before the owner task has quite ended, so the loop needs one more
  // turn.
  settle();
  EXPECT_TRUE(outbox->owner_gone());
  EXPECT_EQ(outbox->flush_status(), status) << "the final status";
  EXPECT_FALSE(outbox->enqueue(worker_error()));
  EXPECT_THAT(lines(), IsEmpty());
}

TEST_F(Owner, TheFlushDeliveryDeadlineLeavesAQuarterOfTheTimeLeft) {
  const rt::Instant now = clock->now();
  EXPECT_EQ(ob::flush_delivery_deadline(now + 3s, now), now + 2250ms);
  // The quarter held back is rounded down: 7 / 4 gives 1 ns, and 7 - 1 leaves 6 ns.
  EXPECT_EQ(ob::flush_delivery_deadline(now + 7ns, now), now + 6ns) << "to the nanosecond";
  EXPECT_EQ(ob::flush_delivery_deadline(now, now), now);
  EXPECT_EQ(ob::flush_delivery_deadline(now - 1s, now), now - 1s) << "a passed deadline stays what it was";
  // The difference between the two extremes overflows the clock's signed count, so the function
  // has to notice this and fall back to now.
  EXPECT_EQ(ob::flush_delivery_deadline(rt::Instant::max(), rt::Instant::min()), rt::Instant::min())
      << "the time left does not fit: now";
}

TEST_F(Owner, AnOwnerStoppedBeforeItsFirstTurnEndsWithoutAPass) {
  std::filesystem::create_directories(outbox_file().parent_path());
  const auto leftover = outbox_file().parent_path() / "analytics-outbox.json.tmp-1-1";
  put_file(leftover, "{}");
  // Given the same age as the leftover in the sweep test below, which is removed there. Its
  // survival here thus shows that no sweep ran.
  std::filesystem::last_write_time(leftover, std::filesystem::file_time_type::clock::now() - std::chrono::hours(2));
  auto outbox = owned(outbox_file());
  ASSERT_TRUE(outbox->enqueue(worker_error()));
  // Stopped before the start, so the loop finds the flag at its first turn. The queued event is
  // then neither sent nor written.
  outbox->set_stopped();
  outbox->ensure_owner_started();
  settle();
  EXPECT_EQ(passes, 0);
  EXPECT_THAT(http->calls(), IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(outbox_file()));
  EXPECT_TRUE(std::filesystem::exists(leftover)) << "not even swept";
  EXPECT_TRUE(outbox->owner_gone());
}

TEST_F(Owner, TheStartSweepsLeftoverTempFilesAndWarnsWhenItCannot) {
  std::filesystem::create_directories(outbox_file().parent_path());
  const auto leftover = outbox_file().parent_path() / "analytics-outbox.json.tmp-1-1";
  put_file(leftover, "{}");
  std::filesystem::last_write_time(leftover, std::filesystem::file_time_type::clock::now() - std::chrono::hours(2));
  auto outbox = owned(outbox_file());
  outbox->ensure_owner_started();
  settle();
  EXPECT_FALSE(std::filesystem::exists(leftover));
  EXPECT_THAT(lines(), IsEmpty());

  // A plain file where the folder should be, so both the sweep and the read of the outbox file
  // fail.
  put_file(dir / "not-a-folder", "");
  auto blocked = owned(dir / "not-a-folder" / "analytics-outbox.json");
  blocked->ensure_owner_started();
  settle();
  // The order of the lines shows the order of the start: sweep first, then load. Neither failure
  // ends the loop.
  EXPECT_THAT(lines(), ElementsAre("WARN desktop_core::analytics::outbox: analytics outbox: the temp files of the "
                                   "outbox file were not swept",
                                   "WARN desktop_core::analytics::outbox: analytics outbox: the outbox file cannot be "
                                   "read now; it is not written until it can"));
  // One pass from each of the two owners, since both count into the same fixture.
  EXPECT_EQ(passes, 2) << "the loop runs on";
}

TEST_F(Owner, APanickingLoopIsLoggedAndReleasesTheFlushWaiterAtOnce) {
  auto outbox = owned(std::nullopt);
  rt::Notify go;
  in_pass = [&](int) -> asio::awaitable<void> {
    // Holds the first pass open until the test has asked for the flush, so the failure comes while
    // a waiter is there.
    static_cast<void>(co_await go.notified());
    throw std::runtime_error("broken");
  };
  ASSERT_TRUE(outbox->enqueue(worker_error()));
  outbox->ensure_owner_started();
  settle();
  ob::FlushWait flush = outbox->close_and_flush(3s);
  EXPECT_EQ(flush.poll(), std::nullopt);

  go.notify_one();
  settle();
  // The clock has not moved, so the answer comes from the end of the task and not from the flush's
  // deadline running out.
  EXPECT_EQ(flush.poll(), (ob::FlushStatus{0, 1, false, false})) << "at once, with time standing still";
  EXPECT_TRUE(outbox->owner_gone());
  EXPECT_TRUE(outbox->stopped());
  EXPECT_THAT(logs.lines(), ElementsAre("ERROR desktop_core::analytics::outbox: analytics outbox: the owner task "
                                        "panicked"));
}

TEST_F(Owner, ACancelledLoopIsNotLoggedButItsOwnerIsGone) {
  auto outbox = owned(std::nullopt);
  // Started by hand and not through ensure_owner_started(), because the test needs the task's
  // handle to cut it.
  auto loop = rt::spawn(io.get_executor(), ob::run_owner_caught(outbox, {}, counting()), {"tests", "loop panicked"});
  // Taken before the next statement moves the handle into the watch.
  const rt::AbortHandle cut = loop.abort_handle();
  auto watch = rt::spawn(io.get_executor(), ob::watch_owner(std::move(loop), outbox), {"tests", "watch panicked"});
  settle();
  EXPECT_EQ(passes, 1);
  EXPECT_FALSE(outbox->owner_gone());

  cut.abort();
  settle();
  EXPECT_TRUE(watch.finished());
  EXPECT_TRUE(outbox->owner_gone());
  // Asked without a target, so it also rules out the panic lines of the two tasks spawned here.
  EXPECT_THAT(logs.lines(), IsEmpty());
}

}  // namespace
}  // namespace outbox_test
