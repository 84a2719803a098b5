/*
 * Sets up an outbox whose timers run on a virtual clock and whose coroutines move when a test
 * turns the io_context. parts() collects the runtime, clocks, reader and a starter that records
 * its input instead of running an owner; a suite may change these parts before it creates the
 * outbox, and make() creates one from them as they are. run() carries a single operation to its
 * end. The event builders use fixed ids and times, so that tests can spell out expected texts in
 * full. The lines of every outbox in a test go to the fixture's one log capture.
 */
#pragma once

// What the outbox suites share: events that pass the contract, an outbox on a hand-driven io_context with a real
// blocking pool and a virtual clock, and a file reader whose answers a test scripts.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/analytics/event.hpp"
#include "core/analytics/outbox/file.hpp"
#include "core/analytics/outbox/outbox.hpp"
#include "core/rt/blocking.hpp"
#include "core/rt/clock.hpp"
#include "core/rt/spawn.hpp"
#include "core/store/atomic_file.hpp"
#include "tests/support/io_drive.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/store_fakes.hpp"
#include "tests/support/temp_dir.hpp"

namespace outbox_test {

namespace an = desktop_core::analytics;
namespace ob = desktop_core::analytics::outbox;
namespace rt = desktop_core::rt;
namespace asio = boost::asio;
using namespace std::chrono_literals;

inline constexpr std::string_view kDevice = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline constexpr std::string_view kEventId = "476beec6-86ad-8f82-b299-e92c0929b18d";
inline constexpr std::uint64_t kNowMs = 1700000000000;
inline constexpr std::string_view kTarget = "desktop_core::analytics::outbox";

// Device and cohort are set together because the contract refuses a device without a cohort. Tests
// that need a broken envelope start from this one and take members away.
inline an::EventEnvelope envelope(std::string_view event_id = kEventId) {
  an::EventEnvelope e;
  e.event_id = std::string(event_id);
  e.device_id = std::string(kDevice);
  e.timestamp = kNowMs;
  e.app_version = "3.0.2";
  e.cohort = 5;
  return e;
}

// Without an argument two calls give equal events with the same event id.
inline an::DesktopEvent worker_error(std::string_view event_id = kEventId) {
  return an::WorkerError{envelope(event_id), an::WorkerErrorCode::crash_loop};
}

inline an::DesktopEvent normal_start() {
  an::AppStart r;
  r.envelope = envelope();
  r.mode = an::StartMode::normal;
  r.config = an::ConfigState::ok;
  return r;
}

inline ob::FunnelEvent funnel(an::FunnelName name = an::FunnelName::meet_joined, std::string device = std::string(kDevice)) {
  return ob::FunnelEvent{std::move(device), "3.0.2", name};
}

// A funnel item as the file gives one.
inline ob::QueuedItem funnel_item(std::string id, std::string type = "meet_joined") {
  return ob::QueuedItem(ob::FunnelItem{std::uint64_t{kNowMs}, std::move(id), std::move(type), std::string(kDevice), "3.0.2"});
}

// The two ids differ in role: the first names the place in the queue, the second belongs to the
// event and is what gets sent.
inline ob::QueuedItem health_item(std::string id, std::string_view event_id = kEventId) {
  return ob::QueuedItem(ob::HealthItem{worker_error(event_id), std::move(id)});
}

// Lists item ids; a test that cares about the events has to look inside the items.
inline std::vector<std::string> ids_of(const std::deque<ob::QueuedItem>& queue) {
  std::vector<std::string> ids;
  for (const auto& item : queue) ids.push_back(item.id());
  return ids;
}

inline std::string file_text(const std::filesystem::path& path) {
  auto bytes = desktop_core::store::atomic_file::read_capped(path, 64u << 20);
  // A failed read and an absent file give the same text. The cap is 64 MiB.
  if (!bytes || !*bytes) return "<none>";
  return std::string((*bytes)->view());
}

// A failed assertion leaves this helper only; the calling test runs on and is reported as failed.
inline void put_file(const std::filesystem::path& path, std::string_view text) {
  ASSERT_TRUE(desktop_core::store::atomic_file::replace_quick(path, text).written());
}

// Answers the scripted failures first, then reads for real.
class ScriptedReader final : public ob::FileReader {
 public:
  std::expected<std::optional<desktop_core::util::secret::SecretBytes>, desktop_core::util::io::IoError> read(
      const std::filesystem::path& path, std::size_t cap) const override {
    {
      // Reads may come from either pool thread, so the script and the count change under the lock.
      // It is released before the real read.
      std::lock_guard guard(lock_);
      ++reads;
      if (!failures.empty()) {
        // Each read uses up one failure in order, and failed reads are counted too.
        auto failure = failures.front();
        failures.pop_front();
        return std::unexpected(failure);
      }
    }
    return desktop_core::store::atomic_file::read_capped(path, cap);
  }
  mutable std::deque<desktop_core::util::io::IoError> failures;
  mutable int reads = 0;

