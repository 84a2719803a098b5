// The import package read strictly: every member by its rule and in the reading order, the first failure named
// by its path and nothing else, the analytics files decoded from their one accepted Base64 text.

#include "core/import/package/package.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/util/base64.hpp"
#include "tests/core/import/package_fixtures.hpp"
#include "tests/support/log_capture.hpp"

namespace {

namespace pk = desktop_core::import::package;
namespace jr = desktop_core::import::journal;
using import_test::package_text;
using import_test::package_tree;
using import_test::set_member;
using import_test::text_of;

// Parses packages built from one valid fixture and checks either the values read or the path of
// the first member refused. Rules for single members run from the table kCases, whose changes are
// applied to a JSON tree that is then written out as text. Tests of the document's form and of
// repeated members edit the text itself, since a tree cannot express those inputs. The remaining
// tests cover null and number forms, a large analytics file, and the absence of values in logs and
// refusals. as_text copies secret bytes into a plain string so that they can be compared.
std::string as_text(const desktop_core::util::secret::SecretBytes& bytes) { return std::string(bytes.view()); }

TEST(ImportPackage, AValidPackageGivesEveryValueItHolds) {
  auto read = pk::parse_package(package_text());
  ASSERT_TRUE(read) << read.error().path;
  const pk::ImportPackage& p = *read;
  EXPECT_EQ(p.migration_id.text(), "5b0c1d2e-3f40-4a51-8b62-738490000001");
  EXPECT_EQ(p.stage, pk::PackageStage::final);
  // The number is larger than 32 bits can hold, so a narrowed value would show here.
  EXPECT_EQ(p.snapshot_at, 1'700'000'000'123u);
  EXPECT_EQ(p.source.bridge_version, "2.14.3");
  EXPECT_EQ(p.source.platform, jr::Platform::win32);
  EXPECT_EQ(p.source.arch, pk::SourceArch::x64);
  EXPECT_EQ(p.source.user_data_path, "C:\\Users\\u\\AppData\\Roaming\\Velquarin");
  EXPECT_EQ(p.source.install_dir, "C:\\Users\\u\\AppData\\Local\\Programs\\Velquarin");
  EXPECT_EQ(p.source.install_scope, jr::InstallScope::user);
  EXPECT_EQ(p.source.exe_path, "C:\\Users\\u\\AppData\\Local\\Programs\\Velquarin\\Velquarin.exe");
  EXPECT_EQ(p.source.uninstaller_path, "C:\\Users\\u\\AppData\\Local\\Programs\\Velquarin\\Uninstall Velquarin.exe");
  EXPECT_EQ(as_text(p.ws_auth_token), import_test::kToken);
  EXPECT_EQ(p.device_id, "device-1");
  EXPECT_EQ(p.fingerprint_v1, import_test::kFingerprint);
  EXPECT_EQ(p.settings.ui_lang, "de");
  EXPECT_EQ(p.settings.theme, pk::Theme::dark);
  // Within each group of flags neighbours have opposite values, so two adjacent members read into
  // each other's place would fail.
  EXPECT_TRUE(p.settings.start_server_on_launch);
  EXPECT_FALSE(p.settings.auto_start);
  EXPECT_TRUE(p.settings.dashboard_intro_shown);
  EXPECT_TRUE(p.settings.setup_progress.extension_connected);
  EXPECT_FALSE(p.settings.setup_progress.stt_configured);
  EXPECT_TRUE(p.settings.setup_progress.meet_joined);
  EXPECT_FALSE(p.settings.setup_progress.first_subtitle);
  EXPECT_TRUE(p.settings.settings_migrated_v1);
  EXPECT_FALSE(p.settings.setup_progress_stt_readiness_v2);
  ASSERT_TRUE(p.file(pk::AnalyticsFileKind::outbox));
  EXPECT_EQ(as_text(*p.file(pk::AnalyticsFileKind::outbox)), "outbox");
  // A file of zero bytes is present and empty, which differs from the lease metadata below, where
  // there is no file at all.
  ASSERT_TRUE(p.file(pk::AnalyticsFileKind::buffer));
  EXPECT_TRUE(p.file(pk::AnalyticsFileKind::buffer)->empty());
  EXPECT_EQ(as_text(*p.file(pk::AnalyticsFileKind::buffer_lease)), "lease");
  EXPECT_FALSE(p.file(pk::AnalyticsFileKind::buffer_lease_meta));
  EXPECT_EQ(as_text(*p.file(pk::AnalyticsFileKind::buffer_health_meta)), "health");
}

// One or more members changed (a JSON text, or none to remove it), and the path refused ("" when it passes).
struct Change {
  // The path is dotted and starts below the root, as in "source.install.scope"; the refused path
  // has "$." in front of it.
  const char* member;
  // The text is parsed as JSON, so a string carries its own quotes, and "null" sets a JSON null
  // where nullopt takes the member away. The view owns nothing: it must point at a literal or at a
  // constant that outlives the table.
  std::optional<std::string_view> value;
};
struct Case {
  // It becomes part of the test's name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  const char* name;
  // Applied in this order to a fresh valid tree, so a case lists only what differs from the valid
  // package.
  std::vector<Change> changes;
  std::string refused;
};

std::string repeat(char c, std::size_t n) { return std::string(n, c); }
// Nothing is escaped, so the text must hold no quote, backslash or control character.
std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// These constants stand above kCases because its views point into them: objects of one source file
// are initialized in the order of their definitions, and a view taken earlier would see a string
// not yet built. 15 characters are one too few for the token, 16 are just enough.
const std::string k15 = quoted(repeat('t', 15));
const std::string k16 = quoted(repeat('t', 16));
// repeat() takes a single char, while this character needs two bytes in UTF-8, hence the loop.
const std::string k16Wide = quoted([] {
  std::string s;
  for (int i = 0; i < 16; ++i) s += "\xC3\xA9";  // 16 characters, 32 bytes
  return s;
}());
// The pair straddles the upper limit: 4096 characters pass as the user data path, 4097 are refused
// there and as the token.
const std::string k4096 = quoted(repeat('p', 4096));
const std::string k4097 = quoted(repeat('p', 4097));
// Each of the two breaks one rule only: this one has the right length in the wrong case, the next
// the right case but one character too few.
const std::string kUpperFingerprint = quoted(repeat('A', 64));
const std::string kShortFingerprint = quoted(repeat('a', 63));

// Most limits appear as a pair, the last value accepted and the first refused: snapshotAt passes
// at 9007199254740991, which is 2^53 - 1, and fails at 2^53. In "QR==" the R stands for 17, binary
// 010001; its low four bits belong to no byte and must be zero, so the text is refused, while Q,
// 010000, passes. The darwin cases null one of scope and uninstaller path and leave the fixture's
// other value to be refused. In the last case the null scope breaks the win32 rule, yet exePath is
// named, because that rule is applied after the install members are read.
const Case kCases[] = {
    {"schema_v2", {{"schema", R"("velquarin.electron-import/v2")"}}, "$.schema"},
    {"schema_missing", {{"schema", std::nullopt}}, "$.schema"},
    {"migration_upper_case", {{"migrationId", R"("5B0C1D2E-3F40-4A51-8B62-738490000001")"}}, "$.migrationId"},
    {"migration_version_0", {{"migrationId", R"("5b0c1d2e-3f40-0a51-8b62-738490000001")"}}, "$.migrationId"},
    {"migration_version_9", {{"migrationId", R"("5b0c1d2e-3f40-9a51-8b62-738490000001")"}}, "$.migrationId"},
    {"migration_variant_c", {{"migrationId", R"("5b0c1d2e-3f40-4a51-cb62-738490000001")"}}, "$.migrationId"},
    {"migration_version_1", {{"migrationId", R"("5b0c1d2e-3f40-1a51-8b62-738490000001")"}}, ""},
    {"migration_version_8", {{"migrationId", R"("5b0c1d2e-3f40-8a51-bb62-738490000001")"}}, ""},
    {"stage_other", {{"stage", R"("Final")"}}, "$.stage"},
    {"stage_preflight", {{"stage", R"("preflight")"}}, ""},
    {"snapshot_fraction", {{"snapshotAt", "1.5"}}, "$.snapshotAt"},
    {"snapshot_negative", {{"snapshotAt", "-1"}}, "$.snapshotAt"},
    {"snapshot_2_53", {{"snapshotAt", "9007199254740992"}}, "$.snapshotAt"},
    {"snapshot_text", {{"snapshotAt", R"("5")"}}, "$.snapshotAt"},
    {"snapshot_zero", {{"snapshotAt", "0"}}, ""},
    {"snapshot_whole_float", {{"snapshotAt", "5.0"}}, ""},
    {"snapshot_largest", {{"snapshotAt", "9007199254740991"}}, ""},
    {"source_not_object", {{"source", "[]"}}, "$.source"},
    {"shell_other", {{"source.shell", R"("zelmo")"}}, "$.source.shell"},
    {"bridge_2_0_0", {{"source.bridgeVersion", R"("2.0.0")"}}, ""},
    {"bridge_beta", {{"source.bridgeVersion", R"("2.14.3-beta.1")"}}, ""},
    {"bridge_two_parts", {{"source.bridgeVersion", R"("2.0")"}}, "$.source.bridgeVersion"},
    {"bridge_leading_zero", {{"source.bridgeVersion", R"("02.0.0")"}}, "$.source.bridgeVersion"},
    {"bridge_empty_suffix", {{"source.bridgeVersion", R"("2.0.0-")"}}, "$.source.bridgeVersion"},
    {"bridge_plus", {{"source.bridgeVersion", R"("2.14.3+b")"}}, "$.source.bridgeVersion"},
    {"bridge_three", {{"source.bridgeVersion", R"("3.0.0")"}}, "$.source.bridgeVersion"},
    {"platform_linux", {{"source.platform", R"("linux")"}}, "$.source.platform"},
    {"arch_ia32", {{"source.arch", R"("ia32")"}}, "$.source.arch"},
    {"user_data_empty", {{"source.userDataPath", R"("")"}}, "$.source.userDataPath"},
    {"user_data_4096", {{"source.userDataPath", k4096}}, ""},
    {"user_data_4097", {{"source.userDataPath", k4097}}, "$.source.userDataPath"},
    {"install_dir_null", {{"source.install.dir", "null"}}, "$.source.install.dir"},
    {"scope_missing", {{"source.install.scope", std::nullopt}}, "$.source.install.scope"},
    {"scope_other", {{"source.install.scope", R"("system")"}}, "$.source.install.scope"},
    {"scope_machine", {{"source.install.scope", R"("machine")"}}, ""},
    {"uninstaller_missing", {{"source.install.uninstallerPath", std::nullopt}}, "$.source.install.uninstallerPath"},
    {"uninstaller_null", {{"source.install.uninstallerPath", "null"}}, ""},
    {"win32_without_scope", {{"source.install.scope", "null"}}, "$.source.install.scope"},
    {"darwin_with_scope",
     {{"source.platform", R"("darwin")"}, {"source.install.uninstallerPath", "null"}},
     "$.source.install.scope"},
    {"darwin_with_uninstaller",
     {{"source.platform", R"("darwin")"}, {"source.install.scope", "null"}},
     "$.source.install.uninstallerPath"},
    {"darwin",
     {{"source.platform", R"("darwin")"}, {"source.install.scope", "null"}, {"source.install.uninstallerPath", "null"}},
     ""},
    {"token_15", {{"secrets.wsAuthToken", k15}}, "$.secrets.wsAuthToken"},
    {"token_16", {{"secrets.wsAuthToken", k16}}, ""},
    {"token_16_characters_32_bytes", {{"secrets.wsAuthToken", k16Wide}}, ""},
    {"token_4097", {{"secrets.wsAuthToken", k4097}}, "$.secrets.wsAuthToken"},
    {"token_number", {{"secrets.wsAuthToken", "1234567890123456789"}}, "$.secrets.wsAuthToken"},
    {"secrets_missing", {{"secrets", std::nullopt}}, "$.secrets"},
    {"device_empty", {{"identity.deviceId", R"("")"}}, "$.identity.deviceId"},
    {"fingerprint_upper_case", {{"identity.fingerprintV1", kUpperFingerprint}}, "$.identity.fingerprintV1"},
    {"fingerprint_63", {{"identity.fingerprintV1", kShortFingerprint}}, "$.identity.fingerprintV1"},
    {"ui_lang_null", {{"settings.uiLang", "null"}}, ""},
    {"ui_lang_upper_case", {{"settings.uiLang", R"("EN")"}}, "$.settings.uiLang"},
    {"ui_lang_regional", {{"settings.uiLang", R"("pt-BR")"}}, "$.settings.uiLang"},
    {"ui_lang_missing", {{"settings.uiLang", std::nullopt}}, "$.settings.uiLang"},
    {"theme_null", {{"settings.theme", "null"}}, "$.settings.theme"},
    {"theme_light", {{"settings.theme", R"("light")"}}, ""},
    {"flag_number", {{"settings.autoStart", "1"}}, "$.settings.autoStart"},
    {"setup_step_missing",
     {{"settings.setupProgress.meetJoined", std::nullopt}},
     "$.settings.setupProgress.meetJoined"},
    {"migration_flag_null",
     {{"settings.migrationFlags.settingsMigratedV1", "null"}},
     "$.settings.migrationFlags.settingsMigratedV1"},
    {"outbox_unpadded", {{"analytics.outboxFile", R"("QQ")"}}, "$.analytics.outboxFile"},
    {"outbox_unused_bits", {{"analytics.outboxFile", R"("QR==")"}}, "$.analytics.outboxFile"},
    {"outbox_padding_inside", {{"analytics.outboxFile", R"("QQ==QQ==")"}}, "$.analytics.outboxFile"},
    {"outbox_padded", {{"analytics.outboxFile", R"("QQ==")"}}, ""},
    {"outbox_missing", {{"analytics.outboxFile", std::nullopt}}, "$.analytics.outboxFile"},
    {"lease_meta_bad", {{"analytics.serverBuffer.leaseMeta", R"("Q===")"}}, "$.analytics.serverBuffer.leaseMeta"},
    {"server_buffer_null", {{"analytics.serverBuffer", "null"}}, "$.analytics.serverBuffer"},
    {"unknown_members", {{"extra", R"({"any": [1, 2]})"}, {"settings.more", "7"}}, ""},
    // The earlier failure in the reading order is the one named.
    {"source_before_settings", {{"settings.theme", "null"}, {"source.arch", "null"}}, "$.source.arch"},
    {"identity_before_analytics", {{"analytics.outboxFile", "1"}, {"identity.deviceId", "1"}}, "$.identity.deviceId"},
    {"install_before_platform_rule",
     {{"source.install.scope", "null"}, {"source.install.exePath", R"("")"}},
     "$.source.install.exePath"},
};

class PackageMembers : public testing::TestWithParam<Case> {};

// Each case builds its own tree, so no change carries over into another case.
TEST_P(PackageMembers, AreReadByTheirRulesInTheReadingOrder) {
  auto tree = package_tree();
  for (const Change& change : GetParam().changes) set_member(tree, change.member, change.value);
  // The changed tree is written out again, so the parser gets a whole document as text and not the
  // tree.
  const auto read = pk::parse_package(text_of(tree));
  if (GetParam().refused.empty()) {
    EXPECT_TRUE(read) << read.error().path;
  } else {
    // The assertion ends the test here, since a successful read has no error to ask for a path.
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().path, GetParam().refused);
  }
}

