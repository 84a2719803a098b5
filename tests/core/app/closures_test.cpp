/*
 * Drives two decisions through fake ports that record what they are asked to do. A notice click
 * takes its language from the port's notification language, falling back to the stored one. The
 * held-candidate check compares the held version with the running one and either answers it or
 * tells the port to discard.
 */
#include "core/app/effects/closures.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

namespace fx = desktop_core::app::effects;
using desktop_core::util::version::Version;
using testing::ElementsAre;

struct FakeClick final : fx::NoticeClickPort {
  std::optional<std::string> notification_language() override { return language; }
  std::string stored_language() override { return "stored"; }
  void open_dashboard(std::uint8_t kind, const std::string& lang) override {
    opened.push_back(std::to_string(kind) + " " + lang);
  }
  std::optional<std::string> language;
  std::vector<std::string> opened;
};

TEST(Closures, NoticeClickOpensTheDashboardForKindsZeroAndOne) {
  FakeClick click;
  fx::notice_click(click, 0);
  click.language = "ja";
  fx::notice_click(click, 1);
  // Kind 2 opens nothing, which is why two entries remain after three clicks.
  fx::notice_click(click, 2);
  EXPECT_THAT(click.opened, ElementsAre("0 stored", "1 ja"));
}

struct FakeBackend final : fx::HeldCandidatePort {
  std::optional<Version> held_version() override { return held; }
  void discard_held() override { ++discards; }
  std::optional<Version> held;
  int discards = 0;
};

TEST(Closures, HeldCandidateOnlyWhenNewer) {
  const Version running{1, 4, 2};
  const struct {
    std::optional<Version> held;
    bool kept;
  } cases[] = {{std::nullopt, false},
               {Version{1, 4, 2}, false},
               {Version{1, 3, 9}, false},
               {Version{0, 9, 9}, false},
               {Version{1, 4, 3}, true},
               {Version{1, 5, 0}, true},
               {Version{2, 0, 0}, true}};
  for (const auto& c : cases) {
    FakeBackend backend;
    backend.held = c.held;
    const auto answer = fx::held_candidate_check(backend, running);
    EXPECT_EQ(answer.has_value(), c.kept);
    // Exactly one discard is expected whenever nothing is kept, even with nothing held. For 1.3.9
    // against 1.4.2 the lower minor number outweighs the higher patch.
    EXPECT_EQ(backend.discards, c.kept ? 0 : 1);
  }
}

}  // namespace
