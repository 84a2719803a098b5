#pragma once

// The host's reading side of a worker link: the reader task that splits the worker's standard output into
// frames and checks every JSON message, the control inbox (channel 0 messages) with its consumer handle, the
// inbound queue of each data channel, and the registry of open inbound channels.
//
// The inbox, the registry and each ChannelInbox have a lock of their own, taken only for short steps and never
// while another of them is held.

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/ipc/lifecycle.hpp"
#include "core/ipc/port.hpp"
#include "core/ipc/writer.hpp"
#include "core/json/value.hpp"
#include "core/rt/clock.hpp"
#include "core/rt/notify.hpp"

namespace desktop_core::ipc::reader {

inline constexpr std::string_view kLogTarget = "desktop_core::ipc::reader";

inline constexpr std::size_t kReadBuffer = 65536;
inline constexpr std::uint64_t kInboxBudget = 16777216;  // measured bytes of queued control messages
inline constexpr std::uint64_t kChannelInboxBudget = 160000;
inline constexpr std::uint64_t kDataItemOverhead = 40;   // counted per data frame beside its payload
// How long the reader waits for room in a full channel queue before it cuts that channel.
inline constexpr std::chrono::seconds kRoomWait{1};

struct Parsed {
  json::Value value;
  std::uint64_t measure;
  std::uint64_t estimate;  // estimate() of the text, counted as it was read
};

// Checks one received message: UTF-8, exactly one JSON value (only white space after it), the classification
// of the first parse failure, the value check (no "__proto__" key, depth at most 64), then integers beyond
// +-(2^53 - 1) turned into the nearest double. Refusals are death reasons 5 to 10, and control_overflow as soon
// as the text's estimate (below) is seen to pass `estimate_limit`; a text that fails otherwise before its count
// passes the limit answers that failure.
std::expected<Parsed, lifecycle::DeathReason> parse_control(
    std::string_view payload, std::uint64_t estimate_limit = std::numeric_limits<std::uint64_t>::max());

// The cost estimate of a message before parsing: 32 + its length + 32 per ',', 128 per '[' and 632 per '{'
// outside strings, saturating.
std::uint64_t estimate(std::string_view text);

// The control inbox: checked messages of channel 0, first in first out, at most kInboxBudget measured bytes.
// Shared by the reader (the only producer), the transport and the one consumer. Thread-safe.
class Inbox {
 public:
  // When the consumer hears of a queued message: at once, or at the producer's next wake() (the reader wakes it
  // once for all the messages of one read instead of once for each).
  enum class Wake : std::uint8_t { now, later };

  // Checks and queues a message; answers none when queued (or dropped because the inbox is closed or
  // abandoned), else the death reason: control_overflow, or a refusal of parse_control.
  std::optional<lifecycle::DeathReason> push(std::string_view text, Wake wake = Wake::now);
  // As push(text) for a text already checked by parse_control (with any limit at or above the inbox budget),
  // with the same answers as push would give now: the room is applied here.
  std::optional<lifecycle::DeathReason> push_checked(std::string_view text,
                                                     std::expected<Parsed, lifecycle::DeathReason> checked,
                                                     Wake wake = Wake::now);
  // Wakes the consumer if messages were queued with Wake::later since the last wake-up.
  void wake();

  // Ends the inbox: consumers still receive what is queued, then none. Idempotent.
  void close();
  // Run when the consumer handle goes: drops everything queued; later pushes drop their messages.
  void abandon();

  // Waits for the next message; none once the inbox is closed and empty (or the wait was cut).
  boost::asio::awaitable<std::optional<json::Value>> recv_one();
  // Waits for messages and answers every one queued when it wakes (at least one); empty once the inbox is
  // closed and empty (or the wait was cut).
  boost::asio::awaitable<std::vector<json::Value>> recv_batch();

  bool closed() const;
  std::uint64_t queued_bytes() const;
  std::size_t size() const;

 private:
  std::uint64_t room() const;
  std::optional<lifecycle::DeathReason> queue(std::string_view text, std::expected<Parsed, lifecycle::DeathReason> checked,
                                              std::uint64_t room, Wake wake);

  mutable std::mutex lock_;
  std::deque<Parsed> queue_;  // guarded by lock_
  std::uint64_t queued_ = 0;  // guarded by lock_
  bool closed_ = false;       // guarded by lock_
  bool abandoned_ = false;    // guarded by lock_
  std::atomic<bool> wake_due_{false};  // set under lock_; read without it
  rt::Notify wake_;
};

// The consumer's handle on the control inbox. Move-only; dropping it abandons the inbox.
class InboxConsumer {
 public:
  explicit InboxConsumer(std::shared_ptr<Inbox> inbox) : inbox_(std::move(inbox)) {}
  InboxConsumer(InboxConsumer&&) noexcept = default;
  InboxConsumer& operator=(InboxConsumer&& other) noexcept;
  InboxConsumer(const InboxConsumer&) = delete;
  InboxConsumer& operator=(const InboxConsumer&) = delete;
  ~InboxConsumer();

  boost::asio::awaitable<std::optional<json::Value>> recv_one() { return inbox_->recv_one(); }
  boost::asio::awaitable<std::vector<json::Value>> recv_batch() { return inbox_->recv_batch(); }
  Inbox& inbox() const { return *inbox_; }

