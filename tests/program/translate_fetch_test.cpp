// The extension's translate fetches as the program meets them through its worker: the bridge announces itself,
// a request with an over-long id is dropped with a line and no answer, a request in a build without an API host
// is answered "Forbidden host" with its own id, its id is free again once that answer was written, and an abort
// is never answered.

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

std::string fetch_request(std::string_view id) {
  return R"({"type":"translate-fetch-request","id":")" + std::string(id) +
         R"(","url":"https://api.example.test/v1/translate","method":"POST","body":"{}"})";
}

std::vector<std::string> translate_messages(const vq_test::ProgramCase& c) { return control_messages_mentioning(c, "translate-fetch"); }

TEST(TranslateFetch, ARequestWithoutAnApiHostIsAnsweredForbiddenHostAndItsIdIsFreeOnceWritten) {
  if (!service_values::kCloudHost.empty()) GTEST_SKIP() << "this build has an API host";
  vq_test::ProgramCase c(vq_test::WorkerSetup::stand_in({
      "--send", fetch_request(std::string(129, 'x')),
      "--send", fetch_request("f1"),
      "--send", R"({"type":"translate-fetch-abort","id":"f1"})",
      "--send-after", "translate-fetch-error", fetch_request("f1"),
  }));
  ASSERT_EQ(c.setup_error(), "");
  vq_test::ProgramRun& app = c.launch();
  const std::string error = R"({"type":"translate-fetch-error","id":"f1","error":"Forbidden host"})";
  EXPECT_TRUE(vq_test::eventually([&] { return translate_messages(c).size() >= 3; })) << app.err();
  EXPECT_THAT(translate_messages(c),
              testing::ElementsAre(R"({"type":"translate-fetch-bridge-ready"})", error, error));
  EXPECT_EQ(app.count("translate request with an over-long id dropped"), 1u) << app.err();
  EXPECT_EQ(app.count("desktop_core::bridge::translate::stream"), 1u) << "the abort and the answers leave no line";
  EXPECT_TRUE(ends_cleanly(c, app));
}

}  // namespace
}  // namespace program_suite
