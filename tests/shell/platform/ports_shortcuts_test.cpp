#include "shell/import_env/shortcuts.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace velquarin_desktop_lib::import_env {
namespace {

namespace fs = std::filesystem;
using desktop_core::app::electron_cleanup::ShortcutCounts;
using desktop_core::util::io::ErrorKind;
using platform::linux_ports::AppIdState;
using platform::linux_ports::LinkFileIo;
using platform::linux_ports::ShortcutRead;

constexpr const char* kAppId = "app.velquarin.desktop";

// The real link files, counting writes; optionally writing another target than asked (a read-back mismatch).
class CountingIo final : public ShortcutIo {
 public:
  mutable int writes = 0;
  std::optional<std::string> lie_target;

  std::expected<ShortcutRead, IoError> read_shortcut(const fs::path& link) const override {
    return real.read_shortcut(link);
  }
  std::expected<void, IoError> write_shortcut(const fs::path& link, const std::string& target,
                                              const std::string& work_dir,
                                              const std::optional<std::string>& app_id) const override {
    ++writes;
    return real.write_shortcut(link, lie_target.value_or(target), work_dir, app_id);
  }

 private:
  LinkFileIo real;
};

class ShortcutTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "install");
    fs::create_directories(dir / "programs");
    std::ofstream(exe) << "exe";
  }
  void link(const fs::path& at, const std::string& target, std::optional<std::string> id = kAppId) {
    ASSERT_TRUE(LinkFileIo().write_shortcut(at, target, "/", id).has_value());
  }
  ShortcutRead read(const fs::path& at) { return LinkFileIo().read_shortcut(at).value(); }

  vq_test::TempDir dir;
  std::string exe = (dir / "install" / "VelquarinDesktop.exe").string();
  CountingIo io;
};

TEST_F(ShortcutTest, RewriteCreatesAMissingLinkAndLeavesACurrentOneAlone) {
  EXPECT_FALSE(inspect_shortcut(io, dir / "programs", exe, kAppId).value());
  ASSERT_TRUE(rewrite_shortcut(io, dir / "programs", exe, kAppId).has_value());
  EXPECT_EQ(io.writes, 1);
  const auto written = read(dir / "programs" / "Velquarin.lnk");
  EXPECT_EQ(written.target, exe);
  EXPECT_EQ(written.app_id, (AppIdState{AppIdState::Kind::text, kAppId}));
  EXPECT_FALSE(fs::exists(dir / "programs" / "Velquarin.lnk.velquarin-tmp"));

  // Another spelling of the same file is current too.
  fs::create_directory_symlink(dir / "install", dir / "alias");
  link(dir / "programs" / "Velquarin.lnk", (dir / "alias" / "VelquarinDesktop.exe").string());
  EXPECT_TRUE(inspect_shortcut(io, dir / "programs", exe, kAppId).value());
  ASSERT_TRUE(rewrite_shortcut(io, dir / "programs", exe, kAppId).has_value());
  EXPECT_EQ(io.writes, 1);
}

TEST_F(ShortcutTest, ALinkWithoutTheIdOrWithAnotherIsRewritten) {
  for (const std::optional<std::string>& id : {std::optional<std::string>(), std::optional<std::string>("other.app")}) {
    link(dir / "programs" / "Velquarin.lnk", exe, id);
    EXPECT_FALSE(inspect_shortcut(io, dir / "programs", exe, kAppId).value());
    ASSERT_TRUE(rewrite_shortcut(io, dir / "programs", exe, kAppId).has_value());
    EXPECT_EQ(read(dir / "programs" / "Velquarin.lnk").app_id.text, kAppId);
  }
}

TEST_F(ShortcutTest, AReadBackMismatchRemovesTheTemporaryFileAndKeepsTheOldLink) {
  link(dir / "programs" / "Velquarin.lnk", "/elsewhere/Old.exe");
  io.lie_target = "/elsewhere/Wrong.exe";
  const auto answer = rewrite_shortcut(io, dir / "programs", exe, kAppId);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().kind(), ErrorKind::InvalidData);
  EXPECT_FALSE(fs::exists(dir / "programs" / "Velquarin.lnk.velquarin-tmp"));
  EXPECT_EQ(read(dir / "programs" / "Velquarin.lnk").target, "/elsewhere/Old.exe");
}

TEST_F(ShortcutTest, LeftoverTemporaryNamesAndRefusedInputs) {
  fs::create_directory(dir / "programs" / "Velquarin.lnk.velquarin-tmp");
  ASSERT_TRUE(rewrite_shortcut(io, dir / "programs", exe, kAppId).has_value());

  fs::remove(dir / "programs" / "Velquarin.lnk");
  fs::create_directories(dir / "programs" / "Velquarin.lnk.velquarin-tmp" / "full");
  const auto blocked = rewrite_shortcut(io, dir / "programs", exe, kAppId);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().kind(), ErrorKind::DirectoryNotEmpty);
  EXPECT_FALSE(fs::exists(dir / "programs" / "Velquarin.lnk"));

  const int writes = io.writes;
  for (const std::string& id : {std::string(129, 'a'), std::string(), std::string("a\0b", 3)}) {
    EXPECT_EQ(rewrite_shortcut(io, dir / "programs", exe, id).error().kind(), ErrorKind::InvalidInput);
  }
  EXPECT_EQ(rewrite_shortcut(io, dir / "programs", "install/VelquarinDesktop.exe", kAppId).error().kind(),
            ErrorKind::InvalidInput);
  EXPECT_EQ(io.writes, writes);
}

