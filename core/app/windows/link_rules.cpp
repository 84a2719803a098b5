/*
 * Decides whether a link may be opened by comparing the text and its parsed form with fixed
 * values. match_link_rule selects the checks by rule and returns the parsed URL, so callers can
 * open what was checked. The overload without values uses the build's own; the other takes them
 * from the caller.
 */
#include "core/app/windows/link_rules.hpp"

#include "build_settings.hpp"

namespace desktop_core::app::windows {
namespace {

std::optional<net::url::Url> parsed(std::string_view text) {
  auto url = net::url::parse(text);
  if (!url) return std::nullopt;
  return std::move(*url);
}

bool on_site_host(const net::url::Url& url, std::string_view text, const LinkValues& values) {
  return is_canonical_https(url, text) && url.host() == values.site_host;
}

}  // namespace

const LinkValues& build_link_values() {
  static const LinkValues values{build_settings::kSiteHost, build_settings::kSupportMailLink,
                                 build_settings::kExtensionStoreUrl, build_settings::kMeetingHomeUrl};
  return values;
}

bool is_canonical_https(const net::url::Url& url, std::string_view text) {
  // Text that the parser rewrites fails the last comparison, even when the single parts look
  // right.
  return url.scheme() == "https" && url.username().empty() && url.password().empty() && !url.port() &&
         url.href() == text;
}

std::optional<net::url::Url> match_link_rule(LinkRule rule, std::string_view text) {
  return match_link_rule(rule, text, build_link_values());
}

std::optional<net::url::Url> match_link_rule(LinkRule rule, std::string_view text, const LinkValues& values) {
  switch (rule) {
    case LinkRule::Allowlist: {
      auto url = parsed(text);
      if (!url) return std::nullopt;
      // Tested before the site host, because a mailto link could not pass the https check.
      if (text == values.support_mail_link) return url;
      if (on_site_host(*url, text, values)) return url;
      return std::nullopt;
    }
    case LinkRule::Dashboard: {
      // The size is in bytes: 2048 passes, 2049 is refused.
      if (text.size() > kDashboardLinkLimit) return std::nullopt;
      auto url = parsed(text);
      if (!url) return std::nullopt;
      if (text == values.support_mail_link) {
        // Unlike Allowlist, this rule also wants the serialised mail link to equal the fixed one.
        if (url->href() == values.support_mail_link) return url;
        return std::nullopt;
      }
      if (!is_canonical_https(*url, text)) return std::nullopt;
      if (url->host() == values.site_host || text == values.store_page || text == values.meeting_home) return url;
      return std::nullopt;
    }
    case LinkRule::AppsSettings: {
      if (text != kAppsSettingsPage) return std::nullopt;
      auto url = parsed(text);
      if (!url || url->href() != kAppsSettingsPage) return std::nullopt;
      return url;
    }
  }
  // A value outside the enumerators admits nothing.
  return std::nullopt;
}

}  // namespace desktop_core::app::windows
