#pragma once

// The relay session's outbound side, the extension's data on its way to the speech relay's socket: one queue of
// data frames, one write in flight, a count of the bytes held, and the back-pressure frames that pause and resume
// the extension. Owned by the session's task and used only there; nothing here locks. Only the channel's sender is
// shared (it is the transport's writer handle).
//
// Counting: every frame counts its length + 64, from when it is queued until its write has finished (a frame in
// flight still counts). Thresholds compare the count before a new frame: more than 64000 pauses (again for every
// frame while it stays above), more than 544000 ends the session.

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/bridge/relay/send_queue.hpp"
#include "core/ipc/wire/readers.hpp"
#include "core/ipc/writer.hpp"
#include "core/rt/clock.hpp"
#include "core/rt/deadline.hpp"

namespace desktop_core::bridge::relay::session {

inline constexpr std::string_view kLogTarget = "desktop_core::bridge::relay::session";

inline constexpr std::uint64_t kPauseAbove = 64000;
inline constexpr std::uint64_t kHardCapAbove = 544000;
inline constexpr rt::Duration kPauseTickPeriod = std::chrono::milliseconds(250);

// What the queue uses of its session: the fields of its log lines and the way to the extension on the relay
// channel.
struct SessionLink {
  // Queues one encoded frame for a channel: the transport's WriterHandle::send_data in the program.
  using SendData = std::function<ipc::writer::SendCode(std::uint32_t channel, std::string frame)>;

  std::string correlation_id;
  ipc::wire::Direction direction = ipc::wire::Direction::in;
  std::uint32_t channel = 0;
  SendData send_data;
};

// WriterHandle::send_data of `handle` (a copy of it is kept).
SessionLink::SendData send_data_of(ipc::writer::WriterHandle handle);

enum class Backpressure : std::uint8_t { none, pause, resume };
// The answer of queueing a data frame.
enum class QueueAnswer : std::uint8_t { go_on, hard_cap };

// The periodic timer of a paused session: it ticks every 250 ms, the first tick 250 ms after it was made. Ticks
// keep their schedule: one that is handled late does not move the next.
class PauseTimer {
 public:
  explicit PauseTimer(std::shared_ptr<rt::Clock> clock)
      : clock_(std::move(clock)), next_(rt::saturating_add(clock_->now(), kPauseTickPeriod)) {}

  rt::Instant next_tick() const { return next_; }
  // Waits for the next tick. The wait holds the clock and the instant, not the timer, so the timer may be
  // dropped while a wait is still out.
  boost::asio::awaitable<rt::WaitStatus> wait() const { return sleep(clock_, next_); }
  // The tick came: the next one is due a period later.
  void ticked() { next_ = rt::saturating_add(next_, kPauseTickPeriod); }

 private:
  static boost::asio::awaitable<rt::WaitStatus> sleep(std::shared_ptr<rt::Clock> clock, rt::Instant at);

  std::shared_ptr<rt::Clock> clock_;
  rt::Instant next_;
};

// The pause half of the queue: whether the extension was told to pause, and the timer that checks for a resume.
struct PauseState {
  std::shared_ptr<rt::Clock> clock;
  bool paused = false;
  std::optional<PauseTimer> timer;  // only while paused
};

// Builds the action's frame, encodes it as a message frame for the link's channel and queues it. Only a queued
// frame changes the state: a pause sets paused and makes the timer unless there is one, a resume clears paused
// and drops the timer. A refused frame changes nothing; the next data frame or tick tries again. None does
// nothing. Answers whether a frame was queued.
bool send_backpressure(const SessionLink& link, PauseState& state, Backpressure action);

// The step of a data frame arriving with `old` bytes pending: none when it ends the session (after WARN "relay
// backpressure hard-cap close" with pending_bytes = old), else the back-pressure action it calls for.
std::optional<Backpressure> admit_data_frame(const SessionLink& link, std::uint64_t old, bool paused);

// `Pending` is a write under way; the writer (the socket's writing half) is a one-shot callable that takes a frame
// and answers the pending write of it, and comes back from that write when it ends.
template <class Pending>
class Outbound {
 public:
  using Writer = typename SendState<Pending>::Sender;

  // Empty, nothing pending, not paused, holding the socket's writing half; `clock` runs the pause timer.
  Outbound(Writer writer, std::shared_ptr<rt::Clock> clock) {
    send_.sender.emplace(std::move(writer));
    pause_.clock = std::move(clock);
  }
  Outbound(const Outbound&) = delete;
  Outbound& operator=(const Outbound&) = delete;

  // A data frame of the extension: refused with hard_cap when more than 544000 bytes were pending before it (the
  // frame is dropped); otherwise counted, the back-pressure it calls for sent, queued and the next write started.
  QueueAnswer queue_data_frame(const SessionLink& link, Frame frame) {
    const std::uint64_t old = send_.pending_bytes;
    const std::optional<Backpressure> action = admit_data_frame(link, old, pause_.paused);
    if (!action) return QueueAnswer::hard_cap;
    send_.pending_bytes = add_cost(old, frame.size());
    send_backpressure(link, pause_, *action);
    send_.queue.push_back(std::move(frame));
    start_next_write();
    return QueueAnswer::go_on;
  }

  // Takes the oldest frame to the writer when no write is in flight; the queue's storage shrinks to 16 frames
  // when that leaves it empty.
  void start_next_write() { start_next_send(send_); }

  // The write in flight ended and `writer` came back from it: its frame stops counting. After a successful write
  // the next one starts; after a failed one the session ends, and nothing more is written.
  void finish_write(Writer writer, bool written) {
    settle_send(send_, std::move(writer));
    if (written) start_next_write();
  }

  // A tick of the pause timer (only while it exists): resumes the extension when 64000 or fewer bytes are
  // pending. The timer goes on ticking while the session stays paused.
  void on_pause_tick(const SessionLink& link) {
    if (!pause_.timer) return;
    pause_.timer->ticked();
    if (pause_.paused && send_.pending_bytes <= kPauseAbove) send_backpressure(link, pause_, Backpressure::resume);
  }

  // The session's end: every queued frame is dropped unsent and the pause timer with them. The writer and the
  // write in flight stay for the socket's close.
  void discard() {
    send_.queue = FrameQueue();
    pause_.timer.reset();
  }

  std::uint64_t pending_bytes() const { return send_.pending_bytes; }
  bool paused() const { return pause_.paused; }
  const std::optional<PauseTimer>& pause_timer() const { return pause_.timer; }
  const FrameQueue& queue() const { return send_.queue; }
  // The write under way, if any, and the writer while no write is under way.
  std::optional<std::pair<Pending, std::size_t>>& in_flight() { return send_.in_flight; }
  std::optional<Writer>& writer() { return send_.sender; }

  friend bool send_backpressure(const SessionLink& link, Outbound& outbound, Backpressure action) {
    return send_backpressure(link, outbound.pause_, action);
  }

 private:
  static std::uint64_t add_cost(std::uint64_t pending, std::size_t length) {
    const std::uint64_t cost = frame_cost(length);
    return pending > std::numeric_limits<std::uint64_t>::max() - cost ? std::numeric_limits<std::uint64_t>::max()
                                                                       : pending + cost;
  }

  SendState<Pending> send_;
  PauseState pause_;
};

}  // namespace desktop_core::bridge::relay::session
