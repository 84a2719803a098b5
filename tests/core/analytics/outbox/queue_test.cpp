// The outbox queue: the cap of 200 and its warnings, dropped_since_ack's ceiling, the refusals of enqueue, the
// funnel item's stamp, the wake, the item names and the host tags.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "core/analytics/host_tags.hpp"
#include "core/json/writer.hpp"
#include "tests/core/analytics/outbox/outbox_fixture.hpp"

namespace outbox_test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

const std::string kOverflow =
    "WARN desktop_core::analytics::outbox: analytics outbox overflow: the oldest queued event was dropped";

// The type is that of the event dropped, not of the one that pushed it out.
std::string overflow_line(std::string_view type) { return kOverflow + " event_type=" + std::string(type) + " max=200"; }

struct OutboxQueue : OutboxFixture {
  // Made without a file and before the test body runs, from the fixture's clock and reader as they
  // are then.
  std::shared_ptr<ob::Outbox> outbox = make();
};

TEST_F(OutboxQueue, TheTwoHundredAndFirstEventDropsTheOldestWithOneWarning) {
  // The oldest event is of another type than the rest, so the warning shows which one was dropped.
  ASSERT_TRUE(outbox->enqueue(ob::OutboxEvent(funnel(an::FunnelName::desktop_launched))));
  // Counts from 1 because one event is queued already: 1 + 199 = 200, exactly the cap.
  for (int i = 1; i < 200; ++i) ASSERT_TRUE(outbox->enqueue(worker_error()));
  std::string oldest_kept;
  {
    // The block ends the hold on the state before the next enqueue, which needs the state itself.
    auto state = outbox->lock_state();
    EXPECT_EQ(state->document.queue.size(), 200u);
    EXPECT_EQ(state->document.dropped_since_ack, 0u);
    EXPECT_EQ(state->change, 200u);
    // The second item becomes the front after a single drop.
    oldest_kept = state->document.queue[1].id();
  }
  EXPECT_THAT(lines(), IsEmpty()) << "200 items fit";

  ASSERT_TRUE(outbox->enqueue(normal_start())) << "the newest event is always queued";
  auto state = outbox->lock_state();
  EXPECT_EQ(state->document.queue.size(), 200u);
  EXPECT_EQ(state->document.queue.front().id(), oldest_kept);
  EXPECT_EQ(state->document.queue.back().event_type(), "app_start");
  EXPECT_EQ(state->document.dropped_since_ack, 1u);
  // An enqueue that also drops an event still counts as one change.
  EXPECT_EQ(state->change, 201u);
  EXPECT_THAT(lines(), ElementsAre(overflow_line("desktop_launched")));
}

TEST_F(OutboxQueue, FiftyOverTheCapNameEightAndCountTheRest) {
  // A read file of 200 behind 50 queued in memory: the 50 oldest (the file's first) go.
  ob::OutboxDocument read;
  // A type outside the known names. The warning must call it funnel, so that free text from a file
  // does not reach the log.
  read.queue.push_back(funnel_item("f-0", "a_step_of_our_own"));
  read.queue.push_back(funnel_item("f-1", "meet_joined"));
  for (int i = 2; i < 200; ++i) read.queue.push_back(health_item("f-" + std::to_string(i)));
  ob::OutboxDocument memory;
  for (int i = 0; i < 50; ++i) memory.queue.push_back(funnel_item("m-" + std::to_string(i)));

  ob::DroppedNames dropped;
  // The read items go in front of those in memory because they are older. That makes 250, and the
  // 50 over the cap are taken from the front, f-0 to f-49.
  EXPECT_TRUE(ob::merge_loaded_document(memory, std::move(read), 0, dropped));
  EXPECT_EQ(memory.queue.size(), 200u);
  EXPECT_EQ(memory.queue.front().id(), "f-50");
  EXPECT_EQ(memory.queue.back().id(), "m-49");
  EXPECT_EQ(memory.dropped_since_ack, 50u);
  ASSERT_EQ(dropped.size(), 50u);

  ob::log_overflow(dropped);
  std::vector<std::string> expected = {overflow_line("funnel"), overflow_line("meet_joined")};
  // Eight names are logged: f-0 and f-1 above, then f-2 to f-7, which are health items. The last
  // line counts the other 50 - 8 = 42.
  for (int i = 0; i < 6; ++i) expected.push_back(overflow_line("worker_error"));
  expected.push_back(
      "WARN desktop_core::analytics::outbox: analytics outbox overflow: more of the oldest queued events were "
      "dropped more=42");
  EXPECT_EQ(lines(), expected);
}

