// What the normal start builds before its event loop: the core context, the executable's directory as the current
// one, and the missing-worker note, written only when the start would run a worker.

#include "shell/start_context.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/store/os_vault.hpp"
#include "shell/core_context.hpp"
#include "shell/entry.hpp"
#include "tests/support/temp_dir.hpp"

namespace velquarin_desktop_lib {
namespace {

namespace fs = std::filesystem;

// Gives the file's bytes unchanged. A file that cannot be opened yields an empty string, not an
// error, so a log that was never created reads as one without the note.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(CoreContext, HoldsTheReleaseVaultARandomSourceTheLockDeadlineAndThePlatform) {
  const CoreContext core = build_core_context("/data/app.velquarin.desktop");
  EXPECT_EQ(core.import.data_root, fs::path("/data/app.velquarin.desktop"));
  EXPECT_EQ(core.import.vault.service(), desktop_core::store::os_vault::release_service_name());
  // Stops the test here on an empty source, since the fill below dereferences it.
  ASSERT_TRUE(core.import.random);
  unsigned char bytes[16] = {};
  EXPECT_FALSE(core.import.random->fill(bytes).has_value()) << "the OS random source fills the buffer";
  EXPECT_EQ(core.import.lock_deadline, std::chrono::seconds(10));
  EXPECT_EQ(core.import.platform, desktop_core::import::journal::Platform::win32);
  // The clock is read at the call, so its value differs on each run and only a lower bound can be
  // checked.
  EXPECT_GT(core.import.clock(), 1'600'000'000'000u);
}

TEST(StartDirectory, AStartFromElsewhereWorksInTheExecutablesDirectory) {
  vq_test::TempDir elsewhere;
  // Leaves the starting directory first; otherwise the last check could pass just because the
  // tests were launched from the executable's directory.
  ASSERT_EQ(::chdir(elsewhere.path().c_str()), 0);
  EXPECT_FALSE(set_current_dir_to_exe());
  EXPECT_EQ(fs::current_path(), fs::read_symlink("/proc/self/exe").parent_path());
}

// This test program has no worker beside it, as a start whose worker was deleted.
class MissingWorkerNote : public testing::TestWithParam<std::pair<const char*, startup::StartPlan>> {};

TEST_P(MissingWorkerNote, IsWrittenOnlyWhenThePlanWouldStartAWorker) {
  ASSERT_FALSE(fs::exists(fs::read_symlink("/proc/self/exe").parent_path() / "velquarin-worker.exe"));
  vq_test::TempDir dir;
  paths::StartDirs dirs{dir.path(), dir / "data", dir / "logs", dir / "Velquarin"};
  auto runtime = desktop_core::rt::Runtime::build();
  ASSERT_TRUE(runtime);
  auto lifecycle = desktop_core::app::lifecycle::Lifecycle::create({(*runtime)->executor()});
  const auto start =
      build_start_context(**runtime, lifecycle, dirs, build_core_context(dirs.data_dir), GetParam().second, nullptr);
  // Holds for all five plans, including those that need no worker; what tells the plans apart is
  // the log.
  EXPECT_FALSE(start->wiring->worker_launch);
  // Named by exclusion: a new kind of plan counts as starting a worker unless it is added here.
  const bool starts_worker = !std::holds_alternative<startup::StartPlan::StoreDamaged>(GetParam().second.value) &&
                             !std::holds_alternative<startup::StartPlan::Fallback>(GetParam().second.value);
  // Read before the runtime is shut down, so the note must already be in the file when
  // build_start_context returns.
  const std::string log = read_file(dir / "logs" / "server.log");
  // Compares both ways: Profile gives true and needs the note, while Fallback gives false and
  // fails if the note is found.
  EXPECT_EQ(log.find("the packaged worker is missing") != std::string::npos, starts_worker) << log;
  (*runtime)->shutdown();
}

// The first of each pair becomes the test's name suffix, so it must be unique and use only
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Plans, MissingWorkerNote,
    testing::Values(std::make_pair("ImportSettled", startup::StartPlan{startup::StartPlan::ImportSettled{}}),
                    std::make_pair("NoProfile", startup::StartPlan{startup::StartPlan::NoProfile{}}),
                    std::make_pair("Profile", startup::StartPlan{startup::StartPlan::Profile{"/p"}}),
                    std::make_pair("StoreDamaged", startup::StartPlan{startup::StartPlan::StoreDamaged{2}}),
                    std::make_pair("Fallback", startup::StartPlan{startup::StartPlan::Fallback{0}})),
    [](const auto& info) { return std::string(info.param.first); });

}  // namespace
}  // namespace velquarin_desktop_lib
