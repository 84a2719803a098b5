/*
 * Checks how updater settings become a configuration or are refused with exactly one reason. Every
 * row starts from settings that are valid on both Windows and macOS, changes something and names
 * the expected refusal, if any. Rows with two faults fix the order of the checks: the target
 * first, then the development switches, the key and the version. The signing rules depend on the
 * platform, and the last test pins the number and name of each refusal.
 */
#include "core/updater/config.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/support/case_names.hpp"
#include "tests/support/update_signer.hpp"

namespace desktop_core::updater {
namespace {

// An empty refusal, written {} in the table, means that the settings must be accepted.
struct ConfigCase {
  std::string what;
  Target target;
  std::function<void(UpdaterSettings&)> change;
  std::optional<std::string_view> refusal;  // the code's name; none when accepted
};

// GoogleTest finds this by the argument's type and prints the row's name in messages instead of
// the raw bytes of the struct.
void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.what; }

// The key text put into the settings and the key id checked afterwards come from the same signer,
// so a match shows that the key was really decoded.
class BuildConfig : public testing::TestWithParam<ConfigCase> {
 protected:
  const vq_test::UpdateSigner& signer() const { return signer_; }

 private:
  vq_test::UpdateSigner signer_;
};

TEST_P(BuildConfig, RefusesInItsOrder) {
  UpdaterSettings settings;
  settings.current_version = "3.0.2";
  settings.public_key = signer().public_key_text();
  // Set for Windows rows too, where it must have no effect on the result.
  settings.team_id = "ABCDE12345";
  GetParam().change(settings);
  const auto config = build_config(settings, GetParam().target, "/data/app.velquarin.desktop");
  if (GetParam().refusal) {
    // Fatal, because the error below may be read only if there is no configuration.
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(display(config.error()), *GetParam().refusal);
    return;
  }
  ASSERT_TRUE(config.has_value()) << display(config.error());
  EXPECT_EQ(config->updates_dir, "/data/app.velquarin.desktop/updates");
  EXPECT_EQ(config->public_key.key_id, signer().key_id());
  EXPECT_EQ(config->current_version, (util::version::Version{3, 0, 2}));
  EXPECT_EQ(config->target, GetParam().target);
  // The team survives only for macOS; on Windows it is dropped even when it was valid.
  EXPECT_EQ(config->team_id, GetParam().target == Target::macos ? std::optional<std::string>("ABCDE12345")
                                                                 : std::nullopt);
}

// For rows where the base settings or the target alone decide the outcome.
const auto keep = [](UpdaterSettings&) {};

INSTANTIATE_TEST_SUITE_P(
    Table, BuildConfig,
    testing::Values(
        ConfigCase{"windows accepted", Target::windows, keep, {}},
        ConfigCase{"macos accepted", Target::macos, keep, {}},
        ConfigCase{"no target before all else", Target::none,
                   [](UpdaterSettings& s) {
                     // Three faults at once, no target, no key and both switches on, and the
                     // target is the one reported.
                     s.public_key.reset();
                     s.dev_switches = {true, true};
                   },
                   "no_target"},
        ConfigCase{"a byte beyond the targets is none", static_cast<Target>(7), keep, "no_target"},
        ConfigCase{"first development switch whatever the key", Target::windows,
                   [](UpdaterSettings& s) {
                     // Either switch is enough for the refusal. With the key missing as well, the
                     // switch still wins; the next row shows that a good key does not help.
                     s.public_key.reset();
                     s.dev_switches[0] = true;
                   },
                   "dev_needs_local_feed"},
        ConfigCase{"second development switch with a good key", Target::windows,
                   [](UpdaterSettings& s) { s.dev_switches[1] = true; }, "dev_needs_local_feed"},
        ConfigCase{"no key before a bad version", Target::windows,
                   [](UpdaterSettings& s) {
                     // Version 3.0 has only two parts and would be refused on its own, yet the
                     // missing key is reported.
                     s.public_key.reset();
                     s.current_version = "3.0";
                   },
                   "no_key"},
        ConfigCase{"an empty key", Target::windows, [](UpdaterSettings& s) { s.public_key = ""; }, "no_key"},
        ConfigCase{"a key that does not decode", Target::windows,
                   [](UpdaterSettings& s) {
                     // The text looks like a key but is refused as bad_key, not no_key, which is
                     // kept for an absent or empty one. The bad version beside it shows that the
                     // key is decoded first.
                     s.public_key = "untrusted comment: minisign public key\nRWQf6LRCGA9i53mlYecO4IzT51TGPpvW";
                     s.current_version = "3.0";
                   },
                   "bad_key"},
        ConfigCase{"a version of two parts", Target::windows, [](UpdaterSettings& s) { s.current_version = "3.0"; },
                   "bad_version"},
        ConfigCase{"a version with a leading zero", Target::windows,
                   [](UpdaterSettings& s) { s.current_version = "3.00.2"; }, "bad_version"},
        ConfigCase{"ad hoc on windows", Target::windows, [](UpdaterSettings& s) { s.ad_hoc = true; }, "no_ad_hoc"},
        ConfigCase{"ad hoc on macos", Target::macos, [](UpdaterSettings& s) { s.ad_hoc = true; }, "no_team"},
        ConfigCase{"no team on macos", Target::macos, [](UpdaterSettings& s) { s.team_id.reset(); }, "no_team"},
        ConfigCase{"a team of 9 characters on macos", Target::macos,
                   [](UpdaterSettings& s) { s.team_id = "ABCDE1234"; }, "no_team"},
        ConfigCase{"a team with a lower-case letter on macos", Target::macos,
                   [](UpdaterSettings& s) { s.team_id = "ABCDe12345"; }, "no_team"},
        ConfigCase{"a team of 9 characters ignored on windows", Target::windows,
                   [](UpdaterSettings& s) { s.team_id = "ABCDE1234"; }, {}},
        ConfigCase{"a team with a lower-case letter ignored on windows", Target::windows,
                   [](UpdaterSettings& s) { s.team_id = "abcde12345"; }, {}}),
    [](const auto& info) { return vq_test::row_name(info.index, info.param.what); });

TEST(ConfigRefusal, CodesAndNames) {
  // The rows stand in the order of their numeric codes, starting at 0, since the loop takes the
  // position as the expected code. A refusal inserted in the middle of the enum shifts the later
  // codes and fails here.
  const std::pair<ConfigRefusal, std::string_view> table[] = {
      {ConfigRefusal::no_key, "no_key"},
      {ConfigRefusal::bad_key, "bad_key"},
      {ConfigRefusal::bad_version, "bad_version"},
      {ConfigRefusal::no_target, "no_target"},
      {ConfigRefusal::dev_needs_local_feed, "dev_needs_local_feed"},
      {ConfigRefusal::no_team, "no_team"},
      {ConfigRefusal::no_ad_hoc, "no_ad_hoc"},
  };
  for (std::size_t code = 0; code < std::size(table); ++code) {
    EXPECT_EQ(static_cast<std::size_t>(table[code].first), code);
    EXPECT_EQ(display(table[code].first), table[code].second);
  }
}

}  // namespace
}  // namespace desktop_core::updater
