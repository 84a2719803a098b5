/*
 * Drives the fingerprint calls of Identity with a reader whose reads block at gates and a clock
 * that the tests move by hand, so a test decides when a read ends and how old it gets. A call
 * starts a read on the pool or joins the one under way; opening a gate lets that read end, and the
 * io_context must be settled before answers or the slot are looked at. The cases follow a read
 * from sharing, through the 4 s wait limit, to replacement and refusal. The UUID check is tested
 * apart, by a table.
 */
#include "core/bridge/identity/identity.hpp"

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/rt/blocking.hpp"
#include "core/rt/spawn.hpp"
#include "tests/support/io_drive.hpp"
#include "tests/support/log_capture.hpp"

namespace {

namespace asio = boost::asio;
namespace identity = desktop_core::bridge::identity;
namespace rt = desktop_core::rt;
using identity::ReadFailure;
using identity::Unavailable;
using namespace std::chrono_literals;

using Answer = std::expected<std::string, Unavailable>;

const std::string kFingerprint(64, 'a');
// The tests append " suppressed=N" before matching, so a count also checks how many earlier
// warnings the throttle held back.
const std::string kReplaced =
    "WARN desktop_core::bridge::identity: a fingerprint read is stuck past its age; a fresh one is started";
const std::string kRefused =
    "WARN desktop_core::bridge::identity: the fingerprint read is stuck; no further read is started";

// Each read waits at a gate of its own (the n-th read at gate n) until the test opens it, then answers.
class HeldReader final : public identity::FingerprintReader {
 public:
  HeldReader(const rt::BlockingPool& pool, std::expected<std::string, ReadFailure> answer)
      : answer_(std::move(answer)) {
    for (auto& gate : gates_) gate = std::make_unique<vq_test::Gate>(&pool);
  }
  std::expected<std::string, ReadFailure> read() const override {
    // The counter hands out gate numbers from 0, so the first read waits at gate 0 and calls() is
    // 1 from then on. It is atomic because reads run on pool threads while the test thread looks
    // at it.
    const std::size_t n = calls_.fetch_add(1);
    // There are eight gates; a ninth read makes at() throw instead of indexing past the array.
    gates_.at(n)->wait();
    return answer_;
  }
  void release(std::size_t n) const { gates_.at(n)->open(); }
  void release_all() const {
    for (const auto& gate : gates_) gate->open();
  }
  std::size_t calls() const { return calls_.load(); }
  // The number of reads blocked at a gate right now, which settle compares with the pool's job
  // count.
  std::size_t held() const {
    std::size_t n = 0;
    for (const auto& gate : gates_) n += gate->waiting();
    return n;
  }

 private:
  std::expected<std::string, ReadFailure> answer_;
  std::array<std::unique_ptr<vq_test::Gate>, 8> gates_;
  mutable std::atomic<std::size_t> calls_{0};
};

struct Fingerprint : testing::Test {
  // Gates are opened before the pool is shut down, since a read still held at one would otherwise
  // stay blocked on its pool thread. The reader is null if a test never called make.
  ~Fingerprint() override {
    if (reader) reader->release_all();
    pool.shutdown();
  }

  // May be called again within a test, but the destructor opens only the gates of the latest
  // reader, so reads held by an earlier one must be released first. Without a pool the runner gets
  // a null pointer and the read never runs.
  void make(std::expected<std::string, ReadFailure> answer = kFingerprint, bool with_pool = true) {
    reader = std::make_shared<HeldReader>(pool, std::move(answer));
    id = std::make_unique<identity::Identity>(
        "device", reader, identity::ReadRunner{io.get_executor(), with_pool ? &pool : nullptr, clock});
  }

  // Settles before it returns, so the call has already started or joined a read, or been turned
  // away, and calls() and the log can be checked at once.
  rt::JoinHandle<Answer> call() {
    auto handle = rt::spawn(io.get_executor(), id->fingerprint(), {"tests::identity", "the call panicked"});
    settle();
    return handle;
  }

