// The notification backend and its toast queue over a presenter double that records, blocks, fails, throws and
// fires outcomes from threads of its own, as the desktop's notification service would.

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/notify_backend.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/notice_clicks.hpp"
#include "tests/support/patience.hpp"

namespace {

namespace nb = velquarin_desktop_lib::notify_backend;
namespace toasts = velquarin_desktop_lib::platform::linux_ports::notify;
namespace n = desktop_core::notify;
using Kind = n::NoticeKind::Kind;
using testing::ElementsAre;

constexpr std::string_view kAppId = "app.velquarin.desktop";

// Stands in for the desktop's service. One mutex guards the records and the switches, and one
// condition variable serves both directions: show announces a new toast on it, and the switches
// wake a blocked show.
class Presenter final : public toasts::ToastPresenter {
 public:
  struct Shown {
    std::string app_id;
    toasts::Toast toast;
    toasts::ToastHandler outcome;
  };

  // Records the toast before it waits, so a test can see that a toast has arrived while the
  // presenter is still blocked. The app id is copied because only a view of it is passed in.
  bool show(std::string_view app_id, const toasts::Toast& toast, toasts::ToastHandler outcome) override {
    std::unique_lock lock(mutex_);
    shown_.push_back({std::string(app_id), toast, std::move(outcome)});
    changed_.notify_all();
    // The wait gives up the mutex, so reached, at and unblock keep working while a toast is held
    // here.
    changed_.wait(lock, [&] { return !blocked_; });
    // Tested before fails_, so throwing wins when both switches are on.
    if (throws_) throw std::runtime_error("presenter");
    return !fails_;
  }

  void block() { set([&] { blocked_ = true; }); }
  void unblock() { set([&] { blocked_ = false; }); }
  void fail() { set([&] { fails_ = true; }); }
  void throw_on_show() { set([&] { throws_ = true; }); }

  // Waits until `count` toasts reached the presenter.
  bool reached(std::size_t count) {
    // Gives false when the patience runs out, so a toast that never comes fails the test instead
    // of hanging it.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, vq_test::kPatience, [&] { return shown_.size() >= count; });
  }
  // Returns a copy, which stays valid when shown_ grows. An index that was not reached throws
  // std::out_of_range, hence the reached call before it in the tests.
  Shown at(std::size_t i) {
    std::lock_guard lock(mutex_);
    return shown_.at(i);
  }
  // Fires the toast's outcomes from a thread of the service's, as a click or a close does.
  void fire(std::size_t i, std::vector<std::uint8_t> outcomes) {
    // The handler is copied out first and runs without the mutex held. The join means that every
    // outcome has been delivered when fire returns. An exception leaving the handler would end the
    // whole process, as it would escape the thread.
    const toasts::ToastHandler handler = at(i).outcome;
    std::thread([&] {
      for (const std::uint8_t outcome : outcomes) handler(outcome);
    }).join();
  }

 private:
  template <class F>
  void set(F f) {
    {
      std::lock_guard lock(mutex_);
      f();
    }
    // Notifies after the lock is released, so the woken show can take the mutex at once.
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Shown> shown_;
  bool blocked_ = false;
  bool fails_ = false;
  bool throws_ = false;
};

using Clicks = vq_test::RecordedClicks;

// logs is declared first, so it is built before the backend and destroyed after the fixture's
// reference to it.
struct NotifyBackend : testing::Test {
  vq_test::LogCapture logs;
  std::shared_ptr<Presenter> presenter = std::make_shared<Presenter>();
  std::shared_ptr<Clicks> clicks = std::make_shared<Clicks>();
  std::shared_ptr<nb::NotifyBackend> backend = nb::NotifyBackend::create(std::string(kAppId), presenter, clicks);

