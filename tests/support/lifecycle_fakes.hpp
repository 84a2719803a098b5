#pragma once

// Fakes of what the exit stops (updater, analytics, bridges, intro flag write, supervisor, launch tracker) and a
// driver that runs an io_context on a virtual clock until a task ends. Each fake is scripted: answer at once, take
// some virtual time first, hang until cut, or throw.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "core/analytics/port.hpp"
#include "core/app/assembly/worker_slot.hpp"
#include "core/app/lifecycle/lifecycle.hpp"
#include "core/app/lifecycle/tracker_port.hpp"
#include "core/app/shutdown/ports.hpp"
#include "core/rt/clock.hpp"
#include "core/rt/watch.hpp"

namespace vq_test {

namespace lc = desktop_core::app::lifecycle;
namespace sd = desktop_core::app::shutdown;

enum class Act : std::uint8_t { finish, hang, panic };

// How a scripted call behaves: it takes `takes` of virtual time, then acts.
struct Script {
  Act act = Act::finish;
  desktop_core::rt::Duration takes{0};
};

// Waits as scripted on `clock`: sleeps `takes`, hangs until cut, or throws.
boost::asio::awaitable<void> play(desktop_core::rt::Clock& clock, Script script);

// Runs `io` and moves `clock` from wake-up to wake-up until `done()` holds or nothing is left to wait for (a sleep
// until rt::kNever is never reached); answers done().
template <class Done>
bool run_virtual(boost::asio::io_context& io, desktop_core::rt::VirtualClock& clock, Done done);

class FakeUpdater final : public sd::UpdaterPort {
 public:
  explicit FakeUpdater(std::shared_ptr<desktop_core::rt::Clock> clock) : clock_(std::move(clock)) {}
  boost::asio::awaitable<sd::DrainOutcome> drain(desktop_core::rt::Duration share) override;
  Script script;
  sd::DrainOutcome answer = sd::DrainOutcome::drained;
  std::vector<desktop_core::rt::Duration> shares;

 private:
  std::shared_ptr<desktop_core::rt::Clock> clock_;
};

// The analytics port with every slot doing nothing, answering as a begun real client would (flushed at once, the
// clean-up report queued); the fakes below override what they record.
class QuietAnalytics : public desktop_core::analytics::AnalyticsPort {
 public:
  void record_funnel(desktop_core::analytics::funnel::FunnelEvent) override {}
  boost::asio::awaitable<desktop_core::analytics::outbox::FlushStatus> flush_at_exit(
      desktop_core::rt::Duration) override;
  void begin(desktop_core::analytics::TeardownRegistry&, desktop_core::analytics::Device,
             desktop_core::analytics::StartFacts,
             std::optional<desktop_core::analytics::MigrationActivation>) override {}
  void report_worker_error(desktop_core::analytics::WorkerErrorCode) override {}
  void report_update_refusal(std::string_view, std::string_view, desktop_core::analytics::UpdateFailureCode) override {}
  bool has_begun() const override { return true; }
  bool is_null() const override { return false; }
  bool is_unavailable() const override { return false; }
  std::uint8_t report_electron_cleanup(const desktop_core::analytics::CleanupReport&) override { return 1; }
};

// The exit's flush, scripted on a virtual clock.
class FakeAnalytics final : public QuietAnalytics {
 public:
  explicit FakeAnalytics(std::shared_ptr<desktop_core::rt::Clock> clock) : clock_(std::move(clock)) {}
  boost::asio::awaitable<desktop_core::analytics::outbox::FlushStatus> flush_at_exit(
      desktop_core::rt::Duration share) override;
  Script script;
  desktop_core::analytics::outbox::FlushStatus answer{0, 0, true, false};
  std::vector<desktop_core::rt::Duration> shares;

