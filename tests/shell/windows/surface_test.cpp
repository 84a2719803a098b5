// The dashboard window's owner over the headless shell: opening in each window state with its reveal, the close
// button, the second launch, the shown mark, the theme sync, the first start's own open and the failure lines.
// The test thread plays the event loop (run_posted) and drives the runtime by hand.

#include "shell/windows/surface.hpp"

#include <atomic>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/platform/headless/headless_shell.hpp"
#include "shell/ui/ui.hpp"
#include "shell/windows/builder.hpp"
#include "shell/windows/page_adapter.hpp"
#include "shell/wiring/shell_ports.hpp"
#include "tests/shell/windows/recording_channel.hpp"
#include "tests/support/io_drive.hpp"
#include "tests/support/log_capture.hpp"

namespace velquarin_desktop_lib::windows::surface {
namespace {

namespace asio = boost::asio;
namespace win = desktop_core::app::windows;
using commands::CoreHost;
using platform::NativeTheme;
using platform::headless::HeadlessShell;
using Theme = desktop_core::store::config_store::Theme;
using testing::ElementsAre;
using testing::IsEmpty;

// The core's side as the surface reaches it.
class FakeHost final : public CoreHost {
 public:
  // The base gets no core; the overrides answer from the fields below, which a test sets and reads
  // directly.
  FakeHost() : CoreHost(nullptr) {}
  void dashboard_shown() const override { ++shown; }
  asio::awaitable<void> after_hide() const override {
    // An awaitable's body starts when it is awaited or spawned, so this counts hides whose
    // follow-up really ran, not mere calls. The same holds for close_requests.
    ++after_hides;
    co_return;
  }
  asio::awaitable<win::CloseAnswer> close_requested() const override {
    ++close_requests;
    co_return close_answer.load();
  }
  bool intro_shown() const override { return intro.load(); }
  Theme theme() const override { return stored_theme.load(); }

  // The overrides are const, hence mutable.
  mutable std::atomic<int> shown{0};
  mutable std::atomic<int> after_hides{0};
  mutable std::atomic<int> close_requests{0};
  std::atomic<win::CloseAnswer> close_answer{win::CloseAnswer::hide};
  // False means a first start: after core_serves the surface opens the dashboard by itself once a
  // tray waiter is told true. Tests that never answer the waiters see no such open.
  std::atomic<bool> intro{false};
  std::atomic<Theme> stored_theme{Theme::System};
};

constexpr std::string_view kDashboard = "dashboard";

class SurfaceTest : public testing::Test {
 protected:
  SurfaceTest() {
    platform::AppConfig config;
    // The hook looks surface_ up when an event arrives, so it can be registered before the surface
    // exists. No window event may come before the constructor has finished.
    config.window_hooks.push_back([this](platform::WindowEvent& event) { surface_->on_window_event(event); });
    shell_ = std::make_shared<HeadlessShell>(std::move(config));
    SurfaceParts parts;
    // Nothing runs at this point: the function waits in the shell until run_posted, which lets a
    // test act between posting and running. With loop_gone_ set it answers false, as an event loop
    // that takes no more work.
    parts.post_to_loop = [this](std::function<void(platform::Shell&)> fn) {
      if (loop_gone_) return false;
      return shell_->post([shell = shell_, fn = std::move(fn)] { fn(*shell); });
    };
    // The link, the subscriptions and the exit flags are shared with the fixture, so a test
    // changes them under the running surface.
    parts.core_link = link_;
    parts.subscriptions = subscriptions_;
    parts.exit = exit_;
    parts.dock = std::make_shared<dock::DockPresence>();
    // The callbacks are only collected; a test decides when, and with which answer, the tray
    // reports.
    parts.when_tray_shown = [this](std::function<void(bool)> callback) { tray_waiters_.push_back(callback); };
    parts.runtime = desktop_core::app::RuntimeHandle{io_.get_executor(), &pool_};
    surface_ = WindowSurface::create(std::move(parts));
    // Without this mark the surface refuses to open anything, as the test
    // SurfaceBeforeANormalStart shows.
    surface_->mark_normal_start();
  }

