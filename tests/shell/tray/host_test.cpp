// The tray host over the headless tray and a loop driven by hand: coalescing before the attach, the order of
// renders and tooltips on the loop, creation and its waiters, clicks, and the loop's end.

#include "shell/tray/host.hpp"

#include <deque>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/i18n/tray_texts.hpp"
#include "shell/platform/headless/headless_tray.hpp"
#include "tests/support/log_capture.hpp"

namespace {

namespace tray = velquarin_desktop_lib::tray;
namespace platform = velquarin_desktop_lib::platform;
namespace i18n = desktop_core::i18n;
using Step = platform::HeadlessTray::Step;

constexpr std::string_view kTarget = "velquarin_desktop_lib::tray";

struct Opener final : tray::DashboardOpener {
  std::vector<std::uint8_t> reveals;
  void open_dashboard(std::uint8_t reveal) override { reveals.push_back(reveal); }
};

i18n::TrayModel model(i18n::ServerStatus server, std::string language = "en") {
  i18n::TrayModel m;
  m.language = std::move(language);
  m.server = server;
  return m;
}

class TrayHostTest : public testing::Test {
 protected:
  // Connects a new renderer to the current `host`, so a test that wants a new host must assign it
  // before calling this. The renderer is returned so that tests can bypass the host and send views
  // and tooltips with a seq of their choice.
  std::shared_ptr<const tray::TrayRenderer> attach() {
    tray::TrayContext context;
    // Stands in for the event loop: work is only queued here and touches the tray when `run` is
    // called. `gone` is read at each call, so a test can switch it after the attach; false tells
    // the renderer that the work was not taken.
    context.app = [this](std::function<void(platform::TrayBackend&)> fn) {
      if (gone) return false;
      queue.push_back(std::move(fn));
      return true;
    };
    context.torn_down = host->torn_down();
    context.clicks = clicks;
    context.host = host;
    context.ui = opener;
    auto renderer = std::make_shared<const tray::TrayRenderer>(std::move(context));
    host->attach(renderer);
    return renderer;
  }
  // Each function is moved out and popped before it is called, so one that queues more work is
  // fine, and that work runs in the same drain. Reversed takes the newest first: of two queued
  // renders, the second reaches the tray before the first.
  void run(bool reversed = false) {
    while (!queue.empty()) {
      auto fn = reversed ? std::move(queue.back()) : std::move(queue.front());
      reversed ? queue.pop_back() : queue.pop_front();
      fn(backend);
    }
  }
  std::string tooltip() const { return backend.icon() ? backend.icon()->tooltip : "<none>"; }
  std::string image() const { return backend.icon() ? backend.icon()->image : "<none>"; }

