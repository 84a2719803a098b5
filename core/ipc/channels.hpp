#pragma once

// The outbound table of one worker link: the control queue (channel 0), the data channels (relay channels) and
// the translate streams, each within its byte budget, and the rule by which the writer interleaves them.
//
// Channels is not thread-safe: its owner (writer::Outbound) guards it with the table lock. Operations never fire
// notifiers themselves; the notifiers of removed entries are collected and handed out by take_released(), so
// that the caller fires them after releasing the lock.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace desktop_core::ipc::writer {
enum class SendCode : std::uint8_t;
}

namespace desktop_core::ipc::channels {

using writer::SendCode;

inline constexpr std::size_t kControlBudget = 16777216;   // 16 MiB of queued control frames
inline constexpr std::size_t kChannelBudget = 160000;     // per data channel, and the largest data frame
inline constexpr std::size_t kTerminalLimit = 1024;       // a data channel's terminal message
inline constexpr std::size_t kStreamBudget = 1048576;     // per translate stream, and its largest frame
inline constexpr int kControlCredit = 8;                  // control frames in a row while a data source waits

// A one-shot signal that fires when it is destroyed (or replaced) while holding an action: an entry that holds
// it fires it by being removed. A default-made Notifier holds nothing. Move-only.
class Notifier {
 public:
  Notifier() = default;
  explicit Notifier(std::move_only_function<void()> action) : action_(std::move(action)) {}
  Notifier(Notifier&& other) noexcept : action_(std::exchange(other.action_, nullptr)) {}
  Notifier& operator=(Notifier&& other) noexcept {
    if (this != &other) {
      fire();
      action_ = std::exchange(other.action_, nullptr);
    }
    return *this;
  }
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;
  ~Notifier() { fire(); }

  explicit operator bool() const { return static_cast<bool>(action_); }
  // Fires now (once); later destruction does nothing.
  void fire() {
    if (auto action = std::exchange(action_, nullptr)) action();
  }

 private:
  std::move_only_function<void()> action_;
};

enum class TerminalState : std::uint8_t { none, set, written };

// One open data channel.
struct ChannelQueue {
  std::deque<std::string> data;
  std::size_t queued_bytes = 0;
  TerminalState terminal_state = TerminalState::none;
  std::string terminal;
  // 0 none; 1 the announcing control message is queued; 2 it was taken for writing (data may flow).
  std::uint8_t announce = 0;
  bool closing = false;
  Notifier notifier;
};

// One translate request with traffic.
struct StreamEntry {
  std::size_t queued_bytes = 0;
  bool terminal_queued = false;
  bool released = false;
  Notifier notifier;
};

class Channels {
 public:
  Channels() = default;
  Channels(const Channels&) = delete;
  Channels& operator=(const Channels&) = delete;

  // The queueing operations, in the order of checks of the writer's handle (the death reason is the handle's
  // business; here "closed" is the table's own flag). Frames are complete encoded frames, header included.
  SendCode send_control(std::string frame);
  SendCode send_control_for_channel(std::string frame, std::uint32_t channel);
  void open_channel(std::uint32_t channel);
  SendCode send_data(std::uint32_t channel, std::string frame);
  SendCode set_channel_terminal(std::uint32_t channel, std::string frame);
  void close_channel(std::uint32_t channel);
  void close_channel_notify(std::uint32_t channel, Notifier notifier);
  SendCode send_stream_frame(std::string_view request_id, std::string frame);
  SendCode send_stream_terminal(std::string_view request_id, std::string frame);
  void release_stream(std::string_view request_id, Notifier notifier);

  // Closes the table for good: every queued frame is dropped, every entry removed.
  void close_all();
  // The next frame to write by the interleaving rule, or none (also when closed).
  std::optional<std::string> next_frame();

  // The notifiers of entries removed since the last call; fire (destroy) them outside the table lock.
  std::vector<Notifier> take_released() { return std::exchange(released_, {}); }

  bool closed() const { return closed_; }
  std::size_t control_bytes() const { return control_bytes_; }
  std::size_t data_bytes() const { return data_bytes_; }
  std::size_t stream_bytes() const { return stream_bytes_; }
  bool has_channel(std::uint32_t channel) const { return channels_.contains(channel); }
  bool has_stream(std::string_view request_id) const { return streams_.find(request_id) != streams_.end(); }

 private:
  struct ControlItem {
    std::string frame;
    std::optional<std::uint32_t> announced;
  };
  struct StreamItem {
    std::string frame;
    std::string request_id;
    bool terminal;
  };

  SendCode push_control(std::string frame, std::optional<std::uint32_t> announced);
  std::string take_control();
  bool eligible(const ChannelQueue& queue) const;
  std::optional<std::string> take_from_channel(std::map<std::uint32_t, ChannelQueue>::iterator it);
  std::string take_from_streams();
  void remove_channel(std::map<std::uint32_t, ChannelQueue>::iterator it);
  void remove_stream(std::map<std::string, StreamEntry, std::less<>>::iterator it);

  bool closed_ = false;
  std::deque<ControlItem> control_;
  std::size_t control_bytes_ = 0;
  std::map<std::uint32_t, ChannelQueue> channels_;
  std::size_t data_bytes_ = 0;
  std::map<std::string, StreamEntry, std::less<>> streams_;
  std::deque<StreamItem> stream_queue_;
  std::size_t stream_bytes_ = 0;
  int credit_ = kControlCredit;
  std::optional<std::uint32_t> cursor_;  // the last data source served; 0 stands for the stream queue
  std::vector<Notifier> released_;
};

}  // namespace desktop_core::ipc::channels