// The generator names each test after its case, so a failure shows the case and not just an index.
INSTANTIATE_TEST_SUITE_P(Table, PackageMembers, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ImportPackage, TheDocumentItselfIsRefusedAtTheRoot) {
  const std::string valid = package_text();
  struct Text {
    std::string text;
    std::string refused;
  };
  // "{}" is an object, so it gets past the root and fails at schema, the first member read. The
  // other refusals concern the document as a whole: a root that is no object, empty text, a
  // character after the end, a byte order mark, a missing last character, and the byte 0xFF, which
  // can occur nowhere in UTF-8. White space after the end is allowed.
  const Text texts[] = {
      {"{}", "$.schema"},
      {"[]", "$"},
      {"", "$"},
      {"\"velquarin.electron-import/v1\"", "$"},
      {valid + "x", "$"},
      {valid + " \t\r\n", ""},
      {"\xEF\xBB\xBF" + valid, "$"},
      {valid.substr(0, valid.size() - 1), "$"},
      {valid.substr(0, 40) + "\xFF" + valid.substr(40), "$"},
  };
  for (const Text& t : texts) {
    const auto read = pk::parse_package(t.text);
    if (t.refused.empty()) {
      EXPECT_TRUE(read) << t.text;
    } else {
      ASSERT_FALSE(read) << t.text;
      EXPECT_EQ(read.error().path, t.refused) << t.text;
    }
  }
}

