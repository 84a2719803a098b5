// The assembly's updater host over the updater's port: drain outcomes, sweep passes, the binding's notices, and
// the dashboard's and the tray's update state read from the published status.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/app/assembly/ports.hpp"
#include "core/rt/spawn.hpp"
#include "tests/support/io_drive.hpp"
#include "tests/support/log_capture.hpp"

namespace {

namespace as = desktop_core::app::assembly;
namespace um = desktop_core::updater::machine;
namespace rt = desktop_core::rt;
namespace sd = desktop_core::app::shutdown;
namespace asio = boost::asio;
using desktop_core::ui::windows_export::UpdateSummary;
using desktop_core::util::version::Version;
using testing::ElementsAre;
using namespace std::chrono_literals;

const rt::PanicNote kNote{"test", "test task panicked"};

// Records what the host asks of it; its drain answers `left`.
class RecordingPort final : public um::UpdaterPort {
 public:
  // The overrides that append to `calls` let a test check which requests arrived and in what
  // order. The others answer with a fixed value or with state the test has set.
  void tray_click() override { calls.push_back("tray_click"); }
  um::UpdaterStatus status() override { return status_tx.get(); }
  rt::WatchReceiver<um::UpdaterStatus> subscribe() override { return status_tx.subscribe(); }
  // The binding is kept rather than acted on, so a test can call through it afterwards just as the
  // updater would.
  void bind(um::Binding b) override { binding = std::move(b); }
  asio::awaitable<void> check_detached(bool user) override {
    calls.push_back(user ? "check user" : "check scheduled");
    co_return;
  }
  asio::awaitable<um::CheckReply> check() override { co_return um::CheckReply{}; }
  std::optional<um::ReadyUpdate> ready_update() override { return std::nullopt; }
  std::optional<um::ReadyUpdate> take_for_install(const Version&) override { return std::nullopt; }
  void finish_install(um::InstallEnd) override {}
  std::shared_ptr<um::InstallerBackend> installer() override { return nullptr; }
  asio::awaitable<void> sweep(std::uint8_t candidates_only) override {
    calls.push_back("sweep " + std::to_string(candidates_only));
    co_return;
  }
  // The duration is ignored and the answer comes at once, so a timed-out outcome in these tests
  // follows from `left` alone and no clock has to move.
  asio::awaitable<std::optional<std::uint64_t>> drain(rt::Duration) override { co_return left; }

  std::vector<std::string> calls;
  std::optional<um::Binding> binding;
  std::optional<std::uint64_t> left;
  // make_watch gives a sender and a receiver. The port keeps the sender and hands out receivers
  // through subscribe(), so a test publishes a status by sending here.
  rt::WatchSender<um::UpdaterStatus> status_tx = rt::make_watch<um::UpdaterStatus>({}).first;
};

struct HostTest : testing::Test {
  // Spawns the task, drives the context until it has nothing left to do, then takes the result out
  // of the handle. The task must be able to finish without outside help, because the result is
  // taken right after the drain.
  template <class T>
  T run(asio::awaitable<T> task) {
    auto handle = rt::spawn(io.get_executor(), std::move(task), kNote);
    vq_test::drain(io);
    return handle.take()->value();
  }
  // There is no value to take here, so the check that the task finished stands in for it. Without
  // that check a coroutine stuck halfway would go unnoticed.
  void run(asio::awaitable<void> task) {
    auto handle = rt::spawn(io.get_executor(), std::move(task), kNote);
    vq_test::drain(io);
    EXPECT_TRUE(handle.finished());
  }

