// The state record's parts: the identity text, and which offer matches an install under each form of path.

#include "core/app/electron_cleanup/run/state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/updater/nsis/path_form.hpp"

namespace {

namespace run = desktop_core::app::electron_cleanup::run;
namespace nsis = desktop_core::updater::nsis;

// Checks the text form in both directions: the first number fills the 16 hex digits before the
// dash, the other two fill 16 each after it, so a text is 49 characters long. {0xc0ffee, 0x1,
// 0xab} shows the zero padding and the order of the numbers, and the all-ones row shows that no
// digit is lost at full width.
TEST(FileIdentity, IsSixteenDigitsADashAndThirtyTwo) {
  const std::vector<std::pair<run::FileIdentity, std::string>> identities = {
      {{0, 0, 0}, "0000000000000000-00000000000000000000000000000000"},
      {{0xc0ffee, 0x1, 0xab}, "0000000000c0ffee-000000000000000100000000000000ab"},
      {{~0ull, ~0ull, ~0ull}, "ffffffffffffffff-ffffffffffffffffffffffffffffffff"},
  };
  for (const auto& [identity, text] : identities) {
    EXPECT_EQ(run::file_identity_text(identity), text);
    EXPECT_EQ(run::parse_file_identity(text), identity) << text;
  }
  const std::string good = "0000000000c0ffee-000000000000000100000000000000ab";
  for (const std::string& text : {
           // Each text breaks one rule of the form, and the parser must refuse it rather than
           // repair it. Several keep the right length of 49, so a check of the length alone would
           // let them through.
           good.substr(1),                                           // 48 characters
           good + "0",                                               // 50
           std::string("0000000000C0FFEE-000000000000000100000000000000ab"),  // upper case
           std::string("0000000000c0ffe-e000000000000000100000000000000ab"),  // the "-" moved
           std::string("0000000000c0ffee_000000000000000100000000000000ab"),  // another separator
           std::string("+000000000c0ffee-000000000000000100000000000000ab"),  // a sign
           std::string("0000000000c0ffee-0000000000000001-0000000000000ab"),  // a second "-"
           std::string("0000000000c0ffee-00000000000000010000000000000 ab"),  // a blank
           std::string(),
       }) {
    EXPECT_EQ(run::parse_file_identity(text), std::nullopt) << text;
  }
}

// An offer whose only meaningful parts here are scope and directory; the declined outcome and the
// two empty optionals are the same in every case, so they can't decide a match.
run::CleanupOffer offer(run::InstallScope scope, std::string dir) {
  return run::CleanupOffer{scope, std::move(dir), run::CleanupOutcome::declined, std::nullopt, std::nullopt};
}

run::CleanupInstall install(run::InstallScope scope, std::string dir_physical) {
  run::CleanupInstall found;
  found.scope = scope;
  found.dir_text = "elsewhere";  // offers name the physical directory, never the record's text
  found.dir_physical = std::move(dir_physical);
  return found;
}

TEST(FindMatchingOffer, SameScopeAndSameDirectoryUnderThePathForm) {
  using run::InstallScope;
  const nsis::PathForm& windows = nsis::windows_form();
  const nsis::PathForm& posix = nsis::posix_form();
  struct Case {
    std::string what;
    const nsis::PathForm* form;
    std::vector<run::CleanupOffer> offers;
    run::CleanupInstall install;
    // Index into offers, not a copy of the offer; nullopt when none matches.
    std::optional<std::size_t> position;
  };
  const std::vector<Case> cases = {
      {"Windows components ignore ASCII case", &windows,
       {offer(InstallScope::user, "C:\\Other"), offer(InstallScope::user, "\\\\?\\C:\\Users\\A\\Old\\")},
       install(InstallScope::user, "c:/users/a//old"), 1},
      {"the first of two that match", &windows,
       {offer(InstallScope::user, "C:\\Old"), offer(InstallScope::user, "c:\\old")},
       install(InstallScope::user, "C:\\Old"), 0},
      {"another scope never matches", &windows, {offer(InstallScope::machine, "C:\\Old")},
       install(InstallScope::user, "C:\\Old"), std::nullopt},
      {"another directory", &windows, {offer(InstallScope::user, "C:\\Old")}, install(InstallScope::user, "C:\\Older"),
       std::nullopt},
      {"POSIX paths normalised", &posix, {offer(InstallScope::user, "/opt//old/./app/")},
       install(InstallScope::user, "/opt/old/app"), 0},
      {"POSIX components exact, the text ignoring case as the fallback", &posix,
       {offer(InstallScope::user, "/opt/Old")}, install(InstallScope::user, "/opt/old"), 0},
      {"text that is no path, the same ignoring case", &windows, {offer(InstallScope::machine, "Old Install")},
       install(InstallScope::machine, "old install"), 0},
      {"Windows text under the POSIX form only by its text", &posix, {offer(InstallScope::user, "C:\\Old\\")},
       install(InstallScope::user, "c:\\old"), std::nullopt},
      {"no offers", &windows, {}, install(InstallScope::user, "C:\\Old"), std::nullopt},
  };
  for (const Case& c : cases) {
    // A new state for each case, so offers of an earlier row can't match in a later one.
    run::CleanupState state;
    state.offers = c.offers;
    EXPECT_EQ(run::find_matching_offer(state, c.install, *c.form), c.position) << c.what;
  }
}

}  // namespace
