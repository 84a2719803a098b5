// The dashboard's speech usage: 30 s per identity on the virtual clock, one read shared by concurrent callers, the
// newer identity's entry kept, and an answer for every waiter however the read ends.

#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/core/app/windows/window_fixture.hpp"

namespace {

using namespace window_test;
using namespace std::chrono_literals;
using win::UsageAnswer;
using win::UsageCacheKey;

// ScriptedUsage plays the usage service and notes the key of each read; Usage hands it to a
// harness before make() and calls fetch_stt_usage() through it. fetch() runs one call to its end,
// while start() leaves a call running so that several overlap, and finish() drives those together.
// The provider's list of reads then tells a cached or shared answer from a new read. Provider and
// window state share one virtual clock, so ages and deadlines can be checked to the millisecond.
const UsageAnswer kFigure = UsageAnswer::of({12.0, 3600.0, 0.3, true, std::nullopt, std::nullopt, std::nullopt});
// The three empty optionals of kFigure leave no key in the text.
const std::string kFigureText = R"({"usedSeconds":12.0,"limitSeconds":3600.0,"percent":0.3,"legacyPeriod":true})";

// Answers `answer` after `delay` on the test's clock; with `hangs` it never answers, with `panics` it throws once
// the delay is over. Records each read's key as "<text>/<first>/<second>".
class ScriptedUsage final : public win::UsageProvider {
 public:
  explicit ScriptedUsage(std::shared_ptr<rt::Clock> clock) : clock_(std::move(clock)) {}
  bool can_read() override { return readable; }
  std::optional<UsageCacheKey> identity_key() override {
    std::lock_guard guard(mutex_);
    return key_;
  }
  // The key is noted before the wait, so a read that is cut or throws still counts. The inner
  // block frees the mutex before the co_await; held across the suspension, it would block a
  // set_key() made meanwhile.
  asio::awaitable<UsageAnswer> read(UsageCacheKey key) override {
    {
      std::lock_guard guard(mutex_);
      reads_.push_back(key.entry + "/" + std::to_string(key.number) + "/" + std::to_string(key.stamp));
    }
    // The wait is fixed when the read starts, but panics and answer are looked at after the sleep,
    // so a change to those two reaches a read already in flight.
    const rt::Duration wait = hangs ? rt::Duration::max() : delay;
    co_await clock_->sleep_for(wait);
    if (panics) throw std::runtime_error("the usage service failed");
    co_return answer;
  }
  void set_key(std::optional<UsageCacheKey> key) {
    std::lock_guard guard(mutex_);
    key_ = std::move(key);
  }
  std::vector<std::string> reads() const {
    std::lock_guard guard(mutex_);
    return reads_;
  }

  bool readable = true;
  UsageAnswer answer = kFigure;
  rt::Duration delay = rt::Duration::zero();
  bool hangs = false;
  bool panics = false;

 private:
  std::shared_ptr<rt::Clock> clock_;
  mutable std::mutex mutex_;
  std::optional<UsageCacheKey> key_ = UsageCacheKey{"user", 1, 1};  // guarded by mutex_
  std::vector<std::string> reads_;                                  // guarded by mutex_
};

// h is declared first because the provider is built on its clock; with another clock the delays
// and the cache's age would not move together.
struct Usage {
  Usage() {
    h.usage = provider;
    state = h.make();
  }
  std::string fetch() { return h.run(state->fetch_stt_usage())->to_json_text().value(); }
  rt::JoinHandle<UsageAnswer> start() { return rt::spawn(h.io.get_executor(), state->fetch_stt_usage(), kNote); }
  // Runs until every handle has finished; the virtual clock moves only when nothing else can.
  bool finish(std::initializer_list<rt::JoinHandle<UsageAnswer>*> handles) {
    return vq_test::drive(h.io, *h.clock, h.pool, [&] {
      for (const auto* handle : handles) {
        if (!handle->finished()) return false;
      }
      return true;
    });
  }
  // Call it once the handle has finished, since the result is dereferenced unchecked.
  static std::string text(rt::JoinHandle<UsageAnswer>& handle) { return handle.take()->value().to_json_text().value(); }

