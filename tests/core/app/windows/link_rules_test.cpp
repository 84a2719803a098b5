// The link rules over the shared table of cases, and the build's own fixed links.

#include "core/app/windows/link_rules.hpp"

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "build_settings.hpp"
#include "core/json/reader.hpp"

namespace {

namespace win = desktop_core::app::windows;
namespace json = desktop_core::json;
using win::LinkRule;

// Binary mode hands the bytes to the parser unchanged. A path that cannot be opened gives an empty
// string, not an error.
std::string file_text(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A missing member and one that is not a string both come back as an empty string, so callers
// cannot tell the two apart.
std::string member_text(const json::Value& object, std::string_view key) {
  const json::Value* value = object.find(key);
  return value && value->if_string() ? *value->if_string() : std::string();
}

TEST(LinkRules, AdmitWhatTheSharedTableSays) {
  const auto document = json::parse(file_text(VQ_LINK_RULE_CASES));
  ASSERT_TRUE(document) << "the case file does not parse";
  const json::Value* values = document->find("values");
  ASSERT_NE(values, nullptr);
  // These strings stay in named locals because LinkValues refers to them by view; they must
  // outlive every match in the loop below.
  const std::string host = member_text(*values, "siteHost");
  const std::string mail = member_text(*values, "supportMailLink");
  const std::string store = member_text(*values, "storePage");
  const std::string meeting = member_text(*values, "meetingHome");
  const win::LinkValues link_values{host, mail, store, meeting};

  const json::Value* cases = document->find("cases");
  ASSERT_TRUE(cases && cases->if_array());
  // A floor of 41 cases, since a loop over an empty or shortened table would pass without checking
  // anything.
  ASSERT_GT(cases->if_array()->size(), 40u);
  for (const json::Value& c : *cases->if_array()) {
    std::string text = member_text(c, "text");
    // padTo lets the table describe a long link briefly: a text of 20 bytes with padTo 100 gets 80
    // times the letter a appended. It must be an unsigned integer, and one smaller than the text
    // would cut the text short.
    if (const json::Value* pad = c.find("padTo")) text.resize(*pad->if_u64(), 'a');
    // Every case is judged under all three rules, and a case that leaves one of the three answers
    // out ends the test.
    for (const auto& [rule, name] : {std::pair{LinkRule::Allowlist, "Allowlist"},
                                     std::pair{LinkRule::Dashboard, "Dashboard"},
                                     std::pair{LinkRule::AppsSettings, "AppsSettings"}}) {
      const json::Value* expected = c.find(name);
      ASSERT_TRUE(expected && expected->if_bool()) << name << " missing for " << text.substr(0, 80);
      const auto admitted = win::match_link_rule(rule, text, link_values);
      EXPECT_EQ(admitted.has_value(), *expected->if_bool()) << name << " on \"" << text.substr(0, 80) << "\" ("
                                                             << text.size() << " bytes)";
      if (admitted) {
        EXPECT_EQ(admitted->href(), text) << "an admitted link is the text itself";
      }
    }
  }
}

// A build whose own links fail their rules would show links that never open.
TEST(LinkRules, AdmitTheBuildsOwnLinksUnderTheRulesThatNameThem) {
  const win::LinkValues& values = win::build_link_values();
  const std::string site_root = "https://" + std::string(values.site_host) + "/";
  EXPECT_EQ(site_root, build_settings::kWebsiteUrl);
  for (const std::string_view link : {std::string_view(site_root), values.support_mail_link}) {
    // Called without link values here, unlike in the table test, so the values come from the
    // matcher's own default.
    EXPECT_TRUE(win::match_link_rule(LinkRule::Allowlist, link)) << link;
    EXPECT_TRUE(win::match_link_rule(LinkRule::Dashboard, link)) << link;
  }
  // These two links tell the rules apart: the dashboard may open them, the allowlist must not.
  for (const std::string_view link : {values.store_page, values.meeting_home}) {
    EXPECT_FALSE(win::match_link_rule(LinkRule::Allowlist, link)) << link;
    EXPECT_TRUE(win::match_link_rule(LinkRule::Dashboard, link)) << link;
  }
  EXPECT_TRUE(win::match_link_rule(LinkRule::AppsSettings, win::kAppsSettingsPage));
}

}  // namespace
