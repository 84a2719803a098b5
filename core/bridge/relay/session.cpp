/*
 * Turns a session's count of pending bytes into pause and resume frames for the extension.
 * admit_data_frame picks the action, or none at all when the relay must close; send_backpressure
 * sends it and records the new state.
 */
#include "core/bridge/relay/session.hpp"

#include "core/bridge/relay/frames.hpp"
#include "core/ipc/frame.hpp"
#include "core/log/log.hpp"

namespace desktop_core::bridge::relay::session {

SessionLink::SendData send_data_of(ipc::writer::WriterHandle handle) {
  return [handle = std::move(handle)](std::uint32_t channel, std::string frame) {
    return handle.send_data(channel, std::move(frame));
  };
}

// The clock is taken by value so that the coroutine keeps it alive while it sleeps.
boost::asio::awaitable<rt::WaitStatus> PauseTimer::sleep(std::shared_ptr<rt::Clock> clock, rt::Instant at) {
  const rt::WaitStatus status = co_await clock->sleep_until(at);
  co_return status;
}

bool send_backpressure(const SessionLink& link, PauseState& state, Backpressure action) {
  if (action == Backpressure::none) return false;
  const bool pause = action == Backpressure::pause;
  auto frame = ipc::frame::encode_message(link.channel, frames::backpressure_frame(pause));
  if (!frame || !link.send_data) return false;
  // The state changes only once the frame is queued; after a failure paused and the timer stay as
  // they were.
  if (link.send_data(link.channel, std::move(*frame)) != ipc::writer::SendCode::queued) return false;
  state.paused = pause;
  if (!pause) {
    state.timer.reset();
  } else if (!state.timer) {
    // A repeated pause keeps the timer of the first.
    state.timer.emplace(state.clock);
  }
  return true;
}

std::optional<Backpressure> admit_data_frame(const SessionLink& link, std::uint64_t old, bool paused) {
  if (old > kHardCapAbove) {
    VQ_WARN(kLogTarget, "relay backpressure hard-cap close", {"correlation_id", link.correlation_id},
            {"direction", ipc::wire::as_str(link.direction)}, {"code", "network_deepgram"},
            {"pending_bytes", old});
    return std::nullopt;
  }
  // Chosen even when already paused.
  if (old > kPauseAbove) return Backpressure::pause;
  return paused ? Backpressure::resume : Backpressure::none;
}

}  // namespace desktop_core::bridge::relay::session
