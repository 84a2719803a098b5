// The analytics as an operator meets them: the program as it ships from a build without an analytics endpoint
// makes no outbox file and exits at once; the configured program delivers the start's events to the case's
// ingest host one POST each, keeps them in the generation's outbox file while the host refuses, hands them over
// once at the next start that the host accepts, and leaves its secret in no file of the profile.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/program/program_checks.hpp"
#include "tests/support/program/program_case.hpp"

namespace program_suite {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kEmptyOutbox = R"({"queue":[],"dropped_since_ack":0})";
constexpr std::string_view kCutStep = "shutdown step did not finish";

const vq_test::Reply kAccepted = vq_test::json_reply(200, R"({"accepted":1,"rejected":0})");

fs::path outbox_file(const vq_test::ProgramCase& c) {
  return c.data_dir() / "gen" / c.current_generation() / "analytics-outbox.json";
}

// What the analytics sent: the same host serves the updater's manifest requests.
std::vector<vq_test::RecordedRequest> ingest_requests(const vq_test::HttpsServer& host) {
  std::vector<vq_test::RecordedRequest> sent = host.requests();
  std::erase_if(sent, [](const vq_test::RecordedRequest& r) { return r.method != "POST" || r.target != "/ingest"; });
  return sent;
}

// The event a request carried: the one element of its batch, as the program wrote it.
std::string event_of(const vq_test::RecordedRequest& request) {
  constexpr std::string_view kOpen = R"({"batch":[)";
  constexpr std::string_view kClose = R"(],"producer_health":)";
  const std::size_t end = request.body.find(kClose);
  if (!request.body.starts_with(kOpen) || end == std::string::npos) return "<not a batch: " + request.body + ">";
  return request.body.substr(kOpen.size(), end - kOpen.size());
}

std::vector<std::string> events_of(const std::vector<vq_test::RecordedRequest>& requests, std::size_t from = 0) {
  std::vector<std::string> events;
  for (std::size_t i = from; i < requests.size(); ++i) events.push_back(event_of(requests[i]));
  return events;
}

std::string type_of(std::string_view event) {
  constexpr std::string_view kType = R"({"type":")";
  if (!event.starts_with(kType)) return "<none>";
  const std::string_view rest = event.substr(kType.size());
  return std::string(rest.substr(0, rest.find('"')));
}

std::vector<std::string> types_of(const std::vector<std::string>& events) {
  std::vector<std::string> types;
  for (const auto& event : events) types.push_back(type_of(event));
  return types;
}

// Every regular file below `dir` that holds `needle`.
std::vector<std::string> files_holding(const fs::path& dir, std::string_view needle) {
  std::vector<std::string> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec) && vq_test::read_file(it->path()).find(needle) != std::string::npos) {
      found.push_back(it->path().string());
    }
  }
  return found;
}

TEST(Analytics, ABuildWithoutAnEndpointMakesNoOutboxFileAndItsExitDoesNotWaitForAFlush) {
  vq_test::ProgramCase c;
  ASSERT_EQ(c.setup_error(), "");
  vq_test::ProgramRun& app = c.launch();
  ASSERT_TRUE(app.wait_for(kHello)) << app.err();
  EXPECT_TRUE(ends_cleanly(c, app));
  EXPECT_EQ(app.count(kCutStep), 0u) << app.err();
  std::error_code ec;
  for (fs::recursive_directory_iterator it(c.home(), ec), end; !ec && it != end; it.increment(ec)) {
    EXPECT_NE(it->path().filename(), "analytics-outbox.json") << it->path();
  }
}

TEST(Analytics, TheConfiguredProgramDeliversTheStartsEventsAndLeavesAnEmptyQueueAndNoSecretBehind) {
  vq_test::ProgramCase c({}, vq_test::ProgramBuild::configured);
  ASSERT_EQ(c.setup_error(), "");
  vq_test::HttpsServer* ingest = c.https_host();
  ASSERT_TRUE(ingest) << c.setup_error();
  ingest->on("POST", "/ingest", kAccepted);
  vq_test::ProgramRun& app = c.launch();
  ASSERT_TRUE(vq_test::eventually([&] { return vq_test::read_file(outbox_file(c)) == kEmptyOutbox &&
                                               ingest_requests(*ingest).size() >= 2; }))
      << app.err() << vq_test::read_file(outbox_file(c));
  // Ended only once its start is through: an exit during the start records a failed start of its own.
  ASSERT_TRUE(app.wait_for(kHello)) << app.err();
  const auto requests = ingest_requests(*ingest);
  EXPECT_THAT(types_of(events_of(requests)), testing::ElementsAre("desktop_launched", "app_start"));
  EXPECT_NE(event_of(requests[1]).find(R"("mode":"normal")"), std::string::npos) << event_of(requests[1]);
  for (const auto& request : requests) EXPECT_EQ(request.server_name, "localhost");

  EXPECT_TRUE(ends_cleanly(c, app));
  EXPECT_EQ(vq_test::read_file(outbox_file(c)), kEmptyOutbox);
  EXPECT_EQ(ingest_requests(*ingest).size(), 2u) << "the exit sends nothing again";

  const auto secrets = requests[0].values("x-app-secret");
  ASSERT_EQ(secrets.size(), 1u);
  EXPECT_THAT(secrets[0], testing::MatchesRegex("[0-9a-f]{64}"));
  EXPECT_THAT(files_holding(c.home(), secrets[0]), testing::IsEmpty());
}

