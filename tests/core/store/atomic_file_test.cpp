/*
 * Checks how a small state file is replaced, read back under a size cap, and cleared of leftover
 * temp files. A replace writes a temp file beside the target and renames it over the target: a
 * failure before the rename must keep the old bytes and remove the temp file, while one after it
 * leaves the new bytes and reports them as not durable. Failures are forced at three levels: a
 * step callback that refuses, a fake rename, and a fault layer under the file operations. The
 * tests then compare the outcome with the real files in a temporary directory.
 */
#include "core/store/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/descriptors.hpp"
#include "tests/support/fault_layer.hpp"
#include "tests/support/temp_dir.hpp"

namespace af = desktop_core::store::atomic_file;
namespace fs = std::filesystem;
using desktop_core::util::io::ErrorKind;
using desktop_core::util::io::IoError;

namespace {

// Opening the stream truncates an existing file, so a test resets a target by writing it again.
// The stream closes on return, which hands the bytes to the system before the code under test
// looks at the file.
void write_file(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

// A missing file reads as an empty string, so comparing the result with "old" or "new" also shows
// that the target still exists.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Names in dir that begin with prefix.
std::vector<std::string> names_with_prefix(const fs::path& dir, std::string_view prefix) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(prefix)) names.push_back(name);
  }
  return names;
}

// Copies the payload out of the error, so the result does not depend on the error's lifetime. An
// error without such a payload gives nullopt, which never equals an expected StateFileError.
std::optional<af::StateFileError> state_error(const IoError& error) {
  const af::StateFileError* payload = af::state_file_error_of(error);
  return payload ? std::optional(*payload) : std::nullopt;
}

// Sets the modification time of a path (not following a final link) to seconds before now.
void age(const fs::path& path, int seconds) {
  timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= seconds;
  // utimensat takes the access time first and the modification time second; both move back by the
  // same amount.
  times[1] = times[0];
  // Not following the link matters to the sweep test: otherwise the linked directory would be aged
  // and the link itself would still look new.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// GoogleTest builds a new fixture for each test, so every test has its own directory and the same
// file names can be used again without clashes.
class AtomicFile : public testing::Test {
 protected:
  vq_test::TempDir dir;
};

}  // namespace

TEST_F(AtomicFile, CappedReadAcceptsTheCapAndRefusesOneByteMore) {
  // The two sizes sit on either side of the limit: exactly the cap must pass, and one more byte
  // must not.
  write_file(dir / "at-cap", std::string(af::STATE_FILE_CAP, 'x'));
  write_file(dir / "past-cap", std::string(af::STATE_FILE_CAP + 1, 'x'));
  write_file(dir / "empty", "");

  // The result has two layers. The outer one says whether the read failed, the inner one whether
  // the file existed, so a missing file is a successful read that holds nothing.
  auto at_cap = af::read_capped(dir / "at-cap", af::STATE_FILE_CAP);
  ASSERT_TRUE(at_cap.has_value() && at_cap->has_value());
  EXPECT_EQ((*at_cap)->size(), af::STATE_FILE_CAP);

  auto past_cap = af::read_capped(dir / "past-cap", af::STATE_FILE_CAP);
  ASSERT_FALSE(past_cap.has_value());
  EXPECT_EQ(past_cap.error().kind(), ErrorKind::InvalidData);
  EXPECT_EQ(state_error(past_cap.error()), af::StateFileError::TooLarge);
  EXPECT_EQ(past_cap.error().display(), "state file exceeds the size cap");

  auto empty = af::read_capped(dir / "empty", 64);
  ASSERT_TRUE(empty.has_value() && empty->has_value());  // present and empty, not absent
  EXPECT_TRUE((*empty)->empty());

  auto missing = af::read_capped(dir / "missing", 64);
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
}