  vq_test::LogCapture logs;
  std::shared_ptr<tray::TrayHost> host = tray::TrayHost::create();
  std::shared_ptr<tray::TrayClickDispatcher> clicks = std::make_shared<tray::TrayClickDispatcher>();
  std::shared_ptr<Opener> opener = std::make_shared<Opener>();
  platform::HeadlessTray backend;
  std::deque<std::function<void(platform::TrayBackend&)>> queue;
  bool gone = false;
};

TEST_F(TrayHostTest, RendersBeforeTheAttachDrawOnlyTheLastViewOnce) {
  host->render(model(i18n::ServerStatus::stopped));
  host->render(model(i18n::ServerStatus::failed));
  host->render(model(i18n::ServerStatus::running, "de"));
  EXPECT_TRUE(queue.empty());
  attach();
  // Three renders left one queued function: until the attach the host holds a single pending view,
  // and each render replaced the one before it.
  EXPECT_EQ(queue.size(), 1U);
  run();
  ASSERT_TRUE(backend.icon());
  EXPECT_EQ(backend.creations(), 1U);
  EXPECT_EQ(tooltip(), desktop_core::i18n::tray_tooltip(model(i18n::ServerStatus::running, "de")));
  EXPECT_EQ(image(), "colour");
  EXPECT_EQ(backend.icon()->id, "velquarin");
  EXPECT_FALSE(backend.icon()->menu_on_left_click);
  EXPECT_EQ(backend.icon()->menu, tray::TrayView::from_model(model(i18n::ServerStatus::running, "de")).items);
  EXPECT_TRUE(logs.contains("INFO velquarin_desktop_lib::tray: the tray icon is shown"));
}

TEST_F(TrayHostTest, ATooltipBeforeTheAttachChangesThePendingViewOrIsDropped) {
  host->set_tooltip(model(i18n::ServerStatus::failed));  // nothing pending: dropped
  attach();
  EXPECT_TRUE(queue.empty());

  // A host keeps the first renderer it was given, so the second half needs a new host.
  host = tray::TrayHost::create();
  host->render(model(i18n::ServerStatus::stopped));
  host->set_tooltip(model(i18n::ServerStatus::running));
  const auto renderer = attach();
  run();
  EXPECT_EQ(tooltip(), desktop_core::i18n::tray_tooltip(model(i18n::ServerStatus::running)));
  // The tooltip call changed only the text. The icon still comes from the stopped model; a running
  // one would give colour.
  EXPECT_EQ(image(), "grey");
  // The pending view took the tooltip's seq (1): a tooltip of seq 0 is older and changes nothing.
  renderer->tooltip(0, "older");
  run();
  EXPECT_EQ(tooltip(), desktop_core::i18n::tray_tooltip(model(i18n::ServerStatus::running)));
}

TEST_F(TrayHostTest, ARenderReachingTheLoopAfterANewerOneIsDropped) {
  attach();
  host->render(model(i18n::ServerStatus::stopped));
  host->render(model(i18n::ServerStatus::running));
  // The newer running view is drawn first and creates the icon. The stopped view then arrives with
  // a lower seq; had it been applied, the image would be grey.
  run(/*reversed=*/true);
  EXPECT_EQ(image(), "colour");
  EXPECT_EQ(logs.count("DEBUG velquarin_desktop_lib::tray: a stale tray render is dropped"), 1U);
}

TEST_F(TrayHostTest, ANewerTooltipSurvivesAnOlderRenderAndSeedsItsCreation) {
  for (const bool icon_exists : {true, false}) {
    SCOPED_TRACE(icon_exists);
    // The backend is shared by both rounds, so the icon of the first has to go before the round
    // that starts without one. The new host and renderer matter too: a renderer that has lost its
    // icon does not create another.
    backend.remove_icon();
    host = tray::TrayHost::create();
    const auto renderer = attach();
    if (icon_exists) {
      tray::TrayView first = tray::TrayView::from_model(model(i18n::ServerStatus::running));
      first.seq = 1;
      renderer->render(first);
      run();
    }
    renderer->tooltip(7, "seven");
    run();
    tray::TrayView older = tray::TrayView::from_model(model(i18n::ServerStatus::stopped));
    older.seq = 6;
    // View 6 is newer than the drawn view 1 but older than tooltip 7, so its menu and image are
    // taken and its text is not. In the round without an icon this render creates it, and the
    // remembered "seven" becomes its tooltip.
    renderer->render(older);
    run();
    EXPECT_EQ(tooltip(), "seven");
    EXPECT_EQ(image(), "grey");  // menu and icon still applied
  }
}

TEST_F(TrayHostTest, WaitersRunOnceAtTheFirstSuccessfulCreation) {
  std::vector<bool> heard;
  host->when_shown([&](bool shown) { heard.push_back(shown); });
  backend.fail(Step::create);
  attach();
  host->render(model(i18n::ServerStatus::running));
  run();
  // A failed creation does not call the waiter with false; the waiter stays registered for the
  // next try.
  EXPECT_TRUE(heard.empty());
  EXPECT_TRUE(logs.contains(
      "WARN velquarin_desktop_lib::tray: the tray icon could not be created; the next render tries again"));
  backend.fail(Step::create, false);
  host->render(model(i18n::ServerStatus::running));
  host->render(model(i18n::ServerStatus::stopped));
  run();
  EXPECT_EQ(heard, std::vector<bool>{true});
  // The failed attempt is not counted, and the second of the two renders updates the icon that the
  // first one created.
  EXPECT_EQ(backend.creations(), 1U);
  // Once shown, a new waiter runs at once, on the calling thread.
  host->when_shown([&](bool shown) { heard.push_back(shown); });
  EXPECT_EQ(heard, (std::vector<bool>{true, true}));
}

TEST_F(TrayHostTest, FailedStepsAreLoggedAndTheRestStillRuns) {
  struct Case {
    Step step;
    bool before_creation;
    std::vector<std::string> lines;
  };
  const std::string no_menu = "WARN velquarin_desktop_lib::tray: the tray menu could not be built";
  const std::string no_icon =
      "WARN velquarin_desktop_lib::tray: the tray icon could not be created; the next render tries again";
  const std::string partly = "WARN velquarin_desktop_lib::tray: the tray was not fully updated";
  // A menu that cannot be built also stops a creation, hence two lines, but with an icon present
  // it costs only the menu line. The three setters share one line that does not name the failed
  // step.
  const std::vector<Case> cases = {
      {Step::build_menu, true, {no_menu, no_icon}},
      {Step::build_menu, false, {no_menu}},
      {Step::set_menu, false, {partly}},
      {Step::set_tooltip, false, {partly}},
      {Step::set_image, false, {partly}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.step));
    backend.remove_icon();
    host = tray::TrayHost::create();
    attach();
    if (!c.before_creation) {
      host->render(model(i18n::ServerStatus::running));
      run();
    }
    logs.clear();
    backend.fail(c.step);
    host->render(model(i18n::ServerStatus::stopped));
    run();
    backend.fail(c.step, false);
    EXPECT_EQ(logs.lines_at_least(desktop_core::log::Level::WARN), c.lines);
    // The failed menu does not keep the image from changing: colour from the running view before,
    // grey from the stopped one now.
    if (c.step == Step::set_menu) {
      EXPECT_EQ(image(), "grey");
    }
  }
}