  // Runs what is ready until every read is held at its gate or has ended.
  void settle() {
    for (;;) {
      vq_test::drain(io);
      // The pool counts as idle when each job left in it is a read held at its gate; a job that is
      // still starting or finishing keeps the wait going.
      const bool idle = pool.wait_jobs([this](std::size_t jobs) { return jobs <= reader->held(); },
                                       vq_test::kPatience);
      // A read that ended meanwhile may have posted work to the io_context, and that work may
      // start another job, so the loop repeats until a drain finds nothing. Only then is a wait
      // that ran out of patience reported.
      if (vq_test::drain(io) != 0) continue;
      ASSERT_TRUE(idle);
      return;
    }
  }

  void advance(rt::Duration d) {
    clock->advance(d);
    settle();
  }

  // Gives nullopt both for a call that has not finished and for one that ended without an answer,
  // so a comparison with any Answer fails in either case.
  static std::optional<Answer> answer(rt::JoinHandle<Answer>& handle) {
    auto outcome = handle.take();
    if (!outcome || !outcome->has_value()) return std::nullopt;
    return **outcome;
  }

  vq_test::LogCapture logs;
  asio::io_context io;
  std::shared_ptr<rt::VirtualClock> clock = std::make_shared<rt::VirtualClock>();
  rt::BlockingPool pool{4, "test-pool"};
  std::shared_ptr<HeldReader> reader;
  std::unique_ptr<identity::Identity> id;
};

TEST_F(Fingerprint, CallsWithinTheAgeShareOneReadAndTheTextIsNotKept) {
  make();
  auto first = call();
  advance(1s);
  auto second = call();
  EXPECT_EQ(reader->calls(), 1u);
  EXPECT_FALSE(first.finished());
  reader->release(0);
  settle();
  EXPECT_EQ(answer(first), Answer(kFingerprint));
  EXPECT_EQ(answer(second), Answer(kFingerprint));
  // The slot is idle again with nothing replaced, and its last number stays at the one read
  // started so far.
  EXPECT_EQ(id->slot_view(), (identity::Identity::SlotView{false, 0, 1}));

  auto third = call();  // a fresh read: the last one's text was not kept
  EXPECT_EQ(reader->calls(), 2u);
  reader->release(1);
  settle();
  EXPECT_EQ(answer(third), Answer(kFingerprint));
  EXPECT_TRUE(logs.lines_at_least(desktop_core::log::Level::WARN).empty());
}

TEST_F(Fingerprint, AFailedReadAndAReadThatNeverRunsAreUnavailable) {
  make(std::unexpected(ReadFailure::no_usable_adapter));
  auto failed = call();
  reader->release(0);
  settle();
  EXPECT_EQ(answer(failed), Answer(std::unexpected(Unavailable::failed)));

  make(kFingerprint, /*with_pool=*/false);
  auto unrun = call();
  EXPECT_EQ(answer(unrun), Answer(std::unexpected(Unavailable::closed)));
  EXPECT_EQ(reader->calls(), 0u);
  // The last number is 1 although the reader was never called: it counts a read that was started,
  // even if the pool never ran it.
  EXPECT_EQ(id->slot_view(), (identity::Identity::SlotView{false, 0, 1}));
}

TEST_F(Fingerprint, AWaiterGivesUpAfterTheAgeWhileItsReadGoesOnAndStillMarksTheSlot) {
  make();
  auto waiter = call();
  // One nanosecond short of the 4 s limit the call must still be waiting; the next step lands
  // exactly on it.
  advance(4s - 1ns);
  EXPECT_FALSE(waiter.finished());
  advance(1ns);
  EXPECT_EQ(answer(waiter), Answer(std::unexpected(Unavailable::timed_out)));
  // The waiter's timeout does not end the read: the slot is still taken until gate 0 opens.
  EXPECT_EQ(id->slot_view(), (identity::Identity::SlotView{true, 0, 1}));

  reader->release(0);
  settle();
  EXPECT_EQ(id->slot_view(), (identity::Identity::SlotView{false, 0, 1}));
  auto next = call();  // an idle slot: a plain new read, not a replacement
  EXPECT_EQ(reader->calls(), 2u);
  EXPECT_EQ(logs.count(kReplaced + " suppressed=0"), 0u);
  reader->release(1);
  settle();
  EXPECT_EQ(answer(next), Answer(kFingerprint));
}

TEST_F(Fingerprint, AStuckReadIsReplacedOnceAndThenCallsAreRefusedUntilTheReplacedOneEnds) {
  make();
  auto first = call();
  advance(1s);
  auto joined = call();
  advance(3s);
  EXPECT_EQ(answer(first), Answer(std::unexpected(Unavailable::timed_out)));
  // This call joined at 1 s and has waited only 3 s, yet it times out too: the limit runs from the
  // start of the read, not from the call.
  EXPECT_EQ(answer(joined), Answer(std::unexpected(Unavailable::timed_out)));

  advance(1s);  // 5 s after the first read started
  auto second = call();
  EXPECT_EQ(reader->calls(), 2u);
  EXPECT_EQ(logs.count(kReplaced + " suppressed=0"), 1u);
  // The replaced read still hangs, hence the 1 in the middle, while the second read holds the
  // slot.
  EXPECT_EQ(id->slot_view(), (identity::Identity::SlotView{true, 1, 2}));

  advance(5s);  // 5 s after the second started: both hang
  EXPECT_EQ(answer(second), Answer(std::unexpected(Unavailable::timed_out)));
  auto refused = call();
  // With one replaced read still hanging, a second stuck one is not replaced. The caller is
  // refused at once, without a wait, so hung reads cannot fill up the pool.
  EXPECT_EQ(answer(refused), Answer(std::unexpected(Unavailable::stuck)));
  EXPECT_EQ(reader->calls(), 2u);
  EXPECT_EQ(logs.count(kRefused + " suppressed=0"), 1u);

  reader->release(0);  // the replaced read ends
  settle();
  // The end of the replaced read clears only the middle count; the slot still belongs to the
  // second read.
  EXPECT_EQ(id->slot_view(), (identity::Identity::SlotView{true, 0, 2}));
  auto third = call();  // the stuck second read can be replaced now; its warning is held back by the throttle
  EXPECT_EQ(reader->calls(), 3u);
  EXPECT_EQ(logs.count(kReplaced + " suppressed=0"), 1u);

  // The second read was replaced by the third and has to end here, or the fourth call would be
  // refused as above instead of replacing the third read.
  reader->release(1);
  settle();
  advance(60s);
  auto fourth = call();
  EXPECT_EQ(reader->calls(), 4u);
  // The replacement at 10 s was logged nowhere; it shows up as the 1 in this line, written at 70
  // s.
  EXPECT_EQ(logs.count(kReplaced + " suppressed=1"), 1u);
  // Gates count from 0, so this is the fourth read. The third stays held at gate 2 until the
  // fixture is torn down, and its caller has timed out.
  reader->release(3);
  settle();
  EXPECT_EQ(answer(fourth), Answer(kFingerprint));
  EXPECT_EQ(answer(third), Answer(std::unexpected(Unavailable::timed_out)));
}

TEST(CheckedUuid, TakesTheLowerCaseFormWhateverItsVersion) {
  const struct {
    std::string text;
    bool taken;
  } cases[] = {
      {"5b1f0c8e-3a2d-4e9f-8b7c-6d5e4f3a2b1c", true},
      {"5b1f0c8e-3a2d-0e9f-0b7c-6d5e4f3a2b1c", true},   // version and variant digits 0
      {"5B1F0C8E-3A2D-4E9F-8B7C-6D5E4F3A2B1C", false},  // upper case
      {"5b1f0c8e-3a2d-4e9f-8b7c-6d5e4f3a2b1C", false},
      {"5b1f0c8e3-a2d-4e9f-8b7c-6d5e4f3a2b1c", false},  // a moved hyphen
      {"5b1f0c8e-3a2d-4e9f-8b7c-6d5e4f3a2b1c0", false}, // a 37th character
      {"5b1f0c8e-3a2d-4e9f-8b7c-6d5e4f3a2b1", false},
      {"5b1f0c8e-3a2d-4e9f-8b7c-6d5e4f3a2b1g", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // An accepted text must come back unchanged, and a rejected one gives nullopt.
    EXPECT_EQ(identity::checked_uuid(c.text), c.taken ? std::optional<std::string>(c.text) : std::nullopt) << c.text;
  }
}

}  // namespace