TEST_F(OutboxQueue, DroppedSinceAckStopsAtTwoToTheFiftyThirdLessOne) {
  outbox->lock_state()->document.dropped_since_ack = ob::kMaxDropped - 1;
  // The first 200 fit and the last 3 each drop one. The first drop reaches the ceiling, and the
  // other two must leave it there.
  for (int i = 0; i < 203; ++i) ASSERT_TRUE(outbox->enqueue(worker_error()));
  EXPECT_EQ(outbox->lock_state()->document.dropped_since_ack, ob::kMaxDropped);

  EXPECT_EQ(ob::raise_dropped(std::numeric_limits<std::uint64_t>::max()), ob::kMaxDropped);
  // A plain sum would wrap round in 64 bits and come out below the ceiling, so the limit has to
  // hold before the addition can overflow.
  EXPECT_EQ(ob::raise_dropped(ob::kMaxDropped, std::numeric_limits<std::uint64_t>::max()), ob::kMaxDropped);
  ob::OutboxDocument memory;
  memory.dropped_since_ack = ob::kMaxDropped;
  ob::OutboxDocument read;
  read.dropped_since_ack = ob::kMaxDropped;
  ob::DroppedNames dropped;
  // Every amount that goes into the merged count is at the ceiling or above it, and the result
  // must still be the ceiling.
  ob::merge_loaded_document(memory, std::move(read), std::numeric_limits<std::uint64_t>::max(), dropped);
  EXPECT_EQ(memory.dropped_since_ack, ob::kMaxDropped);
}

TEST_F(OutboxQueue, AnEnqueueAfterTheFlushBeganIsRefusedWithoutALine) {
  ASSERT_TRUE(outbox->enqueue(worker_error()));
  // The queue closes within this call. No owner runs here, so the wait it returns is of no use to
  // the test.
  static_cast<void>(outbox->close_and_flush(3s));
  // Read after the close, so that a wake given by the close itself is not blamed on the refused
  // events.
  const auto generation = outbox->wake_generation();
  EXPECT_FALSE(outbox->enqueue(worker_error()));
  EXPECT_FALSE(outbox->enqueue(ob::OutboxEvent(funnel())));
  EXPECT_EQ(outbox->lock_state()->document.queue.size(), 1u);
  EXPECT_EQ(outbox->lock_state()->change, 1u);
  EXPECT_EQ(outbox->wake_generation(), generation) << "nobody is woken";
  EXPECT_THAT(logs.lines(), IsEmpty());
}

struct ContractCase {
  std::string name;
  an::DesktopEvent event;
  bool queued;
};