  vq_test::LogCapture logs;
  asio::io_context io;
  // Declared before `host`, whose initializer uses it: members are initialized in the order of
  // their declaration.
  std::shared_ptr<RecordingPort> port = std::make_shared<RecordingPort>();
  std::shared_ptr<as::UpdaterHost> host = as::UpdaterHost::over_port(port);
};

TEST_F(HostTest, TheDrainTimesOutOnlyWhenWorkIsLeftAndSaysHowMuch) {
  EXPECT_EQ(run(host->drain(2s)), sd::DrainOutcome::drained);
  EXPECT_TRUE(logs.lines_at_least(desktop_core::log::Level::WARN).empty());
  // The port now reports three pieces of work left, where the unset optional before meant none.
  // The same call with the same 2 s therefore ends as timed_out, and the number appears in the
  // warning as count=3.
  port->left = 3;
  EXPECT_EQ(run(host->drain(2s)), sd::DrainOutcome::timed_out);
  EXPECT_THAT(logs.lines_at_least(desktop_core::log::Level::WARN),
              ElementsAre("WARN desktop_core::app::assembly: updater: work was still in flight when its drain ended "
                          "count=3"));
}

TEST_F(HostTest, SweepsPassTheirPassAndChecksTheirUserFlag) {
  // The sweep at the start takes no argument and reaches the port as pass 0, while sweep(1) hands
  // its number through unchanged.
  run(host->sweep_at_start());
  run(host->sweep(1));
  run(host->check(true));
  run(host->check(false));
  EXPECT_THAT(port->calls, ElementsAre("sweep 0", "sweep 1", "check user", "check scheduled"));
}

// Follows a binding through the host to the port: the cohort arrives as the bucket, and the two
// callbacks arrive behind objects with language() and notify().
TEST_F(HostTest, TheBindingShowsEachNoticeInTheLanguageHandedOverWithIt) {
  std::vector<std::string> shown;
  as::UpdaterBinding binding;
  binding.notice = [&](const desktop_core::app::effects::NoticeRequest& request, const std::string& language) {
    const std::string key(desktop_core::notify::notice_body_key(request));
    shown.push_back(key + " " + request.version + " " + language);
  };
  binding.language = [] { return std::string("fr"); };
  binding.cohort = 7;
  host->bind(std::move(binding));
  ASSERT_TRUE(port->binding);
  EXPECT_EQ(port->binding->bucket, 7);
  EXPECT_EQ(port->binding->language->language(), "fr");
  // The languages given here differ from the "fr" of the binding's own callback, so the result
  // shows that a notice uses the language passed with it and does not ask again. The version is
  // empty for the failed check, which is why the first expected line has two spaces in a row.
  port->binding->notices->notify({um::UpdateNotice::Kind::check_failed, {}}, "de");
  port->binding->notices->notify({um::UpdateNotice::Kind::update_ready, "3.0.3"}, "ja");
  EXPECT_THAT(shown, ElementsAre("desktop.update.error.generic  de",
                                 "desktop.notification.update_downloaded_review 3.0.3 ja"));
}

TEST_F(HostTest, TheDashboardAndTheTrayReadThePublishedStatus) {
  using Tag = desktop_core::i18n::TrayUpdateState::Tag;
  // A row holds the status as published, the dashboard's summary of it and the tray's state made
  // from that summary. The number is a percentage while downloading. For manual the status carries
  // 6 in the same field, and both views must show 0 instead.
  const struct {
    um::UpdaterStatus status;
    UpdateSummary summary;
    desktop_core::i18n::TrayUpdateState tray;
  } rows[] = {
      {{um::StatusKind::idle, 0, {}, true, false, false},
       {UpdateSummary::Phase::idle, 0, {}, true, false},
       {Tag::idle, 0, ""}},
      {{um::StatusKind::downloading, 42, {}, true, true, false},
       {UpdateSummary::Phase::downloading, 42, {}, true, true},
       {Tag::downloading, 42, ""}},
      {{um::StatusKind::ready, 0, {3, 0, 3}, true, true, true},
       {UpdateSummary::Phase::ready, 0, {3, 0, 3}, true, true},
       {Tag::ready, 0, "3.0.3"}},
      // The manual reason is no percent.
      {{um::StatusKind::manual, 6, {3, 0, 3}, true, true, false},
       {UpdateSummary::Phase::manual, 0, {3, 0, 3}, true, true},
       {Tag::manual, 0, "3.0.3"}},
      {{um::StatusKind::error, 0, {}, true, true, false},
       {UpdateSummary::Phase::error, 0, {}, true, true},
       {Tag::error, 0, ""}},
  };
  // Subscribed before the first send, so the first row already counts as a change.
  auto follower = host->status_receiver();
  for (const auto& row : rows) {
    port->status_tx.send(row.status);
    EXPECT_TRUE(follower.has_changed());
    // Without this the change from one row would still be pending in the next, and has_changed()
    // would be true there even if the send had not reached the follower.
    follower.mark_seen();
    const UpdateSummary summary = host->dashboard_summary();
    EXPECT_EQ(summary, row.summary) << static_cast<int>(row.status.kind);
    EXPECT_EQ(as::tray_update_of(summary), row.tray) << static_cast<int>(row.status.kind);
    EXPECT_TRUE(host->supported());
  }
}

TEST_F(HostTest, TheNullHostIsTheNullPortsUnsupportedAndIdle) {
  const auto null_host = as::UpdaterHost::null_object();
  EXPECT_FALSE(null_host->supported());
  EXPECT_EQ(null_host->dashboard_summary(), UpdateSummary{});
  EXPECT_EQ(as::tray_update_of(null_host->dashboard_summary()), desktop_core::i18n::TrayUpdateState{});
  EXPECT_EQ(run(null_host->drain(2s)), sd::DrainOutcome::drained);
  // The null host's status channel is closed, so changed() completes with `closed` instead of
  // waiting. A wait that never ended would leave run() without a result to take.
  auto status = null_host->status_receiver();
  EXPECT_EQ(run(status.changed()), rt::WaitStatus::closed);
}

}  // namespace