TEST_F(TrayHostTest, IconStatesFollowModeUpdateAndServer) {
  using Update = desktop_core::i18n::TrayUpdateState::Tag;
  struct Case {
    i18n::TrayMode mode;
    bool unavailable;
    Update update;
    i18n::ServerStatus server;
    std::uint8_t state;
    std::string_view image;
  };
  // The rows pin the precedence. Safe mode, fallback mode and an unavailable worker give 3, even
  // with an update ready or downloading. Next, a downloading or ready update gives 0, although the
  // server is stopped or failed. In the last three rows the server decides: running 2, stopped 1,
  // failed 3.
  const Case cases[] = {
      {i18n::TrayMode::SafeMode, false, Update::idle, i18n::ServerStatus::running, 3, "red"},
      {i18n::TrayMode::FallbackUnreadable, false, Update::ready, i18n::ServerStatus::running, 3, "red"},
      {i18n::TrayMode::Normal, true, Update::downloading, i18n::ServerStatus::running, 3, "red"},
      {i18n::TrayMode::Normal, false, Update::downloading, i18n::ServerStatus::stopped, 0, "colour"},
      {i18n::TrayMode::Normal, false, Update::ready, i18n::ServerStatus::failed, 0, "colour"},
      {i18n::TrayMode::Normal, false, Update::error, i18n::ServerStatus::running, 2, "colour"},
      {i18n::TrayMode::Normal, false, Update::idle, i18n::ServerStatus::stopped, 1, "grey"},
      {i18n::TrayMode::Normal, false, Update::checking, i18n::ServerStatus::failed, 3, "red"},
  };
  for (const Case& c : cases) {
    i18n::TrayModel m = model(c.server);
    m.mode = c.mode;
    m.worker_unavailable = c.unavailable;
    m.update.tag = c.update;
    const tray::TrayView view = tray::TrayView::from_model(m);
    // States 0 and 2 share the image "colour", so the number is checked as well as the name.
    EXPECT_EQ(view.icon_state, c.state);
    const auto image = tray::decode_icon(view.icon_state);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->name, c.image);
  }
}

