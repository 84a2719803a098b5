/*
 * Tests reading and writing files in one call, and that the descriptors used for it would not leak
 * into a child process. The plain tests work on real files in a temporary directory. The
 * descriptor test puts a FIFO in place of the file, so that each helper blocks halfway while
 * another thread inspects the descriptors the process has open.
 */
#include "core/util/whole_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/util/append_file.hpp"
#include "tests/support/descriptors.hpp"
#include "tests/support/patience.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace whole_file = desktop_core::util::whole_file;
using desktop_core::util::io::ErrorKind;

TEST(WholeFile, ReadsToTheEndWithinTheCap) {
  vq_test::TempDir dir;
  ASSERT_TRUE(whole_file::write(dir / "empty", ""));
  ASSERT_TRUE(whole_file::write(dir / "four", "abcd"));
  ASSERT_TRUE(whole_file::write(dir / "long", std::string(10'000, 'l')));
  fs::create_symlink(dir / "four", dir / "link");
  fs::create_directory(dir / "folder");
  struct Case {
    const char* name;
    fs::path path;
    std::size_t cap;
    std::optional<std::string> bytes;  // none: fails with `kind`
    ErrorKind kind = ErrorKind::Other;
  };
  // The cap is inclusive: the four bytes of "four" pass with a cap of 4, and with a cap of 3 the
  // read fails as FileTooLarge instead of returning a shortened text.
  const Case cases[] = {
      {"empty", dir / "empty", 4, ""},
      {"exactly the cap", dir / "four", 4, "abcd"},
      {"one byte over the cap", dir / "four", 3, std::nullopt, ErrorKind::FileTooLarge},
      {"over several reads", dir / "long", 10'000, std::string(10'000, 'l')},
      {"through a link", dir / "link", 4, "abcd"},
      {"missing", dir / "missing", 4, std::nullopt, ErrorKind::NotFound},
      {"a directory", dir / "folder", 4, std::nullopt, ErrorKind::IsADirectory},
  };
  for (const Case& c : cases) {
    const auto read = whole_file::read(c.path, c.cap);
    if (c.bytes) {
      ASSERT_TRUE(read) << c.name << ": " << read.error().display();
      EXPECT_EQ(*read, *c.bytes) << c.name;
    } else {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error().kind(), c.kind) << c.name;
    }
  }
  // Its size says 0; its text does not.
  const auto stat = whole_file::read("/proc/self/stat", whole_file::kSmallFileCap);
  ASSERT_TRUE(stat);
  // Linux starts this text with the process id and the command name in parentheses, so the prefix
  // proves that real content was read despite the reported size.
  EXPECT_TRUE(stat->starts_with(std::to_string(::getpid()) + " (")) << *stat;
}

TEST(WholeFile, AWriteIsTheWholeFileInPlace) {
  vq_test::TempDir dir;
  ASSERT_TRUE(whole_file::write(dir / "file", "a longer first text"));
  fs::create_symlink(dir / "file", dir / "link");
  // The shorter text must fully replace the longer one, with no old tail left. The link must stay
  // a link, so the write has to go to its target and not put a new file in the link's place.
  ASSERT_TRUE(whole_file::write(dir / "link", "short"));
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
  EXPECT_EQ(whole_file::read(dir / "file", 64), "short");
  const auto missing = whole_file::write(dir / "no-such-folder" / "file", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
}

// The descriptors opened since `baseline` that refer to `path`.
std::size_t open_on(const vq_test::DescriptorBaseline& baseline, const fs::path& path) {
  const auto opened = baseline.opened();
  // Targets are compared as exact paths, so links in the path are resolved first. canonical throws
  // if the path does not exist.
  const fs::path real = fs::canonical(path);
  return static_cast<std::size_t>(
      std::count_if(opened.begin(), opened.end(), [&](const vq_test::Descriptor& d) { return d.target == real; }));
}

TEST(FileHelpers, NoDescriptorTheyHoldIsInherited) {
  vq_test::TempDir dir;
  const fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Taken before either end of the FIFO is opened, so both ends count as new.
  const vq_test::DescriptorBaseline baseline;
  // A FIFO holds each helper in its read or write while the test's own end looks at the descriptors.
  std::vector<vq_test::Descriptor> inheritable;
  bool both_ends_seen = false;
  // Runs on the helper thread while the file call is still blocked. The expected count of 2 is the
  // thread's own end plus the one held by the call under test. The main thread reads the results
  // only after join().
  const auto look = [&] {
    both_ends_seen = vq_test::eventually([&] { return open_on(baseline, fifo) == 2; });
    inheritable = baseline.inheritable();
  };

  std::thread writer([&] {
    // Opening a FIFO for writing blocks until someone opens it for reading, so this returns once
    // the read below has its descriptor. That read cannot reach the end of input before this
    // thread closes its end.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    look();
    [[maybe_unused]] const ssize_t n = ::write(fd, "inward", 6);
    ::close(fd);
  });
  const auto read = whole_file::read(fifo, 64);
  if (!read) ::close(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));  // lets the writer go on
  writer.join();
  EXPECT_EQ(read, "inward");
  EXPECT_TRUE(both_ends_seen) << "reading";
  EXPECT_THAT(inheritable, testing::IsEmpty()) << "reading";

  // More than the pipe holds, so that the write waits for the test's reads.
  const std::string outward(1 << 20, 'o');
  std::string drained;
  std::thread reader([&] {
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    // Looking comes before draining: with 1048576 bytes to send and nobody reading yet, the write
    // is still stuck with its descriptor open.
    look();
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) drained.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
  });
  const auto written = whole_file::write(fifo, outward);
  if (!written) ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  reader.join();
  EXPECT_TRUE(written);
  EXPECT_EQ(drained.size(), outward.size());
  EXPECT_TRUE(both_ends_seen) << "writing";
  EXPECT_THAT(inheritable, testing::IsEmpty()) << "writing";

  const auto log = desktop_core::util::append_file::open(dir / "day.log");
  ASSERT_TRUE(log);
  // The append handle is still alive in log, so exactly one descriptor must point to the file.
  EXPECT_EQ(open_on(baseline, dir / "day.log"), 1u);
  EXPECT_THAT(baseline.inheritable(), testing::IsEmpty()) << "appending";
}

}  // namespace
