#include "core/notify/notice.hpp"

#include <gtest/gtest.h>

namespace {

namespace n = desktop_core::notify;
namespace sv = desktop_core::worker::supervisor;
using Kind = n::NoticeKind::Kind;

TEST(NoticeText, EachKindHasTheAppTitleItsBodyAndItsClickAction) {
  const struct {
    const char* what;
    n::NoticeKind kind;
    const char* language;
    n::Notice notice;
  } cases[] = {
      {"port in use", n::NoticeKind::worker(sv::WorkerErrorCode::port_in_use), "en",
       {"Velquarin", "Port 18900 is already in use.", n::ClickAction::reveal_status}},
      {"no code", n::NoticeKind::worker(sv::WorkerErrorCode::none), "en",
       {"Velquarin", "The local server could not start.", n::ClickAction::reveal_status}},
      {"entry missing", n::NoticeKind::worker(sv::WorkerErrorCode::entry_missing), "de",
       {"Velquarin", "Der lokale Server konnte nicht gestartet werden.", n::ClickAction::reveal_status}},
      {"downloaded", {Kind::update_downloaded, sv::WorkerErrorCode::none, "3.0.2"}, "en",
       {"Velquarin", "Version 3.0.2 has been downloaded. Open Velquarin to install it.",
        n::ClickAction::reveal_updates}},
      {"store damaged in a language without its own texts", {Kind::store_damaged, {}, {}}, "xx",
       {"Velquarin", "The stored data of Velquarin is damaged. Velquarin started in safe mode.",
        n::ClickAction::nothing}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(n::notice_text(c.kind, c.language), c.notice);
  }
}

TEST(NoticeText, BodyKeysAndClickActionsOfEveryKind) {
  const struct {
    n::NoticeKind kind;
    std::string_view key;
    n::ClickAction click;
  } cases[] = {
      {n::NoticeKind::worker(sv::WorkerErrorCode::crash_loop), "desktop.ux.errorCrashed",
       n::ClickAction::reveal_status},
      {n::NoticeKind::worker(sv::WorkerErrorCode::start_failed), "desktop.ux.errorStartFailed",
       n::ClickAction::reveal_status},
      {{Kind::update_error, {}, {}}, "desktop.update.error.generic", n::ClickAction::nothing},
      {{Kind::install_cancelled, {}, {}}, "desktop.notification.update_install_cancelled", n::ClickAction::nothing},
      {{Kind::install_failed, {}, {}}, "desktop.notification.update_install_failed", n::ClickAction::nothing},
      {{Kind::config_recovered, {}, {}}, "desktop.notification.config_recovered", n::ClickAction::reveal_status},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(n::notice_body_key(c.kind), c.key);
    const n::Notice notice = n::notice_text(c.kind, "en");
    EXPECT_EQ(notice.click, c.click);
    EXPECT_EQ(notice.title, "Velquarin");
    EXPECT_FALSE(notice.body.empty());
    EXPECT_NE(notice.body, c.key);
  }
}

}  // namespace