TEST_F(AtomicFile, CappedReadRefusesAnythingButARegularFileAndNeverFollowsALink) {
  fs::create_directory(dir / "a-dir");
  write_file(dir / "regular", "{}");
  fs::create_directory_symlink(dir / "a-dir", dir / "link-to-dir");
  // The link leads to a readable regular file, so only the link itself can be the reason for
  // refusing it.
  fs::create_symlink(dir / "regular", dir / "link-to-file");
  fs::create_symlink(dir / "nowhere", dir / "dangling-link");
  // A plain blocking open of a fifo for reading waits until a writer appears. With no writer here,
  // such an open would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  for (const char* name : {"a-dir", "link-to-dir", "link-to-file", "dangling-link", "fifo"}) {
    auto read = af::read_capped(dir / name, af::STATE_FILE_CAP);
    ASSERT_FALSE(read.has_value()) << name;
    EXPECT_EQ(state_error(read.error()), af::StateFileError::NotRegularFile) << name;
    EXPECT_EQ(read.error().display(), "state path is not a regular file");
  }
  // The link's target read by its own path succeeds, which shows the refusal above was not about
  // its content.
  auto regular = af::read_capped(dir / "regular", af::STATE_FILE_CAP);
  ASSERT_TRUE(regular.has_value() && regular->has_value());
  EXPECT_EQ((*regular)->view(), "{}");
}

TEST_F(AtomicFile, BoundedReadNoticesAFileThatChangedSinceItsSizeWasTaken) {
  write_file(dir / "f", "123456");
  // The test opens the file itself so that it can pass a size that disagrees with the six bytes
  // really there, standing in for a change between taking the size and reading.
  int fd = ::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct Case {
    std::uint64_t size;  // what the metadata said before the file changed
    std::optional<af::StateFileError> error;
  };
  const Case cases[] = {
      {6, std::nullopt},
      {5, af::StateFileError::ChangedWhileRead},  // it grew: the extra byte fills
      {7, af::StateFileError::ChangedWhileRead},  // it shrank: the read ends early
      {65, af::StateFileError::TooLarge},         // above the cap: refused before reading
  };
  for (const Case& c : cases) {
    // The cases share one descriptor and so one file offset. After the first case has read to
    // offset 6, the next would find nothing to read without this rewind.
    ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
    // The second argument is the claimed size and the third the cap. A claim of 65 is over the cap
    // of 64 and is refused as TooLarge, though the file has only 6 bytes.
    auto read = af::read_exact_bounded(fd, c.size, 64);
    if (!c.error) {
      ASSERT_TRUE(read.has_value());
      EXPECT_EQ(read->view(), "123456");
    } else {
      ASSERT_FALSE(read.has_value()) << c.size;
      EXPECT_EQ(state_error(read.error()), c.error) << c.size;
    }
  }
  ::close(fd);
  EXPECT_EQ(af::display(af::StateFileError::ChangedWhileRead), "state file changed while it was read");
}

TEST_F(AtomicFile, QuickReplaceCreatesParentsReplacesAndLeavesNoTempFile) {
  // Neither "gen" nor "a" exists yet, so the first replace has to create both; the second meets an
  // existing target and overwrites it.
  const fs::path target = dir / "gen" / "a" / "launch-state.json";
  auto first = af::replace_quick(target, std::string_view("{\"v\":1}"));
  EXPECT_EQ(first.kind(), af::ReplaceOutcome::Kind::Durable);
  auto second = af::replace_quick(target, std::string_view("{\"v\":2}"));
  EXPECT_EQ(second.kind(), af::ReplaceOutcome::Kind::Durable);
  EXPECT_EQ(read_file(target), "{\"v\":2}");
  EXPECT_TRUE(names_with_prefix(target.parent_path(), "launch-state.json.tmp-").empty());

  struct stat meta {};
  // A rename puts the temp file itself in the target's place, so the permissions seen here are
  // those of the temp file. The mask drops the file type bits from st_mode.
  ASSERT_EQ(::stat(target.c_str(), &meta), 0);
  EXPECT_EQ(meta.st_mode & 0777, 0600u);  // config.json can carry the worker's token
}

