/*
 * Checks how a second launch's request entry is removed, how its stale temp files are swept, and
 * how the watcher does both on a timer. The two removal functions are called directly on temporary
 * directories. The watcher runs as a coroutine on a virtual clock for its sleeps and a separate
 * wall time for file ages, while its file work runs on real pool threads. Tests therefore move
 * time through tick, which advances both clocks and then settles, so that checks run only while
 * the watcher sleeps or has ended.
 */
#include "core/app/activation_request.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "tests/support/io_drive.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace desktop_core::app::activation_request {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

void touch(const fs::path& p) { std::ofstream(p).flush(); }

// Sets the entry's last-write time to ms since the Unix epoch, without following a link.
void set_mtime(const fs::path& p, std::uint64_t ms) {
  // Sets access and modification time alike, keeping the milliseconds: 1'799'999'939'999 becomes
  // 1'799'999'939 s and 999'000'000 ns. Whole seconds would not do, since the sweep test tells
  // 60'000 ms from 60'001 ms.
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ms / 1000);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>((ms % 1000) * 1'000'000);
  // Without the no-follow flag the call would go to a link's target, and it would fail for the
  // dangling link that the sweep test uses.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(TakeRequest, RemovesWhateverStandsAtTheNameWithoutFollowingIt) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir)> make;
    TakeOutcome outcome;
    bool gone;
  };
  const std::vector<Case> cases = {
      {"nothing", [](const fs::path&) {}, TakeOutcome::None, true},
      {"a file", [](const fs::path& d) { touch(d / "activate-request"); }, TakeOutcome::Taken, true},
      {"an empty directory", [](const fs::path& d) { fs::create_directory(d / "activate-request"); },
       TakeOutcome::RemovedOther, true},
      {"a link to a directory",
       [](const fs::path& d) {
         fs::create_directory(d / "kept");
         fs::create_directory_symlink(d / "kept", d / "activate-request");
       },
       TakeOutcome::RemovedOther, true},
      {"a non-empty directory",
       [](const fs::path& d) {
         // A directory with something in it is not emptied: the request fails and both stay.
         fs::create_directory(d / "activate-request");
         touch(d / "activate-request" / "inside");
       },
       TakeOutcome::Failed, false},
  };
  for (const auto& c : cases) {
    vq_test::TempDir tmp;
    c.make(tmp.path());
    EXPECT_EQ(take_request(tmp.path()), c.outcome) << c.name;
    // Asks about the entry itself. A plain exists follows links and would call a dangling link
    // gone.
    EXPECT_EQ(!fs::exists(fs::symlink_status(tmp / "activate-request")), c.gone) << c.name;
  }
  vq_test::TempDir tmp;
  fs::create_directory(tmp / "kept");
  fs::create_directory_symlink(tmp / "kept", tmp / "activate-request");
  take_request(tmp.path());
  EXPECT_TRUE(fs::is_directory(tmp / "kept"));  // the link went, its target stays
}

