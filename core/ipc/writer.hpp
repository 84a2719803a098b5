#pragma once

// The host's sending side of a worker link: the answer codes of the queueing operations, the shared outbound
// state, the handle through which every sender queues frames, and the task that writes the queued frames to the
// worker's standard input.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/ipc/channels.hpp"
#include "core/ipc/lifecycle.hpp"
#include "core/ipc/port.hpp"
#include "core/rt/clock.hpp"
#include "core/rt/notify.hpp"
#include "core/rt/watch.hpp"

namespace desktop_core::ipc::writer {

inline constexpr std::string_view kLogTarget = "desktop_core::ipc::writer";

// The answer of every queueing operation: queued, or the refusal (the frame is then dropped). 0 to 3 share
// their numbers with the death reasons of the same names.
enum class SendCode : std::uint8_t {
  length_out_of_range = 0,
  channel_out_of_range = 1,
  unknown_kind = 2,
  kind_not_allowed = 3,
  too_large = 11,
  over_budget = 13,
  no_such_channel = 14,
  closed = 15,
  queued = 255,
};

// "queued", "length_out_of_range", ...
std::string_view as_str(SendCode code);

// A write of one frame that makes no progress for this long ends the link with stall.
inline constexpr std::chrono::seconds kStallTimeout{10};
// How long the writer waits for the sink's shutdown when the link retires.
inline constexpr std::chrono::seconds kCloseTimeout{10};
// The writer hands several queued frames to a sink without a flush of its own (a pipe) in one gathered write:
// at most kGatherFrames, and no more once kGatherBytes are reached (a frame that waits behind a gathered write
// waits for about that many bytes at most).
inline constexpr std::size_t kGatherFrames = 64;
inline constexpr std::size_t kGatherBytes = 65536;

// The outbound state of one link, shared by every WriterHandle, the writer task and the transport.
struct Outbound {
  explicit Outbound(std::shared_ptr<lifecycle::DeathCell> death);
  Outbound(const Outbound&) = delete;
  Outbound& operator=(const Outbound&) = delete;

  // Sets the retired flag, closes the table (every queued frame dropped, every notifier fired) and wakes the
  // writer, which then shuts the sink down. Idempotent.
  void retire();
  // Closes the table, then records `reason` unless a death reason is held (writing the death warning if this
  // call recorded it).
  void die(lifecycle::DeathReason reason);
  // Closes the table (close_all) and fires the released notifiers after the lock.
  void close_table();

  std::mutex lock;          // the table lock; never held across an await, a log call or a notifier
  channels::Channels table;  // guarded by lock
  // Wakes the writer after every operation, at the retirement and at the death (whoever records it).
  const std::shared_ptr<rt::Notify> work = std::make_shared<rt::Notify>();
  rt::Notify retire_signal;
  std::atomic<bool> retired{false};
  const std::shared_ptr<lifecycle::DeathCell> death;
};

// A sender's handle on a link's outbound table. Copies share one handle token: when the last copy goes the link
// is retired (the transport keeps a copy of its own for as long as it lives). Thread-safe; no operation waits
// for the worker: a full budget is an immediate refusal.
class WriterHandle {
 public:
  explicit WriterHandle(std::shared_ptr<Outbound> outbound);

  SendCode send_control(std::string frame) const;
  // A control message that belongs to data channel `channel`; queued only while the channel is open. The first
  // one announces the channel: its data flows once this message was taken for writing.
  SendCode send_control_for_channel(std::string frame, std::uint32_t channel) const;
  void open_channel(std::uint32_t channel) const;
  SendCode send_data(std::uint32_t channel, std::string frame) const;
  SendCode set_channel_terminal(std::uint32_t channel, std::string frame) const;
  void close_channel(std::uint32_t channel) const;
  void close_channel_notify(std::uint32_t channel, channels::Notifier notifier) const;
  SendCode send_stream_frame(std::string_view request_id, std::string frame) const;
  // The last message of a translate stream: it supersedes the stream's frames still waiting. A second terminal,
  // or one after the stream was released, answers queued and sends nothing.
  SendCode send_stream_terminal(std::string_view request_id, std::string frame) const;
  void release_stream(std::string_view request_id, channels::Notifier notifier) const;

  const std::shared_ptr<Outbound>& outbound() const { return outbound_; }

 private:
  template <class F>
  auto with_table(F&& operation) const;
  bool dead() const { return outbound_->death->dead(); }

  struct Token;
  std::shared_ptr<Outbound> outbound_;
  std::shared_ptr<Token> token_;
};

// The only writer of the worker's standard input: takes frames from the table in the interleaving order and
// writes them (each with a flush, or gathered where the sink needs no flush), until the link retires (then the
// sink is shut down) or dies. A write without progress for kStallTimeout ends the link with stall, a failed
// write with write_error. Cut (aborted) or destroyed before its end, it closes the table so that later senders
// get closed.
boost::asio::awaitable<void> writer_task(std::shared_ptr<Outbound> outbound, std::unique_ptr<port::ByteSink> sink,
                                         rt::WatchReceiver<std::uint8_t> death, std::shared_ptr<rt::Clock> clock);

}  // namespace desktop_core::ipc::writer
