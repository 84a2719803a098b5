/*
 * Tests the Linux file port of the updater against real files in a temporary directory, with
 * identities checked independently through lstat. Expected situations such as a link, a missing
 * file or another holder come back as values in some methods and as errors in others, and the
 * tests fix which is which. Version strings come from a trailer inside the file or from a
 * ".version" file beside it.
 */
#include "shell/platform/linux/fs_port.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/updater/held_file_error.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/version_block.hpp"

namespace velquarin_desktop_lib::platform::linux_ports {
namespace {

namespace fs = std::filesystem;
namespace up = desktop_core::updater;
using desktop_core::util::io::ErrorKind;

// Replaces any earlier content, and the temporary stream closes at the end of the statement, so
// the port sees the whole text.
void write_file(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

// Uses lstat, so a link would give its own identity and not that of its target. A failed call is
// reported and leaves a zero identity.
up::FileIdentity stat_identity(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0);
  return {static_cast<std::uint32_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

class FsPortTest : public testing::Test {
 protected:
  vq_test::TempDir dir;
  // The directory is declared first because this initializer uses it. The 4097 is the cap in bytes
  // that the sparse copy below runs into.
  LinuxFsPort port{std::make_shared<RegistryStandin>(dir / "registry.ini"), 4097};
};

TEST_F(FsPortTest, IdentityOfPathGivesOnlyPlainFilesAnIdentity) {
  write_file(dir / "file", "x");
  fs::create_directory(dir / "sub");
  fs::create_symlink(dir / "file", dir / "link");
  fs::create_directory_symlink(dir / "sub", dir / "dirlink");

  const auto file = port.identity_of_path(dir / "file");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(*file, stat_identity(dir / "file"));
  // A directory, either kind of link and a missing name all give a successful answer without an
  // identity, so callers must test both layers before they use one.
  for (const char* absent : {"sub", "link", "dirlink", "missing"}) {
    const auto answer = port.identity_of_path(dir / absent);
    ASSERT_TRUE(answer.has_value()) << absent;
    EXPECT_FALSE(answer->has_value()) << absent;
  }
}

TEST_F(FsPortTest, CopyStopsAtItsCapOnASparseSourceAndLeavesThePartialTarget) {
  {
    const int fd = ::open((dir / "big").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // The source claims 1048576 bytes while the cap is 4097, so the copy has to stop by counting
    // what it copies or by size, without the test storing a MiB.
    ASSERT_EQ(::ftruncate(fd, 1 << 20), 0);  // sparse: a MiB of holes
    ::close(fd);
  }
  const auto copy = port.copy_to_candidate(dir / "big", dir / "candidate");
  ASSERT_FALSE(copy.has_value());
  // The error carries the fact that a target was created and its identity, so the caller can
  // recognise the partial file that is still there.
  EXPECT_TRUE(copy.error().target_created);
  ASSERT_TRUE(copy.error().identity.has_value());
  EXPECT_EQ(*copy.error().identity, stat_identity(dir / "candidate"));
  // The payload marks this as the port's own kind of failure and not a plain system error.
  EXPECT_NE(copy.error().error.payload_as<up::held_file::HeldFileError>(), nullptr);
  EXPECT_EQ(fs::file_size(dir / "candidate"), 4097u);
}

TEST_F(FsPortTest, CopyHoldsTheTargetItCreatedAndRefusesAnExistingOne) {
  write_file(dir / "installer.exe", "payload");
  const auto copy = port.copy_to_candidate(dir / "installer.exe", dir / "candidate.exe");
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(copy->identity, stat_identity(dir / "candidate.exe"));
  EXPECT_EQ(port.identity_of_handle(*copy->handle).value(), copy->identity);
  // The path of a handle is resolved, so the expected path is made canonical too in case the
  // temporary directory lies behind a link.
  EXPECT_EQ(port.handle_path(*copy->handle).value(), fs::canonical(dir / "candidate.exe").string());
  EXPECT_EQ(port.link_count(*copy->handle).value(), 1u);

  const auto again = port.copy_to_candidate(dir / "installer.exe", dir / "candidate.exe");
  ASSERT_FALSE(again.has_value());
  // With target_created false, the file at that path belongs to an earlier copy and must not be
  // taken for a leftover of this one.
  EXPECT_FALSE(again.error().target_created);
  EXPECT_EQ(again.error().error.kind(), ErrorKind::AlreadyExists);

  fs::create_symlink(dir / "installer.exe", dir / "source-link");
  // A link as the source is refused before any target is created, even though it points to a good
  // file.
  const auto linked = port.copy_to_candidate(dir / "source-link", dir / "other.exe");
  ASSERT_FALSE(linked.has_value());
  EXPECT_FALSE(fs::exists(dir / "other.exe"));
}

TEST_F(FsPortTest, ACandidateIsOwnerExecutableAndReadsBackFromItsStart) {
  write_file(dir / "installer.exe", "payload");
  // The mask belongs to the whole process, so it is fixed for the copy and restored before the
  // first assertion can leave the test. With 077 no group or other bits survive, whatever mask the
  // test was started with.
  const ::mode_t old_mask = ::umask(077);
  auto copy = port.copy_to_candidate(dir / "installer.exe", dir / "candidate.exe");
  ::umask(old_mask);
  ASSERT_TRUE(copy.has_value());
  struct stat info {};
  ASSERT_EQ(::stat((dir / "candidate.exe").c_str(), &info), 0);
  // 07777 drops the file type but keeps the setuid, setgid and sticky bits, so those must be clear
  // as well.
  EXPECT_EQ(info.st_mode & 07777, 0700u);

  std::array<std::uint8_t, 4> buffer{};
  // "payload" has 7 bytes and the buffer 4, so one pass needs several reads until a read of 0 ends
  // it. The second pass starts at the end of the file and gets the text only if rewind works.
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_TRUE(port.rewind(*copy->handle).has_value());
    std::string read;
    for (;;) {
      const auto got = port.read(*copy->handle, buffer).value();
      if (got == 0) break;
      read.append(reinterpret_cast<const char*>(buffer.data()), got);
    }
    EXPECT_EQ(read, "payload");
  }
}

TEST_F(FsPortTest, AnInstallersVersionTrailerComesBeforeTheResourceBesideIt) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<up::VersionStrings> strings;  // none: InvalidData
  };
  // The literal is split because E is a hexadecimal digit and would otherwise become part of the
  // \x7f escape.
  const std::string program = "\x7f" "ELF program bytes";
  // A trailer counts only at the very end of the file, with the name line before the version line
  // and a name that is neither empty nor holds control characters. Of two trailers the last wins,
  // so 1.4.0 beats 1.3.0. In the row about the cap, kVersionTrailerCap bytes of filler push the
  // trailer out of reach.
  const Case cases[] = {
      {"a trailer", program + version_trailer("Velquarin", "1.4.0"), up::VersionStrings{"Velquarin", "1.4.0"}},
      {"the last of two trailers",
       program + version_trailer("Velquarin", "1.3.0") + version_trailer("Velquarin", "1.4.0"),
       up::VersionStrings{"Velquarin", "1.4.0"}},
      {"a trailer alone", version_trailer("Velquarin Beta", "2.0.0"), up::VersionStrings{"Velquarin Beta", "2.0.0"}},
      {"bytes after the trailer", program + version_trailer("Velquarin", "1.4.0") + "x", std::nullopt},
      {"a missing version line", program + "\n#velquarin-version-trailer\nProductName=Velquarin\n", std::nullopt},
      {"the lines swapped",
       program + "\n#velquarin-version-trailer\nProductVersion=1.4.0\nProductName=Velquarin\n", std::nullopt},
      {"an empty name", program + version_trailer("", "1.4.0"), std::nullopt},
      {"a control character", program + version_trailer("Velq\tuarin", "1.4.0"), std::nullopt},
      {"a trailer further back than the cap",
       program + version_trailer("Velquarin", "1.4.0") + std::string(kVersionTrailerCap, 'x'), std::nullopt},
      {"no trailer and no resource", program, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No resource file exists beside setup.exe during the loop, so a rejected trailer has nothing
    // to fall back on and ends as InvalidData.
    write_file(dir / "setup.exe", c.bytes);
    const auto version = port.file_version(dir / "setup.exe");
    if (c.strings) {
      ASSERT_TRUE(version.has_value());
      EXPECT_EQ(version->product_name, c.strings->product_name);
      EXPECT_EQ(version->product_version, c.strings->product_version);
    } else {
      ASSERT_FALSE(version.has_value());
      EXPECT_EQ(version.error().kind(), ErrorKind::InvalidData);
    }
  }
  // Without a trailer the resource beside the file answers.
  write_file(dir / "setup.exe", program);
  write_file(dir / "setup.exe.version", vq_test::version_bytes(vq_test::write_version_block(
                                            vq_test::version_resource({.product_version = u"3.0.2.0"}))));
  EXPECT_EQ(port.file_version(dir / "setup.exe").value().product_version, "3.0.2.0");
}

TEST_F(FsPortTest, ListingSkipsDirectoriesAndLinks) {
  write_file(dir / "a.exe", "a");
  write_file(dir / "b.txt", "b");
  fs::create_directory(dir / "sub");
  fs::create_symlink(dir / "a.exe", dir / "link.exe");
  fs::create_directory_symlink(dir / "sub", dir / "dirlink");
  auto names = port.list_plain_files(dir.path()).value();
  // Directory order is not specified, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.exe", "b.txt"}));
  EXPECT_EQ(port.list_plain_files(dir / "missing").error().kind(), ErrorKind::NotFound);
}

TEST_F(FsPortTest, PlainDirectoriesAndProbes) {
  ASSERT_TRUE(port.ensure_plain_dir(dir / "updates").has_value());
  EXPECT_TRUE(port.is_plain_dir(dir / "updates").value());
  fs::create_directory_symlink(dir / "updates", dir / "alias");
  // A link is refused even though it leads to a plain directory, while is_plain_dir answers false
  // for it without an error.
  EXPECT_EQ(port.ensure_plain_dir(dir / "alias").error().kind(), ErrorKind::InvalidInput);
  EXPECT_FALSE(port.is_plain_dir(dir / "alias").value());
  // Only the last component is created; a missing parent is an error.
  EXPECT_EQ(port.ensure_plain_dir(dir / "no" / "parents").error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(port.is_plain_dir(dir / "missing").error().kind(), ErrorKind::NotFound);

  // The probe must clean up after itself, and as the next check shows, it refuses a name that is
  // already taken instead of touching that file.
  EXPECT_TRUE(port.probe_writable(dir / "probe").value());
  EXPECT_FALSE(fs::exists(dir / "probe"));
  write_file(dir / "taken", "");
  EXPECT_EQ(port.probe_writable(dir / "taken").error().kind(), ErrorKind::AlreadyExists);

  EXPECT_GT(port.free_space(dir.path()).value(), 0u);
  EXPECT_EQ(port.free_space("").error().kind(), ErrorKind::InvalidInput);
}

TEST_F(FsPortTest, PinningRefusesALinkInTheChain) {
  fs::create_directories(dir / "real" / "inner");
  write_file(dir / "real" / "inner" / "file", "x");
  const auto pinned = port.pin_parents(dir / "real" / "inner" / "file");
  ASSERT_EQ(pinned.outcome, up::PinnedParents::Outcome::pinned);
  EXPECT_EQ(pinned.identity, stat_identity(dir / "real" / "inner" / "file"));
  EXPECT_FALSE(pinned.handles.empty());

  // The file behind the link is the one just pinned, so only the link in the middle of the path
  // can cause the refusal.
  fs::create_directory_symlink(dir / "real", dir / "junction");
  EXPECT_EQ(port.pin_parents(dir / "junction" / "inner" / "file").outcome, up::PinnedParents::Outcome::not_plain_chain);
  EXPECT_EQ(port.pin_parents(dir / "real" / "inner" / "gone").outcome, up::PinnedParents::Outcome::file_absent);
  // A relative path gives chain_error with a reason, unlike a link or a missing file, which have
  // outcomes of their own.
  const auto relative = port.pin_parents("real/inner/file");
  EXPECT_EQ(relative.outcome, up::PinnedParents::Outcome::chain_error);
  EXPECT_EQ(relative.error->kind(), ErrorKind::InvalidInput);
}

TEST_F(FsPortTest, ExclusiveOpenSeesAnotherHolder) {
  write_file(dir / "candidate", "x");
  const auto first = port.open_exclusive(dir / "candidate");
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(first->in_use);
  // The first result is still in scope and holds the file. Being in use is a successful answer
  // with a flag, not an error.
  const auto second = port.open_exclusive(dir / "candidate");
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->in_use);
  // The version is read while the file is held: the answer is the missing resource, not a conflict
  // with the holder.
  EXPECT_EQ(port.file_version(dir / "candidate").error().kind(), ErrorKind::InvalidData);
  write_file(dir / "candidate.version", vq_test::version_bytes(vq_test::write_version_block(
                                           vq_test::version_resource({.product_version = u"3.0.2.0"}))));
  const auto version = port.file_version(dir / "candidate").value();
  EXPECT_EQ(version.product_name, "Velquarin");
  EXPECT_EQ(version.product_version, "3.0.2.0");
  // The port reads two strings: a resource without InternalName serves it.
  auto two_strings = vq_test::version_resource();
  two_strings.children[0].children[0].children.pop_back();
  write_file(dir / "candidate.version", vq_test::version_bytes(vq_test::write_version_block(two_strings)));
  EXPECT_EQ(port.file_version(dir / "candidate").value().product_version, "1.4.2.0");
  // The explicit length of 10 keeps the bytes after the NUL; without it the string would end at
  // "cand". The port must reject such a name, since a system call would stop at the NUL.
  EXPECT_EQ(port.file_version(std::string("cand\0idate", 10)).error().kind(), ErrorKind::InvalidInput);
}

}  // namespace
}  // namespace velquarin_desktop_lib::platform::linux_ports
