// The URL reader against the standard's serialisations (each href below is what a WHATWG parser, Node's URL,
// gives for the text), and its refusals.

#include "core/net/url.hpp"

#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/case_names.hpp"

namespace {

namespace url = desktop_core::net::url;
using url::UrlError;

struct Case {
  std::string text;
  std::optional<std::string> href;  // none: refused with `error`
  UrlError error = UrlError::invalid;
};
void PrintTo(const Case& c, std::ostream* os) { *os << vq_test::quoted(c.text); }

Case ok(std::string text, std::string href) { return {std::move(text), std::move(href)}; }
Case refused(std::string text, UrlError error = UrlError::invalid) { return {std::move(text), std::nullopt, error}; }

class Serialisation : public testing::TestWithParam<Case> {};

TEST_P(Serialisation, IsTheStandardsOrARefusal) {
  const Case& c = GetParam();
  const auto parsed = url::parse(c.text);
  if (c.href) {
    ASSERT_TRUE(parsed) << url::display(parsed.error());
    EXPECT_EQ(parsed->href(), *c.href);
  } else {
    ASSERT_FALSE(parsed) << parsed->href();
    EXPECT_EQ(parsed.error(), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Serialisation,
    testing::Values(
        // Already canonical.
        ok("https://velquarin.com/", "https://velquarin.com/"),
        ok("https://velquarin.com/de/download/?a=1&b=%20#top", "https://velquarin.com/de/download/?a=1&b=%20#top"),
        // Scheme and host to lower case, default ports dropped, an empty port is none.
        ok("HtTpS://VelQuarin.COM/A", "https://velquarin.com/A"), ok("https://a.com:443/", "https://a.com/"),
        ok("https://a.com:0443/", "https://a.com/"), ok("https://a.com:/", "https://a.com/"),
        ok("http://a.com:80/", "http://a.com/"), ok("wss://a.com:443/x", "wss://a.com/x"),
        ok("https://a.com:8443/", "https://a.com:8443/"),
        // Slashes: any run, either way round; a missing path is "/".
        ok("https:velquarin.com", "https://velquarin.com/"), ok("https:/velquarin.com/", "https://velquarin.com/"),
        ok("https:\\\\velquarin.com\\a\\b", "https://velquarin.com/a/b"), ok("https://a.com", "https://a.com/"),
        ok("https://a.com?", "https://a.com/?"), ok("https://a.com#", "https://a.com/#"),
        // Clean-up of the text.
        ok(" \x01https://a.com/ ", "https://a.com/"), ok("https://a.com/\ta\nb\r", "https://a.com/ab"),
        ok("ht\ttps://a.c\nom:4\t43/", "https://a.com/"),
        // User info: percent-encoded, the first ":" splits, every "@" but the last belongs to it.
        ok("https://user:@a.com/", "https://user@a.com/"), ok("https://@a.com/", "https://a.com/"),
        ok("https://a@b@c.com/", "https://a%40b@c.com/"), ok("https://a:b:c@d.com/", "https://a:b%3Ac@d.com/"),
        // Host: percent-decoded before the checks; IPv4 in its number forms.
        ok("https://a%41.com/", "https://aa.com/"), ok("https://A%2eCOM/", "https://a.com/"),
        ok("https://a..com/", "https://a..com/"), ok("https://a.com./", "https://a.com./"),
        ok("https://0x7f.1/", "https://127.0.0.1/"), ok("https://1.2.3/", "https://1.2.0.3/"),
        ok("https://1.256/", "https://1.0.1.0/"), ok("https://0x/", "https://0.0.0.0/"),
        ok("https://010.0.0.1/", "https://8.0.0.1/"),
        ok("https://2130706433/", "https://127.0.0.1/"), ok("https://0x7F000001/", "https://127.0.0.1/"),
        // Path: dot segments, percent-encoding.
        ok("https://a.com/a/../../..", "https://a.com/"), ok("https://a.com/a/.", "https://a.com/a/"),
        ok("https://a.com/%2e%2E/x/./y/%2e", "https://a.com/x/y/"), ok("https://a.com/a/%2E%2e/", "https://a.com/"),
        ok("https://a.com/a b`{}\"<>", "https://a.com/a%20b%60%7B%7D%22%3C%3E"),
        ok("https://a.com/\xc3\xa9", "https://a.com/%C3%A9"), ok("https://a.com/%zz%41", "https://a.com/%zz%41"),
        // Query and fragment sets; the query of a special URL also encodes "'".
        ok("https://a.com?q=\xc3\xa9\"<>'", "https://a.com/?q=%C3%A9%22%3C%3E%27"),
        ok("https://a.com/#\xc3\xa9`x#y", "https://a.com/#%C3%A9%60x#y"), ok("https://a.com/?a#b?c", "https://a.com/?a#b?c"),
        // Opaque paths: kept but for controls and non-ASCII; the query keeps "'".
        ok("mailto:support@velquarin.com", "mailto:support@velquarin.com"),
        ok("MAILTO:a b?c d'#e f", "mailto:a b?c%20d'#e%20f"), ok("mailto:\xc3\xa9", "mailto:%C3%A9"),
        ok("ms-settings:appsfeatures", "ms-settings:appsfeatures"), ok("ms-settings:", "ms-settings:"),
        // Refused by the standard.
        refused(""), refused("velquarin.com/a"), refused("1https://a.com/"), refused("https//a.com"),
        refused("https://"), refused("https://user@/"), refused("https://a b.com/"), refused("https://a%2Fb.com/"),
        refused("https://a<b.com/"), refused("https://a%00b.com/"), refused("https://a.com:65536/"),
        refused("https://a.com:1a/"), refused("https://:443/"), refused("https://1.2.3.4.5/"), refused("https://a.1/"),
        refused("https://a.com.09/"), refused("https://09/"), refused("https://4294967296/"),
        refused("https://1.2.3.256/"), refused("https://a.com/\xff"), refused("https://%ff.com/"),
        // Forms this reader leaves out.
        refused("https://[::1]/", UrlError::unsupported), refused("https://\xc3\xa9.com/", UrlError::unsupported),
        refused("https://xn--9ca.com/", UrlError::unsupported), refused("https://\xe2\x84\xaa.com/", UrlError::unsupported), refused("file:///tmp/x", UrlError::unsupported),
        refused("ms-settings:/x", UrlError::unsupported), refused("foo://host/", UrlError::unsupported)),
    [](const testing::TestParamInfo<Case>& info) { return vq_test::row_name(info.index, info.param.text); });

TEST(UrlParts, AreTheStandardsRecord) {
  const auto parsed = url::parse("HTTPS://me:pw@Velquarin.com:8443/a/./b?x=1#f");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->scheme(), "https");
  EXPECT_EQ(parsed->username(), "me");
  EXPECT_EQ(parsed->password(), "pw");
  EXPECT_EQ(parsed->host(), "velquarin.com");
  EXPECT_EQ(parsed->port(), 8443);
  EXPECT_FALSE(parsed->has_opaque_path());
  EXPECT_EQ(parsed->path(), "/a/b");
  EXPECT_EQ(parsed->query(), "x=1");
  EXPECT_EQ(parsed->fragment(), "f");

  const auto mail = url::parse("mailto:support@velquarin.com?subject=Hi");
  ASSERT_TRUE(mail);
  EXPECT_EQ(mail->host(), std::nullopt);
  EXPECT_TRUE(mail->has_opaque_path());
  EXPECT_EQ(mail->path(), "support@velquarin.com");
  EXPECT_EQ(mail->query(), "subject=Hi");
  EXPECT_EQ(mail->fragment(), std::nullopt);
}

}  // namespace