TEST_F(OutboxQueue, TheSharedContractsCrossMemberRulesDecide) {
  // Starts from an event with a full envelope and lets each case change just the members its rule
  // is about.
  const auto start = [](auto change) {
    an::AppStart r;
    r.envelope = envelope();
    r.mode = an::StartMode::normal;
    change(r);
    return an::DesktopEvent(r);
  };
  const auto cleanup = [](auto change) {
    an::ElectronCleanup r;
    r.envelope = envelope();
    r.code = an::CleanupEventOutcome::removed;
    change(r);
    return an::DesktopEvent(r);
  };
  const std::vector<ContractCase> cases = {
      {"normal start without a device", start([](an::AppStart& r) {
         // Both go together: clearing the device alone would leave a cohort without a device, and
         // the case would no longer be about the normal start alone.
         r.envelope.device_id.reset();
         r.envelope.cohort.reset();
       }),
       false},
      {"a device without a cohort", start([](an::AppStart& r) { r.envelope.cohort.reset(); }), false},
      {"safe fallback without config", start([](an::AppStart& r) {
         r.mode = an::StartMode::safe;
         r.reason = an::SafeStartReason::fallback;
       }),
       true},
      {"cleanup on darwin", cleanup([](an::ElectronCleanup& r) { r.envelope.platform = an::Platform::darwin; }), false},
      {"skipped_running for a timeout", cleanup([](an::ElectronCleanup& r) {
         r.code = an::CleanupEventOutcome::skipped_running;
         r.reason = an::CleanupEventCode::timeout;
       }),
       false},
      {"removed without a reason", cleanup([](an::ElectronCleanup&) {}), true},
  };
  for (const ContractCase& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    // Cases share one outbox and accepted events stay in it, so the size is compared with the one
    // before the case.
    const std::size_t before = outbox->lock_state()->document.queue.size();
    EXPECT_EQ(outbox->enqueue(c.event), c.queued);
    EXPECT_EQ(outbox->lock_state()->document.queue.size(), before + (c.queued ? 1 : 0));
    if (c.queued) {
      EXPECT_THAT(lines(), IsEmpty());
    } else {
      EXPECT_THAT(lines(), ElementsAre("WARN desktop_core::analytics::outbox: analytics outbox: a desktop event the "
                                       "shared contract refuses is not queued event_type=" +
                                       std::string(c.event.wire_name())));
    }
  }
}

TEST_F(OutboxQueue, AnEventWithoutAnIdIsNotQueued) {
  auto p = parts();
  auto random = std::make_shared<vq_test::CountingRandom>();
  // Makes every draw fail. The item id is drawn before anything is queued, so the failure leaves
  // neither an item nor a wake.
  random->failure = 65538;
  p.random = random;
  auto failing = ob::Outbox::create(std::move(p));
  EXPECT_FALSE(failing->enqueue(worker_error()));
  EXPECT_TRUE(failing->lock_state()->document.queue.empty());
  EXPECT_EQ(failing->wake_generation(), 0u);
  EXPECT_THAT(lines(), ElementsAre("WARN desktop_core::analytics::outbox: analytics outbox: no id for a new event; it "
                                   "is not queued"));
}

TEST_F(OutboxQueue, EveryItemGetsAFreshLowerCaseV4IdAndTheSameEventMayComeTwice) {
  ASSERT_TRUE(outbox->enqueue(worker_error()));
  ASSERT_TRUE(outbox->enqueue(worker_error()));
  auto state = outbox->lock_state();
  const auto& queue = state->document.queue;
  EXPECT_TRUE(ob::is_lower_uuid_v4(queue[0].id())) << queue[0].id();
  EXPECT_NE(queue[0].id(), queue[1].id());
  // The events are equal down to their event id. An enqueue does not look for duplicates; only the
  // item ids tell the two apart.
  EXPECT_EQ(*queue[0].health_event(), *queue[1].health_event());
}