 private:
  mutable std::mutex lock_;
};

struct OutboxFixture : testing::Test {
  asio::io_context io;
  rt::BlockingPool pool{2, "outbox-test"};
  std::shared_ptr<rt::VirtualClock> clock = std::make_shared<rt::VirtualClock>();
  std::shared_ptr<vq_test::FixedWallClock> wall = std::make_shared<vq_test::FixedWallClock>(kNowMs);
  std::shared_ptr<ScriptedReader> reader = std::make_shared<ScriptedReader>();
  vq_test::TempDir dir;
  vq_test::LogCapture logs;
  // The owner as the starter saw it: the strong reference stays here, not in the outbox.
  std::vector<ob::OwnerStartInput> owner_starts;
  // Declared after the io_context and the pool, so the outbox held here is released before they
  // are destroyed.
  std::shared_ptr<ob::Outbox> owner_ref;

  // The pool stops before the members go: it is declared ahead of the reader and the folder, so it
  // would otherwise outlive both.
  ~OutboxFixture() override { pool.shutdown(); }

  ob::OutboxParts parts(std::optional<std::filesystem::path> file = std::nullopt, bool root = false) {
    ob::OutboxParts p;
    p.runtime = ob::OutboxRuntime{io.get_executor(), &pool, clock};
    p.file = std::move(file);
    // The clock and the reader are taken as they are at this call. Replacing the member later
    // affects outboxes made afterwards, not those that exist.
    p.wall = wall;
    p.root = root;
    p.reader = reader;
    // The starter points back to the fixture, so it must not be called once the fixture is gone.
    p.owner = [this](std::shared_ptr<ob::Outbox> outbox, ob::OwnerStartInput input) {
      owner_ref = std::move(outbox);
      owner_starts.push_back(std::move(input));
    };
    return p;
  }
  std::shared_ptr<ob::Outbox> make(std::optional<std::filesystem::path> file = std::nullopt, bool root = false) {
    return ob::Outbox::create(parts(std::move(file), root));
  }
  // The gen folder is not created here; a test that puts a file of its own beside the outbox file
  // makes it first.
  std::filesystem::path outbox_file() const { return dir / "gen" / "analytics-outbox.json"; }

  // Runs the operation to its end on the io_context, the pool and the virtual clock.
  template <class T>
  T run(asio::awaitable<T> op) {
    auto handle = rt::spawn(io.get_executor(), std::move(op), {"tests", "outbox test operation panicked"});
    // Drives until the task is finished, because its outcome is taken right after.
    EXPECT_TRUE(vq_test::drive(io, *clock, pool, [&] { return handle.finished(); }));
    auto outcome = handle.take();
    if constexpr (!std::is_void_v<T>) return std::move(outcome->value());
  }

  // Filtered by the outbox's target. Tests that must rule out a line from elsewhere ask
  // logs.lines() without one.
  std::vector<std::string> lines() const { return logs.lines(kTarget); }
};

}  // namespace outbox_test
