// Where the program keeps the worker's auth token, as a user meets it: without a Secret Service in the session (the
// case's own bus starts none) in files of mode 0600, and once the session has one (a gnome-keyring-daemon, unlocked,
// on a bus of the case's own) in its keyring, where the token from the files moves and stays the same.

#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/program/program_checks.hpp"
#include "tests/support/keyring.hpp"
#include "tests/support/program/program_case.hpp"

namespace program_suite {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kInFiles =
    "INFO velquarin_desktop_lib::platform::linux_ports: secrets: kept in files of mode 0600; the session has no "
    "Secret Service reason=no_service";
constexpr std::string_view kInKeyring =
    "INFO velquarin_desktop_lib::platform::linux_ports: secrets: kept in the session's Secret Service";
constexpr std::string_view kMoved =
    "INFO velquarin_desktop_lib::platform::linux_ports: secrets: moved from files into the Secret Service count=1";

// The auth tokens the worker was started with, one a start, from its record.
std::vector<std::string> worker_tokens(const vq_test::ProgramCase& c) {
  std::vector<std::string> tokens;
  std::istringstream record(vq_test::read_file(c.worker_record()));
  constexpr std::string_view kToken = "env WS_AUTH_TOKEN=";
  for (std::string line; std::getline(record, line);) {
    if (line.starts_with(kToken)) tokens.push_back(line.substr(kToken.size()));
  }
  return tokens;
}

std::vector<fs::path> credential_files(const vq_test::ProgramCase& c) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(c.home() / ".local/share/velquarin/credentials", ec), end; !ec && it != end;
       it.increment(ec)) {
    files.push_back(it->path());
  }
  return files;
}

TEST(Secrets, TheTokenLeavesTheFilesForTheSessionsKeyringAndStaysTheSame) {
  vq_test::ProgramCase c;
  ASSERT_EQ(c.setup_error(), "");
  {
    vq_test::ProgramRun& bare = c.launch();
    ASSERT_TRUE(bare.wait_for(kHello)) << bare.err();
    EXPECT_EQ(bare.count(kInFiles), 1u) << bare.err();
    ASSERT_TRUE(ends_cleanly(c, bare));
  }
  const auto files = credential_files(c);
  ASSERT_EQ(files.size(), 1u);
  struct stat info {};
  ASSERT_EQ(::stat(files.front().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  vq_test::Keyring keyring;
  ASSERT_EQ(keyring.error(), "");
  vq_test::LaunchOptions in_session;
  in_session.session_bus = false;
  in_session.env = {{"DBUS_SESSION_BUS_ADDRESS", keyring.address()}};
  for (int start = 0; start < 2; ++start) {
    vq_test::ProgramRun& app = c.launch(in_session);
    ASSERT_TRUE(app.wait_for(kHello)) << app.err();
    EXPECT_EQ(app.count(kInKeyring), 1u) << app.err();
    // The files' token moves at the first start with the keyring; the second finds nothing left to move.
    EXPECT_EQ(app.count(kMoved), start == 0 ? 1u : 0u) << app.err();
    ASSERT_TRUE(ends_cleanly(c, app));
    EXPECT_TRUE(credential_files(c).empty());
  }
  const std::vector<std::string> tokens = worker_tokens(c);
  ASSERT_EQ(tokens.size(), 3u);
  EXPECT_EQ(tokens[0].size(), 64u);
  EXPECT_EQ(tokens[1], tokens[0]);
  EXPECT_EQ(tokens[2], tokens[0]);
}

}  // namespace
}  // namespace program_suite
