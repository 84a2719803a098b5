// The tray's pages: what kind 1 and kind 2 open for a language, each admitted by the links' allowlist (a page the
// allowlist refused would never open). The tray's install entry: not_ready until the install flow is handed to the
// tray, then the flow's confirmation, with the end of the install logged once by the tray's action.

#include "shell/wiring/tray_clicks.hpp"

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "build_settings.hpp"
#include "core/app/windows/link_rules.hpp"
#include "core/rt/blocking.hpp"
#include "core/rt/clock.hpp"
#include "core/rt/spawn.hpp"
#include "tests/support/assembly_fakes.hpp"
#include "tests/support/install_fakes.hpp"
#include "tests/support/io_drive.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/window_fakes.hpp"

namespace {

namespace wiring = velquarin_desktop_lib::wiring;
namespace win = desktop_core::app::windows;
namespace ta = desktop_core::app::effects::tray_actions;
namespace ui = desktop_core::app::update_install;
namespace rt = desktop_core::rt;
using desktop_core::i18n::TrayItemId;
using desktop_core::util::version::Version;
using testing::ElementsAre;
using testing::IsEmpty;

// The download entry opens the same page as the dashboard's download link.
TEST(TrayPage, EachKindOpensAnAllowlistedPageOfTheLanguage) {
  const std::string site(build_settings::kWebsiteUrl);
  const struct {
    std::uint8_t kind;
    std::string language;
    std::optional<std::string> page;
  } cases[] = {
      {1, "en", site + "download/"},
      {1, "de", site + "de/download/"},
      {1, "xx", site + "download/"},
      {2, "fr", std::string(build_settings::kSupportMailLink)},
      {3, "en", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.kind) + " " + c.language);
    const auto page = wiring::tray_page(c.kind, c.language);
    EXPECT_EQ(page, c.page);
    if (page) {
      EXPECT_TRUE(win::match_link_rule(win::LinkRule::Allowlist, *page).has_value());
    }
  }
}

struct TrayInstall : testing::Test {
  TrayInstall() {
    flow->translation_on = true;
    flow->script({Version{3, 1, 0}});
  }
  ui::InstallResult entry(bool confirmed) {
    auto task = rt::spawn(io.get_executor(), wiring::tray_install_entry(*slot, confirmed), {"tests::tray", "panic"});
    EXPECT_TRUE(vq_test::drive(io, clock, pool, [&] { return task.finished(); }));
    return task.take()->value();
  }
  // A click on the tray's entry with the updater's status ready, run until the task it spawned has ended.
  void click(TrayItemId item) {
    ta::NormalClickPorts ports;
    ports.check.runtime = io.get_executor();
    ports.check.pool = &pool;
    auto host = std::make_shared<vq_test::FakeUpdaterHost>(rt::steady_clock(), std::make_shared<vq_test::Journal>());
    desktop_core::updater::machine::UpdaterStatus ready;
    ready.kind = desktop_core::updater::machine::StatusKind::ready;
    ready.version = {3, 1, 0};
    host->status.send(ready);
    ports.updater = wiring::tray_updater(host, io.get_executor(), slot).entries;
    ports.exit_request = [this](std::uint8_t kind) { exits.push_back(kind); };
    ta::TrayActions::normal(std::move(ports)).on_click(item);
    EXPECT_TRUE(vq_test::settle(io, pool));
  }

  vq_test::LogCapture logs;
  rt::VirtualClock clock;
  boost::asio::io_context io;
  rt::BlockingPool pool{2, "tray-test"};
  std::shared_ptr<vq_test::FakeDialogs> dialogs = std::make_shared<vq_test::FakeDialogs>();
  std::shared_ptr<vq_test::FakeInstallFlow> flow = std::make_shared<vq_test::FakeInstallFlow>(
      desktop_core::app::RuntimeHandle{io.get_executor(), &pool}, dialogs);
  std::shared_ptr<wiring::TrayFlowSlot> slot = std::make_shared<wiring::TrayFlowSlot>();
  std::vector<std::uint8_t> exits;
};

TEST_F(TrayInstall, TheEntryAnswersNotReadyUntilTheFlowIsHandedInAndThenAsksAsTheEntrySays) {
  EXPECT_EQ(entry(false), ui::InstallResult::not_ready);
  EXPECT_EQ(entry(true), ui::InstallResult::not_ready);
  EXPECT_THAT(flow->calls(), IsEmpty()) << "no flow touched";

  EXPECT_FALSE(slot->fill(nullptr));
  EXPECT_TRUE(slot->fill(flow));
  EXPECT_FALSE(slot->fill(std::make_shared<vq_test::FakeInstallFlow>(desktop_core::app::RuntimeHandle{}, dialogs)));
  EXPECT_EQ(slot->flow(), flow) << "the first flow stays";

  dialogs->answer = true;
  EXPECT_EQ(entry(true), ui::InstallResult::started);
  EXPECT_THAT(dialogs->calls(), IsEmpty()) << "confirmed: no question";
  flow->lock_state()->current.reset();
  EXPECT_EQ(entry(false), ui::InstallResult::started);
  EXPECT_EQ(dialogs->count(), 1u) << "translation is on: the confirmation";
  EXPECT_THAT(flow->calls(), ElementsAre("admit", "attempt 3.1.0", "spawn", "admit", "admit", "attempt 3.1.0", "spawn"));
  EXPECT_THAT(logs.lines(), IsEmpty()) << "the entry logs nothing of its own";
}

TEST_F(TrayInstall, TheUpdateEntrysInstallEndIsLoggedOnceByTheTraysAction) {
  const std::string ended = "INFO desktop_core::app::effects::tray_actions: updater: the tray's install ended code=";
  click(TrayItemId::update);
  EXPECT_THAT(logs.lines(), ElementsAre(ended + "not_ready")) << "no flow handed to the tray yet";

  ASSERT_TRUE(slot->fill(flow));
  logs.clear();
  dialogs->answer = false;
  click(TrayItemId::update);
  EXPECT_THAT(logs.lines(), ElementsAre("DEBUG desktop_core::app::update_install: updater: the install was declined",
                                        ended + "declined"));
  EXPECT_EQ(dialogs->count(), 1u);

  // The restart entry installs without asking, and a started install owns the exit: no restart of its own.
  logs.clear();
  click(TrayItemId::restart);
  EXPECT_EQ(dialogs->count(), 1u);
  EXPECT_THAT(flow->calls(), ElementsAre("admit", "admit", "attempt 3.1.0", "spawn"));
  EXPECT_THAT(exits, IsEmpty());
}

}  // namespace