TEST_F(AtomicFile, KeepParentFailsWithNotFoundWhenTheDirectoryIsMissing) {
  // The true argument keeps the parent as it is: a missing directory is an error and is not
  // created, unlike in the quick replace above.
  auto outcome = af::replace_atomically(dir / "missing" / "activate-request", std::string_view(""), true,
                                        af::kQuickRenameRetries, af::accept_all_steps);
  ASSERT_EQ(outcome.kind(), af::ReplaceOutcome::Kind::Failed);
  EXPECT_EQ(outcome.error()->kind(), ErrorKind::NotFound);
  EXPECT_FALSE(fs::exists(dir / "missing"));

  // None of these paths ends in a usable file name: the first is empty, the second ends in a
  // separator, the third in "..". They are refused as InvalidInput, a different answer from the
  // NotFound of a missing directory.
  for (const fs::path& nameless : {fs::path(""), dir / "", dir / "x" / ".."}) {
    auto refused = af::replace_quick(nameless, std::string_view("x"));
    ASSERT_EQ(refused.kind(), af::ReplaceOutcome::Kind::Failed) << nameless;
    EXPECT_EQ(refused.error()->kind(), ErrorKind::InvalidInput);
  }
}

TEST_F(AtomicFile, SixteenTakenTempNamesFailWithAlreadyExistsAndLeaveTheTargetUntouched) {
  const fs::path target = dir / "config.json";
  write_file(target, "old");
  // Temp names are built from the target name, the process id and a counter, so the next ones can
  // be worked out in advance. No other replace may run between this peek and the one under test,
  // or the counter would move past the names taken here.
  const std::uint64_t next = af::peek_temp_counter();
  for (std::uint64_t i = 0; i < af::kTempNameTries; ++i) {
    write_file(dir / af::temp_name("config.json", static_cast<std::uint64_t>(::getpid()), next + i), "taken");
  }
  // Each try meets a file that already exists and moves on to the next number. Once kTempNameTries
  // names are used up the replace gives up, and it must not delete files it did not create.
  auto outcome = af::replace_quick(target, std::string_view("new"));
  ASSERT_EQ(outcome.kind(), af::ReplaceOutcome::Kind::Failed);
  EXPECT_EQ(outcome.error()->kind(), ErrorKind::AlreadyExists);
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(names_with_prefix(dir.path(), "config.json.tmp-").size(), af::kTempNameTries);  // none removed

  // The seventeenth name is free again: a write right after gets through.
  EXPECT_EQ(af::replace_quick(target, std::string_view("new")).kind(), af::ReplaceOutcome::Kind::Durable);
  EXPECT_EQ(read_file(target), "new");
}

TEST_F(AtomicFile, AFailedStepRemovesTheTempFileAndLeavesTheTarget) {
  const fs::path target = dir / "launch-state.json";
  // These four steps come before the rename, so refusing at any of them must leave the target
  // alone. Renamed is tried separately below because the target has changed by then.
  for (af::Step failing : {af::Step::Begin, af::Step::Created, af::Step::Written, af::Step::Closed}) {
    write_file(target, "old");
    std::vector<af::Step> seen;
    auto outcome = af::replace_atomically(target, std::string_view("new"), false, 5,
                                          [&](af::Step step, bool parent_missing) -> std::optional<IoError> {
                                            // The directory exists in each round, so no step may
                                            // report a missing parent.
                                            EXPECT_FALSE(parent_missing);
                                            seen.push_back(step);
                                            if (step == failing) return IoError(ErrorKind::Other, "stop here");
                                            return std::nullopt;
                                          });
    ASSERT_EQ(outcome.kind(), af::ReplaceOutcome::Kind::Failed) << static_cast<int>(failing);
    EXPECT_EQ(outcome.error()->display(), "stop here");
    // The refused step is the last one reported: the replace does not go on to later steps after a
    // refusal.
    EXPECT_EQ(seen.back(), failing);
    EXPECT_EQ(read_file(target), "old");
    EXPECT_TRUE(names_with_prefix(dir.path(), "launch-state.json.tmp-").empty()) << static_cast<int>(failing);
  }

  // A refusal at Renamed comes too late to keep the old bytes. The outcome is therefore
  // NotDurable, and written() is true, so a caller can tell it from a replace that changed
  // nothing.
  auto not_durable = af::replace_atomically(target, std::string_view("new"), false, 5,
                                            [](af::Step step, bool) -> std::optional<IoError> {
                                              if (step == af::Step::Renamed) return IoError(ErrorKind::Other);
                                              return std::nullopt;
                                            });
  EXPECT_EQ(not_durable.kind(), af::ReplaceOutcome::Kind::NotDurable);
  EXPECT_TRUE(not_durable.written());
  EXPECT_EQ(read_file(target), "new");
  EXPECT_TRUE(names_with_prefix(dir.path(), "launch-state.json.tmp-").empty());
}

