#include "core/notify/retention.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/log_capture.hpp"
#include "tests/support/notice_clicks.hpp"

namespace {

namespace n = desktop_core::notify;
namespace r = desktop_core::notify::retention;
using Kind = n::NoticeKind::Kind;
using testing::ElementsAre;

constexpr std::string_view kTarget = "desktop_core::notify::retention";

// Records what reaches the screen; answers a scripted failure or panics.
struct Shower final : r::NoticeShower {
  std::vector<std::uint64_t> shown;
  std::vector<std::uint64_t> withdrawn;
  std::optional<n::NotifyFailure> failure;
  bool panic_show = false;
  bool panic_withdraw = false;
  std::optional<n::NotifyFailure> show(const n::Notice&, std::uint64_t token) override {
    if (panic_show) throw std::runtime_error("show");
    shown.push_back(token);
    return failure;
  }
  void withdraw(std::uint64_t token) override {
    if (panic_withdraw) throw std::runtime_error("withdraw");
    withdrawn.push_back(token);
  }
};

using Clicks = vq_test::RecordedClicks;

struct Retention : testing::Test {
  vq_test::LogCapture logs;
  r::RetainedSet set;
  Shower shower;
  Clicks clicks;
  void show(const n::NoticeKind& kind) { r::show_notice(set, shower, clicks, kind, "en"); }
  void show_worker_error() { show(n::NoticeKind::worker(desktop_core::worker::supervisor::WorkerErrorCode::none)); }
};

TEST_F(Retention, TheThirtyThirdNoticeEvictsTokenOneWhoseLaterClickIsUnknown) {
  for (int i = 0; i < 33; ++i) show_worker_error();
  EXPECT_EQ(shower.shown.size(), 33u);
  EXPECT_EQ(shower.shown.front(), 1u);
  EXPECT_EQ(shower.shown.back(), 33u);
  EXPECT_EQ(set.size(), 32u);
  EXPECT_THAT(shower.withdrawn, ElementsAre(1u));
  EXPECT_THAT(logs.lines(kTarget),
              ElementsAre("INFO desktop_core::notify::retention: notification evicted from the retained set token=1 "
                          "outcome=dismissed"));

  r::settle(set, clicks, 1, n::Outcome::clicked);
  EXPECT_TRUE(clicks.seen().empty());
  EXPECT_TRUE(logs.contains("DEBUG desktop_core::notify::retention: notification settle for an unknown token token=1"));
  // The rest still reach their action.
  r::settle(set, clicks, 2, n::Outcome::clicked);
  EXPECT_THAT(clicks.seen(), ElementsAre(0));
}

TEST_F(Retention, SettlingRunsTheClickActionOfAClickOnly) {
  const struct {
    const char* what;
    n::NoticeKind kind;
    n::Outcome outcome;
    std::vector<int> opened;
  } cases[] = {
      {"a click on a worker error reveals the status", {Kind::worker_status, {}, {}}, n::Outcome::clicked, {0}},
      {"a click on a download reveals the updates", {Kind::update_downloaded, {}, "3.0.2"}, n::Outcome::clicked, {1}},
      {"a click on a damaged store opens nothing", {Kind::store_damaged, {}, {}}, n::Outcome::clicked, {}},
      {"a dismissal opens nothing", {Kind::update_downloaded, {}, "3.0.2"}, n::Outcome::dismissed, {}},
      {"not shown opens nothing", {Kind::worker_status, {}, {}}, n::Outcome::not_shown, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    r::RetainedSet fresh;
    Clicks sink;
    r::show_notice(fresh, shower, sink, c.kind, "en");
    ASSERT_EQ(fresh.size(), 1u);
    r::settle(fresh, sink, 1, c.outcome);
    EXPECT_EQ(fresh.size(), 0u);
    EXPECT_EQ(sink.seen(), c.opened);
    // Settled once: a second outcome for the token is an unknown one and opens nothing more.
    r::settle(fresh, sink, 1, n::Outcome::clicked);
    EXPECT_EQ(sink.seen(), c.opened);
  }
}

TEST_F(Retention, ANoticeNotQueuedOrWhoseShowPanicsIsSettledAsNotShown) {
  shower.failure = n::NotifyFailure::refused;
  show_worker_error();
  EXPECT_EQ(set.size(), 0u);
  EXPECT_TRUE(logs.contains("WARN desktop_core::notify::retention: notification not shown token=1 "
                            "error=the platform refused the notification"));

  shower.failure.reset();
  shower.panic_show = true;
  show_worker_error();
  EXPECT_EQ(set.size(), 0u);
  EXPECT_TRUE(logs.contains("WARN desktop_core::notify::retention: notification backend panicked token=2"));
  EXPECT_TRUE(clicks.seen().empty());
}

TEST_F(Retention, PanicsInTheWithdrawalAndTheClickActionAreLoggedAndSwallowed) {
  shower.panic_withdraw = true;
  for (int i = 0; i < 33; ++i) show_worker_error();
  EXPECT_TRUE(logs.contains("WARN desktop_core::notify::retention: notification withdraw panicked token=1"));
  EXPECT_TRUE(logs.contains("INFO desktop_core::notify::retention: notification evicted from the retained set token=1 "
                            "outcome=dismissed"));
  EXPECT_EQ(set.size(), 32u);

  clicks.panic();
  r::settle(set, clicks, 33, n::Outcome::clicked);
  EXPECT_TRUE(logs.contains("ERROR desktop_core::notify::retention: notification click handler panicked token=33"));
  EXPECT_EQ(set.size(), 31u);
}

}  // namespace
