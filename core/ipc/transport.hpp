#pragma once

// The link to one running worker over its standard input and output. A Transport owns every piece of IPC state
// of that link (the outbound table and its writer task, the reader task with the control inbox and the inbound
// channel registry, the dispatcher, the death, close and closed watches), hands out the handles through which
// the rest of the core talks to the worker, and decides how the link ends.
//
// Ownership: a Transport is shared (std::shared_ptr); when its last holder lets it go it is hard-closed before
// its parts are released. Its tasks hold only its parts, never the Transport itself. When the last WriterHandle
// is gone (the transport keeps one of its own) the link is retired, which lets the writer close the worker's
// standard input. All members are thread-safe.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "core/ipc/channels.hpp"
#include "core/ipc/dispatch.hpp"
#include "core/ipc/lifecycle.hpp"
#include "core/ipc/port.hpp"
#include "core/ipc/reader.hpp"
#include "core/ipc/writer.hpp"
#include "core/json/value.hpp"
#include "core/rt/clock.hpp"
#include "core/rt/spawn.hpp"
#include "core/rt/watch.hpp"

namespace desktop_core::ipc::transport {

inline constexpr std::string_view kLogTarget = "desktop_core::ipc::transport";

using writer::SendCode;

// A relay channel opened on a transport: the holder sends through `writer` on `channel` and pops `inbox`.
// Dropping the handle takes the channel out of the inbound registry (its inbox closes), so frames the worker
// still sends for it are counted and dropped rather than filling a queue that nobody reads. The outbound side
// is closed by the holder (WriterHandle::close_channel) or by the link's end.
struct RelayChannel {
  writer::WriterHandle writer;
  std::shared_ptr<reader::ChannelInbox> inbox;
  std::shared_ptr<reader::Registry> registry;
  std::uint32_t channel = 0;
  reader::ChannelRegistration registration;
};

class Transport {
 public:
  struct Started;

  // Builds the link and spawns its writer and reader tasks on `executor`. `clock` times the writer's stall and
  // close deadlines and the reader's room waits. Never fails except for a lack of memory.
  static Started start(const rt::Executor& executor, std::unique_ptr<port::ByteSource> source,
                       std::unique_ptr<port::ByteSink> sink, std::shared_ptr<rt::Clock> clock = rt::steady_clock());

  // hard_close().
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Closes the outbound table (queued frames dropped, notifiers fired) and lets the writer shut the worker's
  // standard input down and end. Idempotent.
  void retire();
  // Closes the outbound table, then records `reason` unless a death reason is held, writing the death warning
  // when this call recorded it.
  void die(lifecycle::DeathReason reason);
  // The host's ordinary end: closed flag and watch set, retired, the dispatcher's orderly retire. The reader
  // runs on until the worker's output ends.
  void close();
  // The host's forced end: closed flag and watch set, close reason closed (17) unless one is stored, both tasks
  // aborted, retired, every inbound channel and the control inbox closed, every route removed. Idempotent.
  void hard_close();

  // Encodes `message` as one message frame on channel 0 and queues it. A message over the frame limit answers
  // too_large; ill_formed_key, too_deep and invalid_json of the encoder are passed on as their numbers.
  SendCode send_json(const json::Value& message) const;
  // Closes the inbound registry and every channel in it.
  void close_channels();
  void release_stream(std::string_view request_id, channels::Notifier notifier) const;
  // Opens the next relay channel (1, 2, 3 ... within one transport): closed when the link has a death reason or
  // the host has closed it; otherwise the registry's answer (closed, or no_such_channel once numbers are used up).
  std::expected<RelayChannel, SendCode> open_relay_channel();

  // The close reason as a byte (255 while the reader runs). A waiter that finds the sender gone takes closed.
  rt::WatchReceiver<std::uint8_t> subscribe_close() const { return close_->subscribe(); }
  // The death reason as a byte (255 while the link is healthy).
  rt::WatchReceiver<std::uint8_t> subscribe_death() const { return death_->subscribe(); }
  // True once the host has closed the transport (close or hard_close).
  rt::WatchReceiver<bool> subscribe_closed() const { return closed_watch_.subscribe(); }

  // A clone of the transport's own writer handle.
  writer::WriterHandle writer() const { return writer_; }
  const std::shared_ptr<dispatch::Dispatcher>& dispatcher() const { return dispatcher_; }
  const std::shared_ptr<rt::Clock>& clock() const { return clock_; }

  std::optional<lifecycle::DeathReason> death_reason() const { return death_->get(); }
  lifecycle::CloseReason close_reason() const { return close_->get(); }
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  // Frames that named a channel with no inbound queue.
  std::uint64_t unknown_channels() const { return unknown_channels_->load(std::memory_order_relaxed); }

 private:
  struct Parts;
  Transport(std::shared_ptr<lifecycle::DeathCell> death, std::shared_ptr<writer::Outbound> outbound,
            std::shared_ptr<rt::Clock> clock);
  void mark_closed();

  const std::shared_ptr<lifecycle::DeathCell> death_;
  const std::shared_ptr<writer::Outbound> outbound_;
  const writer::WriterHandle writer_;
  const std::shared_ptr<rt::Clock> clock_;
  std::shared_ptr<reader::Registry> registry_;
  std::shared_ptr<reader::Inbox> inbox_;
  std::shared_ptr<lifecycle::CloseCell> close_;
  std::shared_ptr<std::atomic<std::uint64_t>> unknown_channels_;
  std::shared_ptr<dispatch::Dispatcher> dispatcher_;
  rt::WatchSender<bool> closed_watch_;
  std::atomic<bool> closed_{false};
  rt::JoinHandle<void> writer_task_;
  rt::JoinHandle<void> reader_task_;
};

// What start answers: the transport and the one consumer handle of its control inbox (for recv_one and
// recv_batch; dropping it abandons the inbox).
struct Transport::Started {
  std::shared_ptr<Transport> transport;
  reader::InboxConsumer inbox;
};

}  // namespace desktop_core::ipc::transport