TEST(ImportPackage, ARepeatedMemberCountsWithItsLastOccurrence) {
  std::string text = package_text();
  // Position 1 is just behind the opening brace, so the bad stage comes before the valid one and
  // would be refused if the first occurrence counted. The theme added here sits at the root, where
  // it is an unknown member and is ignored; the one that counts is inside settings.
  text.insert(1, R"("stage":"unknown","theme":null,)");
  // 14 is the length of the text searched for, quotes and colon included. The search relies on the
  // package being written without spaces. Afterwards settings holds null and then "light", and the
  // light theme wins.
  text.replace(text.find(R"("theme":"dark")"), 14, R"("theme":null,"theme":"light")");
  const auto read = pk::parse_package(text);
  ASSERT_TRUE(read) << read.error().path;
  EXPECT_EQ(read->stage, pk::PackageStage::final);
  EXPECT_EQ(read->settings.theme, pk::Theme::light);

  // Now the order is null, "light", null: the valid value in the middle does not help, because the
  // last one is refused.
  text.replace(text.find(R"("theme":"light")"), 15, R"("theme":"light","theme":null)");
  EXPECT_EQ(pk::parse_package(text).error().path, "$.settings.theme");
}

TEST(ImportPackage, ValuesOfTheOptionalAndNumberFormsAreKept) {
  auto tree = package_tree();
  // A number written with a fraction of zero is accepted and kept as the integer 5.
  set_member(tree, "snapshotAt", "5.0");
  // These members may be null but not missing: the table refuses each of them when it is removed,
  // while null reads as an empty optional.
  set_member(tree, "settings.uiLang", "null");
  set_member(tree, "source.install.uninstallerPath", "null");
  set_member(tree, "analytics.outboxFile", "null");
  const auto read = pk::parse_package(text_of(tree));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->snapshot_at, 5u);
  EXPECT_FALSE(read->settings.ui_lang);
  EXPECT_FALSE(read->source.uninstaller_path);
  // A null file reads as no file, unlike an empty Base64 text, which would give a file of zero
  // bytes.
  EXPECT_FALSE(read->file(pk::AnalyticsFileKind::outbox));
}

