/*
 * Checks which callers may run a dashboard command, and how window events and the core's start
 * change that. The guards find the window commands through the managed state a caller carries,
 * while the event hook records focus in those same commands. The core's host has to be set as
 * pending before the link is attached; until then the window guard and the focus guard refuse
 * silently. Subscriptions hang on the same objects, so attaching the link or destroying a window
 * also reaches the page's channel.
 */
#include "shell/windows/commands/guards.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/wiring/wall_clock.hpp"
#include "tests/shell/windows/recording_channel.hpp"
#include "tests/support/log_capture.hpp"

namespace velquarin_desktop_lib::windows::commands {
namespace {

using Kind = platform::WindowEvent::Kind;
using testing::ElementsAre;

constexpr std::string_view kOtherWindow = "DEBUG velquarin_desktop_lib::windows::commands: a dashboard command from "
                                          "another window was refused";
constexpr std::string_view kNoFocus = "DEBUG velquarin_desktop_lib::windows::commands: a dashboard command without "
                                      "the window's focus was refused";

class GuardFixture : public testing::Test {
 protected:
  // The guards and the hook look the commands up in this state; a state without them makes both do
  // nothing.
  GuardFixture() { state_->manage(commands_); }

  void serve() {
    // The order matters: attach() takes the pending host and answers false when there is none.
    link_->pending.set(host_);
    ASSERT_TRUE(link_->attach());
  }
  void event(std::string_view label, Kind kind) {
    platform::WindowEvent ev{std::string(label), kind, false, state_};
    on_window_event(ev);
  }
  Caller from(std::string webview, std::string window) const { return {std::move(webview), std::move(window), state_}; }
  // "W" and "F" for the guards that admit, then the lines they wrote.
  std::string admits(const Caller& caller) {
    // Clearing first limits the result to the lines of this one call. They are read after both
    // guards ran, so letters precede words: an unfocused dashboard gives "W focus", a foreign
    // window " other other".
    logs_.clear();
    std::string out;
    if (auto w = require_dashboard_window(caller)) {
      EXPECT_EQ(w->commands, commands_);
      EXPECT_EQ(w->host, host_);
      out += "W";
    }
    if (require_focus(caller)) out += "F";
    // A line that is neither of the two known refusals shows up as " ?" and fails the comparison.
    for (const auto& line : logs_.lines()) out += line == kOtherWindow ? " other" : line == kNoFocus ? " focus" : " ?";
    return out;
  }

  std::shared_ptr<platform::ManagedState> state_ = std::make_shared<platform::ManagedState>();
  std::shared_ptr<CoreLink> link_ = std::make_shared<CoreLink>();
  std::shared_ptr<WindowCommands> commands_ =
      WindowCommands::create(link_, {}, std::make_shared<const wiring::WallClock>());
  std::shared_ptr<CoreHost> host_ = std::make_shared<CoreHost>(nullptr);
  vq_test::LogCapture logs_;
};

TEST_F(GuardFixture, AdmitOnlyTheDashboardsOwnWebViewOnceTheCoreServesAndFocusTheLatestFocusEvent) {
  const Caller dashboard = from("dashboard", "dashboard");
  // Before the core serves: refused without a line, even focused.
  event("dashboard", Kind::focused);
  // An empty string means that both guards refused and neither wrote a line.
  EXPECT_EQ(admits(dashboard), "");
  serve();
  struct Step {
    std::optional<Kind> event;  // what the window reports first
    Caller caller;
    std::string admits;
  };
  // The steps build on each other, since focus carries over from one row to the next. The three
  // foreign callers come while the dashboard has focus, so their refusal is due to the labels,
  // which must both match exactly, case included.
  const std::vector<Step> steps = {
      {std::nullopt, dashboard, "WF"},
      {std::nullopt, from("dashboard", "other"), " other other"},
      {std::nullopt, from("other", "dashboard"), " other other"},
      {std::nullopt, from("Dashboard", "Dashboard"), " other other"},
      {Kind::unfocused, dashboard, "W focus"},
      {Kind::focused, dashboard, "WF"},
      {Kind::close_requested, dashboard, "WF"},  // not a focus event
      // A recreated window starts without focus until it reports one.
      {Kind::destroyed, dashboard, "W focus"},
      {Kind::focused, dashboard, "WF"},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].event) event("dashboard", *steps[i].event);
    EXPECT_EQ(admits(steps[i].caller), steps[i].admits) << "step " << i;
  }
  // The focus of another window is its own.
  event("other", Kind::focused);
  // The other window still has focus here, yet the dashboard is refused because focus is kept per
  // label.
  event("dashboard", Kind::unfocused);
  EXPECT_EQ(admits(dashboard), "W focus");
}

TEST_F(GuardFixture, WithoutWindowCommandsEveryGuardAndTheHookStayQuiet) {
  serve();
  // This state holds no window commands, although the link serves. The caller and the event both
  // carry it, so nothing leads to the fixture's commands.
  auto bare = std::make_shared<platform::ManagedState>();
  const Caller caller{"dashboard", "dashboard", bare};
  logs_.clear();
  EXPECT_FALSE(require_dashboard_window(caller));
  EXPECT_FALSE(require_focus(caller));
  platform::WindowEvent ev{"dashboard", Kind::focused, false, bare};
  on_window_event(ev);
  // The event must not have leaked into the fixture's own commands, which belong to a different
  // state.
  EXPECT_FALSE(commands_->focus().focused("dashboard"));
  EXPECT_TRUE(logs_.lines().empty());
}

TEST_F(GuardFixture, AttachRefreshesAPageThatSubscribedBeforeAndASecondAttachAnswersFalse) {
  auto [channel, got] = vq_test::recording_channel();
  // The page subscribes before the core serves and hears nothing until attach() succeeds, which
  // then sends it one state message.
  commands_->subscriptions()->subscribe("dashboard", std::move(channel));
  EXPECT_FALSE(link_->attach()) << "nothing pending yet";
  EXPECT_FALSE(link_->core_host());
  link_->pending.set(host_);
  EXPECT_TRUE(link_->attach());
  EXPECT_EQ(link_->core_host(), host_);
  EXPECT_THAT(got->texts(), ElementsAre(vq_test::message("state", 0, 0)));
  EXPECT_FALSE(link_->attach());
  EXPECT_EQ(link_->core_host(), host_) << "a refused attach changes nothing";
  EXPECT_EQ(got->texts().size(), 1u);

  // A destroyed window loses its subscription (its channel ends) and what was kept for it.
  event("dashboard", Kind::destroyed);
  EXPECT_THAT(got->texts(), ElementsAre(vq_test::message("state", 0, 0), vq_test::end(1)));
  // No page is subscribed now, so the notification is kept. The second destroy drops it, and the
  // fresh subscription starts with nothing to deliver.
  commands_->subscriptions()->notify_or_keep("dashboard", Notification::scrollToStatus);
  event("dashboard", Kind::destroyed);
  auto [fresh, fresh_got] = vq_test::recording_channel();
  commands_->subscriptions()->subscribe("dashboard", std::move(fresh));
  EXPECT_TRUE(fresh_got->texts().empty());
}

}  // namespace
}  // namespace velquarin_desktop_lib::windows::commands