TEST_F(AtomicFile, TheTempFileIsOpenedCloseOnExec) {
  // Has to be taken before the replace starts, since it is what later descriptors are compared
  // with.
  const vq_test::DescriptorBaseline baseline;
  std::vector<vq_test::Descriptor> opened;
  std::vector<vq_test::Descriptor> inheritable;
  auto outcome = af::replace_atomically(
      dir / "current", std::string_view("x\n"), false, 5, [&](af::Step step, bool) -> std::optional<IoError> {
        // The descriptors are listed at Created because the temp file is open at that moment; by
        // the end of the replace there would be nothing left to inspect.
        if (step != af::Step::Created) return std::nullopt;
        opened = baseline.opened();
        inheritable = baseline.inheritable();
        return std::nullopt;
      });
  EXPECT_EQ(outcome.kind(), af::ReplaceOutcome::Kind::Durable);
  // Shows that the temp file's descriptor really was among those listed. Without this check the
  // empty inheritable list below could also mean that it had been missed.
  EXPECT_TRUE(std::any_of(opened.begin(), opened.end(), [](const vq_test::Descriptor& d) {
    return fs::path(d.target).filename().string().starts_with("current.tmp-");
  })) << testing::PrintToString(opened);
  EXPECT_EQ(inheritable, std::vector<vq_test::Descriptor>{});
}

TEST(RenameWithRetry, RetriesOnlyPermissionAndBusyFailuresUpToTheLimit) {
  struct Case {
    std::vector<int> answers;  // what each rename attempt answers; the last repeats
    std::uint32_t retries;
    std::size_t attempts;
    std::optional<ErrorKind> error;
  };
  const Case cases[] = {
      {{EBUSY}, 5, 6, ErrorKind::ResourceBusy},        // 6 attempts, 5 pauses, then the error
      {{EACCES, EPERM, 0}, 5, 3, std::nullopt},        // succeeds on the third attempt
      {{EXDEV}, 5, 1, ErrorKind::CrossesDevices},      // answered at once
      {{EACCES}, 0, 1, ErrorKind::PermissionDenied},   // no retries allowed
      {{EACCES}, 50, 51, ErrorKind::PermissionDenied}, // the import journal's limit
  };
  for (const Case& c : cases) {
    std::size_t attempts = 0;
    std::vector<std::chrono::milliseconds> pauses;
    // The fake answers with an errno value, 0 for success, and records each pause without
    // sleeping. Real pauses would make the 50-retry case alone take 50 times 50 ms, or 2.5
    // seconds.
    af::RenameSystem fake{
        [&](const fs::path&, const fs::path&) {
          // The index stops at the last answer. {EACCES, EPERM, 0} gives its three answers in
          // turn, while {EBUSY} gives the same answer to all six attempts.
          int answer = c.answers[std::min(attempts, c.answers.size() - 1)];
          ++attempts;
          return answer;
        },
        [&](std::chrono::milliseconds pause) { pauses.push_back(pause); },
    };
    auto result = af::rename_with_retry("/a", "/b", c.retries, fake);
    EXPECT_EQ(attempts, c.attempts);
    // Pauses fall only between attempts, so there is one fewer than attempts: 6 attempts give 5
    // pauses of 50 ms, and a single attempt gives none. Each case needs at least one attempt,
    // because the subtraction is unsigned.
    EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(c.attempts - 1, std::chrono::milliseconds(50)));
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind(), *c.error);
    } else {
      EXPECT_TRUE(result.has_value());
    }
  }
}