 private:
  std::shared_ptr<Inbox> inbox_;
};

// recv_one(inbox), recv_batch(inbox): as the members.
inline boost::asio::awaitable<std::optional<json::Value>> recv_one(Inbox& inbox) { return inbox.recv_one(); }
inline boost::asio::awaitable<std::vector<json::Value>> recv_batch(Inbox& inbox) { return inbox.recv_batch(); }

// One inbound item of a data channel: a checked message, or the payload of a data frame.
struct ChannelItem {
  enum class Kind : std::uint8_t { message, data };
  Kind kind;
  json::Value message;  // for a message
  std::string data;     // for data
  std::uint64_t size;   // the message's measure, or the payload length + kDataItemOverhead

  static ChannelItem of_message(Parsed parsed);
  static ChannelItem of_data(std::string payload);
};

// The inbound queue of one data channel, at most kChannelInboxBudget bytes. Shared by the reader (the only
// producer) and the channel's consumer. Thread-safe.
class ChannelInbox {
 public:
  enum class PopKind : std::uint8_t {
    item,      // an item was taken
    empty,     // nothing yet; the channel is open (wait on data_ready() and pop again)
    cut,       // the channel was cut (given once)
    ended,     // the channel is closed and everything was taken (given once)
    finished,  // every call after ended
  };
  struct Pop {
    PopKind kind;
    std::optional<ChannelItem> item;
  };
  enum class PushResult : std::uint8_t { pushed, dropped, over_budget };
  struct Room {
    bool closed;
    bool fits;
  };

  // Never waits.
  Pop pop();
  // Ready when an item was pushed or the channel closed since the last wake-up (a stored permit makes it
  // answer at once); cancelled when cut. Spurious wake-ups are possible: pop again.
  boost::asio::awaitable<rt::WaitStatus> data_ready() { return data_.notified(); }

  // The reader's side.
  PushResult push(ChannelItem item);
  Room room_for(std::uint64_t size) const;
  boost::asio::awaitable<rt::WaitStatus> room_ready() { return room_.notified(); }
  // Closes the queue (in order: its consumer receives every queued item first); with `cut` the consumer sees
  // cut once before ended. Wakes both sides.
  void close(bool cut);

  bool closed() const;
  std::uint64_t queued_bytes() const;

 private:
  mutable std::mutex lock_;
  std::deque<ChannelItem> queue_;  // guarded by lock_
  std::uint64_t queued_ = 0;       // guarded by lock_
  bool cut_ = false;               // guarded by lock_
  bool closed_ = false;            // guarded by lock_
  bool ended_given_ = false;       // guarded by lock_
  rt::Notify data_;
  rt::Notify room_;
};

// The open inbound channels of one link. Numbers are handed out rising from 1 and never reused. Thread-safe.
class Registry {
 public:
  struct Opened {
    std::uint32_t channel;
    std::shared_ptr<ChannelInbox> inbox;
  };
  // A new channel, or closed (registry closed) or no_such_channel (numbers used up).
  std::expected<Opened, writer::SendCode> open();
  std::shared_ptr<ChannelInbox> find(std::uint32_t channel) const;
  // Takes the channel out; answers its inbox, or null when it was absent.
  std::shared_ptr<ChannelInbox> remove(std::uint32_t channel);
  // Closes the registry and every channel in it: each inbox closed in order, each outbound side closed.
  void close_all(const writer::WriterHandle& writer);

  bool closed() const;
  std::size_t size() const;

 private:
  mutable std::mutex lock_;
  bool closed_ = false;                                          // guarded by lock_
  std::uint32_t last_ = 0;                                       // guarded by lock_
  std::map<std::uint32_t, std::shared_ptr<ChannelInbox>> open_;  // guarded by lock_
};

// Holds a channel's place in the registry for the host-side holder of that channel. When it goes, the channel
// is taken out of the registry and its inbox closed, so frames the worker still sends for it are counted and
// dropped instead of filling a queue that nobody reads (which would stall the whole reader). Move-only.
class ChannelRegistration {
 public:
  ChannelRegistration() = default;
  ChannelRegistration(std::weak_ptr<Registry> registry, std::uint32_t channel)
      : registry_(std::move(registry)), channel_(channel) {}
  ChannelRegistration(ChannelRegistration&& other) noexcept
      : registry_(std::move(other.registry_)), channel_(std::exchange(other.channel_, 0)) {}
  ChannelRegistration& operator=(ChannelRegistration&& other) noexcept;
  ChannelRegistration(const ChannelRegistration&) = delete;
  ChannelRegistration& operator=(const ChannelRegistration&) = delete;
  ~ChannelRegistration() { reset(); }

  std::uint32_t channel() const { return channel_; }
  // Removes the registration now; later calls do nothing.
  void reset();

 private:
  std::weak_ptr<Registry> registry_;
  std::uint32_t channel_ = 0;
};

// What the reader task shares with the transport.
struct ReaderShares {
  std::shared_ptr<Inbox> inbox;
  std::shared_ptr<Registry> registry;
  writer::WriterHandle writer;
  std::shared_ptr<lifecycle::DeathCell> death;
  std::shared_ptr<lifecycle::CloseCell> close;
  std::shared_ptr<std::atomic<std::uint64_t>> unknown_channels;
  std::shared_ptr<rt::Clock> clock;
};

// The only reader of the worker's standard output. Reads to the end of the stream (also after the link died,
// so the worker can always write), delivers control messages to the inbox and channel frames to their queues,
// records protocol faults on the death watch, and at its end closes the registry and the inbox and stores how
// the reading ended on the close watch. Cut or destroyed before its end it does the same closing and stores
// closed (17).
boost::asio::awaitable<void> reader_loop(std::unique_ptr<port::ByteSource> source, ReaderShares shares);

}  // namespace desktop_core::ipc::reader
