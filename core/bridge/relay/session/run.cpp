/*
 * Drives one relay session from the dial to the closed channel in a single coroutine, run_session.
 * The dial, the reads, the writes and the close run beside it as coroutines of Operations; they
 * leave their outcomes in a shared Hub and wake the session, which alone decides what follows. Its
 * two loops handle one event per pass and then look again from the top, so the order of their
 * tests is the order of priority. RelaySession owns what has to be given back, so a session cut
 * off at a wait still closes its channel.
 */
#include "core/bridge/relay/session/run.hpp"

#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/bridge/relay/frames.hpp"
#include "core/ipc/frame.hpp"
#include "core/log/log.hpp"
#include "core/rt/notify.hpp"
#include "core/rt/select.hpp"

namespace desktop_core::bridge::relay::session {

namespace {

// Adapts the two halves of the socket. Sending and closing consume the writing half, so writer_ is
// empty while either is under way and a second call in that time fails at once instead of
// overlapping the first.
class HalvesSocket final : public SessionSocket {
 public:
  explicit HalvesSocket(ws::RelayHalves halves) : writer_(std::move(halves.first)), reader_(std::move(halves.second)) {}

  asio::awaitable<ws::RelayMessage> next() override { co_return co_await reader_.next_message(); }

  asio::awaitable<std::optional<ws::SocketFailure>> send(Frame frame) override {
    if (!writer_) co_return ws::SocketFailure::transport;
    ws::RelayWriter writer = std::move(*writer_);
    writer_.reset();
    ws::RelayWriter::SendOutcome outcome = co_await ws::RelayWriter::send_binary(std::move(writer), std::move(frame));
    // The writing half comes back even when the outcome carries a failure. If the send throws,
    // this is not reached and a later close answers false.
    writer_.emplace(std::move(outcome.writer));
    co_return outcome.failure;
  }

  asio::awaitable<bool> close() override {
    if (!writer_) co_return false;
    ws::RelayWriter writer = std::move(*writer_);
    // The half is not put back: after a close nothing more can be sent, and another close answers
    // false.
    writer_.reset();
    co_return co_await ws::RelayWriter::close(std::move(writer));
  }

 private:
  std::optional<ws::RelayWriter> writer_;
  ws::RelayReader reader_;
};

// The arguments are taken by value, so the coroutine's own frame keeps the dialer alive even if
// the Dial that started it is gone before it ends.
asio::awaitable<DialOutcome> dial_through(std::shared_ptr<const ws::RelayDialer> dialer, RelayUpgradeRequest request,
                                          rt::CancelToken cancel, rt::Instant deadline) {
  ws::DialResult result = co_await ws::build_upgrade_request(std::move(dialer), std::move(request), std::move(cancel),
                                                             deadline);
  if (!result) co_return std::unexpected(result.error());
  co_return socket_of(std::move(*result));
}

// Stands in for an empty dial: it fails at its first resume, so the session ends through the same
// path as a dial that was tried.
asio::awaitable<DialOutcome> no_dial(RelayUpgradeRequest, rt::CancelToken, rt::Instant) {
  co_return std::unexpected(ws::DialError{ws::DialKind::handshake});
}

// What the session's own operations (the dial, the socket's reads, a write, the close) hand back; each wakes the
// session when it put something here.
struct Hub {
  // Guards the slots and the upstream queue; the two notifies are used outside it.
  std::mutex lock;
  rt::Notify wake;
  rt::Notify room;  // the reader may read ahead again
  std::optional<DialOutcome> dialed;
  std::deque<ws::RelayMessage> upstream;
  // The outer optional says that a write has ended, the inner one how: an empty inner value is a
  // success.
  std::optional<std::optional<ws::SocketFailure>> written;
  std::optional<bool> closed;

  template <class T>
  std::optional<T> take(std::optional<T>& slot) {
    // Taking empties the slot, so an outcome is handled once.
    std::lock_guard guard(lock);
    return std::exchange(slot, std::nullopt);
  }
  template <class T>
  void put(std::optional<T>& slot, T value) {
    {
      std::lock_guard guard(lock);
      slot.emplace(std::move(value));
    }
    // The value is stored before the wake-up, so a session woken by it finds the value when it
    // looks.
    wake.notify_one();
  }
  std::optional<ws::RelayMessage> next_upstream() {
    std::optional<ws::RelayMessage> message;
    {
      std::lock_guard guard(lock);
      if (upstream.empty()) return std::nullopt;
      message.emplace(std::move(upstream.front()));
      upstream.pop_front();
    }
    // A place in the queue is free now; a reader that stopped at kReadAhead messages waits for
    // this.
    room.notify_one();
    return message;
  }
};

// The session's operations run on its executor; the session's end cuts those still out. They hold the hub, not
// the session.
class Operations {
 public:
  explicit Operations(asio::any_io_executor executor) : executor_(std::move(executor)) {}
  ~Operations() { cut_all(); }
  Operations(const Operations&) = delete;
  Operations& operator=(const Operations&) = delete;