TEST_F(OutboxQueue, AFunnelEventIsStampedByTheWallClockAndBefore1970WithZero) {
  // The wall clock answers 0 for a time before the epoch; the item keeps it as the unsigned 0.
  wall = std::make_shared<vq_test::FixedWallClock>(0);
  auto early = make();
  ASSERT_TRUE(early->enqueue(ob::OutboxEvent(funnel(an::FunnelName::extension_connected))));
  ASSERT_TRUE(outbox->enqueue(ob::OutboxEvent(funnel())));

  const auto wire = [](const ob::QueuedItem& item) {
    std::string text;
    desktop_core::json::StringSink sink(text);
    EXPECT_TRUE(item.serialize(sink));
    return text;
  };
  // Copied out, so that the state is not held while the item is examined and serialized.
  const ob::QueuedItem first = early->lock_state()->document.queue.front();
  EXPECT_EQ(std::get<ob::FunnelItem>(first.form()).timestamp, ob::FunnelTimestamp(std::uint64_t{0}));
  // The wire form has no item id; that id serves the queue and its file.
  EXPECT_EQ(wire(first), R"({"type":"extension_connected","device_id":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
                         R"("timestamp":0,"app_version":"3.0.2"})");
  const ob::QueuedItem second = outbox->lock_state()->document.queue.front();
  EXPECT_EQ(std::get<ob::FunnelItem>(second.form()).timestamp, ob::FunnelTimestamp(kNowMs));
}

TEST_F(OutboxQueue, AWakeRaisesTheGenerationAndKeepsOnePermit) {
  ASSERT_TRUE(outbox->enqueue(worker_error()));
  ASSERT_TRUE(outbox->enqueue(worker_error()));
  outbox->wake();
  // Two enqueues and one bare wake make 3. The generation counts each wake while the signal keeps
  // one permit, so an owner can tell a real change from a stray signal.
  EXPECT_EQ(outbox->wake_generation(), 3u);
  EXPECT_TRUE(outbox->wake_signal().try_take_permit());
  EXPECT_FALSE(outbox->wake_signal().try_take_permit()) << "wakes before a wait count as one";
}

TEST(OutboxItems, EveryItemHasItsNameAndItsWireForm) {
  EXPECT_EQ(health_item("h").event_type(), "worker_error");
  EXPECT_EQ(ob::QueuedItem(ob::HealthItem{normal_start(), "h"}).event_type(), "app_start");
  EXPECT_EQ(funnel_item("f", "extension_store_open_requested").event_type(), "extension_store_open_requested");
  EXPECT_EQ(funnel_item("f", "deepgram_key_added").event_type(), "deepgram_key_added");
  // Names are matched byte for byte: one capital letter makes the type unknown, and it gets the
  // general name, as an empty one does.
  EXPECT_EQ(funnel_item("f", "Meet_joined").event_type(), "funnel");
  EXPECT_EQ(funnel_item("f", "").event_type(), "funnel");

  std::string wire;
  desktop_core::json::StringSink sink(wire);
  ASSERT_TRUE(health_item("not-sent").serialize(sink));
  std::string own;
  desktop_core::json::StringSink own_sink(own);
  ASSERT_TRUE(worker_error().serialize(own_sink));
  EXPECT_EQ(wire, own) << "a health item is sent as its event, without the item id";
}

TEST(OutboxItems, HostTagsAreTheKnownTextsByteForByte) {
  EXPECT_EQ(an::host_tags("win32", "x64"), (an::HostTags{an::Platform::win32, an::Arch::x64}));
  EXPECT_EQ(an::host_tags("darwin", "arm64"), (an::HostTags{an::Platform::darwin, an::Arch::arm64}));
  // Near misses in case, trailing space, platform and architecture. One unknown half is enough to
  // refuse the pair.
  for (const auto& [platform, arch] : std::vector<std::pair<std::string, std::string>>{
           {"Win32", "x64"}, {"linux", "x64"}, {"win32", "x86"}, {"win32 ", "x64"}, {"", ""}, {"win32", "X64"}}) {
    EXPECT_EQ(an::host_tags(platform, arch), std::nullopt) << platform << "/" << arch;
  }
  const auto texts = an::default_host_tags();
  // The default texts have to pass the same strict lookup as texts from elsewhere.
  EXPECT_EQ(an::host_tags(texts.platform, texts.arch), (an::HostTags{an::Platform::win32, an::Arch::x64}));
}

}  // namespace
}  // namespace outbox_test
