// The window-less import mode as the older build meets it: one stage a process, the package on standard input,
// one answer on standard output and the exit code, with no display and no session bus.

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/package_builder.hpp"
#include "tests/support/program/program_case.hpp"

namespace program_suite {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

// A bare member without braces, to be spliced into the expected answers, which are compared as
// exact text.
constexpr std::string_view kSchema = R"("schema":"velquarin.import-answer/v1")";
// Written in lower case on purpose of the checks: the command-line test passes the same id in
// upper case and expects it to be refused.
constexpr std::string_view kMigration = "5b0c1d2e-3f40-4a51-8b62-738490000001";

// The -1 remains when a stage did not end, so a check for an expected exit code of 0, 1 or 70
// fails then too.
struct ImportRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

class ImportMode : public testing::Test {
 protected:
  // The import always works on the release identifier's directory, whatever the build flavour.
  fs::path import_dir() const { return c_.home() / "AppData/Roaming/app.velquarin.desktop"; }

  // Starts one process for one stage and waits for its end before reading anything. A death by a
  // signal fails the test here, so callers look at the exit code alone. With standard output
  // closed there is no answer to read, and `out` is left empty.
  ImportRun import(std::vector<std::string> words, std::optional<std::string> input = std::nullopt,
                   bool close_stdout = false) {
    vq_test::LaunchOptions options = vq_test::import_stage(std::move(words), std::move(input));
    options.close_stdout = close_stdout;
    vq_test::ProgramRun& run = c_.launch(std::move(options));
    const auto end = run.wait();
    EXPECT_TRUE(end) << "the import stage did not end\n" << run.err();
    if (!end) return {};
    EXPECT_EQ(end->signal, 0) << end->err;
    return {end->exit_code, close_stdout ? std::string() : run.out(), end->err};
  }

  // Every file and directory under the import's data directory with its size (0 for a directory).
  std::map<std::string, std::uintmax_t> tree() const {
    std::map<std::string, std::uintmax_t> found;
    std::error_code ec;
    // A directory that does not exist yet gives an empty map, so a test can also show that a
    // refused import did not create it.
    if (!fs::exists(import_dir(), ec)) return found;
    for (const auto& entry : fs::recursive_directory_iterator(import_dir())) {
      found[fs::relative(entry.path(), import_dir()).string()] = entry.is_regular_file() ? entry.file_size() : 0;
    }
    return found;
  }

  void SetUp() override { ASSERT_EQ(c_.setup_error(), ""); }

  // Each test has one case, and the stages it runs share that case's home: a later process finds
  // what an earlier one left on disk.
  vq_test::ProgramCase c_;
};

// A refused command line names no migration and no state, so both are null and the stage is the
// one part that varies.
std::string bad_arguments(std::string_view stage) {
  return R"({"ok":false,)" + std::string(kSchema) + R"(,"migrationId":null,"stage":")" + std::string(stage) +
         R"(","code":"bad_arguments","state":null,"checks":[]})";
}

TEST_F(ImportMode, AnswersTheCommandLineWithItsStageAndExitCode) {
  struct Case {
    std::vector<std::string> words;
    int exit_code;
    std::string answer;
  };
  const std::string none = R"({"ok":true,)" + std::string(kSchema) + R"(,"migrationId":")" + std::string(kMigration) +
                           R"(","stage":"status","state":"none","checks":[]})";
  // An unknown word is answered under the stage "status", a surplus argument under its own stage,
  // and an id in upper case is refused although its digits are those of kMigration.
  const Case cases[] = {
      {{"status", std::string(kMigration)}, 0, none},
      {{"unknown"}, 1, bad_arguments("status")},
      {{"probe", "x"}, 1, bad_arguments("probe")},
      {{"status", "5B0C1D2E-3F40-4A51-8B62-738490000001"}, 1, bad_arguments("status")},
  };
  for (const Case& k : cases) {
    const ImportRun r = import(k.words);
    EXPECT_EQ(r.exit_code, k.exit_code) << k.words[0] << "\n" << r.err;
    EXPECT_EQ(r.out, k.answer) << k.words[0];
  }
  EXPECT_FALSE(fs::exists(c_.data_dir() / "app.lock"));  // the import mode never takes the app lock
}