TEST(SweepLeftovers, RemovesOnlyTheRequestsTempFilesOlderThanAMinute) {
  vq_test::TempDir tmp;
  // A fixed time handed to both set_mtime and the sweep makes the ages exact, however slowly the
  // test runs.
  const std::uint64_t now = 1'800'000'000'000;
  struct Entry {
    std::string name;
    std::uint64_t age_ms;
    bool dir;
    bool removed;
  };
  const std::vector<Entry> entries = {
      {"activate-request.tmp-1-1", 120'000, false, true},
      {"activate-request.tmp-1-2", 10'000, false, false},
      {"activate-request.tmp-1-3", 60'000, false, false},  // strictly more than a minute
      {"activate-request.tmp-1-4", 60'001, false, true},
      {"activate-request.tmp-", 120'000, false, true},      // the prefix alone is long enough
      {"activate-request.tmp-dir", 120'000, true, false},   // a real directory is never swept
      {"config.json.tmp-1-1", 120'000, false, false},
      {"activate-request", 120'000, false, false},
  };
  for (const auto& e : entries) {
    if (e.dir) {
      fs::create_directory(tmp / e.name);
    } else {
      touch(tmp / e.name);
    }
    set_mtime(tmp / e.name, now - e.age_ms);
  }
  // The target does not exist, so the link can only be judged and removed as an entry of its own.
  fs::create_symlink(tmp / "nowhere", tmp / "activate-request.tmp-link");
  set_mtime(tmp / "activate-request.tmp-link", now - 120'000);

  // The names ending in 1-1 and 1-4, the bare prefix, and the link.
  EXPECT_EQ(sweep_leftovers(tmp.path(), now), 4u);  // three files and the link
  for (const auto& e : entries) EXPECT_EQ(!fs::exists(tmp / e.name), e.removed) << e.name;
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "activate-request.tmp-link")));
  // A missing directory counts as nothing to sweep and raises no error.
  EXPECT_EQ(sweep_leftovers(tmp / "missing", now), 0u);
}

// The watcher on a virtual clock: time moves only when the test says so.
class Watcher : public testing::Test {
 protected:
  // The work guard keeps the loop from running out of work and stopping while the watcher only
  // sleeps on the virtual clock.
  Watcher() : work_(asio::make_work_guard(ctx_)) {}
  // The order matters: cancel, let the coroutine and its file work finish, then stop the pool. The
  // coroutine uses the clock, the token and the counters, which are destroyed once this body ends.
  ~Watcher() override {
    token_.cancel();
    vq_test::settle(ctx_, pool_);
    pool_.shutdown();
  }

  void start(std::function<void()> hook = {}) {
    WatchPorts ports{clock_, [this] { return wall_ms_.load(); }, &pool_};
    // Without a hook of its own a test counts the shown requests in shown_; with one, shown_ stays
    // at 0.
    auto on_second_launch = hook ? hook : [this] { ++shown_; };
    asio::co_spawn(ctx_, watch(tmp_.path(), ports, token_, on_second_launch),
                   [this](std::exception_ptr) { ended_ = true; });
    settle();
  }

  // Runs the loop and the watcher's file work (on real pool threads) until nothing is at work: the watcher has
  // ended or sleeps again, waiting for its next tick.
  void settle() {
    ASSERT_TRUE(vq_test::settle(ctx_, pool_));
    // A single sleeper is not enough: its wake time must also lie ahead, or a check that is
    // already due would still be outstanding.
    ASSERT_TRUE(ended_ || (clock_->sleepers() == 1 && clock_->next_wake() > clock_->now()));
  }
  void tick(std::chrono::milliseconds d = std::chrono::milliseconds(500)) {
    // Both clocks move before the loop runs again, so the watcher cannot wake at the new time and
    // still see the old wall time.
    clock_->advance(d);
    wall_ms_ += static_cast<std::uint64_t>(d.count());
    settle();
  }
  fs::path request() const { return tmp_ / "activate-request"; }

  vq_test::TempDir tmp_;
  vq_test::LogCapture logs_;
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  rt::BlockingPool pool_{2};
  std::shared_ptr<rt::VirtualClock> clock_ = std::make_shared<rt::VirtualClock>();
  std::atomic<std::uint64_t> wall_ms_{1'800'000'000'000};
  rt::CancelToken token_;
  bool ended_ = false;
  int shown_ = 0;
};

TEST_F(Watcher, TakesARequestAtTheFirstCheckAndThenEveryHalfSecond) {
  touch(request());  // left while no instance ran
  start();
  EXPECT_EQ(shown_, 1);
  EXPECT_FALSE(fs::exists(request()));

  touch(request());
  tick(std::chrono::milliseconds(499));  // not a tick yet
  EXPECT_EQ(shown_, 1);
  EXPECT_TRUE(fs::exists(request()));
  tick(std::chrono::milliseconds(1));
  EXPECT_EQ(shown_, 2);
  EXPECT_FALSE(fs::exists(request()));

  // A late tick is followed by a full period, not a burst of catch-up checks.
  tick(std::chrono::seconds(5));
  // Ten periods passed in one step, yet the next check is 500 ms from now and not at a time
  // already gone by.
  EXPECT_EQ(clock_->next_wake(), clock_->now() + std::chrono::milliseconds(500));
}

TEST_F(Watcher, WarnsOncePerRunOfFailures) {
  const std::string warn = "WARN desktop_core::app::activation_request: the second-launch request entry could not be removed";
  fs::create_directory(request());
  touch(request() / "inside");
  start();
  tick();
  tick();
  // The first check and two ticks failed, three in all, for one warning.
  EXPECT_EQ(logs_.count(warn), 1u);
  fs::remove(request() / "inside");
  // This success ends the run of failures, so the next failure warns again. Removing something
  // other than a file does not call the hook, hence shown_ stays at 0.
  tick();  // the empty directory is removed; nothing is shown
  EXPECT_FALSE(fs::exists(request()));
  EXPECT_EQ(shown_, 0);
  fs::create_directory(request());
  touch(request() / "inside");
  tick();
  tick();
  EXPECT_EQ(logs_.count(warn), 2u);
}

TEST_F(Watcher, APanickingHookIsReportedAndTheNextRequestHandled) {
  int calls = 0;
  touch(request());
  start([&] {
    if (++calls == 1) throw std::runtime_error("hook failed");
  });
  EXPECT_TRUE(logs_.contains("WARN desktop_core::app::activation_request: the second-launch request hook panicked"));
  // The hook's exception must end neither the watcher nor its timer, so a fresh request is picked
  // up at the next tick.
  touch(request());
  tick();
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(ended_);
}

TEST_F(Watcher, SweepsOldTempFilesAtMostOnceAMinute) {
  touch(tmp_ / "activate-request.tmp-9-1");
  // The age is set against the test's wall time, because touch stamps the file with the machine's
  // real time.
  set_mtime(tmp_ / "activate-request.tmp-9-1", wall_ms_ - 120'000);
  touch(tmp_ / "activate-request.tmp-9-2");
  set_mtime(tmp_ / "activate-request.tmp-9-2", wall_ms_ - 10'000);
  start();
  EXPECT_FALSE(fs::exists(tmp_ / "activate-request.tmp-9-1"));
  EXPECT_TRUE(fs::exists(tmp_ / "activate-request.tmp-9-2"));
  // 119 ticks of 500 ms bring the file's age to 10 + 59.5 = 69.5 s. It stays because the last
  // sweep, at the start, is only 59.5 s old; the 120th tick makes that 60 s.
  for (int i = 0; i < 119; ++i) tick();  // 59.5 s: aged past a minute, but no sweep is due yet
  EXPECT_TRUE(fs::exists(tmp_ / "activate-request.tmp-9-2"));
  tick();
  EXPECT_FALSE(fs::exists(tmp_ / "activate-request.tmp-9-2"));
}

TEST_F(Watcher, EndsAtItsNextWaitOnceCancelled) {
  start();
  token_.cancel();
  ASSERT_TRUE(vq_test::settle(ctx_, pool_));
  ASSERT_TRUE(ended_);
  // Placed after the watcher has ended, so the entry must survive and the hook stay silent
  // although two periods pass.
  touch(request());
  clock_->advance(std::chrono::seconds(1));
  ASSERT_TRUE(vq_test::settle(ctx_, pool_));
  EXPECT_EQ(shown_, 0);
  EXPECT_TRUE(fs::exists(request()));
}

}  // namespace
}  // namespace desktop_core::app::activation_request
