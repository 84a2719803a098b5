// Real-directory chains: plain components, checked and created chains that never pass through a link or a file,
// and removals that unlink a link as a link and leave whatever it points at as it was.

#include "core/import/journal/dir/chain.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/core/import/journal_fixtures.hpp"
#include "tests/support/temp_dir.hpp"

namespace desktop_core::import::journal::dir {
// gtest finds this printer by argument-dependent lookup, so it has to live in the namespace of
// DirStatus. A failed comparison then shows the status name instead of raw bytes.
void PrintTo(const DirStatus& status, std::ostream* out) { *out << status.name(); }
}  // namespace desktop_core::import::journal::dir

namespace {

using namespace import_test;
namespace dir = desktop_core::import::journal::dir;
using desktop_core::util::io::ErrorKind;
using dir::DirStatus;

TEST(PlainComponent, OnlyOneNameWithoutSeparators) {
  // Spaces, a leading dot, a trailing dot and non-ASCII bytes (C3 A9 is é in UTF-8) do not stop a
  // name from being plain.
  for (const std::string_view name : {"migration", "gen", "a b", ".hidden", "x.", "\xC3\xA9"}) {
    EXPECT_TRUE(dir::is_plain_component(name)) << name;
  }
  // Backslash and colon are refused even though POSIX allows them in file names, because on
  // Windows they separate levels or name a drive.
  for (const std::string_view name : {"", ".", "..", "a/b", "a\\b", "C:", "a:b", "/", "\\\\srv"}) {
    EXPECT_FALSE(dir::is_plain_component(name)) << name;
  }
  // The explicit length keeps the NUL inside the view. Built from the literal alone, the view
  // would end at "a", which is a plain name.
  EXPECT_FALSE(dir::is_plain_component(std::string_view("a\0b", 3)));
}

// The constructor plants a tree beside the data root but does not create the data root, so each
// test decides whether it exists and what is in it.
class Chains : public testing::Test {
 protected:
  Chains() {
    fs::create_directories(root / "outside" / "kept");
    write_file(root / "outside" / "kept" / "file", "outside");
    write_file(root / "outside" / "file", "outside");
  }
  // Everything the test planted outside the data root is still there as it was.
  bool outside_untouched() const {
    // The count of 2 stands for "kept" and "file". It catches a top-level entry added or lost,
    // which the two content checks alone would miss.
    return read_file(root / "outside" / "kept" / "file") == "outside" && read_file(root / "outside" / "file") == "outside" &&
           std::distance(fs::directory_iterator(root / "outside"), fs::directory_iterator()) == 2;
  }

