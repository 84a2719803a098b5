// The launch records that wait in launch-analytics.json: a safe start of a build without an analytics client
// writes its app_start there (replacing a damaged file), and the next normal start, which has no client either,
// leaves it as it was; the configured program's safe start keeps its app_start there while the ingest host
// refuses, and the next normal start delivers it once and removes the file.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "tests/program/program_checks.hpp"
#include "tests/support/program/program_case.hpp"

namespace program_suite {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;

constexpr std::string_view kSafeStart = R"("mode":"safe","reason":"counter","streak":3)";
constexpr std::string_view kNotRecorded = "the safe start could not be recorded";

fs::path root_file(const vq_test::ProgramCase& c) { return c.data_dir() / "launch-analytics.json"; }

std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

vq_test::Reply reply(std::uint16_t status, std::string body) {
  vq_test::Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = {{"content-type", "application/json"}};
  return r;
}

// Ends a safe start, which may also end itself (a tray that does not come up in time ends the launch as failed),
// and marks the launch state stable, so that the next start is a normal one whatever the tray did.
testing::AssertionResult end_safe_start(vq_test::ProgramCase& c, vq_test::ProgramRun& run) {
  run.signal(SIGTERM);
  const auto end = run.wait();
  if (!end) return testing::AssertionFailure() << "the safe start did not end in time\n" << run.err();
  if (end->exit_code != 0 || end->signal != 0) {
    return testing::AssertionFailure() << "ended with exit code " << end->exit_code << " signal " << end->signal
                                       << "\n" << end->err;
  }
  if (!c.leftovers().empty()) return testing::AssertionFailure() << "processes left running";
  namespace json = desktop_core::json;
  const fs::path path = c.data_dir() / "launch-state.json";
  auto state = json::parse(vq_test::read_file(path));
  if (!state || !state->if_object()) return testing::AssertionFailure() << vq_test::read_file(path);
  json::Object& object = *state->if_object();
  object.insert_or_assign("stable", json::Value(true));
  object.insert_or_assign("cleanExit", json::Value(true));
  object.insert_or_assign("unstableStreak", json::Value(std::uint64_t{0}));
  vq_test::write_file(path, json::to_pretty(*state).value_or(""));
  return testing::AssertionSuccess();
}

void install(vq_test::ProgramCase& c) {
  vq_test::ProgramRun& first = c.launch();
  ASSERT_TRUE(first.wait_for(kHello)) << first.err();
  ASSERT_TRUE(ends_cleanly(c, first));
}

TEST(LaunchRecords, ASafeStartReplacesADamagedFileAndANormalStartWithoutAClientLeavesItsRecord) {
  vq_test::ProgramCase c;
  ASSERT_EQ(c.setup_error(), "");
  install(c);
  mark_two_unstable_launches(c);
  vq_test::write_file(root_file(c), "{\"queue\":[");

  vq_test::ProgramRun& safe = c.launch();
  ASSERT_TRUE(safe.wait_for(kSafeMode)) << safe.err();
  ASSERT_TRUE(safe.wait_for("WARN desktop_core::analytics::health: analytics: the root outbox is corrupt; this write "
                            "replaces it"))
      << safe.err();
  // Safe mode opens no window, so it keeps no web engine process either.
  EXPECT_TRUE(vq_test::eventually([&] { return web_engine_processes(c).empty(); }, kNoWindowBound))
      << testing::PrintToString(web_engine_processes(c));
  ASSERT_TRUE(end_safe_start(c, safe));
  EXPECT_THAT(safe.err(), Not(HasSubstr(std::string(kNotRecorded))));
  const std::string recorded = vq_test::read_file(root_file(c));
  EXPECT_EQ(count_of(recorded, R"("type":"app_start")"), 1u) << recorded;
  EXPECT_THAT(recorded, HasSubstr(std::string(kSafeStart)));

  vq_test::ProgramRun& normal = c.launch();
  ASSERT_TRUE(normal.wait_for(kHello)) << normal.err();
  EXPECT_THAT(normal.err(), Not(HasSubstr(std::string(kSafeMode))));
  EXPECT_TRUE(ends_cleanly(c, normal));
  EXPECT_EQ(vq_test::read_file(root_file(c)), recorded) << "no client: nothing is taken over";
}

// The taken-over launch goes out in a later pass of the normal start or, at the latest, in its exit flush: the pass
// that takes the root file over sends only what was on disk when it began.
TEST(LaunchRecords, TheConfiguredProgramsSafeStartIsDeliveredOnceByTheNextNormalStart) {
  vq_test::ProgramCase c({}, vq_test::ProgramBuild::configured);
  ASSERT_EQ(c.setup_error(), "");
  vq_test::HttpsServer* ingest = c.https_host();
  ASSERT_TRUE(ingest) << c.setup_error();
  ingest->on("POST", "/ingest", reply(200, R"({"accepted":1,"rejected":0})"));
  install(c);
  mark_two_unstable_launches(c);

  ingest->on("POST", "/ingest", reply(503, ""));
  const std::size_t before = ingest->requests().size();
  vq_test::ProgramRun& safe = c.launch();
  ASSERT_TRUE(safe.wait_for(kSafeMode)) << safe.err();
  const auto refused_once = [&] {
    const auto requests = ingest->requests();
    return std::any_of(requests.begin() + static_cast<std::ptrdiff_t>(before), requests.end(),
                       [](const vq_test::RecordedRequest& r) { return r.body.find(kSafeStart) != std::string::npos; });
  };
  ASSERT_TRUE(vq_test::eventually(refused_once)) << safe.err();
  ASSERT_TRUE(end_safe_start(c, safe));
  EXPECT_THAT(safe.err(), Not(HasSubstr(std::string(kNotRecorded))));
  const std::string kept = vq_test::read_file(root_file(c));
  EXPECT_EQ(count_of(kept, R"("type":"app_start")"), 1u) << kept;
  EXPECT_THAT(kept, HasSubstr(std::string(kSafeStart)));

  ingest->on("POST", "/ingest", reply(200, R"({"accepted":1,"rejected":0})"));
  const std::size_t refused = ingest->requests().size();
  vq_test::ProgramRun& normal = c.launch();
  const auto delivered = [&] {
    const auto requests = ingest->requests();
    std::size_t n = 0;
    for (std::size_t i = refused; i < requests.size(); ++i) n += count_of(requests[i].body, kSafeStart);
    return n;
  };
  ASSERT_TRUE(vq_test::eventually([&] { return !fs::exists(root_file(c)); }))
      << normal.err() << vq_test::read_file(root_file(c));
  // Ended once up: an end during the start would record that start as failed, in a root file again.
  ASSERT_TRUE(normal.wait_for(kHello)) << normal.err();
  EXPECT_TRUE(ends_cleanly(c, normal));
  EXPECT_EQ(delivered(), 1u) << "the safe start's launch, once\n" << normal.err() << "\nrequests of the normal start:\n"
                             << [&] {
                                  std::string all;
                                  const auto requests = ingest->requests();
                                  for (std::size_t i = refused; i < requests.size(); ++i) {
                                    all += requests[i].target + " " + requests[i].body + "\n";
                                  }
                                  return all;
                                }();
  EXPECT_FALSE(fs::exists(root_file(c))) << vq_test::read_file(root_file(c)) << "\n" << normal.err();
}

}  // namespace
}  // namespace program_suite