// A file of every byte value and of a size that is no multiple of three reads back as it was.
TEST(ImportPackage, ALargeFileIsDecodedWhole) {
  // 1'000'001 leaves a remainder of 2 when divided by 3, so the last group is padded with one "="
  // and the text has 4 * 333'334 = 1'333'336 characters.
  std::vector<std::uint8_t> bytes(1'000'001);
  // 131 is odd, so any 256 bytes from a multiple of 256 on hold every value once. Adding i / 256
  // shifts each such run by one: byte 0 is 0 and byte 256 is 1, so a run repeated or put in its
  // neighbour's place would be noticed.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + i / 256);
  // encode_into gets only a pointer and cannot grow the string, so the full size must be there
  // before the call.
  std::string text(desktop_core::util::base64::encoded_size(bytes.size()), '\0');
  desktop_core::util::base64::encode_into(bytes, text.data());
  auto tree = package_tree();
  // The Base64 alphabet has no character that JSON escapes, so plain quotes around the text are
  // enough. The member called pending is read back as the file kind buffer.
  set_member(tree, "analytics.serverBuffer.pending", "\"" + text + "\"");
  const auto read = pk::parse_package(text_of(tree));
  ASSERT_TRUE(read);
  const auto& pending = read->file(pk::AnalyticsFileKind::buffer);
  ASSERT_TRUE(pending);
  // With both ends given, std::equal compares the lengths too, so a file cut short or with bytes
  // added fails.
  EXPECT_TRUE(std::equal(pending->begin(), pending->end(), bytes.begin(), bytes.end()));
}

