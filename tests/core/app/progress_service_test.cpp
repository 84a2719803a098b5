// The updater's download progress callable and the bridge scope's guarded service.

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/bridge/scope/service.hpp"
#include "core/rt/clock.hpp"
#include "core/rt/spawn.hpp"
#include "core/updater/machine/progress.hpp"
#include "tests/support/io_drive.hpp"
#include "tests/support/log_capture.hpp"

namespace {

namespace um = desktop_core::updater::machine;
namespace sc = desktop_core::bridge::scope;
namespace rt = desktop_core::rt;
namespace asio = boost::asio;

struct FakeMachine {
  std::mutex& state_mutex() { return mutex; }
  // A null pointer stands for no download in progress, so there is nowhere to store a percentage.
  std::uint8_t* downloading_percent() { return downloading ? &percent : nullptr; }
  void publish_status() {
    const bool free = mutex.try_lock();  // published after the state lock is released
    if (free) mutex.unlock();
    // The suffix makes a publish that could not take the lock fail the exact match: "40 under the
    // lock" instead of "40".
    published.push_back(std::to_string(percent) + (free ? "" : " under the lock"));
  }
  std::shared_ptr<int> installer_backend() const { return backend; }

  std::mutex mutex;
  bool downloading = true;
  std::uint8_t percent = 0;
  std::vector<std::string> published;
  std::shared_ptr<int> backend = std::make_shared<int>(1);
};

// The 99 arrives when no download is in progress: it is not stored, but the status is published
// again, hence the second 40.
TEST(DownloadProgress, StoresOnlyWhileDownloadingAndAlwaysPublishes) {
  auto machine = std::make_shared<FakeMachine>();
  um::DownloadProgress<FakeMachine> progress(machine);
  progress(40);
  machine->downloading = false;
  progress(99);
  EXPECT_EQ(machine->percent, 40);
  EXPECT_THAT(machine->published, testing::ElementsAre("40", "40"));

  std::move(progress).call_once(100);
  EXPECT_EQ(machine.use_count(), 1) << "the one-shot form releases the machine";
  EXPECT_EQ(um::installer(*machine), machine->backend);
}

// The co_return makes this a coroutine although it is not reached. Without it the exception would
// leave the call itself, before guarded_service had anything to guard.
asio::awaitable<void> explode() {
  throw std::runtime_error("service");
  co_return;
}

asio::awaitable<void> wait_cut(std::shared_ptr<rt::VirtualClock> clock, bool* finished) {
  const rt::WaitStatus slept = co_await clock->sleep_until(rt::kNever);
  *finished = slept == rt::WaitStatus::ready;
}

// try_enter counts the entry and GateEntry takes over its release, so a count of 0 shows that it
// was given back although the service threw.
TEST(GuardedService, APanicStaysInsideAndTheEntryIsReleased) {
  vq_test::LogCapture logs;
  asio::io_context io;
  sc::InFlightGate gate;
  ASSERT_TRUE(gate.try_enter());
  auto task = rt::spawn(io.get_executor(), sc::guarded_service(explode(), {}, {}, sc::GateEntry(gate)),
                        {"tests", "service task escaped"});
  vq_test::drain(io);
  ASSERT_TRUE(task.finished());
  EXPECT_TRUE(task.take()->has_value());
  EXPECT_EQ(gate.value().count, 0u);
  EXPECT_THAT(logs.lines(), testing::ElementsAre("ERROR desktop_core::bridge::scope: bridge service task panicked"));
}

TEST(GuardedService, EitherStopSignalEndsIt) {
  for (const int which : {0, 1}) {
    auto clock = std::make_shared<rt::VirtualClock>();
    asio::io_context io;
    sc::InFlightGate gate;
    rt::CancelToken first, second;
    // Starts as true on purpose: wait_cut writes false only when its sleep ends without being
    // ready, so false at the end proves that the service was woken and ran on, not just that its
    // frame was destroyed.
    bool finished = true;
    ASSERT_TRUE(gate.try_enter());
    auto task = rt::spawn(io.get_executor(),
                          sc::guarded_service(wait_cut(clock, &finished), first, second, sc::GateEntry(gate)),
                          {"tests", "service task escaped"});
    // Runs the service up to its sleep, so the signal meets one that is under way and still holds
    // its entry.
    vq_test::drain(io);
    EXPECT_EQ(gate.value().count, 1u);
    (which == 0 ? first : second).cancel();
    vq_test::drain(io);
    EXPECT_TRUE(task.finished());
    EXPECT_FALSE(finished);
    EXPECT_EQ(gate.value().count, 0u);
  }
}

}  // namespace
