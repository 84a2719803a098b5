// The extension's voice requests as the program meets them through its worker: a request that is taken in is
// answered once (in a build without an API host, "network"), and one dropped at intake gets no answer, only its
// line.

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

std::vector<std::string> voice_messages(const vq_test::ProgramCase& c) { return control_messages_mentioning(c, "voice-"); }

TEST(VoiceBridge, ATakenRequestIsAnsweredOnceAndADroppedOneOnlyLogged) {
  if (!service_values::kCloudHost.empty()) GTEST_SKIP() << "this build has an API host";
  vq_test::ProgramCase c(vq_test::WorkerSetup::stand_in({
      "--send", R"({"type":"voice-catalog-request","id":")" + std::string(129, 'x') + "\"}",
      "--send", R"({"type":"voice-preview-request","id":"p","voiceId":"bad","language":"en"})",
      "--send", R"({"type":"voice-ticket-request","id":"t"})",
  }));
  ASSERT_EQ(c.setup_error(), "");
  vq_test::ProgramRun& app = c.launch();
  EXPECT_TRUE(vq_test::eventually([&] { return voice_messages(c).size() >= 1; })) << app.err();
  EXPECT_THAT(voice_messages(c),
              testing::ElementsAre(R"({"type":"voice-ticket-response","id":"t","ok":false,"error":"network"})"));
  EXPECT_EQ(app.count("WARN desktop_core::bridge::voice: voice request with an over-long id dropped"), 1u);
  EXPECT_EQ(app.count("WARN desktop_core::bridge::voice: invalid voice request dropped"), 1u);
  EXPECT_TRUE(ends_cleanly(c, app));
}

}  // namespace
}  // namespace program_suite
