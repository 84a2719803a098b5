#include "core/ipc/writer.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "core/log/log.hpp"
#include "core/ipc/race.hpp"

namespace desktop_core::ipc::writer {

namespace asio = boost::asio;
using channels::Notifier;
using lifecycle::DeathReason;

std::string_view as_str(SendCode code) {
  switch (code) {
    case SendCode::length_out_of_range: return "length_out_of_range";
    case SendCode::channel_out_of_range: return "channel_out_of_range";
    case SendCode::unknown_kind: return "unknown_kind";
    case SendCode::kind_not_allowed: return "kind_not_allowed";
    case SendCode::too_large: return "too_large";
    case SendCode::over_budget: return "over_budget";
    case SendCode::no_such_channel: return "no_such_channel";
    case SendCode::closed: return "closed";
    case SendCode::queued: return "queued";
  }
  return "unknown";
}

// ---- outbound state ----

Outbound::Outbound(std::shared_ptr<lifecycle::DeathCell> death_cell) : death(std::move(death_cell)) {
  death->on_record([wake = std::weak_ptr<rt::Notify>(work)] {
    if (auto held = wake.lock()) held->notify_one();
  });
}

void Outbound::close_table() {
  std::vector<Notifier> released;
  {
    std::lock_guard guard(lock);
    table.close_all();
    released = table.take_released();
  }
}

void Outbound::retire() {
  retired.store(true, std::memory_order_release);
  close_table();
  retire_signal.notify_one();
  work->notify_one();
}

void Outbound::die(DeathReason reason) {
  close_table();
  death->record(reason);
}

// ---- handle ----

struct WriterHandle::Token {
  explicit Token(std::weak_ptr<Outbound> outbound) : outbound(std::move(outbound)) {}
  ~Token() {
    if (auto held = outbound.lock()) held->retire();
  }
  std::weak_ptr<Outbound> outbound;
};

WriterHandle::WriterHandle(std::shared_ptr<Outbound> outbound)
    : outbound_(std::move(outbound)), token_(std::make_shared<Token>(outbound_)) {}

// Runs `operation(table)` under the table lock, then wakes the writer; notifiers of removed entries fire after
// the lock is released.
template <class F>
auto WriterHandle::with_table(F&& operation) const {
  std::vector<Notifier> released;
  if constexpr (std::is_void_v<std::invoke_result_t<F&&, channels::Channels&>>) {
    {
      std::lock_guard guard(outbound_->lock);
      std::forward<F>(operation)(outbound_->table);
      released = outbound_->table.take_released();
    }
    outbound_->work->notify_one();
  } else {
    SendCode code;
    {
      std::lock_guard guard(outbound_->lock);
      code = std::forward<F>(operation)(outbound_->table);
      released = outbound_->table.take_released();
    }
    outbound_->work->notify_one();
    return code;
  }
}

SendCode WriterHandle::send_control(std::string frame) const {
  if (dead()) return SendCode::closed;
  return with_table([&](channels::Channels& t) { return t.send_control(std::move(frame)); });
}

SendCode WriterHandle::send_control_for_channel(std::string frame, std::uint32_t channel) const {
  if (dead()) return SendCode::closed;
  return with_table([&](channels::Channels& t) { return t.send_control_for_channel(std::move(frame), channel); });
}

void WriterHandle::open_channel(std::uint32_t channel) const {
  with_table([&](channels::Channels& t) { t.open_channel(channel); });
}

SendCode WriterHandle::send_data(std::uint32_t channel, std::string frame) const {
  if (dead()) return SendCode::closed;
  return with_table([&](channels::Channels& t) { return t.send_data(channel, std::move(frame)); });
}

SendCode WriterHandle::set_channel_terminal(std::uint32_t channel, std::string frame) const {
  if (dead()) return SendCode::closed;
  return with_table([&](channels::Channels& t) { return t.set_channel_terminal(channel, std::move(frame)); });
}

void WriterHandle::close_channel(std::uint32_t channel) const {
  with_table([&](channels::Channels& t) { t.close_channel(channel); });
}

void WriterHandle::close_channel_notify(std::uint32_t channel, Notifier notifier) const {
  with_table([&](channels::Channels& t) { t.close_channel_notify(channel, std::move(notifier)); });
}

SendCode WriterHandle::send_stream_frame(std::string_view request_id, std::string frame) const {
  if (dead()) return SendCode::closed;
  return with_table([&](channels::Channels& t) { return t.send_stream_frame(request_id, std::move(frame)); });
}

SendCode WriterHandle::send_stream_terminal(std::string_view request_id, std::string frame) const {
  // A link that is gone answers closed like every other operation: nothing was queued.
  if (dead()) return SendCode::closed;
  const SendCode code =
      with_table([&](channels::Channels& t) { return t.send_stream_terminal(request_id, std::move(frame)); });
  if (code != SendCode::queued && code != SendCode::closed) {
    VQ_WARN(kLogTarget, "IPC translate terminal frame refused");
  }
  return code;
}

void WriterHandle::release_stream(std::string_view request_id, Notifier notifier) const {
  with_table([&](channels::Channels& t) { t.release_stream(request_id, std::move(notifier)); });
}

// ---- writer task ----

namespace {

enum class Outcome { written, retired, died, no_progress, failed, cut };

struct Link {
  Outbound& outbound;
  port::ByteSink& sink;
  rt::WatchReceiver<std::uint8_t>& death;
  rt::Clock& clock;
};

// Races one sink operation against the retire signal, a change of the death watch and the progress deadline,
// preferred in that order.
template <class T>
asio::awaitable<std::variant<Outcome, T>> race(Link link, asio::awaitable<T> operation, rt::Instant deadline) {
  auto raced = co_await detail::race(link.outbound.retire_signal.notified(), link.death.changed(),
                                     std::move(operation), link.clock.sleep_until(deadline));
  if (!raced) co_return Outcome::cut;
  auto& won = *raced;
  switch (won.index()) {
    case 0:
      if (std::get<0>(won) == rt::WaitStatus::cancelled) co_return Outcome::cut;
      co_return Outcome::retired;
    case 1:
      if (std::get<1>(won) == rt::WaitStatus::cancelled) co_return Outcome::cut;
      co_return Outcome::died;
    case 2:
      co_return std::move(std::get<2>(won));
    default:
      if (std::get<3>(won) == rt::WaitStatus::cancelled) co_return Outcome::cut;
      co_return Outcome::no_progress;
  }
}

// Writes all of the frames in `batch`, in order, then flushes. Where the sink can, the frames still to write go
// in one gathered write; otherwise (and whenever the sink is full) one frame's rest at a time. The deadline
// moves to kStallTimeout after every partial write that wrote something, so each frame still has its own.
asio::awaitable<Outcome> write_frames(Link link, const std::vector<std::string>& batch) {
  rt::Instant deadline = rt::deadline_after(link.clock.now(), kStallTimeout);
  std::array<std::span<const char>, kGatherFrames> buffers;
  std::size_t index = 0;   // the frame being written
  std::size_t offset = 0;  // bytes of it written
  auto advance = [&](std::size_t bytes) {
    while (bytes > 0) {
      const std::size_t step = std::min(bytes, batch[index].size() - offset);
      offset += step;
      bytes -= step;
      if (offset == batch[index].size()) {
        ++index;
        offset = 0;
      }
    }
  };
  while (index < batch.size()) {
    if (link.outbound.retired.load(std::memory_order_acquire)) co_return Outcome::retired;
    if (link.outbound.death->dead()) co_return Outcome::died;
    std::size_t count = 0;
    buffers[count++] = std::span<const char>(batch[index].data() + offset, batch[index].size() - offset);
    for (std::size_t i = index + 1; i < batch.size() && count < buffers.size(); ++i) buffers[count++] = batch[i];
    // What fits now goes without a wait; the race below is only for a sink that is full.
    const port::IoResult quick = link.sink.try_write_gather(std::span(buffers.data(), count));
    if (!quick.error && quick.bytes > 0) {
      advance(quick.bytes);
      deadline = rt::deadline_after(link.clock.now(), kStallTimeout);
      continue;
    }
    if (quick.error && quick.error != std::errc::operation_would_block) co_return Outcome::failed;
    auto step = co_await race<port::IoResult>(link, link.sink.write_some(buffers[0]), deadline);
    if (step.index() == 0) co_return std::get<0>(step);
    const port::IoResult& written = std::get<1>(step);
    // A sink operation answers cancelled only when the race itself was cut.
    if (written.error == std::errc::operation_canceled) co_return Outcome::cut;
    if (written.error || written.bytes == 0) co_return Outcome::failed;
    advance(written.bytes);
    deadline = rt::deadline_after(link.clock.now(), kStallTimeout);
  }
  if (link.sink.flush_is_noop()) co_return Outcome::written;
  auto flushed = co_await race<std::error_code>(link, link.sink.flush(), deadline);
  if (flushed.index() == 0) co_return std::get<0>(flushed);
  if (std::get<1>(flushed) == std::errc::operation_canceled) co_return Outcome::cut;
  if (std::get<1>(flushed)) co_return Outcome::failed;
  co_return Outcome::written;
}

// Takes the next frames to write, in the table's order, into `batch`: one when the sink's flush does something
// (each frame is then flushed on its own), else up to kGatherFrames and until kGatherBytes are reached.
void take_batch(channels::Channels& table, bool gather, std::vector<std::string>& batch) {
  const std::size_t most = gather ? kGatherFrames : 1;
  std::size_t bytes = 0;
  while (batch.size() < most && bytes < kGatherBytes) {
    std::optional<std::string> frame = table.next_frame();
    if (!frame) break;
    bytes += frame->size();
    batch.push_back(std::move(*frame));
  }
}

// Asks the sink to shut down (the worker reads the end of its input), waiting at most kCloseTimeout.
asio::awaitable<void> close_sink(port::ByteSink& sink, rt::Clock& clock) {
  auto won = co_await detail::race(sink.shutdown(), clock.sleep_for(kCloseTimeout));
  if (!won || won->index() != 0 || std::get<0>(*won)) {
    VQ_DEBUG(kLogTarget, "IPC writer sink did not close cleanly after close_write");
  }
}

// Closes the table when the task ends any other way than through its own end: cut at an await, or its frame
// destroyed by a runtime shutdown.
struct DropGuard {
  Outbound& outbound;
  bool ended = false;
  ~DropGuard() {
    if (!ended) outbound.close_table();
  }
};

}  // namespace

asio::awaitable<void> writer_task(std::shared_ptr<Outbound> outbound, std::unique_ptr<port::ByteSink> sink,
                                  rt::WatchReceiver<std::uint8_t> death, std::shared_ptr<rt::Clock> clock) {
  DropGuard guard{*outbound};
  Link link{*outbound, *sink, death, *clock};
  const bool gather = sink->flush_is_noop();
  std::vector<std::string> batch;  // the frames of the write in progress
  // A cut task takes its own path below instead of an exception at its next await.
  co_await asio::this_coro::throw_if_cancelled(false);
  try {
    for (;;) {
      if (outbound->retired.load(std::memory_order_acquire)) {
        co_await close_sink(*sink, *clock);
        break;
      }
      if (outbound->death->dead()) {
        outbound->close_table();
        break;
      }
      bool closed = false;
      {
        std::vector<Notifier> released;
        {
          std::lock_guard lock(outbound->lock);
          take_batch(outbound->table, gather, batch);
          closed = outbound->table.closed();
          released = outbound->table.take_released();
        }
      }
      if (!batch.empty()) {
        const Outcome outcome = co_await write_frames(link, batch);
        // Written, or dropped as the table's other frames were (a retirement or death closed it).
        batch.clear();
        if (outcome == Outcome::cut) co_return;
        if (outcome == Outcome::written || outcome == Outcome::retired) continue;
        if (outcome == Outcome::died) {
          outbound->close_table();
          break;
        }
        if (outbound->retired.load(std::memory_order_acquire)) continue;
        outbound->die(outcome == Outcome::no_progress ? DeathReason::stall : DeathReason::write_error);
        break;
      }
      if (closed) {
        if (outbound->retired.load(std::memory_order_acquire)) continue;
        // Closed without a retirement: a death is on its way (or recorded); end once it is.
        const rt::WaitStatus status = co_await death.wait_for([](std::uint8_t v) { return v != lifecycle::kNoDeath; });
        if (status == rt::WaitStatus::cancelled) co_return;
        break;
      }
      // The work signal also fires at the retirement and at the death, so one wait covers all three.
      if (co_await outbound->work->notified() == rt::WaitStatus::cancelled) co_return;
    }
  } catch (const boost::system::system_error& error) {
    // A cut at an await is no panic: the guard closes the table.
    if (error.code() == asio::error::operation_aborted) co_return;
    guard.ended = true;
    outbound->die(DeathReason::write_error);
    throw;
  } catch (...) {
    // A panic while writing: the link dies with write_error and the other side winds down through the watch.
    guard.ended = true;
    outbound->die(DeathReason::write_error);
    throw;
  }
  guard.ended = true;
}

}  // namespace desktop_core::ipc::writer