TEST_F(ImportMode, ProbePassesItsChecksWithTheStandInWorkerAndFailsWithoutAWorker) {
  const ImportRun r = import({"probe"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The whole answer is compared, so the five checks must come in this order, each with a null
  // code.
  EXPECT_EQ(r.out, R"({"ok":true,)" + std::string(kSchema) +
                       R"(,"migrationId":null,"stage":"probe","state":"none","checks":[)"
                       R"({"id":"vault","ok":true,"code":null},{"id":"data_dir","ok":true,"code":null},)"
                       R"({"id":"worker","ok":true,"code":null},{"id":"os_version","ok":true,"code":null},)"
                       R"({"id":"webview","ok":true,"code":null}]})")
      << r.err;
  // The probe has to clear up what it put here. is_empty throws for a missing path, so the
  // directory itself must still exist.
  EXPECT_TRUE(fs::is_empty(import_dir() / "migration/probes"));

  // The second probe runs over the directory the first one left, with the worker as the one thing
  // changed.
  c_.set_worker(vq_test::WorkerSetup::missing());
  const ImportRun missing = import({"probe"});
  EXPECT_EQ(missing.exit_code, 1) << missing.err;
  EXPECT_THAT(missing.out, HasSubstr(R"("stage":"probe","code":"checks_failed","state":"none")"));
  EXPECT_THAT(missing.out, HasSubstr(R"({"id":"worker","ok":false,"code":"worker_spawn"})"));
  EXPECT_THAT(missing.err, HasSubstr("import check failed"));
}

// Each step is a process of its own, so approve can build on the committed state, and status can
// report the approval, just through what the earlier process stored.
TEST_F(ImportMode, AFinalPackageCommitsAndItsApprovalStands) {
  const ImportRun final = import({"final"}, vq_test::PackageBuilder(kMigration).text());
  EXPECT_EQ(final.exit_code, 0) << final.err;
  EXPECT_THAT(final.out, HasSubstr(R"("stage":"final","state":"committed")")) << final.err;
  EXPECT_THAT(final.out, HasSubstr(R"("migrationId":")" + std::string(kMigration) + "\"")) << final.out;

  const ImportRun approve = import({"approve", std::string(kMigration)});
  EXPECT_EQ(approve.exit_code, 0) << approve.err;
  EXPECT_THAT(approve.out, HasSubstr(R"("stage":"approve","state":"handoff-approved")")) << approve.err;

  const ImportRun status = import({"status", std::string(kMigration)});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_THAT(status.out, HasSubstr(R"("state":"handoff-approved")"));
}

TEST_F(ImportMode, APackageThatIsRefusedChangesNothing) {
  // The package was never accepted, so the expected answer carries neither its migration id nor a
  // state; the code alone differs between the cases.
  auto refused = [](std::string_view code) {
    return R"({"ok":false,)" + std::string(kSchema) + R"(,"migrationId":null,"stage":"final","code":")" +
           std::string(code) + R"(","state":null,"checks":[]})";
  };
  struct Case {
    std::string_view what;
    std::string input;
    std::string answer;
  };
  // 64 MiB is 67,108,864 bytes, so the last input is one byte over. Its spaces are no JSON either,
  // yet the answer must be package_too_large: the size decides before the content does.
  const Case cases[] = {
      {"not JSON", "{not json", refused("unsupported_state")},
      {"empty", "", refused("unsupported_state")},
      {"one byte over 64 MiB", std::string(67'108'865, ' '), refused("package_too_large")},
  };
  for (const Case& k : cases) {
    // Taken anew for each case. Before the first one the import directory may not exist, and an
    // empty map must then stay empty.
    const auto before = tree();
    const ImportRun r = import({"final"}, k.input);
    EXPECT_EQ(r.exit_code, 1) << k.what << "\n" << r.err;
    EXPECT_EQ(r.out, k.answer) << k.what;
    EXPECT_EQ(tree(), before) << k.what;
  }
}

TEST_F(ImportMode, AClosedStandardOutputEndsWith70AndNoFileTakesTheAnswer) {
  const ImportRun r = import({"probe"}, std::nullopt, /*close_stdout=*/true);
  // 70 sets an answer that could not be delivered apart from the 0 and 1 of the delivered ones.
  EXPECT_EQ(r.exit_code, 70) << r.err;
  // A newly opened file gets the lowest free descriptor, which can be 1 when standard output is
  // closed. The answer would then be written into that file, so the lock must exist and still be
  // empty.
  ASSERT_TRUE(fs::is_regular_file(import_dir() / "migration/lock")) << r.err;
  EXPECT_EQ(fs::file_size(import_dir() / "migration/lock"), 0u);
}

TEST_F(ImportMode, ADirectoryWhereTheLockGoesFailsTheChecksThatNeedItAndRefusesTheFinal) {
  // A directory at this path cannot be opened for writing as the lock file, which makes the
  // failure independent of file permissions.
  fs::create_directories(import_dir() / "migration/lock");
  const ImportRun probe = import({"probe"});
  EXPECT_EQ(probe.exit_code, 1) << probe.err;
  // The worker check fails along with the data directory's, although this case's worker is not the
  // missing one.
  EXPECT_THAT(probe.out, HasSubstr(R"({"id":"data_dir","ok":false,"code":"data_dir_unwritable"},)"
                                   R"({"id":"worker","ok":false,"code":"worker_spawn"})"));
  EXPECT_THAT(probe.out, HasSubstr(R"("code":"checks_failed","state":"none")"));

  // Taken after the probe, so that anything the probe left is already counted and the comparison
  // judges the final stage alone.
  const auto before = tree();
  const ImportRun final = import({"final"}, vq_test::PackageBuilder(kMigration).text());
  EXPECT_EQ(final.exit_code, 1) << final.err;
  EXPECT_THAT(final.out, HasSubstr(R"("stage":"final","code":"io_error")")) << final.out;
  EXPECT_EQ(tree(), before);
  // The refused import must not have put a file in the directory's place.
  EXPECT_TRUE(fs::is_directory(import_dir() / "migration/lock"));
}

}  // namespace
}  // namespace program_suite