TEST_F(AtomicFile, ARenameThatKeepsFailingDeletesTheTempFile) {
  const fs::path target = dir / "config.json";
  write_file(target, "old");
  std::size_t attempts = 0;
  // Only the rename is faked. The temp file is really created and written, so its removal after
  // the last failed attempt can be checked on disk.
  af::RenameSystem busy{[&](const fs::path&, const fs::path&) {
                          ++attempts;
                          return EBUSY;
                        },
                        [](std::chrono::milliseconds) {}};
  auto outcome = af::replace_atomically(target, std::string_view("new"), false, 5, af::accept_all_steps, busy);
  ASSERT_EQ(outcome.kind(), af::ReplaceOutcome::Kind::Failed);
  EXPECT_EQ(outcome.error()->kind(), ErrorKind::ResourceBusy);
  // One first attempt and 5 retries.
  EXPECT_EQ(attempts, 6u);
  EXPECT_EQ(read_file(target), "old");
  EXPECT_TRUE(names_with_prefix(dir.path(), "config.json.tmp-").empty());
}

TEST_F(AtomicFile, SweepRemovesOnlyOldLeftoversAndKeepsDirectories) {
  write_file(dir / "config.json", "{}");
  write_file(dir / "config.json.tmp-4312-0", "old leftover");
  // The process id in the name plays no part: leftovers of other processes are removed by age just
  // the same.
  write_file(dir / "config.json.tmp-99-7", "old leftover of another process");
  write_file(dir / "config.json.tmp-1-1", "a write still in progress");
  // Begins with "config.json" but not with "config.json.tmp-", so a sweep that matched the bare
  // target name would wrongly delete it.
  write_file(dir / "config.json.bak.tmp-1-2", "another file's leftover");
  write_file(dir / "other.tmp-1-3", "unrelated");
  // Matches the name pattern and is aged below, so only its being a directory can save it.
  fs::create_directory(dir / "config.json.tmp-dir");
  fs::create_directory(dir / "elsewhere");
  // The sweep has to judge the link and not what it points to: the link goes, and the directory
  // behind it stays.
  fs::create_directory_symlink(dir / "elsewhere", dir / "config.json.tmp-link");
  for (const char* name : {"config.json.tmp-4312-0", "config.json.tmp-99-7", "config.json.bak.tmp-1-2",
                           "other.tmp-1-3", "config.json.tmp-dir", "config.json.tmp-link"}) {
    age(dir / name, 61);
  }
  // At 30 seconds the file is too young to remove. The second sweep gets a clock 31 seconds ahead,
  // sees an age of about 61 seconds, and takes it.
  age(dir / "config.json.tmp-1-1", 30);

  auto removed = af::sweep_temp_files(dir.path(), "config.json");
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, 3u);  // the two old files and the link (as a link)
  // The wider prefix lists the ".bak" leftover as well, which shows that it survived.
  std::vector<std::string> left = names_with_prefix(dir.path(), "config.json");
  // Directory iteration has no defined order, so the names are sorted before they are compared.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"config.json", "config.json.bak.tmp-1-2", "config.json.tmp-1-1",
                                            "config.json.tmp-dir"}));
  EXPECT_TRUE(fs::is_directory(dir / "elsewhere"));

  // Once the young one is old enough it goes too.
  auto later = af::sweep_temp_files(dir.path(), "config.json", std::chrono::system_clock::now() + std::chrono::seconds(31));
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(*later, 1u);
}

TEST_F(AtomicFile, SweepOfAMissingDirectoryAnswersZeroAndOfAFileAnError) {
  // With no directory there is nothing to clean up, so this counts as success with zero files
  // removed.
  auto missing = af::sweep_temp_files(dir / "missing", "config.json");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, 0u);
  write_file(dir / "file", "");
  auto not_dir = af::sweep_temp_files(dir / "file", "config.json");
  ASSERT_FALSE(not_dir.has_value());
  EXPECT_EQ(not_dir.error().kind(), ErrorKind::NotADirectory);
}