TEST(Analytics, EventsARefusingHostLeftQueuedAreDeliveredOnceByTheNextStart) {
  vq_test::ProgramCase c({}, vq_test::ProgramBuild::configured);
  ASSERT_EQ(c.setup_error(), "");
  vq_test::HttpsServer* ingest = c.https_host();
  ASSERT_TRUE(ingest) << c.setup_error();
  ingest->on("POST", "/ingest", vq_test::json_reply(503, ""));
  vq_test::ProgramRun& first = c.launch();
  const auto both_queued = [&] {
    const std::string file = vq_test::read_file(outbox_file(c));
    return file.find(R"("type":"desktop_launched")") != std::string::npos &&
           file.find(R"("type":"app_start")") != std::string::npos;
  };
  ASSERT_TRUE(vq_test::eventually([&] { return both_queued() && !ingest_requests(*ingest).empty(); })) << first.err();
  ASSERT_TRUE(first.wait_for(kHello)) << first.err();
  EXPECT_TRUE(ends_cleanly(c, first));
  EXPECT_TRUE(both_queued()) << vq_test::read_file(outbox_file(c));
  const std::size_t refused = ingest_requests(*ingest).size();
  // The host refuses the oldest event each time; the other never reaches it.
  EXPECT_THAT(types_of(events_of(ingest_requests(*ingest))), testing::Each(std::string("desktop_launched")));
  const std::string left_launch = event_of(ingest_requests(*ingest)[0]);

  ingest->on("POST", "/ingest", kAccepted);
  vq_test::ProgramRun& second = c.launch();
  ASSERT_TRUE(vq_test::eventually([&] {
    return vq_test::read_file(outbox_file(c)) == kEmptyOutbox && ingest_requests(*ingest).size() >= refused + 4;
  })) << second.err() << vq_test::read_file(outbox_file(c));
  ASSERT_TRUE(second.wait_for(kHello)) << second.err();
  EXPECT_TRUE(ends_cleanly(c, second));
  const auto delivered = events_of(ingest_requests(*ingest), refused);
  EXPECT_THAT(types_of(delivered), testing::ElementsAre("desktop_launched", "app_start", "desktop_launched", "app_start"));
  EXPECT_EQ(std::count(delivered.begin(), delivered.end(), left_launch), 1) << "the first start's launch, once";
  EXPECT_EQ(delivered[0], left_launch);
}

// A 200 reply that holds no acknowledgement keeps the event queued; the one that is JSON says so, once.
TEST(Analytics, AReplyWithoutAnAcknowledgementKeepsTheEventQueued) {
  const std::string warning =
      "WARN desktop_core::analytics::outbox: analytics outbox: a 2xx ingest reply without an acknowledgement; the "
      "event stays queued status=200 ack=false";
  struct Case {
    const char* body;
    std::size_t warnings;
  };
  for (const Case& row : {Case{"accepted", 0}, Case{R"({"ok":true})", 1}}) {
    SCOPED_TRACE(row.body);
    vq_test::ProgramCase c({}, vq_test::ProgramBuild::configured);
    ASSERT_EQ(c.setup_error(), "");
    vq_test::HttpsServer* ingest = c.https_host();
    ASSERT_TRUE(ingest) << c.setup_error();
    ingest->on("POST", "/ingest", vq_test::json_reply(200, row.body));
    vq_test::ProgramRun& app = c.launch();
    ASSERT_TRUE(vq_test::eventually([&] {
      return vq_test::read_file(outbox_file(c)).find(R"("type":"app_start")") != std::string::npos &&
             !ingest_requests(*ingest).empty() && (row.warnings == 0 || app.count(warning) > 0);
    })) << app.err();
    ASSERT_TRUE(app.wait_for(kHello)) << app.err();
    EXPECT_TRUE(ends_cleanly(c, app));
    EXPECT_EQ(app.count(warning), row.warnings) << app.err();
    EXPECT_NE(vq_test::read_file(outbox_file(c)).find(R"("type":"desktop_launched")"), std::string::npos);
  }
}

}  // namespace
}  // namespace program_suite
