/*
 * Puts text on the clipboard from a coroutine without blocking it. A write first wins a permit
 * from the shared gate, then runs as a pool job that carries that permit, raced against the clock.
 * The job's end, not the caller's answer, reopens the gate.
 */
#include "shell/clipboard.hpp"

#include <utility>

#include "core/log/log.hpp"
#include "core/rt/select.hpp"

namespace velquarin_desktop_lib::clipboard {
namespace {

namespace rt = desktop_core::rt;

class RuntimeClockPort final : public ClockPort {
 public:
  explicit RuntimeClockPort(std::shared_ptr<rt::Clock> clock) : clock_(std::move(clock)) {}
  rt::Instant now() const override { return clock_->now(); }

 private:
  std::shared_ptr<rt::Clock> clock_;
};

}  // namespace

std::shared_ptr<const ClockPort> clock_port(std::shared_ptr<rt::Clock> clock) {
  return std::make_shared<RuntimeClockPort>(std::move(clock));
}

ClipboardPermit::~ClipboardPermit() {
  if (gate_) gate_->release();
}

std::optional<ClipboardPermit> ClipboardGate::try_acquire() {
  // Read outside the lock, so another thread may be granted a later instant first; the now <=
  // *last_grant_ test below covers that case.
  const rt::Instant now = clock_->now();
  std::lock_guard guard(mutex_);
  if (in_flight_) return std::nullopt;
  // With a grant at 1000 ms, 1249 is refused and 1250 passes.
  if (last_grant_ && (now <= *last_grant_ || now - *last_grant_ < kGrantInterval)) return std::nullopt;
  in_flight_ = true;
  last_grant_ = now;
  return ClipboardPermit(shared_from_this());
}

void ClipboardGate::release() {
  std::lock_guard guard(mutex_);
  in_flight_ = false;
}

ClipboardContext ClipboardContext::create(std::shared_ptr<const ClipboardPort> port, rt::BlockingPool& pool,
                                          std::shared_ptr<rt::Clock> clock) {
  static const std::shared_ptr<ClipboardGate> gate = std::make_shared<ClipboardGate>(clock_port(clock));
  return ClipboardContext{std::move(port), gate, kWriteLimit, &pool, std::move(clock)};
}

boost::asio::awaitable<bool> write_clipboard(ClipboardContext context, std::string text) {
  std::optional<ClipboardPermit> permit = context.gate->try_acquire();
  if (!permit) {
    VQ_DEBUG(kLogTarget, "a clipboard write was refused: too soon or another in flight");
    co_return false;
  }
  const rt::Instant deadline = rt::deadline_after(context.clock->now(), context.limit);
  // The job owns the text, the permit and the port: the permit goes with the job's end, whenever that is.
  auto job = [port = context.port, text = std::move(text),
              held = std::make_shared<ClipboardPermit>(std::move(*permit))]() mutable {
    const bool placed = port && port->write_text(text);
    // Frees the gate before the result is handed back, so a caller who sees true no longer finds
    // this write in flight.
    held.reset();
    return placed;
  };
  // The moved-from permit has a null gate, so dropping it here releases nothing.
  permit.reset();
  auto write = rt::spawn_blocking(*context.pool, std::move(job));
  auto bound = context.clock->sleep_until(deadline);
  auto won = co_await rt::select_biased(std::move(write), std::move(bound));
  // Index 0 is the write; value_or covers a job that ended without a value.
  const bool placed = won.index() == 0 && std::get<0>(won).value_or(false);
  if (!placed) VQ_WARN(kLogTarget, "the clipboard could not be written");
  co_return placed;
}

}  // namespace velquarin_desktop_lib::clipboard
