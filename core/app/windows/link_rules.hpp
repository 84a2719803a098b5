#pragma once

// The one admission test for everything the program hands to the system's default handler: a web link, a mail
// link or the system settings page. Each opener calls it with the rule of its caller; nothing it refuses leaves
// the program. The comparisons are exact and case-sensitive: the fixed links are admitted only as the whole text,
// the maker's site host with any path, query and fragment but only in canonical form.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/net/url.hpp"

namespace desktop_core::app::windows {

// The explicit values are the ones other parts of the program store and pass around.
enum class LinkRule : std::uint8_t {
  Allowlist = 1,     // the shell's own openers (notices, dialogs): the site host and the support mail link
  Dashboard = 2,     // links the dashboard page asks for
  AppsSettings = 3,  // the apps settings page, for the removal of the older build
};

// The fixed links the rules compare against.
struct LinkValues {
  std::string_view site_host;          // "velquarin.com": 13 characters
  std::string_view support_mail_link;  // a mailto: link of 28 characters
  std::string_view store_page;         // an https link of 83 characters
  std::string_view meeting_home;       // an https link of 24 characters whose path is "/"
};

// This build's values (its build settings).
const LinkValues& build_link_values();

inline constexpr std::string_view kAppsSettingsPage = "ms-settings:appsfeatures";
// Longer dashboard links are refused before they are parsed.
inline constexpr std::size_t kDashboardLinkLimit = 2048;

// True when the URL is https without user name, password or explicit port and its serialisation is the text
// itself, byte for byte.
bool is_canonical_https(const net::url::Url& url, std::string_view text);

// The admitted link, or none when the rule refuses the text. Pure; any thread.
std::optional<net::url::Url> match_link_rule(LinkRule rule, std::string_view text);
std::optional<net::url::Url> match_link_rule(LinkRule rule, std::string_view text, const LinkValues& values);

}  // namespace desktop_core::app::windows
