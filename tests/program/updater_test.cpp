// The updater as a user of the default build meets it: no update key, so the updater is unavailable, said once per
// start, and the program runs on; and an install attempt an earlier process handed off is settled by the next
// start, once.

#include <chrono>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "tests/program/program_checks.hpp"
#include "tests/support/program/program_case.hpp"

namespace program_suite {
namespace {

namespace fs = std::filesystem;
namespace json = desktop_core::json;
using testing::HasSubstr;
using testing::Not;

constexpr std::string_view kUnavailable =
    "WARN velquarin_desktop_lib::wiring: updater: unavailable in this build code=no_key\n";
constexpr std::string_view kSettled = "INFO desktop_core::updater::intent: updater: the update attempt is settled";

TEST(Updater, TheDefaultBuildSaysOncePerStartThatItHasNoUpdaterAndRunsOn) {
  vq_test::ProgramCase c;
  ASSERT_EQ(c.setup_error(), "");
  for (int start = 0; start < 2; ++start) {
    vq_test::ProgramRun& run = c.launch();
    ASSERT_TRUE(run.wait_for(kHello)) << run.err();
    EXPECT_EQ(run.count(kUnavailable), 1u) << run.err();
    EXPECT_TRUE(ends_cleanly(c, run));
  }
}

// An attempt of an earlier process, handed off eleven minutes ago to 3.0.3 while 3.0.2 still runs.
void store_ended_attempt(const vq_test::ProgramCase& c) {
  const fs::path path = c.data_dir() / "launch-state.json";
  auto state = json::parse(vq_test::read_file(path));
  ASSERT_TRUE(state && state->if_object()) << vq_test::read_file(path);
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  json::Object intent;
  intent.insert_or_assign("attemptId", json::Value("0f7c2a9e-3b1d-4c5e-8a6f-1d2e3f4a5b6c"));
  intent.insert_or_assign("from", json::Value("3.0.2"));
  intent.insert_or_assign("to", json::Value("3.0.3"));
  intent.insert_or_assign("state", json::Value("handed-off"));
  intent.insert_or_assign("handedOffAt", json::Value(static_cast<std::uint64_t>((now - std::chrono::minutes(11)).count())));
  state->if_object()->insert_or_assign("installIntent", json::Value(std::move(intent)));
  auto text = json::to_pretty(*state);
  ASSERT_TRUE(text);
  vq_test::write_file(path, *text);
}

TEST(Updater, AnAttemptHandedOffLongAgoIsSettledByTheNextStartOnce) {
  vq_test::ProgramCase c;
  ASSERT_EQ(c.setup_error(), "");
  vq_test::ProgramRun& first = c.launch();
  ASSERT_TRUE(first.wait_for(kHello)) << first.err();
  ASSERT_TRUE(ends_cleanly(c, first));
  store_ended_attempt(c);

  vq_test::ProgramRun& settling = c.launch();
  ASSERT_TRUE(settling.wait_for(kSettled)) << settling.err();
  ASSERT_TRUE(settling.wait_for(kHello)) << settling.err();
  EXPECT_EQ(settling.count(kSettled), 1u);
  EXPECT_THAT(vq_test::read_file(c.data_dir() / "launch-state.json"), HasSubstr("\"settled\""));
  ASSERT_TRUE(ends_cleanly(c, settling));

  vq_test::ProgramRun& later = c.launch();
  ASSERT_TRUE(later.wait_for(kHello)) << later.err();
  EXPECT_THAT(later.err(), Not(HasSubstr(std::string(kSettled))));
  EXPECT_TRUE(ends_cleanly(c, later));
}

}  // namespace
}  // namespace program_suite
