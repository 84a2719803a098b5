// The migration lock: exclusive across processes and within one, polled every 50 ms of the injected clock until
// its deadline, refused at once where no regular file can hold it, freed by the system when its holder dies, and
// never written to.

#include "core/import/migration_lock.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <vector>

#include <gtest/gtest.h>

#include "tests/core/import/journal_fixtures.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/patience.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace import_test;
using namespace std::chrono_literals;
namespace ml = desktop_core::import::migration_lock;
namespace rt = desktop_core::rt;
using ml::LockFailure;

// Takes the lock again and again under a fresh temporary root, with a virtual clock that moves
// only when a test advances it. acquire() answers either a value that holds the lock for as long
// as it lives, or a LockFailure. A test that needs the lock taken keeps that value in a variable;
// where the result is a temporary, the lock is free again at the end of the statement. lock_path()
// lets a test put something else in the lock's place beforehand or inspect the file afterwards.
class MigrationLock : public testing::Test {
 protected:
  auto acquire(rt::Duration deadline) { return ml::acquire(root.path(), deadline, clock); }
  fs::path lock_path() const { return root / "migration" / "lock"; }

  vq_test::TempDir root;
  rt::VirtualClock clock;
};

TEST_F(MigrationLock, IsTakenOnceAndFreedWhenDropped) {
  auto held = acquire(0s);
  ASSERT_TRUE(held.has_value());
  // With a deadline of zero a taken lock is answered at once, so the clock must read the same
  // before and after.
  const rt::Instant before = clock.now();
  EXPECT_EQ(acquire(0s).error(), LockFailure::busy);
  EXPECT_EQ(clock.now(), before);
  { auto dropped = std::move(*held); }
  EXPECT_TRUE(acquire(0s).has_value());
}

TEST_F(MigrationLock, TriesEvery50msUntilTheDeadline) {
  auto held = acquire(0s);
  ASSERT_TRUE(held.has_value());
  const rt::Instant start = clock.now();
  // The waiter needs its own thread, because it sleeps on the virtual clock and this thread has to
  // advance it.
  auto waiting = std::async(std::launch::async, [this] { return acquire(120ms); });
  std::vector<rt::Duration> wakes;
  // The limit of 5 wakes ends the loop even if the waiter polls on past its deadline; 3 are
  // expected.
  while (waiting.wait_for(0s) != std::future_status::ready && wakes.size() < 5) {
    // Either the waiter sleeps or it has finished: after the last wake it returns without sleeping
    // again, so waiting for a sleeper alone would run out of patience.
    if (!vq_test::eventually([&] { return clock.sleepers() == 1 || waiting.wait_for(0s) == std::future_status::ready; })) {
      break;
    }
    const auto wake = clock.next_wake();
    if (!wake) continue;
    wakes.push_back(*wake - start);
    clock.advance_to(*wake);
  }
  ASSERT_EQ(waiting.wait_for(vq_test::kPatience), std::future_status::ready);
  EXPECT_EQ(waiting.get().error(), LockFailure::busy);
  // The last sleep is cut to the deadline: the third wake comes at 120 ms, not at 150 ms.
  EXPECT_EQ(wakes, (std::vector<rt::Duration>{50ms, 100ms, 120ms}));
  EXPECT_EQ(clock.sleepers(), 0U);
}

TEST_F(MigrationLock, ADirectoryOrALinkAtTheLockFailsWithoutAWait) {
  fs::create_directories(lock_path());
  // Nobody advances the clock here, so a wait within these 10 s would hang the test.
  EXPECT_EQ(acquire(10s).error(), LockFailure::failed);
  fs::remove(lock_path());
  write_file(root / "outside", "outside");
  fs::create_symlink(root / "outside", lock_path());
  EXPECT_EQ(acquire(10s).error(), LockFailure::failed);
  EXPECT_EQ(read_file(root / "outside"), "outside");
  fs::remove(lock_path());
  fs::create_directories(root / "elsewhere");
  fs::create_directory_symlink(root / "elsewhere", lock_path());
  EXPECT_EQ(acquire(10s).error(), LockFailure::failed);
  EXPECT_TRUE(fs::is_empty(root / "elsewhere"));
  EXPECT_EQ(clock.sleepers(), 0U);
}

TEST_F(MigrationLock, MakesAMissingMigrationDirectoryAndRefusesAFileThere) {
  ASSERT_TRUE(acquire(0s).has_value());
  EXPECT_TRUE(fs::is_directory(root / "migration"));
  vq_test::TempDir other;
  write_file(other / "migration", "a file");
  EXPECT_EQ(ml::acquire(other.path(), 0s, clock).error(), LockFailure::failed);
  // The lock file outlives its holder, and fs::remove takes only an empty directory, so the file
  // goes first.
  fs::remove(root / "migration" / "lock");
  fs::remove(root / "migration");
  fs::create_directory_symlink(other.path(), root / "migration");
  EXPECT_EQ(acquire(0s).error(), LockFailure::failed);
  EXPECT_FALSE(fs::exists(other / "lock"));
}

TEST_F(MigrationLock, AHolderKilledBySigkillFreesItAtOnce) {
  vq_test::RunningChild holder(VQ_LOCK_HOLDER, {.args = {root.path().string()}, .env = vq_test::current_env()},
                               root.path());
  // Until the child reports the lock as held, the attempt below could win it first.
  ASSERT_TRUE(holder.wait_for_err([](const std::string& err) { return err.find("held\n") != std::string::npos; },
                                  vq_test::kPatience))
      << holder.err();
  EXPECT_EQ(acquire(0s).error(), LockFailure::busy);
  ASSERT_EQ(::kill(holder.pid(), SIGKILL), 0);
  // kill() only sends the signal; the lock is sure to be free once the process has ended.
  const auto ended = holder.wait(vq_test::kPatience);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->signal, SIGKILL);
  EXPECT_TRUE(acquire(0s).has_value());
}

TEST_F(MigrationLock, TheFileStaysEmptyAndPrivate) {
  write_file(root / "migration" / "other", "");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(acquire(0s).has_value());
  // lstat does not follow links, so a link in the lock's place would fail the regular file check.
  struct stat info {};
  ASSERT_EQ(::lstat(lock_path().c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_size, 0);
  EXPECT_EQ(info.st_mode & 0777, 0600U);
}

}  // namespace