 private:
  std::shared_ptr<desktop_core::rt::Clock> clock_;
};

class FakeBridges final : public desktop_core::bridge::scope::BridgeScopePort {
 public:
  explicit FakeBridges(std::shared_ptr<desktop_core::rt::Clock> clock) : clock_(std::move(clock)) {}
  boost::asio::awaitable<desktop_core::bridge::scope::ServicesDrain> drain_bridge_services(
      desktop_core::rt::Duration services) override;
  Script script;
  desktop_core::bridge::scope::ServicesDrain answer;
  std::vector<desktop_core::rt::Duration> shares;

 private:
  std::shared_ptr<desktop_core::rt::Clock> clock_;
};

// Hands out a pending write task that runs as scripted (spawned on `executor` when taken). The exit's spawn of
// the write makes it pending when `spawn_makes_pending` is set.
class FakeIntroSlot final : public sd::IntroFlagSlot {
 public:
  FakeIntroSlot(desktop_core::rt::Executor executor, std::shared_ptr<desktop_core::rt::Clock> clock)
      : executor_(std::move(executor)), clock_(std::move(clock)) {}
  void spawn_intro_write_on_exit() override {
    ++spawned;
    if (spawn_makes_pending) pending = true;
  }
  std::optional<desktop_core::rt::JoinHandle<void>> take_pending_write() override;
  bool pending = false;
  bool spawn_makes_pending = false;
  Script script;
  int spawned = 0;
  int taken = 0;

 private:
  desktop_core::rt::Executor executor_;
  std::shared_ptr<desktop_core::rt::Clock> clock_;
};

// A supervisor whose stop handle the test finishes (1) or drops.
class FakeSupervisor final : public desktop_core::app::assembly::SupervisorPort {
 public:
  desktop_core::rt::WatchReceiver<std::uint8_t> queue_shutdown() override;
  bool start_from_app() override;
  void finish_stop() {
    if (stop_tx_) stop_tx_->send(1);
  }
  void drop_stop_sender() { stop_tx_.reset(); }
  int stops = 0;
  int starts = 0;
  bool start_answer = true;

 private:
  std::pair<desktop_core::rt::WatchSender<std::uint8_t>, desktop_core::rt::WatchReceiver<std::uint8_t>> pair_ =
      desktop_core::rt::make_watch<std::uint8_t>(0);
  std::optional<desktop_core::rt::WatchSender<std::uint8_t>> stop_tx_{std::move(pair_.first)};
  desktop_core::rt::WatchReceiver<std::uint8_t> stop_rx_{std::move(pair_.second)};
};

// The launch tracker's exit side: a gate count the test moves, and a scripted clean-exit mark. Made with
// std::make_shared: a mark keeps its tracker alive.
class FakeTracker final : public lc::ExitTracker, public std::enable_shared_from_this<FakeTracker> {
 public:
  explicit FakeTracker(std::shared_ptr<desktop_core::rt::Clock> clock) : clock_(std::move(clock)) {}
  void set_exit_under_way() override;
  boost::asio::awaitable<desktop_core::rt::WaitStatus> writes_done() override;
  lc::CleanExitMark clean_exit_mark() override;
  void mark_clean_exit_now() override;

  void begin_write();
  void end_write();

  Script mark_script;
  int under_way_sets = 0;
  int marks_made = 0;      // clean_exit_mark() calls
  int marks_written = 0;   // marks that ran to their end
  int marks_now = 0;
  int marks_dropped = 0;   // marks destroyed unrun

 private:
  std::shared_ptr<desktop_core::rt::Clock> clock_;
  desktop_core::rt::WatchSender<std::uint64_t> writes_ = desktop_core::rt::make_watch<std::uint64_t>(0).first;
};

template <class Done>
bool run_virtual(boost::asio::io_context& io, desktop_core::rt::VirtualClock& clock, Done done) {
  for (;;) {
    for (;;) {
      io.restart();
      if (io.poll() == 0) break;
    }
    if (done()) return true;
    const auto next = clock.next_wake();
    if (!next || *next == desktop_core::rt::kNever) return done();
    clock.advance_to(*next);
  }
}

}  // namespace vq_test
