// Notices as a user meets them: the desktop notification the program sends when its server fails, as the desktop's
// notification service receives it, its click opening the dashboard, and a desktop without such a service, where
// the program says so in its log and goes on.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/program/program_checks.hpp"
#include "tests/support/notifications/notification_service.hpp"
#include "tests/support/program/program_case.hpp"

namespace program_suite {
namespace {

using testing::HasSubstr;

constexpr std::string_view kNotShown =
    "WARN velquarin_desktop_lib::platform::windows::notify: a toast could not be shown";
constexpr std::string_view kUnknownSettle = "notification settle for an unknown token";

TEST(Notices, AFailedServerIsShownAsANotificationWhoseClickOpensTheDashboard) {
  vq_test::ProgramCase c;
  ASSERT_EQ(c.setup_error(), "");
  {
    // The first start's own window counts as the intro: the later start stays in the tray until something opens it.
    vq_test::ProgramRun& first = c.launch();
    ASSERT_TRUE(first.wait_for(kPainted)) << first.err();
    ASSERT_TRUE(ends_cleanly(c, first));
  }
  const auto bus = c.start_session_bus();
  ASSERT_TRUE(bus) << c.setup_error();
  vq_test::NotificationService service(*bus);
  ASSERT_TRUE(service.ready());
  ASSERT_TRUE(c.hold_port(18900)) << c.setup_error();

  vq_test::LaunchOptions on_the_bus;
  on_the_bus.session_bus = false;
  on_the_bus.env = {{"DBUS_SESSION_BUS_ADDRESS", *bus}};
  vq_test::ProgramRun& app = c.launch(on_the_bus);
  ASSERT_TRUE(app.wait_for(notice("desktop.ux.errorPortInUse"))) << app.err();
  ASSERT_TRUE(service.calls_reached(1)) << app.err();
  auto shown = service.call(0);
  EXPECT_EQ(shown.summary, "Velquarin");
  EXPECT_EQ(shown.body, "Port 18900 is already in use.");
  EXPECT_EQ(shown.string_hints["desktop-entry"], "app.velquarin.desktop");
  EXPECT_THAT(shown.actions, testing::Contains("default"));
  EXPECT_FALSE(dashboard_shown(c)) << testing::PrintToString(c.windows());

  // The click, then the close the desktop sends after it: the dashboard opens, and the notice settles once.
  // libnotify learns the notice's id when its call returns on the program's toast thread, while the click arrives on
  // the program's loop: a click sent the instant the call is seen here can come first and is not heard, which no
  // person's click does. The click is sent again until the dashboard opens.
  bool painted = false;
  for (int click = 0; click < 5 && !painted; ++click) {
    service.invoke_default(shown.id);
    painted = app.wait_for(kPainted, std::chrono::seconds(10));
  }
  service.close(shown.id);
  EXPECT_TRUE(painted || app.wait_for(kPainted)) << app.err();
  EXPECT_TRUE(vq_test::eventually([&] { return dashboard_shown(c); })) << testing::PrintToString(c.windows());
  EXPECT_EQ(app.count(kUnknownSettle), 0u) << app.err();
  EXPECT_EQ(app.count(kNotShown), 0u) << app.err();
  EXPECT_TRUE(ends_cleanly(c, app));
}

TEST(Notices, WithNoNotificationServiceOnTheBusTheProgramLogsItAndGoesOn) {
  vq_test::ProgramCase c;
  ASSERT_EQ(c.setup_error(), "");
  ASSERT_TRUE(c.hold_port(18900)) << c.setup_error();
  vq_test::ProgramRun& app = c.launch();
  ASSERT_TRUE(app.wait_for(kNotShown)) << app.err();
  EXPECT_THAT(app.err(), HasSubstr(notice("desktop.ux.errorPortInUse")));
  EXPECT_TRUE(hands_over_a_second_launch(c, app));
  EXPECT_TRUE(ends_cleanly(c, app));
}

}  // namespace
}  // namespace program_suite
