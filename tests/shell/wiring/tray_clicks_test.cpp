// The tray's pages: what kind 1 and kind 2 open for a language, each admitted by the links' allowlist (a page the
// allowlist refused would never open).

#include "shell/wiring/tray_clicks.hpp"

#include <gtest/gtest.h>

#include "build_settings.hpp"
#include "core/app/windows/link_rules.hpp"

namespace {

namespace wiring = velquarin_desktop_lib::wiring;
namespace win = desktop_core::app::windows;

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

}  // namespace