  void show(const n::NoticeKind& kind, std::string_view language = "en") { backend->show(kind, language); }
  // Polls, because a token may be given back on the toast thread some time after show has
  // returned.
  bool settled() {
    return vq_test::eventually([&] { return backend->retained() == 0; });
  }
};

TEST_F(NotifyBackend, AToastCarriesTheAppIdAndTheTwoLinesAndAClickRevealsItsSection) {
  show({Kind::update_downloaded, {}, "3.0.2"});
  ASSERT_TRUE(presenter->reached(1));
  const Presenter::Shown shown = presenter->at(0);
  EXPECT_EQ(shown.app_id, kAppId);
  EXPECT_EQ(shown.toast.title, "Velquarin");
  EXPECT_EQ(shown.toast.body, "Version 3.0.2 has been downloaded. Open Velquarin to install it.");
  // A toast that is on display keeps its token until an outcome arrives.
  EXPECT_EQ(backend->retained(), 1u);

  // A click is followed by the service's close: the toast settles once.
  presenter->fire(0, {0, 1});
  EXPECT_TRUE(settled());
  EXPECT_THAT(clicks->seen(), ElementsAre(1));
  // This line would appear if the close, outcome 1, were settled again after the click, outcome 0,
  // had already used up the token.
  EXPECT_FALSE(logs.find("notification settle for an unknown token"));
}

TEST_F(NotifyBackend, ADismissalOrAClickOnANoticeThatOpensNothingOnlyRemovesItsToken) {
  show(n::NoticeKind::worker(desktop_core::worker::supervisor::WorkerErrorCode::port_in_use));
  show({Kind::store_damaged, {}, {}});
  ASSERT_TRUE(presenter->reached(2));
  // The first notice is dismissed with 1, the second clicked with 0. Neither may reach clicks, yet
  // both tokens must go.
  presenter->fire(0, {1});
  presenter->fire(1, {0});
  EXPECT_TRUE(settled());
  EXPECT_TRUE(clicks->seen().empty());
}

TEST_F(NotifyBackend, ABurstOfFortyAgainstABlockedPresenterQueuesThirtyTwoBesideTheOneShowing) {
  presenter->block();
  show({Kind::config_recovered, {}, {}});
  // Waits until the first toast has left the queue. Without this it could still fill a place when
  // the burst begins, and the number refused would vary.
  ASSERT_TRUE(presenter->reached(1));
  for (int i = 1; i < 40; ++i) show({Kind::config_recovered, {}, {}});
  // Token 1 is held in the presenter and 39 follow. Tokens 2 to 33 take the 32 places, so 34 to 40
  // are refused: seven warnings.
  EXPECT_EQ(logs.count("WARN velquarin_desktop_lib::platform::windows::notify: the toast queue is full; a notice was "
                       "not shown"),
            7u);
  EXPECT_EQ(logs.count("WARN desktop_core::notify::retention: notification not shown token=40 "
                       "error=the platform refused the notification"),
            1u);
  // 40 numbered: tokens 1 and 2 made room for 33 and 34, and the seven refused were settled as not shown.
  EXPECT_EQ(backend->retained(), 31u);
  presenter->unblock();
  // The one showing and the 32 queued all arrive once the presenter is free, so the refusals cost
  // none of those already accepted.
  EXPECT_TRUE(presenter->reached(33));
}

TEST_F(NotifyBackend, AToastThatCannotBeShownIsSettledAsNotShown) {
  for (const bool throws : {false, true}) {
    SCOPED_TRACE(throws ? "the presenter throws" : "the presenter fails");
    vq_test::LogCapture lines;
    // The switches are not reset between rounds. In the second round both are on, and the
    // presenter throws because that is tested first.
    throws ? presenter->throw_on_show() : presenter->fail();
    show({Kind::update_downloaded, {}, "3.0.2"});
    EXPECT_TRUE(settled());
    EXPECT_THAT(lines.lines("velquarin_desktop_lib::platform::windows::notify"),
                ElementsAre("WARN velquarin_desktop_lib::platform::windows::notify: a toast could not be shown"));
    EXPECT_TRUE(clicks->seen().empty());
  }
}

TEST_F(NotifyBackend, TitleAndBodyAreCleanedAndCappedBeforeTheyAreQueued) {
  const n::Notice notice{std::string(200, 't'), "line one\nline two\u200B", n::ClickAction::nothing};
  // A false result means that the notice was taken, and the toast then arrives at the presenter.
  ASSERT_FALSE(backend->show(notice, 1));
  ASSERT_TRUE(presenter->reached(1));
  EXPECT_EQ(presenter->at(0).toast.title, std::string(128, 't'));
  EXPECT_EQ(presenter->at(0).toast.body, "line one line two");
}

TEST(NotifyBackendWithoutACentre, EachNoticeIsOnlyLoggedAndSettledAsUnsupported) {
  vq_test::LogCapture logs;
  // A null presenter stands for a build without a notification centre. No wait is needed below,
  // because the notice is settled before show returns.
  const auto backend = nb::NotifyBackend::create(std::string(kAppId), nullptr, nullptr);
  backend->show({Kind::store_damaged, {}, {}}, "en");
  EXPECT_EQ(backend->retained(), 0u);
  EXPECT_THAT(logs.lines_at_least(desktop_core::log::Level::INFO),
              ElementsAre("INFO velquarin_desktop_lib::notify_backend: a notice is shown "
                          "body=desktop.notification.store_damaged language=en",
                          "INFO velquarin_desktop_lib::notify_backend: no notification centre for this build; the "
                          "notice is only logged",
                          "WARN desktop_core::notify::retention: notification not shown token=1 "
                          "error=notifications are not supported in this build or environment"));
}

TEST(NotifyBackendGone, AnOutcomeAfterTheBackendIsGoneDoesNothing) {
  auto presenter = std::make_shared<Presenter>();
  auto clicks = std::make_shared<Clicks>();
  auto backend = nb::NotifyBackend::create(std::string(kAppId), presenter, clicks);
  backend->show({Kind::update_downloaded, {}, "1.0.0"}, "en");
  ASSERT_TRUE(presenter->reached(1));
  // Drops the test's only reference while the presenter still holds the toast's handler. The
  // handler must therefore not keep the backend alive, or the click fired next would be recorded.
  backend.reset();
  presenter->fire(0, {0});
  EXPECT_TRUE(clicks->seen().empty());
}

TEST(ToastQueue, AThreadThatCannotStartRefusesAndTheNextSubmitTriesAgain) {
  vq_test::LogCapture logs;
  int starts = 0;
  // The third argument replaces the way the queue starts its thread. Returning false plays a
  // failed start, and the count shows that the failure is not remembered: two submits make two
  // attempts.
  toasts::ToastQueue queue(std::string(kAppId), std::make_shared<Presenter>(), [&](std::function<void()>) {
    ++starts;
    return false;
  });
  EXPECT_EQ(queue.submit({"t", "b"}, [](std::uint8_t) {}), toasts::kRefused);
  EXPECT_EQ(queue.submit({"t", "b"}, [](std::uint8_t) {}), toasts::kRefused);
  EXPECT_EQ(starts, 2);
  EXPECT_EQ(logs.count("WARN velquarin_desktop_lib::platform::windows::notify: the toast thread could not be started"),
            2u);
}

TEST(ToastQueue, AHandlerThatPanicsIsLoggedAndHeardOnce) {
  vq_test::LogCapture logs;
  auto presenter = std::make_shared<Presenter>();
  toasts::ToastQueue queue(std::string(kAppId), presenter);
  int calls = 0;
  // The handler throws on its first outcome. The queue has to catch that on the service's thread
  // and ignore the two outcomes that follow. The plain int can be read afterwards because fire
  // joins its thread.
  ASSERT_EQ(queue.submit({"t", "b"},
                         [&](std::uint8_t) {
                           ++calls;
                           throw std::runtime_error("handler");
                         }),
            toasts::kQueued);
  ASSERT_TRUE(presenter->reached(1));
  presenter->fire(0, {0, 1, 0});
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(logs.count("ERROR velquarin_desktop_lib::platform::windows::notify: a toast event handler panicked"), 1u);
}

TEST(SanitizeNoticeText, Table) {
  // The cap applies to the characters that are kept. In the second case a, b, c, d and four spaces
  // make 8, so e is cut off. In the third the zero width space costs nothing and all of abc fits
  // into 3. In the Cyrillic case 6 characters are 12 bytes.
  const struct {
    const char* what;
    std::string text;
    std::size_t cap;
    std::string out;
  } cases[] = {
      {"200 characters cut to 128", std::string(200, 'a'), 128, std::string(128, 'a')},
      {"breaks become spaces that count", "a\tb\nc\rd\u2028e\u2029f", 8, "a b c d "},
      {"a zero width space is dropped without counting", "\u200Babc", 3, "abc"},
      {"controls and format characters dropped", "a\x01\x7F\u0085\u061C\u200E\u202E\u2066\uFEFF\uFFF9b", 2, "ab"},
      {"a tag character dropped", "a\U000E0041b", 5, "ab"},
      {"bytes that are not UTF-8 dropped", "a\xFF\xC0\x80" "b\xE2\x82", 5, "ab"},
      {"characters, not bytes, are counted", "Привет мир", 6, "Привет"},
      {"nothing trimmed", "  x  ", 10, "  x  "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(nb::sanitize_notice_text(c.text, c.cap), c.out);
  }
}

}  // namespace
