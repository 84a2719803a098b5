// The extension's relay requests as the program meets them through its worker: the bridges announce themselves on
// each worker start, a refused request is answered relay-open-error and logged, a request whose reqId cannot be
// echoed gets neither, and an admitted one in a build without a speech host is answered stt_not_configured.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "service_settings_values.hpp"
#include "tests/program/program_checks.hpp"
#include "tests/support/program/program_case.hpp"

namespace program_suite {
namespace {

constexpr std::string_view kNonce = "123e4567-e89b-12d3-a456-426614174000";

std::string relay_request(std::string_view req_id, std::string_view members) {
  return R"({"type":"relay-open-request","reqId":")" + std::string(req_id) + R"(","sessionNonce":")" +
         std::string(kNonce) + "\"," + std::string(members) + "}";
}

std::vector<std::string> relay_messages(const vq_test::ProgramCase& c) { return control_messages_mentioning(c, "relay"); }

TEST(RelayBridge, TheWorkerHearsTheReadyMessageAndTheRefusalsButNothingForADroppedRequest) {
  // The second refusal follows the dropped request: once it is answered, the dropped one was read too.
  vq_test::ProgramCase c(vq_test::WorkerSetup::stand_in({
      "--send", relay_request("r1", R"("direction":"out","sttMode":"multi")"),
      "--send", relay_request(std::string(65, 'x'), R"("direction":"in")"),
      "--send", relay_request("r2", R"("direction":"out","sttMode":"multi")"),
  }));
  ASSERT_EQ(c.setup_error(), "");
  vq_test::ProgramRun& app = c.launch();
  const std::string denied = "INFO desktop_core::bridge::relay: relay open denied reason=multi_out correlation_id=" +
                             std::string(kNonce) + " direction=out code=relay_unavailable";
  ASSERT_TRUE(app.wait_for(denied)) << app.err();

  EXPECT_TRUE(vq_test::eventually([&] { return relay_messages(c).size() >= 3; })) << app.err();
  EXPECT_THAT(relay_messages(c),
              testing::ElementsAre(R"({"type":"relay-bridge-ready"})",
                                   R"({"code":"relay_unavailable","reqId":"r1","type":"relay-open-error"})",
                                   R"({"code":"relay_unavailable","reqId":"r2","type":"relay-open-error"})"));
  EXPECT_TRUE(vq_test::eventually([&] { return app.count(denied) == 2; })) << app.err();
  EXPECT_EQ(app.count("desktop_core::bridge::relay"), 2u) << "the dropped request leaves no line";
  EXPECT_TRUE(ends_cleanly(c, app));
}

TEST(RelayBridge, AnAdmittedRequestInABuildWithoutASpeechHostIsAnsweredNotConfigured) {
  if (!service_values::kRelayHost.empty()) GTEST_SKIP() << "this build has a speech host";
  vq_test::ProgramCase c(vq_test::WorkerSetup::stand_in({"--send", relay_request("r1", R"("direction":"in")")}));
  ASSERT_EQ(c.setup_error(), "");
  vq_test::ProgramRun& app = c.launch();
  const std::string denied =
      "INFO desktop_core::bridge::relay: relay open denied reason=mint:stt_not_configured correlation_id=" +
      std::string(kNonce) + " direction=in code=stt_not_configured";
  ASSERT_TRUE(app.wait_for(denied)) << app.err();
  EXPECT_TRUE(vq_test::eventually([&] { return relay_messages(c).size() >= 2; })) << app.err();
  EXPECT_THAT(relay_messages(c),
              testing::ElementsAre(R"({"type":"relay-bridge-ready"})",
                                   R"({"code":"stt_not_configured","reqId":"r1","type":"relay-open-error"})"));
  EXPECT_TRUE(ends_cleanly(c, app));
  // The cloud access grant is never asked for in such a build: not at the worker's start, not for the relay.
  EXPECT_EQ(app.count("entitlement"), 0u) << app.err();
}

}  // namespace
}  // namespace program_suite