TEST(AtomicFileTexts, WriteCapAndOutcomeTexts) {
  EXPECT_TRUE(af::check_size_cap(af::STATE_FILE_CAP).has_value());
  auto refused = af::check_size_cap(af::STATE_FILE_CAP + 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidData);
  EXPECT_EQ(refused.error().display(), "state file would exceed the size cap; nothing written");
  // The kind is InvalidData, as for a file too large to read, but there is no StateFileError
  // payload. Code that looks for TooLarge will therefore not match a refused write.
  EXPECT_EQ(refused.error().payload_as<af::StateFileError>(), nullptr);

  EXPECT_EQ(af::ReplaceOutcome::not_durable(IoError(ErrorKind::Other)).display(),
            "state file replaced, durability not confirmed");
  EXPECT_EQ(af::ReplaceOutcome::failed(IoError(ErrorKind::Other)).display(), "state file write failed before commit");
  EXPECT_EQ(af::display(af::StateFileError::TooLarge), "state file exceeds the size cap");
  EXPECT_EQ(af::display(af::StateFileError::NotRegularFile), "state path is not a regular file");
  // The parts are the target name, ".tmp-", the process id and the counter. The leftover checks in
  // these tests rely on this prefix.
  EXPECT_EQ(af::temp_name("launch-state.json", 4312, 0), "launch-state.json.tmp-4312-0");
}

namespace {

// Each file operation of a replace failing in turn, as the disk would fail it: before the rename the target keeps
// its bytes and no temp file stays; a failed directory sync after the rename leaves the new bytes, not durable.
TEST_F(AtomicFile, EachFailingFileOperationOfAReplace) {
  const fs::path target = dir / "launch-state.json";
  write_file(target, "old");
  vq_test::FaultLayer faults;
  // A run without faults comes first, to record which operations a replace performs and in what
  // order; the loop below then fails them one by one.
  ASSERT_EQ(af::replace_atomically(target, std::string_view("new"), false, 5, af::accept_all_steps).kind(),
            af::ReplaceOutcome::Kind::Durable);
  using Op = vq_test::FaultLayer::Op;
  // The order carries the guarantee: syncing the file before the rename keeps the target name from
  // pointing at bytes that are not yet on disk, and syncing the directory afterwards makes the new
  // name itself last.
  EXPECT_EQ(faults.ops(), (std::vector<Op>{Op::create, Op::write, Op::sync, Op::rename, Op::dir_sync}));

  // A copy, so the loop bound and the lookup stay fixed while the layer is reset and records new
  // runs.
  const std::vector<Op> ops = faults.ops();
  for (std::size_t n = 1; n <= ops.size(); ++n) {
    // The run above left "new" in the target, so the old bytes are put back before each fault is
    // set.
    write_file(target, "old");
    faults.reset();
    faults.fail_at(n);
    const af::ReplaceOutcome outcome =
        af::replace_atomically(target, std::string_view("new"), false, 5, af::accept_all_steps);
    // fail_at counts from one and the vector from zero: n = 3 fails the sync, which is ops[2].
    const Op op = ops[n - 1];
    EXPECT_EQ(faults.failed(), op);
    if (op == Op::dir_sync) {
      EXPECT_EQ(outcome.kind(), af::ReplaceOutcome::Kind::NotDurable);
      EXPECT_EQ(outcome.error()->kind(), ErrorKind::Uncategorized) << outcome.error()->debug();
      EXPECT_EQ(read_file(target), "new");
    } else {
      ASSERT_EQ(outcome.kind(), af::ReplaceOutcome::Kind::Failed) << vq_test::FaultLayer::name(op);
      // The injected error differs by operation: a full disk for create and write, a refused
      // permission for rename, and for sync an error with no category of its own.
      const ErrorKind expected = op == Op::rename ? ErrorKind::PermissionDenied
                                 : op == Op::sync ? ErrorKind::Uncategorized
                                                  : ErrorKind::StorageFull;
      EXPECT_EQ(outcome.error()->kind(), expected) << vq_test::FaultLayer::name(op);
      EXPECT_EQ(read_file(target), "old");
    }
    EXPECT_TRUE(names_with_prefix(dir.path(), "launch-state.json.tmp-").empty()) << vq_test::FaultLayer::name(op);
  }
}

}  // namespace