  // Runs the runtime and the loop until neither has anything left to do.
  void settle() {
    // Work on the runtime can post to the loop and the other way round, so the two take turns
    // until the loop had nothing to run right after the runtime went idle. The count bounds the
    // turns. A failed ASSERT here leaves this helper, not the calling test.
    for (int round = 0; round < 20; ++round) {
      ASSERT_TRUE(vq_test::settle(io_, pool_));
      if (shell_->run_posted() == 0) return;
    }
  }
  // Makes the host reachable through the link, which is enough for opens and closes. What the
  // surface does when the core comes up, such as the first theme sync, needs core_serves as well.
  void serve() {
    link_->pending.set(host_);
    link_->attach();
  }
  // Plays the page: loading the window does not subscribe by itself. The record outlives its
  // channel, and a second call replaces the first subscription.
  std::shared_ptr<vq_test::ChannelRecord> subscribe() {
    auto [channel, record] = vq_test::recording_channel();
    subscriptions_->subscribe(std::string(kDashboard), std::move(channel));
    return record;
  }
  // A copy of the state at this moment. No value means there is no window at all, which differs
  // from a hidden one.
  std::optional<HeadlessShell::WindowState> window() const {
    auto windows = shell_->windows();
    auto it = windows.find(kDashboard);
    if (it == windows.end()) return std::nullopt;
    return it->second;
  }
  void tray_shown() {
    for (auto& waiter : tray_waiters_) waiter(true);
  }

