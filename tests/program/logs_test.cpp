// The logs folder as a user's machine may hold it: unusable in its place, or with links planted where the logs
// go. The worker still starts, and nothing is written through a link.

#include <time.h>

#include <fstream>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/program/program_checks.hpp"
#include "tests/support/program/program_case.hpp"

namespace program_suite {
namespace {

namespace fs = std::filesystem;
using vq_test::write_file;

struct UnusableLogs {
  std::string name;
  void (*make)(const vq_test::ProgramCase& c);

  friend void PrintTo(const UnusableLogs& form, std::ostream* out) { *out << form.name; }
};

class LogsUnusable : public testing::TestWithParam<UnusableLogs> {};

TEST_P(LogsUnusable, CostTheWorkerLogNotTheWorker) {
  vq_test::ProgramCase c;
  ASSERT_EQ(c.setup_error(), "");
  GetParam().make(c);
  vq_test::ProgramRun& app = c.launch();
  ASSERT_TRUE(app.wait_for(kHello)) << app.err();
  // One line says that the worker's log is off.
  const std::regex log_off("(WARN|INFO) [a-z_:]+: [^\n]*worker log");
  EXPECT_TRUE(std::regex_search(app.err(), log_off)) << app.err();
  EXPECT_TRUE(ends_cleanly(c, app));
}

INSTANTIATE_TEST_SUITE_P(
    Program, LogsUnusable,
    testing::Values(
        UnusableLogs{"AFileWhereTheLogsFolderGoes",
                     [](const vq_test::ProgramCase& c) {
                       fs::create_directories(c.logs_dir().parent_path());
                       write_file(c.logs_dir(), "a file of the user's\n");
                     }},
        UnusableLogs{"AFileWhereTheAppsFolderGoes",
                     [](const vq_test::ProgramCase& c) {
                       // The logs folder cannot be made at all.
                       fs::create_directories(c.logs_dir().parent_path().parent_path());
                       write_file(c.logs_dir().parent_path(), "a file of the user's\n");
                     }},
        UnusableLogs{"ADirectoryWhereServerLogGoes",
                     [](const vq_test::ProgramCase& c) { fs::create_directories(c.logs_dir() / "server.log"); }}),
    [](const testing::TestParamInfo<UnusableLogs>& info) { return info.param.name; });

// velquarin.YYYY-MM-DD.log of the UTC day `days` from now.
std::string daily_log_name(int days) {
  const time_t when = ::time(nullptr) + days * 86'400;
  tm parts{};
  ::gmtime_r(&when, &parts);
  char name[64];
  std::strftime(name, sizeof name, "velquarin.%Y-%m-%d.log", &parts);
  return name;
}

TEST(Logs, AreNeverWrittenThroughALinkPlantedInTheirPlace) {
  vq_test::ProgramCase c;
  ASSERT_EQ(c.setup_error(), "");
  fs::create_directories(c.logs_dir());
  // Today's and tomorrow's daily log (the case may cross midnight UTC), and the worker's log.
  std::vector<std::pair<fs::path, fs::path>> links;  // the planted link and the file it points at
  for (const std::string& name : {daily_log_name(0), daily_log_name(1), std::string("server.log")}) {
    const fs::path target = c.root() / ("target-of-" + name);
    write_file(target, "a file of the user's\n");
    fs::create_symlink(target, c.logs_dir() / name);
    links.emplace_back(c.logs_dir() / name, target);
  }
  vq_test::ProgramRun& app = c.launch();
  ASSERT_TRUE(app.wait_for(kHello)) << app.err();
  EXPECT_TRUE(ends_cleanly(c, app));
  for (const auto& [link, target] : links) {
    EXPECT_EQ(vq_test::read_file(target), "a file of the user's\n") << "written through " << link;
  }
}

}  // namespace
}  // namespace program_suite
