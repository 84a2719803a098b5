/*
 * Plays scripted delays, hangs and exceptions on a clock for the fakes of the exit's
 * collaborators, which also record how they were called. The tracker keeps its count of writes
 * under way in a watch channel: a clean-exit mark holds one count from its making to its
 * destruction, and writes_done() waits for zero.
 */
#include "tests/support/lifecycle_fakes.hpp"

#include <stdexcept>

#include "core/rt/deadline.hpp"

namespace vq_test {

namespace rt = desktop_core::rt;
namespace asio = boost::asio;

// The script is copied into the coroutine, so later changes to a fake do not reach a call under
// way. The clock is held by reference and must outlive it.
asio::awaitable<void> play(rt::Clock& clock, Script script) {
  if (script.takes > rt::Duration::zero()) co_await clock.sleep_for(script.takes);
  if (script.act == Act::hang) co_await clock.sleep_until(rt::kNever);
  if (script.act == Act::panic) throw std::runtime_error("scripted panic");
}

asio::awaitable<sd::DrainOutcome> FakeUpdater::drain(rt::Duration share) {
  // Recorded before the wait, so the share is kept even when the script hangs or throws.
  shares.push_back(share);
  co_await play(*clock_, script);
  co_return answer;
}

asio::awaitable<desktop_core::analytics::outbox::FlushStatus> QuietAnalytics::flush_at_exit(rt::Duration) {
  co_return desktop_core::analytics::outbox::FlushStatus{0, 0, true, false};
}

asio::awaitable<desktop_core::analytics::outbox::FlushStatus> FakeAnalytics::flush_at_exit(rt::Duration share) {
  shares.push_back(share);
  co_await play(*clock_, script);
  co_return answer;
}

asio::awaitable<desktop_core::bridge::scope::ServicesDrain> FakeBridges::drain_bridge_services(rt::Duration services) {
  shares.push_back(services);
  co_await play(*clock_, script);
  co_return answer;
}

std::optional<rt::JoinHandle<void>> FakeIntroSlot::take_pending_write() {
  ++taken;
  if (!pending) return std::nullopt;
  // Cleared before the task is handed out, so one pending write is taken once.
  pending = false;
  return rt::spawn(executor_, play(*clock_, script), {"tests::intro", "intro flag write panicked"});
}

rt::WatchReceiver<std::uint8_t> FakeSupervisor::queue_shutdown() {
  ++stops;
  return stop_rx_;
}

bool FakeSupervisor::start_from_app() {
  ++starts;
  return start_answer;
}

void FakeTracker::set_exit_under_way() { ++under_way_sets; }

asio::awaitable<rt::WaitStatus> FakeTracker::writes_done() {
  auto rx = writes_.subscribe();
  co_return co_await rx.wait_for([](std::uint64_t n) { return n == 0; });
}

lc::CleanExitMark FakeTracker::clean_exit_mark() {
  ++marks_made;
  // The entry is counted now; running the mark or destroying it unrun leaves it.
  begin_write();
  struct Entry {
    explicit Entry(std::shared_ptr<FakeTracker> t) : tracker(std::move(t)) {}
    Entry(const Entry&) = delete;
    std::shared_ptr<FakeTracker> tracker;
    bool ran = false;
    ~Entry() {
      // A mark whose script throws also ends here with ran false and counts as dropped.
      if (!ran) ++tracker->marks_dropped;
      tracker->end_write();
    }
  };
  // The lambda captures nothing: parameters live in the coroutine's frame, while captures would go
  // with the closure on return.
  auto mark = [](std::shared_ptr<FakeTracker> tracker, std::shared_ptr<Entry> entry) -> asio::awaitable<void> {
    co_await play(*tracker->clock_, tracker->mark_script);
    ++tracker->marks_written;
    entry->ran = true;
  };
  return mark(shared_from_this(), std::make_shared<Entry>(shared_from_this()));
}

void FakeTracker::mark_clean_exit_now() { ++marks_now; }

void FakeTracker::begin_write() {
  writes_.send_if_modified([](std::uint64_t& n) {
    ++n;
    return true;
  });
}

void FakeTracker::end_write() {
  writes_.send_if_modified([](std::uint64_t& n) {
    // At zero the count stays, as an unsigned value would wrap round.
    if (n == 0) return false;
    --n;
    return true;
  });
}

}  // namespace vq_test
