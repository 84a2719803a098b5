/*
 * Checks how the text of an update manifest is read or refused, which address a manifest is
 * fetched from, and which code a fetch error reports. Small helpers assemble JSON text by hand, so
 * that bodies can also be malformed, and build up to one good Windows manifest. A table pairs that
 * manifest and its variations with the refusal expected, or with none, and runs them through
 * parse_manifest against one set of local endpoints. Separate tests then look at the fields of an
 * admitted manifest, the macOS side, the URL built from key id and bucket, and the error codes.
 */
#include "core/updater/fetch/manifest.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "tests/support/case_names.hpp"

namespace desktop_core::updater::fetch {
namespace {

using R = ManifestRefusal;

// The host set here is the one a manifest's URL must name and the one manifest_url puts in its
// address. The port shows up in neither: the expected addresses carry none, and the table refuses
// a URL that spells out 40443.
net::CloudEndpoints update_endpoints() {
  net::CloudEndpoints endpoints;
  endpoints.update_host = "localhost";
  endpoints.update_port = 40443;  // where connections go; no URL names it
  return endpoints;
}

// Each member is ready-made text of the form "name":value. A comma goes in front once the text is
// longer than the opening brace, so the first member gets none and an empty list gives {}. Nothing
// is merged or reordered, which the rows with a repeated version and with another order of members
// depend on.
std::string joined(std::initializer_list<std::string> members) {
  std::string text = "{";
  for (const std::string& member : members) {
    if (text.size() > 1) text += ",";
    text += member;
  }
  return text + "}";
}

// Both arguments are raw JSON values with their quotes included, so a row can pass 1 to put a
// number where a string belongs. The default signature holds +, / and = so that the good manifest
// covers those characters of base64 too. The doubled braces are fmt's escape for single ones.
std::string entry(std::string_view url, std::string_view signature = R"("c2lnbmVk+/==")") {
  return fmt::format(R"({{"url":{},"signature":{}}})", url, signature);
}
// The result carries its own quotes, ready for entry, and names no port.
std::string url_of(std::string_view path) { return fmt::format(R"("https://localhost{}")", path); }
std::string platforms(std::string_view value) { return fmt::format(R"("platforms":{})", value); }
std::string windows(std::string_view entry_text) {
  return platforms(fmt::format(R"({{"windows-x86_64":{}}})", entry_text));
}

// The version occurs three times in the good manifest: here, as the folder in kPath and inside the
// file name. Change them together, or the good body is refused and the rows built from it fail for
// the wrong reason.
const std::string kVersion = R"("version":"3.0.4")";
const std::string kMinOs = R"("minimumSystemVersion":"10.0.19041")";
const std::string kPath = "/zelmo/3.0.4/A-b_3.0.4_x64-setup.exe";
const std::string kPlatforms = windows(entry(url_of(kPath)));
// Built from the constants above, which must stay above it: namespace-scope strings in one file
// are initialised in the order of their definitions, and one used earlier would not be constructed
// yet.
const std::string kGood = joined({kVersion, kPlatforms, kMinOs});

// A manifest of `size` bytes: the good one with white space after it.
std::string padded(std::size_t size) { return kGood + std::string(size - kGood.size(), ' '); }
// The good manifest with one more member whose value nests `levels` arrays (the top object is one level).
std::string nested(std::size_t levels) {
  // The top object is one level, so nested(127) holds 126 arrays. That still parses and is refused
  // as shape, for the unknown member; one more level makes the parser itself give up with
  // not_json. The value of levels must be at least 1, since the subtraction would wrap at 0.
  const std::string deep = std::string(levels - 1, '[') + std::string(levels - 1, ']');
  return joined({kVersion, kPlatforms, kMinOs, R"("deep":)" + deep});
}

struct Case {
  std::string name;
  std::string body;
  std::optional<R> refusal;  // none: read
};
// gtest finds this by argument lookup. Without it a failing row would be shown as the raw bytes of
// the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ManifestChecks : public testing::TestWithParam<Case> {};

// The table is read as Windows, which the argument true selects. A row with a refusal must fail
// with exactly that one; a row without must be admitted with version 3.0.4, which the admitted
// rows all state.
TEST_P(ManifestChecks, TheFirstFailingCheckDecides) {
  const Case& c = GetParam();
  const auto manifest = parse_manifest(c.body, true, update_endpoints());
  if (c.refusal) {
    // Has to be an ASSERT: error() may not be called on a result that holds a manifest, so the
    // test must stop here if the body was admitted.
    ASSERT_FALSE(manifest) << manifest->url.href();
    EXPECT_EQ(display(manifest.error()), display(*c.refusal));
  } else {
    ASSERT_TRUE(manifest) << display(manifest.error());
    EXPECT_EQ(manifest->version, (util::version::Version{3, 0, 4}));
  }
}

// Limits are tested on both sides: 16384 bytes pass and 16385 do not, and likewise 4096 and 4097
// for notes, 64 and 65 for pub_date and for the file name's prefix. Some rows break several rules
// and so fix the order of the checks. The body of {} lacks everything and is refused for its
// version; the row with the 3.0.3 folder also has 3.0.3 in its file name and is refused for its
// url. Port 443 and an upper-case host are admitted, because parsing a URL drops the default port
// of https and lowers the host.
INSTANTIATE_TEST_SUITE_P(
    Table, ManifestChecks,
    testing::Values(
        Case{"good", kGood, std::nullopt},
        Case{"members in another order", joined({kMinOs, kPlatforms, kVersion}), std::nullopt},
        Case{"notes and pub_date at their caps",
             joined({kVersion, fmt::format(R"("notes":"{}")", std::string(4096, 'n')),
                     fmt::format(R"("pub_date":"{}")", std::string(64, 'd')), kPlatforms, kMinOs}),
             std::nullopt},
        Case{"16384 bytes", padded(16384), std::nullopt},
        Case{"16385 bytes", padded(16385), R::too_large},
        Case{"empty", "", R::not_json},
        Case{"trailing text", kGood + "x", R::not_json},
        Case{"not UTF-8", joined({kVersion, kPlatforms, kMinOs, "\"notes\":\"\xff\""}), R::not_json},
        Case{"127 levels", nested(127), R::shape},
        Case{"128 levels", nested(128), R::not_json},
        Case{"version repeated", joined({kVersion, kPlatforms, kMinOs, R"("version":"3.0.5")"}), R::shape},
        Case{"an array", "[]", R::shape},
        Case{"a sixth member", joined({kVersion, kPlatforms, kMinOs, R"("notes":"")", R"("pub_date":"")", R"("x":1)"}),
             R::shape},
        Case{"pub_date of 65 bytes", joined({kVersion, fmt::format(R"("pub_date":"{}")", std::string(65, 'd')),
                                             kPlatforms, kMinOs}),
             R::shape},
        Case{"pub_date a number", joined({kVersion, R"("pub_date":1)", kPlatforms, kMinOs}), R::shape},
        Case{"notes of 4097 bytes", joined({kVersion, fmt::format(R"("notes":"{}")", std::string(4097, 'n')),
                                            kPlatforms, kMinOs}),
             R::shape},
        Case{"nothing", "{}", R::version},
        Case{"version of two parts", joined({R"("version":"3.0")", kPlatforms, kMinOs}), R::version},
        Case{"version a number", joined({R"("version":3)", kPlatforms, kMinOs}), R::version},
        Case{"no platforms", joined({kVersion, kMinOs}), R::platforms},
        Case{"both platform keys",
             joined({kVersion,
                     platforms(fmt::format(R"({{"windows-x86_64":{},"darwin-aarch64":{}}})", entry(url_of(kPath)),
                                           entry(url_of(kPath)))),
                     kMinOs}),
             R::platforms},
        Case{"the other platform only",
             joined({kVersion, platforms(fmt::format(R"({{"darwin-aarch64":{}}})", entry(url_of(kPath)))), kMinOs}),
             R::platforms},
        Case{"an entry with a third member",
             joined({kVersion, windows(fmt::format(R"({{"url":{},"signature":"c2ln","x":1}})", url_of(kPath))),
                     kMinOs}),
             R::shape},
        Case{"an entry without its signature",
             joined({kVersion, windows(fmt::format(R"({{"url":{},"x":"c2ln"}})", url_of(kPath))), kMinOs}), R::shape},
        Case{"a query", joined({kVersion, windows(entry(url_of(kPath + "?a=1"))), kMinOs}), R::url},
        Case{"a fragment", joined({kVersion, windows(entry(url_of(kPath + "#a"))), kMinOs}), R::url},
        Case{"http", joined({kVersion, windows(entry("\"http://localhost" + kPath + "\"")), kMinOs}), R::url},
        Case{"a user name", joined({kVersion, windows(entry("\"https://u@localhost" + kPath + "\"")), kMinOs}),
             R::url},
        Case{"port 8443", joined({kVersion, windows(entry("\"https://localhost:8443" + kPath + "\"")), kMinOs}),
             R::url},
        Case{"the connections' own port",
             joined({kVersion, windows(entry("\"https://localhost:40443" + kPath + "\"")), kMinOs}), R::url},
        Case{"port 443", joined({kVersion, windows(entry("\"https://localhost:443" + kPath + "\"")), kMinOs}),
             std::nullopt},
        Case{"the host in upper case", joined({kVersion, windows(entry("\"https://LOCALHOST" + kPath + "\"")), kMinOs}),
             std::nullopt},
        Case{"another host", joined({kVersion, windows(entry("\"https://example.com" + kPath + "\"")), kMinOs}),
             R::url},
        Case{"a url that is no URL", joined({kVersion, windows(entry(R"("https://")")), kMinOs}), R::url},
        Case{"a url that is a number", joined({kVersion, windows(entry("1")), kMinOs}), R::url},
        Case{"another version's folder",
             joined({kVersion, windows(entry(url_of("/zelmo/3.0.3/a_3.0.3_x64-setup.exe"))), kMinOs}), R::url},
        Case{"four segments",
             joined({kVersion, windows(entry(url_of("/zelmo/3.0.4/a/b_3.0.4_x64-setup.exe"))), kMinOs}), R::url},
        Case{"another first segment",
             joined({kVersion, windows(entry(url_of("/zelma/3.0.4/a_3.0.4_x64-setup.exe"))), kMinOs}), R::url},
        Case{"an empty prefix", joined({kVersion, windows(entry(url_of("/zelmo/3.0.4/_3.0.4_x64-setup.exe"))), kMinOs}),
             R::file_name},
        Case{"a prefix of 65", joined({kVersion, windows(entry(url_of("/zelmo/3.0.4/" + std::string(65, 'a') +
                                                                      "_3.0.4_x64-setup.exe"))),
                                       kMinOs}),
             R::file_name},
        Case{"a prefix of 64", joined({kVersion, windows(entry(url_of("/zelmo/3.0.4/" + std::string(64, 'a') +
                                                                      "_3.0.4_x64-setup.exe"))),
                                       kMinOs}),
             std::nullopt},
        Case{"a dot in the prefix",
             joined({kVersion, windows(entry(url_of("/zelmo/3.0.4/a.b_3.0.4_x64-setup.exe"))), kMinOs}), R::file_name},
        Case{"the macOS suffix",
             joined({kVersion, windows(entry(url_of("/zelmo/3.0.4/a_3.0.4_aarch64.app.tar.gz"))), kMinOs}),
             R::file_name},
        Case{"an empty signature", joined({kVersion, windows(entry(url_of(kPath), R"("")")), kMinOs}), R::signature},
        Case{"a signature beyond base64", joined({kVersion, windows(entry(url_of(kPath), R"("c2ln-")")), kMinOs}),
             R::signature},
        Case{"a signature that is a number", joined({kVersion, windows(entry(url_of(kPath), "1")), kMinOs}),
             R::signature},
        Case{"no minimum", joined({kVersion, kPlatforms}), R::min_os_missing},
        Case{"a minimum of 10.0", joined({kVersion, kPlatforms, R"("minimumSystemVersion":"10.0")"}),
             R::min_os_invalid},
        Case{"a minimum of 11.0.1", joined({kVersion, kPlatforms, R"("minimumSystemVersion":"11.0.1")"}),
             R::min_os_invalid},
        Case{"a minimum that is a number", joined({kVersion, kPlatforms, R"("minimumSystemVersion":10)"}),
             R::min_os_invalid}),
    [](const auto& info) { return vq_test::row_name(info.index, info.param.name); });

TEST(Manifest, AReadManifestKeepsWhatTheChecksAdmitted) {
  const auto windows_read = parse_manifest(kGood, true, update_endpoints());
  ASSERT_TRUE(windows_read);
  EXPECT_EQ(windows_read->url.href(), "https://localhost" + kPath);
  EXPECT_EQ(windows_read->file_name, "A-b_3.0.4_x64-setup.exe");
  EXPECT_EQ(windows_read->signature, "c2lnbmVk+/==");
  // Only the build number of 10.0.19041 is kept for Windows.
  EXPECT_EQ(windows_read->min_os, OsVersion(WindowsBuild{19041}));

  // The suffix .app.tar.gz, refused as a file name in the Windows table, is the right one here,
  // where the manifest is read with false.
  const std::string mac = joined(
      {kVersion,
       platforms(fmt::format(R"({{"darwin-aarch64":{}}})",
                             entry(url_of("/zelmo/3.0.4/Velquarin_3.0.4_aarch64.app.tar.gz")))),
       R"("minimumSystemVersion":"13.1")"});
  const auto mac_read = parse_manifest(mac, false, update_endpoints());
  ASSERT_TRUE(mac_read) << display(mac_read.error());
  EXPECT_EQ(mac_read->file_name, "Velquarin_3.0.4_aarch64.app.tar.gz");
  // The minimum 13.1 has two parts; the absent third is read as 0.
  EXPECT_EQ(mac_read->min_os, OsVersion(OsTriple{13, 1, 0}));
  // The good manifest has only the Windows key, so the same text is refused when it is read for
  // macOS.
  EXPECT_EQ(parse_manifest(kGood, false, update_endpoints()).error(), R::platforms);

  // Without an update host nothing is admitted.
  EXPECT_EQ(parse_manifest(kGood, true, net::CloudEndpoints{}).error(), R::url);
}

TEST(ManifestAddress, TheKeyIdBackwardsInHexAndOneDigitOfBucket) {
  // The last byte differs from the run before it, so the order is plain to see: 0x0A comes first
  // in the address and 0x01 last, giving 0A07060504030201. Each byte takes two upper-case digits.
  const std::array<std::uint8_t, 8> key_id = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x0A};
  const auto windows_url = manifest_url(update_endpoints(), key_id, true, 3);
  ASSERT_TRUE(windows_url);
  EXPECT_EQ(windows_url->href(), "https://localhost/zelmo/windows-x86_64/stable/0A07060504030201/b3.json");
  // The zero bytes in the middle must keep both their digits, or the id would come out shorter
  // than 16. Bucket 9 is the highest that fits the one digit.
  const auto mac_url = manifest_url(update_endpoints(), {0xAB, 0, 0, 0, 0, 0, 0, 0xFF}, false, 9);
  ASSERT_TRUE(mac_url);
  EXPECT_EQ(mac_url->href(), "https://localhost/zelmo/darwin-aarch64/stable/FF000000000000AB/b9.json");

  // A bucket of 10 or more gets no address at all; it is neither cut to one digit nor written with
  // two.
  EXPECT_FALSE(manifest_url(update_endpoints(), key_id, true, 10));
  EXPECT_FALSE(manifest_url(update_endpoints(), key_id, true, 255));
  // "https:///zelmo/..." would read as the host "zelmo".
  EXPECT_FALSE(manifest_url(net::CloudEndpoints{}, key_id, true, 3));
}

// A refusal or a signature fault puts its reason after a colon, while the other kinds are a bare
// word. The prefix is what separates the two codes for size: too_large is the fetch error's own
// kind, refused:too_large the manifest's refusal. Failures from HTTP report their own names, such
// as redirect.
TEST(FetchError, CodesNameTheKindAndTheReason) {
  EXPECT_EQ(FetchError::of(FetchErrorKind::network).code(), "network");
  EXPECT_EQ(FetchError::of(FetchErrorKind::status).code(), "status");
  EXPECT_EQ(FetchError::of(FetchErrorKind::too_large).code(), "too_large");
  EXPECT_EQ(FetchError::of(FetchErrorKind::io).code(), "io");
  EXPECT_EQ(FetchError::refused(R::min_os_invalid).code(), "refused:min_os_invalid");
  EXPECT_EQ(FetchError::refused(R::too_large).code(), "refused:too_large");
  EXPECT_EQ(FetchError::signature(SignatureFault::key_id).code(), "signature:key_id");
  EXPECT_EQ(FetchError::from_http(net::http::HttpFailure::redirect).code(), "redirect");
  EXPECT_EQ(FetchError::from_http(net::http::HttpFailure::cancelled).code(), "cancelled");
}

}  // namespace
}  // namespace desktop_core::updater::fetch