  void spawn(asio::awaitable<void> op) {
    auto signal = std::make_shared<asio::cancellation_signal>();
    // The completion handler holds the signal as well, so the slot stays valid until the operation
    // is over, even after cut_all has cleared the list. That handler also swallows an exception
    // leaving the operation.
    signals_.push_back(signal);
    asio::co_spawn(executor_, std::move(op),
                   asio::bind_cancellation_slot(signal->slot(), [signal](const std::exception_ptr&) {}));
  }
  void cut_all() {
    for (const auto& signal : signals_) signal->emit(asio::cancellation_type::terminal);
    signals_.clear();
  }

 private:
  asio::any_io_executor executor_;
  std::vector<std::shared_ptr<asio::cancellation_signal>> signals_;
};

asio::awaitable<void> dial_op(std::shared_ptr<Hub> hub, asio::awaitable<DialOutcome> dial) {
  // Starts as a failure, so a dial that throws is reported as one and the session is not left
  // waiting for the deadline.
  DialOutcome outcome = std::unexpected(ws::DialError{ws::DialKind::handshake});
  try {
    outcome = co_await std::move(dial);
  } catch (...) {
  }
  hub->put(hub->dialed, std::move(outcome));
}

// Whatever is neither text nor binary, a failed read among them, ends the reading.
bool is_last(const ws::RelayMessage& message) {
  return !std::holds_alternative<ws::RelayMessage::Text>(message.value) &&
         !std::holds_alternative<ws::RelayMessage::Binary>(message.value);
}

// Reads the socket up to its last message, at most kReadAhead messages ahead of the session.
asio::awaitable<void> read_op(std::shared_ptr<Hub> hub, std::shared_ptr<SessionSocket> socket) {
  for (;;) {
    bool full = false;
    {
      std::lock_guard guard(hub->lock);
      // The check comes before the read, and this loop alone adds to the queue, so with a limit of
      // 16 the queue never holds a 17th message.
      full = hub->upstream.size() >= kReadAhead;
    }
    if (full) {
      // After a wake-up the size is checked again, not assumed. A wait that ends in another way
      // stops the reader.
      if (co_await hub->room.notified() != rt::WaitStatus::ready) co_return;
      continue;
    }
    // Preset to a failure: a read that throws then counts as the last message, which the session
    // gets to see like any other.
    ws::RelayMessage message{ws::RelayMessage::Failed{ws::SocketFailure::transport}};
    try {
      message = co_await socket->next();
    } catch (...) {
    }
    // Must be worked out before the message is moved into the queue.
    const bool last = is_last(message);
    {
      std::lock_guard guard(hub->lock);
      hub->upstream.push_back(std::move(message));
    }
    hub->wake.notify_one();
    if (last) co_return;
  }
}

asio::awaitable<void> write_op(std::shared_ptr<Hub> hub, std::shared_ptr<SessionSocket> socket, Frame frame) {
  // A throwing send leaves the preset failure in place; only a send that returns without one
  // reports success.
  std::optional<ws::SocketFailure> failure = ws::SocketFailure::transport;
  try {
    failure = co_await socket->send(std::move(frame));
  } catch (...) {
  }
  hub->put(hub->written, std::move(failure));
}

asio::awaitable<void> close_op(std::shared_ptr<Hub> hub, std::shared_ptr<SessionSocket> socket) {
  bool closed = false;
  try {
    closed = co_await socket->close();
  } catch (...) {
  }
  hub->put(hub->closed, closed);
}

// A write under way: its outcome comes through the hub.
struct PendingWrite {};
using SessionOutbound = Outbound<PendingWrite>;

SessionOutbound::Writer writer_for(const std::shared_ptr<Hub>& hub, const std::shared_ptr<SessionSocket>& socket,
                                   Operations& ops) {
  // The writer refers to ops without owning it, so ops must outlive each writer. In run_session it
  // is declared before the outbound side and therefore destroyed after it.
  return [hub, socket, &ops](Frame frame) {
    ops.spawn(write_op(hub, socket, std::move(frame)));
    return PendingWrite{};
  };
}

bool cut_from_outside(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

// Waits for any wake-up of the session: a stop signal, one of its operations, the relay channel, or `until`.
asio::awaitable<void> wait_any(const RelayTask& task, Hub& hub, ipc::reader::ChannelInbox& inbox, rt::Clock& clock,
                               rt::Instant until) {
  // Which source ended the wait is not reported. The caller tests them all again in its own order,
  // so a wake-up with nothing behind it costs one more pass.
  asio::awaitable<rt::WaitStatus> link_end = task.link_end.cancelled();
  asio::awaitable<rt::WaitStatus> drain = task.drain.cancelled();
  asio::awaitable<rt::WaitStatus> woken = hub.wake.notified();
  asio::awaitable<rt::WaitStatus> data = inbox.data_ready();
  asio::awaitable<rt::WaitStatus> timer = clock.sleep_until(until);
  (void)co_await rt::select_biased(std::move(link_end), std::move(drain), std::move(woken), std::move(data),
                                   std::move(timer));
}

// Waits until `done` holds or the deadline passes; answers whether it held.
template <class Done>
asio::awaitable<bool> wait_for(Hub& hub, rt::Clock& clock, rt::Instant deadline, Done done) {
  for (;;) {
    // The condition is tested before the clock, so an outcome that arrives right at the deadline
    // still counts.
    if (done()) co_return true;
    if (clock.now() >= deadline) co_return false;
    asio::awaitable<rt::WaitStatus> woken = hub.wake.notified();
    asio::awaitable<rt::WaitStatus> timer = clock.sleep_until(deadline);
    (void)co_await rt::select_biased(std::move(woken), std::move(timer));
    if (cut_from_outside(co_await asio::this_coro::cancellation_state)) co_return false;
  }
}

std::uint64_t whole_ms(rt::Duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // Cuts to whole milliseconds and keeps a negative span from wrapping to a huge number: 1999
  // microseconds give 1, minus 5 ms gives 0.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The extension's item while the socket is open; data goes to the outbound queue.
std::optional<SessionEnd> on_child_frame(RelaySession& session, SessionOutbound& outbound, ChildItem item) {
  if (item.kind != ChildItem::Kind::data) {
    if (item.kind == ChildItem::Kind::message) return on_child_message(item.message, session.counts);
    // Items that are neither data nor a message are handled as they were before the open.
    return on_child_frame_before_open(session.link(), session.counts, std::move(item));
  }
  Frame frame(item.data.begin(), item.data.end());
  if (outbound.queue_data_frame(session.link(), std::move(frame)) == QueueAnswer::hard_cap) {
    return SessionEnd::of(EndReason::hard_cap);
  }
  return std::nullopt;
}

// A failed write: the socket messages already read go first, then the failure itself ends the session.
std::optional<SessionEnd> on_write_failure(const SessionLink& link, Hub& hub, ws::SocketFailure failure) {
  // If one of these messages gives an end of its own, that end wins over the write's failure. The
  // bound keeps the loop finite even if the reader refills the places it frees.
  for (std::size_t i = 0; i < kReadAhead; ++i) {
    std::optional<ws::RelayMessage> message = hub.next_upstream();
    if (!message) break;
    if (auto end = on_upstream_message(link, std::move(*message))) return end;
  }
  // A reset counts as the socket having closed, so the extension is left with a close frame with
  // the abnormal code, not an error frame.
  if (failure == ws::SocketFailure::reset) return SessionEnd::closed(ws::close_code::abnormal);
  log_ws_error(link, false);
  return SessionEnd::of(EndReason::upstream_error);
}

}  // namespace

std::shared_ptr<SessionSocket> socket_of(ws::RelayHalves halves) {
  return std::make_shared<HalvesSocket>(std::move(halves));
}

Dial dial_with(std::shared_ptr<const ws::RelayDialer> dialer) {
  // The empty function is what run_session tests for before it falls back to no_dial.
  if (!dialer) return {};
  return [dialer = std::move(dialer)](RelayUpgradeRequest request, rt::CancelToken cancel, rt::Instant deadline) {
    return dial_through(dialer, std::move(request), std::move(cancel), deadline);
  };
}

// link_ is the first member, so its sender copies the channel's writer before writer_ takes it by
// move. Reordering the members would hand the link a moved-from handle.
RelaySession::RelaySession(RelayTask& task, OpenedRelay opened)
    : link_{task.request.session_nonce, task.request.direction, opened.channel.channel,
            send_data_of(opened.channel.writer)},
      writer_(std::move(opened.channel.writer)),
      inbox_(std::move(opened.channel.inbox)),
      registration_(std::move(opened.channel.registration)),
      request_(std::move(opened.request)),
      pending_(std::move(task.holds.pending)),
      session_slot_(std::move(task.holds.session)),
      channel_slot_(std::move(task.holds.channel)),
      close_notifier_(std::move(opened.close_notifier)) {}

// After a full end sequence these steps find nothing left to do; after a cut they are the only
// cleanup.
RelaySession::~RelaySession() {
  registration_.reset();
  close_channel();
  release_live_holds();
}

void RelaySession::release_live_holds() {
  pending_.reset();
  session_slot_.reset();
}

Terminal RelaySession::store_terminal(const SessionEnd& end) const {
  const std::optional<json::Value> value = terminal_frame(end);
  if (!value) return Terminal::none;
  auto frame = ipc::frame::encode_message(link_.channel, *value);
  // A frame that cannot be encoded is reported like one the writer turned down.
  if (!frame) return Terminal::refused;
  return writer_.set_channel_terminal(link_.channel, std::move(*frame)) == ipc::writer::SendCode::queued
             ? Terminal::sent
             : Terminal::refused;
}

void RelaySession::close_channel() {
  // The end sequence and the destructor both come here; the flag lets only the first call move the
  // slot and the notifier out and close the channel.
  if (std::exchange(closed_, true)) return;
  writer_.close_channel_notify(
      link_.channel, ipc::channels::Notifier([slot = std::move(channel_slot_), notifier = std::move(close_notifier_)]() mutable {
        // The local keeps the channel slot until the function returns, so the close notifier fires
        // first and the slot is given back after it.
        const std::optional<PoolSlot> given_back = std::move(slot);
        if (notifier) notifier->fire();
      }));
}

asio::awaitable<void> run_session(std::shared_ptr<const SessionServices> services, RelayTask& task,
                                  OpenedRelay opened) {
  // Declared before ops, hence destroyed after it: when the coroutine is left early, the
  // operations are cut first and the channel is closed after that.
  RelaySession session(task, std::move(opened));
  const SessionLink& link = session.link();
  const std::shared_ptr<rt::Clock> clock = task.relay->clock;
  auto hub = std::make_shared<Hub>();
  Operations ops(co_await asio::this_coro::executor);

  // Opening: one deadline from the intake for the open and the dial.
  const rt::Instant started = task.request.admitted_at;
  // Time spent before this point comes off the dial's share: a relay that gets here 3 s after its
  // intake has 7 of the 10 s left.
  const rt::Instant deadline = rt::saturating_add(started, kOpenTimeout);
  ops.spawn(dial_op(hub, services->dial ? services->dial(session.request(), task.link_end, deadline)
                                        : no_dial(session.request(), task.link_end, deadline)));
  std::optional<SessionEnd> end;
  std::shared_ptr<SessionSocket> socket;
  // A stop beats a finished dial, and a finished dial beats the deadline, so a socket that is
  // ready when the time runs out is still used.
  while (!end && !socket) {
    if (task.stopped()) {
      end = SessionEnd::of(EndReason::generation_ended);
    } else if (std::optional<DialOutcome> dialed = hub->take(hub->dialed)) {
      if (*dialed) {
        socket = std::move(**dialed);
      } else {
        end = on_dial_failure(link, dialed->error(), services->rejected);
      }
    } else if (clock->now() >= deadline) {
      log_open_timeout(link);
      end = SessionEnd::of(EndReason::open_deadline);
    } else if (std::optional<ChildItem> item = child_item_of(session.inbox().pop())) {
      end = on_child_frame_before_open(link, session.counts, std::move(*item));
    } else {
      co_await wait_any(task, *hub, session.inbox(), *clock, deadline);
      // A cut leaves without an end reason, a terminal frame or a close line; the destructors give
      // everything back.
      if (cut_from_outside(co_await asio::this_coro::cancellation_state)) co_return;
    }
  }

  // Open.
  std::optional<SessionOutbound> outbound;
  if (!end) {
    VQ_INFO(kLogTarget, "relay ws open", {"correlation_id", link.correlation_id},
            {"direction", ipc::wire::as_str(link.direction)}, {"open_ms", whole_ms(clock->now() - started)},
            {"frames_before_open", session.counts.frames_before_open},
            {"bytes_before_open", session.counts.bytes_before_open});
    // Sent before the reader is started, so nothing from the socket can reach the extension ahead
    // of the ready frame. If sending it gives an end, no read or write begins.
    end = send_message(link, frames::ready_frame());
  }
  if (!end) {
    outbound.emplace(writer_for(hub, socket, ops), clock);
    ops.spawn(read_op(hub, socket));
  }

  // Running: a stop, then a finished write, then the socket, then the extension, then the pause timer.
  while (!end) {
    if (task.stopped()) {
      end = SessionEnd::of(EndReason::generation_ended);
    } else if (std::optional<std::optional<ws::SocketFailure>> written = hub->take(hub->written)) {
      // A writer serves for one frame, so a new one is handed over with each finished write. An
      // empty inner value means success and starts the next queued frame; a failure starts none.
      outbound->finish_write(writer_for(hub, socket, ops), !*written);
      if (*written) end = on_write_failure(link, *hub, **written);
    } else if (std::optional<ws::RelayMessage> message = hub->next_upstream()) {
      end = on_upstream_message(link, std::move(*message));
    } else if (std::optional<ChildItem> item = child_item_of(session.inbox().pop())) {
      end = on_child_frame(session, *outbound, std::move(*item));
    } else if (outbound->pause_timer() && clock->now() >= outbound->pause_timer()->next_tick()) {
      // Comes last, so a busy session may handle a tick late. The schedule holds: a tick due at
      // 250 ms and handled at 400 ms leaves the next one due at 500 ms.
      outbound->on_pause_tick(link);
    } else {
      // Without a pause timer the wait has no time limit and only an event ends it.
      const rt::Instant tick = outbound->pause_timer() ? outbound->pause_timer()->next_tick() : rt::kNever;
      co_await wait_any(task, *hub, session.inbox(), *clock, tick);
      if (cut_from_outside(co_await asio::this_coro::cancellation_state)) co_return;
    }
  }

  // The end sequence, once.
  session.release_live_holds();
  session.remove_registration();
  if (outbound) outbound->discard();
  // Stored before the waits below, so the extension's last frame does not depend on how the
  // socket's close goes.
  const Terminal terminal = session.store_terminal(*end);
  Handshake handshake = Handshake::none;
  if (socket) {
    // One limit covers both waits: if the write in flight takes 700 ms to end, the close has 300
    // ms left.
    const rt::Instant close_by = rt::saturating_add(clock->now(), kCloseWait);
    bool write_over = true;
    // The close needs the writing half, which a write under way still holds. If that write does
    // not end in time, no close is tried and the handshake stays none.
    if (outbound && outbound->in_flight()) {
      write_over = co_await wait_for(*hub, *clock, close_by, [&] {
        // This only looks at the slot. The outcome is not taken and finish_write is not called, as
        // no further write may start.
        std::lock_guard guard(hub->lock);
        return hub->written.has_value();
      });
    }
    if (write_over) {
      ops.spawn(close_op(hub, socket));
      const bool closed = co_await wait_for(*hub, *clock, close_by, [&] {
        std::lock_guard guard(hub->lock);
        return hub->closed.has_value();
      });
      // A close that could not go out is no handshake done either.
      const std::optional<bool> went_out = closed ? hub->take(hub->closed) : std::nullopt;
      // Unanswered covers both a close that ran out of time and one that reported false.
      handshake = went_out.value_or(false) ? Handshake::done : Handshake::unanswered;
    }
  }
  // A read may still be waiting on the socket, and a dial or write may be unfinished. They share
  // ownership of the hub, so one that ends late still has a place for its outcome.
  ops.cut_all();
  const std::string_view direction = ipc::wire::as_str(link.direction);
  // Only this end carries a socket close code, so the other line leaves the field out instead of
  // writing 0.
  if (end->reason == EndReason::upstream_closed) {
    VQ_INFO(kLogTarget, "relay ws close", {"correlation_id", link.correlation_id}, {"direction", direction},
            {"code", end->code}, {"end", as_str(end->reason)}, {"terminal", as_str(terminal)},
            {"handshake", as_str(handshake)}, {"ignored_child_frames", session.counts.ignored_child_frames});
  } else {
    VQ_INFO(kLogTarget, "relay ws close", {"correlation_id", link.correlation_id}, {"direction", direction},
            {"end", as_str(end->reason)}, {"terminal", as_str(terminal)}, {"handshake", as_str(handshake)},
            {"ignored_child_frames", session.counts.ignored_child_frames});
  }
  session.close_channel();
}

relay::RelaySession session_step(std::shared_ptr<const SessionServices> services) {
  return [services = std::move(services)](RelayTask& task, OpenedRelay opened) {
    // The coroutine gets its own share of the services but only a reference to the task, which
    // must outlive it.
    return run_session(services, task, std::move(opened));
  };
}

}  // namespace desktop_core::bridge::relay::session