  Harness h;
  std::shared_ptr<ScriptedUsage> provider = std::make_shared<ScriptedUsage>(h.clock);
  std::shared_ptr<win::WindowState> state;
};

TEST(SpeechUsage, AnAnswerServesItsIdentityForLessThan30Seconds) {
  // Unauthorized and unavailable answers are cached like a figure, so a failing service is not
  // asked again within the 30 s.
  const struct {
    UsageAnswer answer;
    std::string text;
  } answers[] = {{kFigure, kFigureText}, {UsageAnswer::unauthorized(), R"({"status":"unauthorized"})"},
                 {UsageAnswer::unavailable(), "null"}};
  for (const auto& a : answers) {
    SCOPED_TRACE(a.text);
    Usage u;
    u.provider->answer = a.answer;
    EXPECT_EQ(u.fetch(), a.text);
    // 29.999 s is still served from the cache and the 1 ms below makes it 30.000 s. The hit in
    // between does not renew the entry, or the last fetch would cause no second read.
    u.h.clock->advance(29s + 999ms);
    EXPECT_EQ(u.fetch(), a.text);
    EXPECT_EQ(u.provider->reads().size(), 1u) << "answered from the cache";
    u.h.clock->advance(1ms);
    EXPECT_EQ(u.fetch(), a.text);
    EXPECT_EQ(u.provider->reads().size(), 2u) << "at exactly 30 s the answer is stale";
  }

  Usage u;
  u.provider->set_key(std::nullopt);
  EXPECT_EQ(u.fetch(), "null");
  u.provider->set_key(UsageCacheKey{"user", 1, 1});
  u.provider->readable = false;
  EXPECT_EQ(u.fetch(), "null");
  EXPECT_TRUE(u.provider->reads().empty()) << "no identity, or usage that cannot be read: no read";
}

TEST(SpeechUsage, ConcurrentCallsShareOneRead) {
  Usage u;
  // With the delay the read is still open when the other calls come, so they must join it and
  // cannot be served from the cache.
  u.provider->delay = 1s;
  auto a = u.start();
  auto b = u.start();
  auto c = u.start();
  ASSERT_TRUE(u.finish({&a, &b, &c}));
  for (auto* handle : {&a, &b, &c}) EXPECT_EQ(Usage::text(*handle), kFigureText);
  EXPECT_EQ(u.provider->reads(), std::vector<std::string>{"user/1/1"});
}

TEST(SpeechUsage, ANewerIdentityKeepsItsEntryAndAnOlderReadInFlightIsDropped) {
  Usage u;
  u.provider->set_key(UsageCacheKey{"user", 1, 2});
  EXPECT_EQ(u.fetch(), kFigureText);
  // The first counters are equal and the second is 1 against the entry's 2, so this caller is the
  // older one: it gets no answer, starts no read and leaves the entry in place.
  u.provider->set_key(UsageCacheKey{"user", 1, 1});
  EXPECT_EQ(u.fetch(), "null") << "the cached answer's second counter is greater";
  u.provider->set_key(UsageCacheKey{"user", 1, 2});
  EXPECT_EQ(u.fetch(), kFigureText) << "the newer answer stayed";
  EXPECT_EQ(u.provider->reads(), std::vector<std::string>{"user/1/2"});

  // A read in flight for an older identity: its waiters answer unavailable at once, and its late answer is not
  // kept over the newer one's.
  u.provider->set_key(UsageCacheKey{"user", 3, 3});
  u.provider->delay = 2s;
  auto older = u.start();
  // Lets the older read start and take its 2 s before delay is changed for the next one. settle()
  // is not given the clock, so no time passes.
  u.h.settle();
  u.provider->set_key(UsageCacheKey{"user", 4, 4});
  u.provider->delay = 1s;
  u.provider->answer = UsageAnswer::unauthorized();
  auto newer = u.start();
  u.h.settle();
  ASSERT_TRUE(older.finished()) << "released without waiting for its read";
  EXPECT_EQ(Usage::text(older), "null");
  ASSERT_TRUE(u.finish({&newer}));
  EXPECT_EQ(Usage::text(newer), R"({"status":"unauthorized"})");
  u.h.clock->advance(2s);
  u.h.settle();
  EXPECT_EQ(u.fetch(), R"({"status":"unauthorized"})") << "past the older read's end: the newer answer is kept";

  // While the newer read runs, a caller whose identity is older by a counter gets unavailable and leaves it alone.
  u.h.clock->advance(30s);
  u.provider->answer = kFigure;
  auto again = u.start();
  u.h.settle();
  // One smaller counter is enough to be older: 3 is below 4, although 9 is above 4.
  u.provider->set_key(UsageCacheKey{"user", 3, 9});
  EXPECT_EQ(u.fetch(), "null");
  ASSERT_TRUE(u.finish({&again}));
  EXPECT_EQ(Usage::text(again), kFigureText);
  // The second user/4/4 is the read after the 30 s. Had the older read's late answer replaced the
  // entry, the fetch before that would have added a third.
  EXPECT_EQ(u.provider->reads(), (std::vector<std::string>{"user/1/2", "user/3/3", "user/4/4", "user/4/4"}));
}

TEST(SpeechUsage, EveryWaiterIsAnsweredWhenTheReadPanicsOrNeverAnswers) {
  {
    Usage u;
    u.provider->delay = 1s;
    u.provider->panics = true;
    auto a = u.start();
    auto b = u.start();
    ASSERT_TRUE(u.finish({&a, &b}));
    EXPECT_EQ(Usage::text(a), "null");
    EXPECT_EQ(Usage::text(b), "null");
    EXPECT_TRUE(u.h.logs.contains("WARN desktop_core::app::windows: the speech usage read panicked"));
    u.provider->panics = false;
    // Unlike an unavailable answer that the provider returned, the null after a panic is not
    // cached, so this call reads again at once.
    EXPECT_EQ(u.fetch(), kFigureText) << "a read that gave nothing is not kept";
    EXPECT_EQ(u.provider->reads().size(), 2u);
  }
  {
    Usage u;
    // The provider sleeps for the longest duration there is, so the waiters' end must come from
    // the window state's own deadline.
    u.provider->hangs = true;
    const rt::Instant asked = u.h.clock->now();
    auto a = u.start();
    auto b = u.start();
    ASSERT_TRUE(u.finish({&a, &b}));
    // Exact, because the virtual clock moves only when nothing else can run. Both waiters share
    // the one deadline.
    EXPECT_EQ(u.h.clock->now() - asked, 5s) << "answered at the read's deadline";
    EXPECT_EQ(Usage::text(a), "null");
    EXPECT_EQ(Usage::text(b), "null");
    u.h.settle();
    // A read that was merely abandoned would still be asleep on the clock.
    EXPECT_EQ(u.h.clock->sleepers(), 0u) << "the read was cut";
  }
}

}  // namespace
