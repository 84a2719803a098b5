// Toasts through libnotify for real: a private session bus, the tests' own notification service on it, and the
// default main context run on a thread of its own as the program's loop would, where the service's signals arrive.

#include "shell/platform/gtk/libnotify_presenter.hpp"

#include <glib.h>
#include <stdlib.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/notify_backend.hpp"
#include "shell/platform/linux/session_bus.hpp"
#include "tests/support/notifications/notification_service.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/notice_clicks.hpp"
#include "tests/support/patience.hpp"

namespace {

namespace nb = velquarin_desktop_lib::notify_backend;
namespace n = desktop_core::notify;
using Kind = n::NoticeKind::Kind;

// Given to both the presenter and the backend, and expected back from the service as the
// "desktop-entry" hint.
constexpr const char* kAppId = "app.velquarin.desktop";

using Clicks = vq_test::RecordedClicks;

namespace toasts = velquarin_desktop_lib::platform::linux_ports::notify;

// Counts the shows that returned: a toast's id is known to libnotify only then, and a click is only possible then.
class Returned final : public toasts::ToastPresenter {
 public:
  explicit Returned(std::shared_ptr<toasts::ToastPresenter> inner) : inner_(std::move(inner)) {}
  bool show(std::string_view app_id, const toasts::Toast& toast, toasts::ToastHandler outcome) override {
    // Called without the lock, so an outcome that arrives while the inner show is still running
    // cannot block on this class. A show that returned false is counted as well.
    const bool shown = inner_->show(app_id, toast, std::move(outcome));
    {
      std::lock_guard lock(mutex_);
      ++returned_;
    }
    changed_.notify_all();
    return shown;
  }
  // Waits for the total since construction, not for new shows: after a second notice the count to
  // ask for is 2. It returns at once if the total is already there, and false when the patience
  // runs out.
  bool reached(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, vq_test::kPatience, [&] { return returned_ >= count; });
  }

 private:
  std::shared_ptr<toasts::ToastPresenter> inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int returned_ = 0;
};

class Libnotify : public testing::Test {
 protected:
  // The order matters: the bus address is set before libnotify is started, so that it connects to
  // the private bus, and the loop already runs when the first signal can arrive.
  void SetUp() override {
    bus_ = velquarin_desktop_lib::platform::linux_ports::PrivateSessionBus::start();
    ASSERT_TRUE(bus_) << "dbus-daemon is part of the test set-up";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
    loop_ = g_main_loop_new(nullptr, FALSE);
    loop_thread_ = std::thread([loop = loop_] { g_main_loop_run(loop); });
    auto libnotify = velquarin_desktop_lib::platform::gtk::libnotify_presenter(kAppId);
    ASSERT_TRUE(libnotify);
    presenter_ = std::make_shared<Returned>(std::move(libnotify));
    backend_ = nb::NotifyBackend::create(kAppId, presenter_, clicks_);
  }
  void TearDown() override {
    // The backend and the presenter are let go while the loop still runs; then the loop is stopped
    // and its thread joined, as destroying a joinable std::thread ends the process. GoogleTest
    // also calls this after a failed SetUp(), where loop_ is null if the bus did not start.
    backend_.reset();
    presenter_.reset();
    if (loop_) {
      g_main_loop_quit(loop_);
      loop_thread_.join();
      g_main_loop_unref(loop_);
    }
  }
  // Polls, because a toast is settled on another thread than the test's; the backend retains a
  // toast until its outcome is in.
  bool all_settled() {
    return vq_test::eventually([&] { return backend_->retained() == 0; });
  }

  vq_test::LogCapture logs_;
  std::optional<velquarin_desktop_lib::platform::linux_ports::PrivateSessionBus> bus_;
  GMainLoop* loop_ = nullptr;
  std::thread loop_thread_;
  std::shared_ptr<Returned> presenter_;
  std::shared_ptr<Clicks> clicks_ = std::make_shared<Clicks>();
  std::shared_ptr<nb::NotifyBackend> backend_;
};

TEST_F(Libnotify, ANoticeReachesTheServiceAndItsClickOrCloseSettlesItOnce) {
  vq_test::NotificationService service(bus_->address());
  ASSERT_TRUE(service.ready());

  backend_->show({Kind::update_downloaded, {}, "3.0.2"}, "en");
  ASSERT_TRUE(service.calls_reached(1));
  ASSERT_TRUE(presenter_->reached(1));
  const auto first = service.call(0);
  // Fatal on purpose: the at() further down would throw if the hint were missing.
  ASSERT_TRUE(first.string_hints.contains("desktop-entry"));
  EXPECT_EQ(first.summary, "Velquarin");
  EXPECT_EQ(first.body, "Version 3.0.2 has been downloaded. Open Velquarin to install it.");
  EXPECT_EQ(first.string_hints.at("desktop-entry"), kAppId);
  EXPECT_THAT(first.actions, testing::Contains("default"));

  // A click, then the close the service sends after it: one settle, the updates section revealed.
  service.invoke_default(first.id);
  // The toast is already settled by its click, so this close must neither add a click nor settle
  // it again.
  service.close(first.id);
  EXPECT_TRUE(vq_test::eventually([&] { return !clicks_->seen().empty(); }));
  EXPECT_TRUE(all_settled());
  EXPECT_EQ(clicks_->seen(), std::vector<int>{1});

  backend_->show({Kind::config_recovered, {}, {}}, "en");
  ASSERT_TRUE(service.calls_reached(2));
  ASSERT_TRUE(presenter_->reached(2));
  // A close without a click settles the toast too, but the list of clicks stays at the single
  // entry from before.
  service.close(service.call(1).id);
  EXPECT_TRUE(all_settled());
  EXPECT_EQ(clicks_->seen(), std::vector<int>{1});
  // An outcome delivered twice would find its token gone and log this line, so its absence shows
  // that each toast was settled once.
  EXPECT_FALSE(logs_.find("notification settle for an unknown token"));
}

// No notification service is created here, so the private bus has nobody to take the call. The
// toast must still be released, or the backend would retain it for good.
TEST_F(Libnotify, WithoutAServiceOnTheBusTheToastIsSettledAsNotShown) {
  backend_->show({Kind::store_damaged, {}, {}}, "en");
  EXPECT_TRUE(all_settled());
  constexpr std::string_view kNotShown =
      "WARN velquarin_desktop_lib::platform::windows::notify: a toast could not be shown";
  // Waited for separately, since the toast may count as settled a moment before or after the
  // warning is logged.
  EXPECT_TRUE(vq_test::eventually([&] { return logs_.contains(kNotShown); }));
}

}  // namespace
