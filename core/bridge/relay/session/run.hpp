#pragma once

// The relay session: after the relay open, the dial under the open deadline (10 s from the intake), the frames
// both ways while the socket is open, and the one end sequence: the terminal frame, the socket closed within 1 s,
// the close line, the channel closed.
//
//   RelayBridge relay(clock, {open_step(open_services), session_step(session_services)});

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/bridge/relay/relay_bridge.hpp"
#include "core/bridge/relay/send_queue.hpp"
#include "core/bridge/relay/session.hpp"
#include "core/bridge/relay/session/end.hpp"
#include "core/bridge/relay/session/steps.hpp"
#include "core/bridge/relay/ws/upgrade.hpp"
#include "core/ipc/channels.hpp"

namespace desktop_core::bridge::relay::session {

inline constexpr rt::Duration kOpenTimeout = std::chrono::milliseconds(kOpenTimeoutMs);
inline constexpr rt::Duration kCloseWait = std::chrono::seconds(1);
// Socket messages read ahead of the session; also the most forwarded after a failed write.
inline constexpr std::size_t kReadAhead = 16;

// The open socket as the session drives it: one read and one write at a time, the close after the last write.
class SessionSocket {
 public:
  virtual ~SessionSocket() = default;
  virtual asio::awaitable<ws::RelayMessage> next() = 0;
  // One binary message; none when it was written.
  virtual asio::awaitable<std::optional<ws::SocketFailure>> send(Frame frame) = 0;
  // A close without status; true when it went out.
  virtual asio::awaitable<bool> close() = 0;
};

// The socket over the dial's halves.
std::shared_ptr<SessionSocket> socket_of(ws::RelayHalves halves);

using DialOutcome = std::expected<std::shared_ptr<SessionSocket>, ws::DialError>;
// The dial of the open's request, watching the first stop signal, by the open deadline.
using Dial = std::function<asio::awaitable<DialOutcome>(RelayUpgradeRequest, rt::CancelToken, rt::Instant)>;

// The dial through the dialer's connection task (ws::build_upgrade_request); no dial without a dialer.
Dial dial_with(std::shared_ptr<const ws::RelayDialer> dialer);

// What every session of a relay bridge shares. An empty dial fails each relay as the dial's fault; an empty
// rejection hook does nothing.
struct SessionServices {
  Dial dial;
  std::function<void()> rejected;
};

// The session's context, made from the task and the open's result. Its end releases the live holds and the
// registration once; its destructor does what the end did not: the registration removed, the channel closed
// (with its close notifier), the holds given back.
class RelaySession {
 public:
  RelaySession(RelayTask& task, OpenedRelay opened);
  ~RelaySession();
  RelaySession(const RelaySession&) = delete;
  RelaySession& operator=(const RelaySession&) = delete;

  const SessionLink& link() const { return link_; }
  ipc::reader::ChannelInbox& inbox() const { return *inbox_; }
  const RelayUpgradeRequest& request() const { return request_; }
  ChildCounts counts;

  // The live holds (the pending reqId and the session slot) go back.
  void release_live_holds();
  void remove_registration() { registration_.reset(); }
  // Stores the end's terminal frame for the channel.
  Terminal store_terminal(const SessionEnd& end) const;
  // Closes the channel; the channel slot and the close notifier go once its queued frames are gone.
  void close_channel();

 private:
  SessionLink link_;
  ipc::writer::WriterHandle writer_;
  std::shared_ptr<ipc::reader::ChannelInbox> inbox_;
  ipc::reader::ChannelRegistration registration_;
  RelayUpgradeRequest request_;
  std::optional<PendingId> pending_;
  std::optional<PoolSlot> session_slot_;
  std::optional<PoolSlot> channel_slot_;
  std::optional<ipc::channels::Notifier> close_notifier_;
  bool closed_ = false;
};

// The session of an opened relay (see above). A stop signal during the dial or while running ends it
// generation_ended; a cut of the task drops it, and the context closes the channel without the end sequence.
asio::awaitable<void> run_session(std::shared_ptr<const SessionServices> services, RelayTask& task,
                                  OpenedRelay opened);

// The relay task's session step over `services`.
relay::RelaySession session_step(std::shared_ptr<const SessionServices> services);

}  // namespace desktop_core::bridge::relay::session