// The reader logs nothing and a refusal is a path of member names alone, for any value refused.
TEST(ImportPackage, NoValueReachesALogOrARefusal) {
  // The capture starts before the first read, so that lines logged by any of the reads below would
  // be in it.
  vq_test::LogCapture logs;
  const std::string secret = "s3cr3t-v4lue-that-must-stay-in";
  // Each value breaks the rule of its own member: a token one character short, a text that is no
  // Base64 because of its hyphens, a path longer than 4096 characters, and a language that is not
  // an accepted code. The secret, or its first 15 characters, is part of each.
  const std::vector<std::pair<const char*, std::string>> refused = {
      {"secrets.wsAuthToken", quoted(secret.substr(0, 15))},
      {"analytics.outboxFile", quoted(secret)},
      {"source.userDataPath", quoted(repeat('x', 5000) + secret)},
      {"settings.uiLang", quoted(secret)},
  };
  for (const auto& [member, value] : refused) {
    auto tree = package_tree();
    set_member(tree, member, value);
    const auto read = pk::parse_package(text_of(tree));
    ASSERT_FALSE(read) << member;
    // The whole path is compared, so a refusal with a piece of the value added to it would fail.
    EXPECT_EQ(read.error().path, std::string("$.") + member);
  }
  // Checked once after the loop, so it covers the refusals of all four members together.
  EXPECT_TRUE(logs.lines().empty());
}

}  // namespace