TEST_F(TrayHostTest, ClicksReachTheHandlerByItemAndTheDoubleClickOpensWithoutReveal) {
  attach();
  host->render(model(i18n::ServerStatus::running));
  run();
  backend.click("tray:quit");
  EXPECT_TRUE(logs.contains("DEBUG velquarin_desktop_lib::tray: a tray click before the dispatcher was attached"));
  std::vector<tray::TrayItemId> first;
  std::vector<tray::TrayItemId> second;
  clicks->attach_handler([&](tray::TrayItemId id) { first.push_back(id); });
  backend.click("tray:open");
  clicks->attach_handler([&](tray::TrayItemId id) { second.push_back(id); });
  logs.clear();
  // Four of these are refused: the separator and status rows, the wrong case and the trailing
  // space, so ids must match exactly. Only the fifth reaches a handler, and it is the one attached
  // last, because a new handler replaces the old one.
  for (const char* id : {"tray:separator", "tray:status", "TRAY:OPEN", "tray:open ", "tray:check-updates"}) {
    backend.click(id);
  }
  EXPECT_EQ(first, std::vector{tray::TrayItemId::open});
  EXPECT_EQ(second, std::vector{tray::TrayItemId::check_updates});
  EXPECT_EQ(logs.count("DEBUG velquarin_desktop_lib::tray: a menu event that is not a tray click"), 4U);
  EXPECT_EQ(logs.lines(kTarget).size(), 4U);  // the second attach logs nothing
  backend.double_click();
  EXPECT_EQ(opener->reveals, std::vector<std::uint8_t>{2});
}

TEST_F(TrayHostTest, ASecondAttachKeepsTheFirstRenderer) {
  attach();
  gone = true;  // the second renderer's loop
  attach();
  EXPECT_TRUE(logs.contains("WARN velquarin_desktop_lib::tray: the tray host was attached twice; the first one stays"));
  gone = false;
  host->render(model(i18n::ServerStatus::running));
  run();
  EXPECT_TRUE(backend.icon());
}

TEST_F(TrayHostTest, TheLoopGoneTeardownAndARemovedIconLeaveTheTrayAsItIs) {
  const auto renderer = attach();
  // Both posts are refused and logged with the kind of work that was lost. The host stays usable:
  // once the loop takes work again, the next render creates the icon.
  gone = true;
  host->render(model(i18n::ServerStatus::running));
  host->set_tooltip(model(i18n::ServerStatus::running));
  EXPECT_TRUE(logs.contains(
      "DEBUG velquarin_desktop_lib::tray: the event loop is gone; the tray is left as it is what=render"));
  EXPECT_TRUE(logs.contains(
      "DEBUG velquarin_desktop_lib::tray: the event loop is gone; the tray is left as it is what=tooltip"));
  gone = false;
  host->render(model(i18n::ServerStatus::running));
  run();
  // The icon disappears without the renderer's doing. The next render notices this and logs it
  // rather than creating another icon.
  backend.remove_icon();
  host->render(model(i18n::ServerStatus::stopped));
  run();
  EXPECT_FALSE(backend.icon());
  EXPECT_EQ(logs.count("DEBUG velquarin_desktop_lib::tray: a tray render after the teardown does nothing"), 1U);
  host->teardown();
  host->render(model(i18n::ServerStatus::stopped));
  host->set_tooltip(model(i18n::ServerStatus::stopped));
  // The torn-down host posts nothing. The late view therefore goes straight to the renderer, and
  // its seq of 100 lies above the numbers used so far, so it cannot be dropped as merely stale.
  EXPECT_TRUE(queue.empty());
  tray::TrayView late = tray::TrayView::from_model(model(i18n::ServerStatus::stopped));
  late.seq = 100;
  renderer->render(late);
  run();
  EXPECT_EQ(logs.count("DEBUG velquarin_desktop_lib::tray: a tray render after the teardown does nothing"), 2U);
}

}  // namespace