  // Members are destroyed in reverse order: surface_ goes first, while the pool and the io context
  // behind its runtime handle still stand, and the log capture goes last.
  vq_test::LogCapture logs_;
  asio::io_context io_;
  desktop_core::rt::BlockingPool pool_{2};
  std::shared_ptr<HeadlessShell> shell_;
  std::shared_ptr<commands::CoreLink> link_ = std::make_shared<commands::CoreLink>();
  std::shared_ptr<commands::Subscriptions> subscriptions_ = std::make_shared<commands::Subscriptions>();
  std::shared_ptr<desktop_core::app::lifecycle::ClosingFlags> exit_ =
      std::make_shared<desktop_core::app::lifecycle::ClosingFlags>();
  std::shared_ptr<FakeHost> host_ = std::make_shared<FakeHost>();
  std::vector<std::function<void(bool)>> tray_waiters_;
  bool loop_gone_ = false;
  std::shared_ptr<WindowSurface> surface_;
};

TEST(DashboardBuilder, MakesTheDashboardWindowThatShowsOnlyItsOwnPage) {
  const platform::WindowSpec spec = builder::dashboard_spec();
  EXPECT_EQ(spec.label, "dashboard");
  EXPECT_EQ(spec.path, "/dashboard.html");
  EXPECT_EQ(spec.title, "Velquarin");
  EXPECT_EQ(std::make_pair(spec.width, spec.height), std::make_pair(640, 780));
  EXPECT_EQ(std::make_pair(spec.min_width, spec.min_height), std::make_pair(480, 620));
  EXPECT_THAT(spec.init_scripts, ElementsAre(std::string(kPageAdapterScript)));
  struct Case {
    std::string_view url;
    bool admitted;
  };
  // The address must match as a whole. The entries with an x added before the page name or after
  // the host would pass a looser comparison of just the ending or the beginning.
  for (const Case& c : std::initializer_list<Case>{{"velquarin://localhost/dashboard.html", true},
                                                   {"velquarin://localhost/dashboard.html?x=1", false},
                                                   {"velquarin://localhost/dashboard.html#updates", false},
                                                   {"velquarin://localhost/dashboard.html/", false},
                                                   {"velquarin://localhost/other.html", false},
                                                   {"velquarin://localhost/xdashboard.html", false},
                                                   {"velquarin://localhostx/dashboard.html", false},
                                                   {"https://localhost/dashboard.html", false}}) {
    EXPECT_EQ(builder::admits_navigation(c.url), c.admitted) << c.url;
  }
}

TEST_F(SurfaceTest, TwoQuickOpensWhileAbsentCreateOnceThenFocus) {
  surface_->open_dashboard(Reveal::none);
  surface_->open_dashboard(Reveal::none);
  settle();
  const auto w = window();
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->visible);
  EXPECT_EQ(w->shows, 1);
  // Both opens are posted before the loop runs. The first creates, shows and focuses the window;
  // the second finds it visible and just focuses it, hence one show and two focuses.
  EXPECT_EQ(w->focuses, 2);
  EXPECT_FALSE(logs_.contains("WARN velquarin_desktop_lib::windows::surface: the dashboard window could not be opened"));
  // The real builder's window: navigations only to its own page.
  EXPECT_TRUE(shell_->navigate(kDashboard, "velquarin://localhost/dashboard.html"));
  EXPECT_FALSE(shell_->navigate(kDashboard, "velquarin://localhost/dashboard.html?x"));
}

TEST_F(SurfaceTest, ARevealWhileAbsentIsThePagesFirstNotificationOnceItSubscribes) {
  serve();
  surface_->open_dashboard(Reveal::updates);
  settle();
  auto page = subscribe();
  // No state precedes the reveal: a page that has just been created gets the reveal alone, kept
  // under its label until it subscribes.
  EXPECT_THAT(page->texts(), ElementsAre(vq_test::message("scrollToUpdates", 0, 0)));
  EXPECT_EQ(host_->shown, 1);
}

// A notice's click opens the dashboard through the UI port at the notice's section: 0 the status, 1 the updates.
TEST_F(SurfaceTest, ANoticesClickOpensTheDashboardAtItsSection) {
  const std::vector<std::pair<std::uint8_t, std::string>> cases = {{0, "scrollToStatus"}, {1, "scrollToUpdates"}};
  serve();
  ui::UiPort port(tray::TrayHost::create(), surface_);
  // The click goes through the interface the notices use, not through the port's own type.
  desktop_core::notify::retention::ClickSink& clicks = port;
  for (const auto& [reveal, notification] : cases) {
    SCOPED_TRACE(notification);
    clicks.open_dashboard(reveal);
    settle();
    auto page = subscribe();
    EXPECT_THAT(page->texts(), ElementsAre(vq_test::message(notification, 0, 0)));
    // Ends this round's page, so the next reveal finds no subscriber, is kept, and comes as number
    // 0 on the fresh channel. The window itself stays, so the second round reveals in a visible
    // one.
    subscriptions_->unsubscribe(kDashboard);
  }
  ASSERT_TRUE(window());
  EXPECT_TRUE(window()->visible);
  // Without a surface (it went with the process's wiring) a click opens nothing.
  ui::UiPort(tray::TrayHost::create(), std::weak_ptr<WindowSurface>()).open_dashboard(1);
}

TEST_F(SurfaceTest, OpeningAHiddenWindowWhileTheCoreServesSendsState) {
  serve();
  surface_->open_dashboard(Reveal::none);
  settle();
  auto page = subscribe();
  // True means the surface held the close back and deals with the window itself; false lets the
  // close through, and the window is gone.
  ASSERT_TRUE(shell_->window_event(kDashboard, platform::WindowEvent::Kind::close_requested));
  settle();
  ASSERT_FALSE(window()->visible);

  surface_->open_dashboard(Reveal::status);
  settle();
  EXPECT_TRUE(window()->visible);
  // A window coming back from hidden gets state before the reveal, so the page is told to refresh
  // before it is told where to scroll.
  EXPECT_THAT(page->texts(), ElementsAre(vq_test::message("state", 0, 0), vq_test::message("scrollToStatus", 1, 1)));
  EXPECT_EQ(host_->shown, 2);
  // Open and visible: focused, and only the reveal is sent.
  surface_->open_dashboard(Reveal::updates);
  settle();
  EXPECT_EQ(page->texts().back(), vq_test::message("scrollToUpdates", 2, 2));
  // The mark counts changes to visible: one for the creation, one for the return from hidden, none
  // for an open of a window already in view.
  EXPECT_EQ(host_->shown, 2);
}

TEST_F(SurfaceTest, TheCloseButtonBeforeTheCoreServesHidesAtOnce) {
  surface_->open_dashboard(Reveal::none);
  settle();
  EXPECT_TRUE(shell_->window_event(kDashboard, platform::WindowEvent::Kind::close_requested));
  settle();
  ASSERT_TRUE(window());
  EXPECT_FALSE(window()->visible);
  // With no core to ask, the surface hides on its own, and the follow-up after a hide is left out
  // too.
  EXPECT_EQ(host_->close_requests, 0);
  EXPECT_EQ(host_->after_hides, 0);
}

TEST_F(SurfaceTest, TheCloseButtonOnceTheCoreServesHidesOnlyWhenTheCoreSaysSo) {
  struct Case {
    win::CloseAnswer answer;
    bool hidden;
  };
  serve();
  // The two answers that keep the window come first, so the next round's open finds it visible;
  // the hide comes last.
  for (const Case& c : {Case{win::CloseAnswer::keep_for_exit, false}, Case{win::CloseAnswer::keep_for_notice, false},
                        Case{win::CloseAnswer::hide, true}}) {
    surface_->open_dashboard(Reveal::none);
    settle();
    // The counter runs on across the rounds, so each round compares against its own start.
    const int before = host_->after_hides;
    host_->close_answer = c.answer;
    // The close is held back before the answer is known: the core is asked in a coroutine, which
    // runs in the settle below.
    EXPECT_TRUE(shell_->window_event(kDashboard, platform::WindowEvent::Kind::close_requested));
    settle();
    ASSERT_TRUE(window());
    EXPECT_EQ(window()->visible, !c.hidden) << static_cast<int>(c.answer);
    EXPECT_EQ(host_->after_hides - before, c.hidden ? 1 : 0) << static_cast<int>(c.answer);
  }
  EXPECT_EQ(host_->close_requests, 3);
}

TEST_F(SurfaceTest, ACloseGoesThroughOnceTheExitHasBegun) {
  serve();
  surface_->open_dashboard(Reveal::none);
  settle();
  exit_->set_closing();
  EXPECT_FALSE(shell_->window_event(kDashboard, platform::WindowEvent::Kind::close_requested));
  // There is no settle before this check: the close went through within the event itself, without
  // asking the core.
  EXPECT_FALSE(window());
  EXPECT_EQ(host_->close_requests, 0);
  // Nor does anything open any more.
  surface_->open_dashboard(Reveal::none);
  settle();
  EXPECT_FALSE(window());
  EXPECT_TRUE(logs_.contains("DEBUG velquarin_desktop_lib::windows::surface: no dashboard while the app is closing"));
}

TEST_F(SurfaceTest, OnceTornDownACloseGoesThroughAndNothingOpens) {
  surface_->open_dashboard(Reveal::none);
  settle();
  surface_->tear_down();
  // The exit flag is not set here; being torn down is enough to let the close through.
  EXPECT_FALSE(shell_->window_event(kDashboard, platform::WindowEvent::Kind::close_requested));
  surface_->open_dashboard(Reveal::none);
  settle();
  EXPECT_FALSE(window());
  EXPECT_TRUE(logs_.contains("DEBUG velquarin_desktop_lib::windows::surface: no dashboard outside a running normal start"));
}

TEST(SurfaceBeforeANormalStart, OpensNothing) {
  vq_test::LogCapture logs;
  bool posted = false;
  SurfaceParts parts;
  // The assignment is also the answer, so a post would be noted and reported as taken. The other
  // parts stay unset, because the refusal must come before any of them is needed.
  parts.post_to_loop = [&](std::function<void(platform::Shell&)>) { return posted = true; };
  auto surface = WindowSurface::create(std::move(parts));
  surface->open_dashboard(Reveal::status);
  EXPECT_FALSE(posted);
  EXPECT_TRUE(logs.contains("DEBUG velquarin_desktop_lib::windows::surface: no dashboard outside a running normal start"));
}

TEST_F(SurfaceTest, ASecondLaunchOpensNothingBeforeTheCoreServesAndTheUpdatesAfterwards) {
  surface_->show_for_second_launch();
  settle();
  EXPECT_FALSE(window());
  EXPECT_TRUE(logs_.contains(
      "DEBUG velquarin_desktop_lib::windows::surface: a second launch before the core serves; nothing opens"));

  serve();
  surface_->show_for_second_launch();
  settle();
  EXPECT_TRUE(window() && window()->visible);
  // Subscribing after the open shows that the reveal waited for the page.
  auto page = subscribe();
  EXPECT_THAT(page->texts(), ElementsAre(vq_test::message("scrollToUpdates", 0, 0)));
}

TEST_F(SurfaceTest, AShownMarkBeforeTheCoreServesReachesItOnceItDoes) {
  surface_->open_dashboard(Reveal::none);
  settle();
  EXPECT_EQ(host_->shown, 0);
  serve();
  surface_->core_serves();
  // The mark left by the open is handed over once: the second call finds nothing waiting, so shown
  // stays at 1.
  surface_->core_serves();
  settle();
  EXPECT_EQ(host_->shown, 1);
}

TEST_F(SurfaceTest, AStoredThemeIsAppliedOnceAndSystemFollowsTheSystem) {
  surface_->theme_changed();  // the core does not serve: nothing is read
  settle();
  EXPECT_THAT(shell_->themes(), IsEmpty());
  serve();
  host_->stored_theme = Theme::Dark;
  surface_->core_serves();
  settle();
  surface_->theme_changed();
  settle();
  host_->stored_theme = Theme::System;
  surface_->theme_changed();
  settle();
  host_->stored_theme = Theme::Light;
  surface_->theme_changed();
  settle();
  // Four syncs read a theme but three are applied: dark comes from core_serves, and the first
  // change after it reads dark again and is skipped. System is applied as a value of its own,
  // which takes the window back from dark.
  EXPECT_THAT(shell_->themes(), ElementsAre(NativeTheme::dark, NativeTheme::system, NativeTheme::light));
}

// The reload a theme change costs on the loop must not stand before the exit's request there.
TEST_F(SurfaceTest, NoThemeIsAppliedOnceTheExitHasBegunEvenOneAlreadyPosted) {
  serve();
  host_->stored_theme = Theme::Dark;
  surface_->core_serves();
  ASSERT_TRUE(vq_test::settle(io_, pool_));  // the sync has posted to the loop, which has not run it yet
  // The flag goes up between the posting and the running, so this passes only if the posted
  // function looks at it again when it runs.
  exit_->set_closing();
  settle();
  EXPECT_THAT(shell_->themes(), IsEmpty());
  // Nor is a later change posted at all.
  host_->stored_theme = Theme::Light;
  surface_->theme_changed();
  settle();
  EXPECT_THAT(shell_->themes(), IsEmpty());
  EXPECT_TRUE(logs_.contains("DEBUG velquarin_desktop_lib::windows::surface: no theme change while the app is closing"));
}

TEST_F(SurfaceTest, AFirstStartOpensWithoutARevealOnceTheTrayIsShownAndALaterStartDoesNot) {
  // The later start comes first because it leaves no window behind, so the first start can follow
  // on the same surface. The note count is 1 after both rounds: the first adds it, and the second,
  // which opens a window, adds none.
  for (const bool intro_shown : {true, false}) {
    host_->intro = intro_shown;
    serve();
    surface_->core_serves();
    settle();
    EXPECT_FALSE(window());  // not before the tray icon is shown
    tray_shown();
    // The first round's callbacks would otherwise be called again in the second round.
    tray_waiters_.clear();
    settle();
    EXPECT_EQ(window().has_value(), !intro_shown);
    // A later start tells the shell that no window comes, so that it lets go of what it readied for one.
    EXPECT_EQ(shell_->no_window_notes(), 1);
  }
  auto page = subscribe();
  EXPECT_THAT(page->texts(), IsEmpty());  // no reveal waits for the page
}

TEST_F(SurfaceTest, WithoutATrayIconTheFirstStartOpensNothingAndSaysSo) {
  serve();
  surface_->core_serves();
  settle();
  // False tells the surface that no tray icon came. The shell still gets its note that no window
  // follows.
  for (auto& waiter : tray_waiters_) waiter(false);
  settle();
  EXPECT_FALSE(window());
  EXPECT_EQ(shell_->no_window_notes(), 1);
}

TEST_F(SurfaceTest, AFailedCreationLogsItsWarningAndTheNextOpenTriesAgain) {
  // The named window requests fail until the list is replaced; an empty list makes them work
  // again.
  shell_->fail_window_requests({"create"});
  surface_->open_dashboard(Reveal::updates);
  settle();
  EXPECT_FALSE(window());
  EXPECT_TRUE(logs_.contains("WARN velquarin_desktop_lib::windows::surface: the dashboard window could not be opened"));
  shell_->fail_window_requests({});
  // Opened without a reveal, so anything the page received later could only stem from the failed
  // open.
  surface_->open_dashboard(Reveal::none);
  settle();
  EXPECT_TRUE(window() && window()->visible);
  // The failed open's reveal was not kept for the new page.
  auto page = subscribe();
  EXPECT_THAT(page->texts(), IsEmpty());
}

TEST_F(SurfaceTest, AFailedWindowRequestIsLoggedWithWhatFailedAndTheRestGoesOn) {
  serve();
  surface_->open_dashboard(Reveal::none);
  settle();
  auto page = subscribe();
  shell_->fail_window_requests({"hide"});
  EXPECT_TRUE(shell_->window_event(kDashboard, platform::WindowEvent::Kind::close_requested));
  settle();
  EXPECT_TRUE(window()->visible);
  // The follow-up runs although the hide failed and the window is still in view.
  EXPECT_EQ(host_->after_hides, 1);
  shell_->fail_window_requests({});
  // Hidden directly through the shell, past the surface, so that the next open has to show the
  // window and meets the failing requests.
  ASSERT_TRUE(shell_->hide_window(kDashboard));
  shell_->fail_window_requests({"show", "focus"});
  surface_->open_dashboard(Reveal::status);
  settle();
  for (std::string_view what : {"hide", "show", "focus"}) {
    EXPECT_TRUE(logs_.contains(
        fmt::format("DEBUG velquarin_desktop_lib::windows::surface: a dashboard window operation failed what={}", what)));
  }
  // Both texts arrive although neither show nor focus worked: a failed request does not stop the
  // steps after it.
  EXPECT_THAT(page->texts(), ElementsAre(vq_test::message("state", 0, 0), vq_test::message("scrollToStatus", 1, 1)));
}

TEST_F(SurfaceTest, WithTheLoopGoneNothingOpensAndTheWindowIsLeftAsItIs) {
  serve();
  surface_->open_dashboard(Reveal::none);
  settle();
  loop_gone_ = true;
  surface_->open_dashboard(Reveal::none);
  // The close is still held back, but the hide cannot be posted, so the window stays visible and
  // no follow-up runs.
  EXPECT_TRUE(shell_->window_event(kDashboard, platform::WindowEvent::Kind::close_requested));
  settle();
  EXPECT_TRUE(window()->visible);
  EXPECT_EQ(host_->after_hides, 0);
  EXPECT_TRUE(logs_.contains(
      "DEBUG velquarin_desktop_lib::windows::surface: the event loop is gone; the dashboard is not opened"));
  EXPECT_TRUE(logs_.contains(
      "DEBUG velquarin_desktop_lib::windows::surface: the event loop is gone; the dashboard is left as it is"));
}

}  // namespace
}  // namespace velquarin_desktop_lib::windows::surface