  vq_test::TempDir root;
  // Initialised from root, so it must stay declared after it: members are initialised in
  // declaration order.
  const fs::path data = root / "data";
};

TEST_F(Chains, StatusShowsOnlyARealDirectoryAsReal) {
  fs::create_directories(data / "dir");
  write_file(data / "file", "x");
  // The link leads to an existing directory, so a status that followed links would answer real
  // here.
  fs::create_directory_symlink(root / "outside", data / "link");
  EXPECT_EQ(dir::real_dir_status(data / "dir"), DirStatus::real());
  EXPECT_EQ(dir::real_dir_status(data / "file"), DirStatus::not_real());
  EXPECT_EQ(dir::real_dir_status(data / "link"), DirStatus::not_real());
  // Absence is an io status and not not_real, so a caller can tell a missing directory from
  // something else in its place.
  EXPECT_EQ(dir::real_dir_status(data / "missing"), DirStatus::io(ErrorKind::NotFound));
}

TEST_F(Chains, ACheckedPathStopsAtTheFirstLevelThatIsNotReal) {
  fs::create_directories(data / "migration" / "m");
  EXPECT_EQ(dir::checked_dir_path(data, {"migration", "m"}), data / "migration" / "m");
  // The walk ends at "none", and its NotFound is the answer for the whole path.
  EXPECT_EQ(dir::checked_dir_path(data, {"migration", "none", "deeper"}).error(), DirStatus::io(ErrorKind::NotFound));
  write_file(data / "migration" / "file", "x");
  EXPECT_EQ(dir::checked_dir_path(data, {"migration", "file"}).error(), DirStatus::not_real());
  EXPECT_EQ(dir::checked_dir_path(data, {"migration", "file", "x"}).error(), DirStatus::not_real());
  fs::create_directory_symlink(root / "outside", data / "migration" / "link");
  // "kept" does exist behind the link, so looking up the joined path in one go would succeed.
  // Checking level by level is what refuses it.
  EXPECT_EQ(dir::checked_dir_path(data, {"migration", "link", "kept"}).error(), DirStatus::not_real());
}

TEST_F(Chains, AComponentThatIsNotPlainIsRefusedBeforeTheDiskIsTouched) {
  // No data root exists: a walk would answer not found.
  for (const std::string_view bad : {"a/b", "a\\b", "c:", ".."}) {
    // The bad name comes second, so every component has to be checked before the first level is
    // looked up.
    EXPECT_EQ(dir::checked_dir_path(data, {"migration", bad}).error(), DirStatus::not_real()) << bad;
    EXPECT_EQ(dir::create_dir_chain(data, {"migration", bad}).error(), DirStatus::not_real()) << bad;
  }
  EXPECT_FALSE(fs::exists(data));
}

TEST_F(Chains, CreationMakesEachMissingLevelPrivate) {
  // Neither the data root nor its parent exists yet, so the call has to make those as well as the
  // three components.
  const auto made = dir::create_dir_chain(data / "root", {"migration", "m", "stage"});
  ASSERT_EQ(made, data / "root" / "migration" / "m" / "stage");
  struct stat info {};
  ASSERT_EQ(::stat((data / "root" / "migration" / "m").c_str(), &info), 0);
  // The mask drops the file type bits. A middle level is examined because a default creation under
  // umask 022 would leave it 0755, open to other users.
  EXPECT_EQ(info.st_mode & 0777, 0700U);
  // Levels that already exist are accepted, so a repeated call gives the same path.
  EXPECT_EQ(dir::create_dir_chain(data / "root", {"migration", "m", "stage"}), made);
}

TEST_F(Chains, CreationNeverBuildsBehindALink) {
  fs::create_directories(data);
  fs::create_directory_symlink(root / "outside", data / "migration");
  EXPECT_EQ(dir::create_dir_chain(data, {"migration", "kept", "new"}).error(), DirStatus::not_real());
  write_file(data / "gen", "a file");
  EXPECT_EQ(dir::create_dir_chain(data, {"gen", "new"}).error(), DirStatus::not_real());
  EXPECT_TRUE(outside_untouched());
}

TEST_F(Chains, EmptyingRemovesEverythingInsideAndNothingALinkLeadsTo) {
  const fs::path trash = data / "trash";
  fs::create_directories(trash / "gen" / "deep");
  write_file(trash / "gen" / "deep" / "config.json", "{}");
  write_file(trash / "file", "x");
  fs::create_directory_symlink(root / "outside", trash / "dir-link");
  fs::create_directory_symlink(root / "outside", trash / "gen" / "inner-link");
  fs::create_symlink(root / "outside" / "file", trash / "file-link");
  // The dangling link catches a removal that first asks whether the target exists: the answer is
  // no, the link would be skipped, and the directory would not be empty.
  fs::create_symlink(root / "missing", trash / "dangling");
  EXPECT_TRUE(dir::empty_real_dir(trash).has_value());
  EXPECT_TRUE(fs::is_directory(trash));
  EXPECT_TRUE(fs::is_empty(trash));
  EXPECT_TRUE(outside_untouched());
  // A missing directory counts as already emptied, so the call can be repeated after an
  // interruption.
  EXPECT_TRUE(dir::empty_real_dir(data / "missing").has_value());
}

TEST_F(Chains, EmptyingALinkOrAFileIsRefused) {
  fs::create_directories(data);
  fs::create_directory_symlink(root / "outside", data / "trash");
  // Links inside the directory are removed, but a link in place of the directory itself is an
  // error.
  EXPECT_EQ(dir::empty_real_dir(data / "trash").error(), DirStatus::not_real());
  write_file(data / "file", "x");
  EXPECT_EQ(dir::empty_real_dir(data / "file").error(), DirStatus::not_real());
  EXPECT_TRUE(outside_untouched());
}

TEST_F(Chains, RemovalTakesALinkAsALink) {
  fs::create_directories(data / "tree" / "sub");
  fs::create_directory_symlink(root / "outside", data / "tree" / "sub" / "link");
  fs::create_directory_symlink(root / "outside", data / "junction");
  EXPECT_TRUE(dir::remove_entirely(data / "junction").has_value());
  // symlink_status looks at the link itself. A plain exists would follow it and report on the
  // target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(data / "junction")));
  EXPECT_TRUE(dir::remove_entirely(data / "tree").has_value());
  EXPECT_FALSE(fs::exists(data / "tree"));
  // Removing what is already gone succeeds, which lets an interrupted removal be run again.
  EXPECT_TRUE(dir::remove_entirely(data / "tree").has_value());
  EXPECT_TRUE(outside_untouched());
}

TEST_F(Chains, AStageNameIsTakenUnlessItsLookupFindsNothing) {
  const auto m = migration(1);
  const auto g = generation(2);
  EXPECT_FALSE(dir::stage_name_taken(data, m, g));
  fs::create_directories(data / "migration" / m.text() / "stage");
  EXPECT_FALSE(dir::stage_name_taken(data, m, g));
  // Whatever has the name takes it, even an empty file where a directory would be expected.
  write_file(data / "migration" / m.text() / "stage" / g.text(), "");
  EXPECT_TRUE(dir::stage_name_taken(data, m, g));
  fs::remove_all(data / "migration" / m.text() / "stage");
  write_file(data / "migration" / m.text() / "stage", "a file where the directory belongs");
  // With a file in place of "stage" the lookup cannot establish that the name is free, so the
  // answer is the cautious one: taken.
  EXPECT_TRUE(dir::stage_name_taken(data, m, g));
}

}  // namespace
