/*
 * Checks how the worker's environment and command line are put together. A captured block of
 * NAME=value strings goes into a configuration, from which either the run form or the probe form
 * of the environment is built, and worker_command joins that with a launch into a spawn request.
 * The token stays apart from the ordinary pairs until that last step.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/worker/process.hpp"

namespace {

using desktop_core::worker::process::CapturedEnv;
using desktop_core::worker::process::capture_env_from;
using desktop_core::worker::process::WorkerEnv;
using desktop_core::worker::process::WorkerEnvConfig;
using desktop_core::worker::process::worker_command;
using desktop_core::worker::process::worker_env_for_probe;
using desktop_core::worker::process::worker_env_for_run;
using desktop_core::worker::process::WorkerLaunch;
using desktop_core::util::secret::SecretBytes;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Copies the pairs into plain strings in their original order, so one comparison checks names,
// values and order together.
Pairs pairs_of(const WorkerEnv& env) {
  Pairs out;
  for (const auto& pair : env.pairs()) out.emplace_back(std::string(pair.name), pair.value);
  return out;
}

TEST(CaptureEnv, MatchesNamesByLengthAndAsciiCaseAndKeepsTheFirst) {
  // "Path=a" comes before "PATH=b" and matches without regard to case, so the path is "a". "TEMP="
  // is present but empty, which differs from the absent TMP. TMPDIR, PATHEXT and HOMEPATH only
  // begin like wanted names and must not match, and neither must a name with a non-ASCII byte. An
  // entry without an equals sign is skipped.
  const std::vector<std::string_view> block = {
      "Path=a",           "PATH=b",      "TEMP=",          "TMPDIR=/x",     "PATHEXT=.EXE",
      "HOMEPATH=\\u",     "systemroot=C:\\Windows",        "velquarin_dev_extension_ids=abc",
      "HOM\xff=bad-name", "HOME=/home/\xff\xfe",           "no-equals-sign", "USERNAME=someone"};
  const CapturedEnv env = capture_env_from(block);
  EXPECT_EQ(env.get(CapturedEnv::path), "a");
  EXPECT_EQ(env.get(CapturedEnv::temp), "");
  EXPECT_EQ(env.get(CapturedEnv::tmp), std::nullopt);
  EXPECT_EQ(env.get(CapturedEnv::system_root), "C:\\Windows");
  EXPECT_EQ(env.get(CapturedEnv::dev_extension_ids), "abc");
  EXPECT_EQ(env.get(CapturedEnv::home), "/home/\xff\xfe");  // the value is kept as the system holds it
  EXPECT_EQ(env.get(CapturedEnv::log_level), std::nullopt);
  EXPECT_EQ(env.get(CapturedEnv::user_profile), std::nullopt);
}

// Fills in every field that the two forms treat differently, including both buffer paths.
// release_build keeps its default, and the run test below expects the release rules from it.
WorkerEnvConfig sample_config() {
  WorkerEnvConfig config;
  config.ws_auth_token = SecretBytes(std::string_view("tok-123"));
  config.analytics_endpoint = "https://ingest.example/v1";
  config.analytics_app_secret = SecretBytes(std::string_view("app-secret"));
  config.analytics_device_id = "dev-1";
  config.run_buffer_path = "/data/gen/analytics-buffer.json";
  config.probe_buffer_path = "/data/migration/probes/ab/analytics-buffer.json";
  config.app_version = "3.0.2";
  const std::vector<std::string_view> block = {"PATH=/usr/bin", "systemROOT=C:\\W", "TEMP=", "HOME=/home/u",
                                               "LOG_LEVEL=debug", "VELQUARIN_DEV_EXTENSION_IDS=abc,def"};
  config.captured_env = capture_env_from(block);
  return config;
}

TEST(WorkerEnvironment, RunFormInItsFixedOrderWithTheTokenBeside) {
  const WorkerEnvConfig config = sample_config();
  const WorkerEnv env = worker_env_for_run(config);
  // The release form ignores the captured extension ids: "abc,def" is replaced by "," and the
  // any-origin switch is "0". The empty TEMP is left out, and "systemROOT" comes out under its
  // fixed spelling SystemRoot. The token must not appear among the pairs, so it is checked
  // separately below.
  EXPECT_EQ(pairs_of(env), (Pairs{{"WS_PORT", "18900"},
                                  {"WS_HOST", "127.0.0.1"},
                                  {"NODE_ENV", "production"},
                                  {"ANALYTICS_ENDPOINT", "https://ingest.example/v1"},
                                  {"ANALYTICS_ENABLED", "true"},
                                  {"ANALYTICS_APP_SECRET", "app-secret"},
                                  {"ANALYTICS_DEVICE_ID", "dev-1"},
                                  {"ANALYTICS_BUFFER_PATH", "/data/gen/analytics-buffer.json"},
                                  {"APP_VERSION", "3.0.2"},
                                  {"VELQUARIN_HOST_IPC", "stdio"},
                                  {"VELQUARIN_DEV_EXTENSION_IDS", ","},
                                  {"VELQUARIN_DEV_ALLOW_ANY_EXTENSION_ORIGIN", "0"},
                                  {"LOG_LEVEL", "debug"},
                                  {"PATH", "/usr/bin"},
                                  {"SystemRoot", "C:\\W"},
                                  {"HOME", "/home/u"}}));
  ASSERT_TRUE(env.auth_token());
  EXPECT_EQ(std::string(env.auth_token()->begin(), env.auth_token()->end()), "tok-123");
}

TEST(WorkerEnvironment, DevFormOpensTheOriginsAndForwardsTheHostIdsOnlyWhenSet) {
  WorkerEnvConfig config = sample_config();
  config.release_build = false;
  Pairs with_ids = pairs_of(worker_env_for_run(config));
  const auto at = [](const Pairs& pairs, std::size_t i) { return pairs.at(i); };
  // The two origin variables trade places between the forms: the release list above has the ids at
  // index 10 and the switch at 11, the dev form the other way round.
  EXPECT_EQ(at(with_ids, 10), (std::pair<std::string, std::string>{"VELQUARIN_DEV_ALLOW_ANY_EXTENSION_ORIGIN", "1"}));
  EXPECT_EQ(at(with_ids, 11), (std::pair<std::string, std::string>{"VELQUARIN_DEV_EXTENSION_IDS", "abc,def"}));

  // A variable that is set but empty counts as not set: no ids are forwarded, while the origins
  // stay open.
  const std::vector<std::string_view> empty_ids = {"VELQUARIN_DEV_EXTENSION_IDS="};
  config.captured_env = capture_env_from(empty_ids);
  const WorkerEnv env = worker_env_for_run(config);
  EXPECT_EQ(env.find("VELQUARIN_DEV_EXTENSION_IDS"), nullptr);
  ASSERT_NE(env.find("VELQUARIN_DEV_ALLOW_ANY_EXTENSION_ORIGIN"), nullptr);
  EXPECT_EQ(*env.find("VELQUARIN_DEV_ALLOW_ANY_EXTENSION_ORIGIN"), "1");
}

TEST(WorkerEnvironment, ProbeFormHasNoDeviceIdNoTokenAndAnalyticsOff) {
  // The same configuration holds a device id and a token, so their absence is decided by the probe
  // form alone.
  const WorkerEnv env = worker_env_for_probe(sample_config());
  EXPECT_EQ(env.find("ANALYTICS_DEVICE_ID"), nullptr);
  EXPECT_FALSE(env.auth_token());
  EXPECT_EQ(*env.find("ANALYTICS_ENABLED"), "false");
  EXPECT_EQ(*env.find("ANALYTICS_BUFFER_PATH"), "/data/migration/probes/ab/analytics-buffer.json");
}

TEST(WorkerEnvironment, TheBuildFlavourDecidesTheOriginRules) {
  // This tree builds the release flavour unless configured otherwise; the release form is the one that ships.
  EXPECT_EQ(desktop_core::worker::process::compiled_release_build(), true);
}

TEST(WorkerCommand, EntryFirstThenArgsAndTheTokenLast) {
  const WorkerLaunch launch{"/opt/app/velquarin-worker.exe", "/opt/app/entry.js", {"--a", "b c"}, "/opt/app"};
  const auto request = worker_command(launch, worker_env_for_run(sample_config()));
  EXPECT_EQ(request.program, "/opt/app/velquarin-worker.exe");
  // The entry script becomes the first argument, ahead of the launch's own. "b c" stays one
  // argument, because the list is not joined into a single string.
  EXPECT_EQ(request.args, (std::vector<std::string>{"/opt/app/entry.js", "--a", "b c"}));
  EXPECT_EQ(request.cwd, "/opt/app");
  EXPECT_EQ(request.creation_flags, 0x08000000u);
  ASSERT_FALSE(request.env.empty());
  EXPECT_EQ(request.env.front(), "WS_PORT=18900");
  // The token joins the environment only here, after all ordinary pairs.
  EXPECT_EQ(request.env.back(), "WS_AUTH_TOKEN=tok-123");
}

}  // namespace