// An old install that is gone, with shortcuts of every kind in the three folders.
class SweepTest : public ShortcutTest {
 protected:
  void SetUp() override {
    ShortcutTest::SetUp();
    fs::create_directories(old_dir);
    fs::create_directory_symlink(old_dir, dir / "old-alias");
    fs::create_directories(dir / "desktop");
    fs::create_directories(dir / "TaskBar");
    std::ofstream(old_dir / "kept.txt") << "still there";
    inputs.folders = {dir / "programs", dir / "desktop", dir / "TaskBar"};
    inputs.dir_text = old_dir.string();
    inputs.dir_physical = old_dir.string();
    inputs.protected_dirs = {"/usr", (dir / "home").string()};
    inputs.exe = exe;
    inputs.app_id = kAppId;
    inputs.still_gone = [this] {
      ++rechecks;
      return gone;
    };
  }

  fs::path old_dir = dir / "apps" / "Velquarin";
  SweepInputs inputs;
  int rechecks = 0;
  bool gone = true;
};

TEST_F(SweepTest, RetargetsOldExecutableLinksAndDeletesOnlyDanglingOnesInside) {
  link(dir / "programs" / "Velquarin.lnk", (old_dir / "Velquarin.exe").string(), std::nullopt);
  link(dir / "desktop" / "My Velquarin.LNK", (dir / "old-alias" / "Velquarin.exe").string(), std::nullopt);
  link(dir / "desktop" / "manual.lnk", (old_dir / "docs" / "manual.pdf").string());
  link(dir / "desktop" / "kept.lnk", (old_dir / "kept.txt").string());
  link(dir / "desktop" / "outside.lnk", (dir / "gone" / "x.exe").string());
  link(dir / "desktop" / "this build.lnk", exe);
  link(dir / "TaskBar" / "empty.lnk", "");
  std::ofstream(dir / "TaskBar" / "broken.lnk") << "not a link";
  std::ofstream(dir / "TaskBar" / "notes.txt") << "x";
  fs::create_directory(dir / "TaskBar" / "folder.lnk");
  fs::create_symlink(dir / "desktop" / "manual.lnk", dir / "TaskBar" / "symlink.lnk");

  const auto counts = sweep_old_shortcuts(io, inputs);
  EXPECT_EQ(counts, (ShortcutCounts{2, 1, 1}));
  EXPECT_EQ(read(dir / "programs" / "Velquarin.lnk").target, exe);
  EXPECT_EQ(read(dir / "desktop" / "My Velquarin.LNK").target, exe);
  EXPECT_EQ(read(dir / "desktop" / "My Velquarin.LNK").app_id.text, kAppId);
  EXPECT_FALSE(fs::exists(dir / "desktop" / "manual.lnk"));
  EXPECT_TRUE(fs::exists(dir / "desktop" / "kept.lnk"));
  EXPECT_TRUE(fs::exists(dir / "desktop" / "outside.lnk"));
  EXPECT_TRUE(fs::exists(dir / "TaskBar" / "empty.lnk"));
  EXPECT_TRUE(fs::exists(dir / "TaskBar" / "broken.lnk"));
  EXPECT_EQ(rechecks, 1);
}

TEST_F(SweepTest, RefusesDirectoriesThatAreTooWideButSweepsANormalInstallInsideAProtectedOne) {
  struct Case {
    std::string dir_text;
    std::string dir_physical;
    std::vector<std::string> protected_dirs;
    std::string app_id;
    ShortcutCounts counts;
  };
  const std::string home = (dir / "home").string();
  const ShortcutCounts refused{0, 0, 3};
  const ShortcutCounts swept{0, 1, 0};
  const Case cases[] = {
      {old_dir.string(), old_dir.string(), {home}, kAppId, swept},
      // A per-user install lies inside a protected directory: that is normal, not an overlap.
      {old_dir.string(), old_dir.string(), {dir.path().string()}, kAppId, swept},
      {"/", old_dir.string(), {home}, kAppId, refused},
      {old_dir.string(), "/", {home}, kAppId, refused},
      {old_dir.string(), old_dir.string(), {old_dir.string()}, kAppId, refused},
      {(dir / "apps").string(), old_dir.string(), {old_dir.string() + "/data"}, kAppId, refused},
      {"apps/Velquarin", old_dir.string(), {home}, kAppId, refused},
      {old_dir.string(), old_dir.string(), {home}, std::string(129, 'a'), refused},
  };
  for (const auto& c : cases) {
    link(dir / "desktop" / "manual.lnk", (old_dir / "docs" / "manual.pdf").string());
    inputs.dir_text = c.dir_text;
    inputs.dir_physical = c.dir_physical;
    inputs.protected_dirs = c.protected_dirs;
    inputs.app_id = c.app_id;
    EXPECT_EQ(sweep_old_shortcuts(io, inputs), c.counts) << c.dir_text << " " << c.dir_physical;
  }
}

TEST_F(SweepTest, NothingIsDeletedWhenTheRecordNoLongerSaysTheInstallIsGone) {
  link(dir / "desktop" / "manual.lnk", (old_dir / "docs" / "manual.pdf").string());
  gone = false;
  EXPECT_EQ(sweep_old_shortcuts(io, inputs), (ShortcutCounts{0, 0, 1}));
  EXPECT_TRUE(fs::exists(dir / "desktop" / "manual.lnk"));
}

TEST_F(SweepTest, ExaminesAtMost4096EntriesOfAFolderAndCountsFolderFailures) {
  for (int i = 0; i < 5000; ++i) std::ofstream(dir / "desktop" / ("f" + std::to_string(i)));
  inputs.folders = {dir / "desktop", std::unexpected(IoError(ErrorKind::Other)), dir / "missing"};
  EXPECT_EQ(sweep_old_shortcuts(io, inputs), (ShortcutCounts{0, 0, 2}));
}

}  // namespace
}  // namespace velquarin_desktop_lib::import_env
