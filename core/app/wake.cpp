/*
 * Detects a system resume by comparing two clocks: the monotonic one paces the ticks, and the wall
 * clock shows how much time passed between them. WakePort::spawn builds a Detector and moves it
 * into the coroutine, which so keeps the clocks and hooks alive. The loop ends when a sleep
 * answers anything but ready.
 */
#include "core/app/wake.hpp"

#include "core/log/log.hpp"
#include "core/rt/panic_guard.hpp"
#include "core/util/service.hpp"

namespace desktop_core::app::wake {

namespace {
class NoResumeHooks final : public ResumeHooks {
 public:
  void run_all() override {}
};
}  // namespace

std::shared_ptr<ResumeHooks> ResumeHooks::null_object() {
  return util::service::shared_null<ResumeHooks, NoResumeHooks>();
}

asio::awaitable<void> run(Detector detector) {
  rt::Clock& clock = *detector.clock;
  rt::Instant next = rt::saturating_add(clock.now(), detector.period);
  // A period too long to add would put the first tick at kNever; it fires at once instead.
  if (next == rt::kNever) next = clock.now();
  std::uint64_t last_wall = detector.wall->now_ms();
  for (;;) {
    // The answer is named first: g++ 12 miscompiles a co_await inside a condition.
    const rt::WaitStatus ticked = co_await clock.sleep_until(next);
    if (ticked != rt::WaitStatus::ready) co_return;
    const rt::Instant now = clock.now();
    // A tick due at 5 s that wakes at 17 s is followed by one at 22 s, without catching up.
    next = rt::saturating_add(std::max(now, next), detector.period);
    const std::uint64_t now_ms = detector.wall->now_ms();
    // A wall clock set back counts as no time passed; the next comparison starts from the new reading.
    const std::uint64_t elapsed = now_ms >= last_wall ? now_ms - last_wall : 0;
    last_wall = now_ms;
    if (elapsed > detector.threshold_ms) {
      VQ_INFO(kLogTarget, "system resume detected by a wall-clock jump");
      if (detector.hooks) {
        rt::run_guarded(rt::PanicNote{kLogTarget, "the resume hook panicked"}, [&] { detector.hooks->run_all(); });
      }
    }
  }
}

rt::JoinHandle<void> WakePort::spawn(const rt::Executor& runtime, std::shared_ptr<ResumeHooks> hooks) const {
  Detector detector{kPeriod, wall_, clock_, std::move(hooks), kJumpThresholdMs};
  return rt::spawn(runtime, run(std::move(detector)), rt::PanicNote{kLogTarget, "the resume detector panicked"});
}

}  // namespace desktop_core::app::wake
