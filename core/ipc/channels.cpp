/*
 * Queues encoded outbound frames as control, channel or stream traffic and gives them to the
 * writer one at a time. The send operations look at the closed flag first, then at the frame's
 * header fields and the state and byte budget of the queue concerned. next_frame() picks a source,
 * and the take_ functions pop from it, lower the byte counts and drop entries that are finished. A
 * channel's data waits until the control message that announces it has been taken, so that message
 * comes before the data in the order of writing.
 */
#include "core/ipc/channels.hpp"

#include <algorithm>

#include "core/ipc/frame.hpp"
#include "core/ipc/writer.hpp"

namespace desktop_core::ipc::channels {

namespace {

// The checks that every queueing operation makes of an encoded frame, in their order: size above the frame
// limit, header and length field, channel field, kind byte. Answers queued when the frame passes.
SendCode check_frame(std::string_view frame, std::uint32_t channel) {
  if (frame.size() > frame::kMaxFrameSize) return SendCode::too_large;
  // The length field counts what follows its own four bytes: a frame of 50 bytes must carry 46. A
  // frame shorter than a header is refused before its length field is read.
  if (frame.size() < frame::kHeaderSize || frame::read_u32(frame.data()) != frame.size() - 4) {
    return SendCode::length_out_of_range;
  }
  if (frame::read_u32(frame.data() + 4) != channel) return SendCode::channel_out_of_range;
  const auto kind = static_cast<std::uint8_t>(frame[8]);
  if (kind < 1 || kind > 3) return SendCode::unknown_kind;
  return SendCode::queued;
}

std::uint8_t kind_of(std::string_view frame) { return static_cast<std::uint8_t>(frame[8]); }

// A message frame for `channel`: the checks above plus kind 1.
SendCode check_message(std::string_view frame, std::uint32_t channel) {
  if (SendCode code = check_frame(frame, channel); code != SendCode::queued) return code;
  if (kind_of(frame) != 1) return SendCode::kind_not_allowed;
  return SendCode::queued;
}

}  // namespace

// ---- control ----

SendCode Channels::push_control(std::string frame, std::optional<std::uint32_t> announced) {
  // An over-budget control frame is refused on its own; the link and everything else queued live on.
  if (control_bytes_ + frame.size() > kControlBudget) return SendCode::over_budget;
  control_bytes_ += frame.size();
  control_.push_back(ControlItem{std::move(frame), announced});
  return SendCode::queued;
}

SendCode Channels::send_control(std::string frame) {
  if (closed_) return SendCode::closed;
  if (SendCode code = check_message(frame, frame::kControlChannel); code != SendCode::queued) return code;
  return push_control(std::move(frame), std::nullopt);
}

SendCode Channels::send_control_for_channel(std::string frame, std::uint32_t channel) {
  if (closed_) return SendCode::closed;
  if (SendCode code = check_message(frame, frame::kControlChannel); code != SendCode::queued) return code;
  auto it = channels_.find(channel);
  if (it == channels_.end() || it->second.closing) return SendCode::no_such_channel;
  const bool announces = it->second.announce == 0;
  SendCode code = push_control(std::move(frame), announces ? std::optional<std::uint32_t>(channel) : std::nullopt);
  // The mark is set only once the message is queued: if the budget refuses it, announce stays 0
  // and the next message for this channel announces it instead.
  if (code == SendCode::queued && announces) it->second.announce = 1;
  return code;
}

// ---- data channels ----

void Channels::open_channel(std::uint32_t channel) {
  // Opening a number twice keeps the existing entry and its queue. The control channel's number
  // never becomes a data channel, which leaves 0 free for the stream queue in the rotation.
  if (closed_ || channel == frame::kControlChannel || channels_.contains(channel)) return;
  channels_.emplace(channel, ChannelQueue{});
}

// Data may be queued before the channel is announced; eligible() holds it back until
// take_control() has taken the announcing message.
SendCode Channels::send_data(std::uint32_t channel, std::string frame) {
  if (closed_) return SendCode::closed;
  if (SendCode code = check_frame(frame, channel); code != SendCode::queued) return code;
  // Kind 3 is the closing frame that take_from_channel() makes itself once the channel has run
  // dry, so callers cannot place one among the data.
  if (kind_of(frame) == 3) return SendCode::kind_not_allowed;
  // A frame larger than the whole budget could not fit even in an empty queue, while over_budget
  // below means that the same frame may fit later. With 159000 bytes queued, a frame of 1000 still
  // fits and one of 1001 does not.
  if (frame.size() > kChannelBudget) return SendCode::too_large;
  auto it = channels_.find(channel);
  if (it == channels_.end() || it->second.closing || it->second.terminal_state != TerminalState::none) {
    return SendCode::no_such_channel;
  }
  ChannelQueue& queue = it->second;
  if (queue.queued_bytes + frame.size() > kChannelBudget) return SendCode::over_budget;
  queue.queued_bytes += frame.size();
  data_bytes_ += frame.size();
  queue.data.push_back(std::move(frame));
  return SendCode::queued;
}

// Stores the channel's one last message apart from its data, so a full data queue does not block
// it: it counts in data_bytes_ but not in queued_bytes. From then on send_data() refuses the
// channel, and the terminal goes out after the data already queued.
SendCode Channels::set_channel_terminal(std::uint32_t channel, std::string frame) {
  if (closed_) return SendCode::closed;
  if (SendCode code = check_message(frame, channel); code != SendCode::queued) return code;
  if (frame.size() > kTerminalLimit) return SendCode::too_large;
  auto it = channels_.find(channel);
  if (it == channels_.end() || it->second.closing || it->second.announce == 0 ||
      it->second.terminal_state != TerminalState::none) {
    return SendCode::no_such_channel;
  }
  data_bytes_ += frame.size();
  it->second.terminal = std::move(frame);
  it->second.terminal_state = TerminalState::set;
  return SendCode::queued;
}

void Channels::close_channel(std::uint32_t channel) {
  if (closed_) return;
  auto it = channels_.find(channel);
  if (it == channels_.end()) return;
  // An announced channel keeps its entry, and what it has queued is still written, until
  // take_from_channel() makes the closing frame and removes it.
  if (it->second.announce != 0) {
    it->second.closing = true;
  } else {
    // Never announced: the worker knows nothing of it, so nothing is sent.
    remove_channel(it);
  }
}

// If the entry outlives the close, the notifier is stored in it and released when the closing
// frame is taken. For a channel that is unknown or was never announced, or when the table is
// closed, it goes to released_ at once.
void Channels::close_channel_notify(std::uint32_t channel, Notifier notifier) {
  close_channel(channel);
  auto it = channels_.find(channel);
  if (it != channels_.end()) {
    // The exchange moves the old notifier out first; assigning over it would fire it right here,
    // under the owner's lock.
    released_.push_back(std::exchange(it->second.notifier, std::move(notifier)));
  } else {
    released_.push_back(std::move(notifier));
  }
}

void Channels::remove_channel(std::map<std::uint32_t, ChannelQueue>::iterator it) {
  data_bytes_ -= it->second.queued_bytes;
  // A terminal in state written was already taken off data_bytes_ by take_from_channel(), so only
  // one still set is subtracted.
  if (it->second.terminal_state == TerminalState::set) data_bytes_ -= it->second.terminal.size();
  // Moved out before the erase, because destroying an entry that still holds its notifier fires
  // it.
  released_.push_back(std::move(it->second.notifier));
  channels_.erase(it);
}

// ---- translate streams ----

SendCode Channels::send_stream_frame(std::string_view request_id, std::string frame) {
  if (closed_) return SendCode::closed;
  if (SendCode code = check_message(frame, frame::kControlChannel); code != SendCode::queued) return code;
  if (frame.size() > kStreamBudget) return SendCode::too_large;
  auto it = streams_.find(request_id);
  // An unknown id passes, since a stream's first frame creates its entry. After a terminal or a
  // release the id is refused for as long as the entry lives.
  if (it != streams_.end() && (it->second.terminal_queued || it->second.released)) return SendCode::no_such_channel;
  if (it != streams_.end() && it->second.queued_bytes + frame.size() > kStreamBudget) return SendCode::over_budget;
  if (it == streams_.end()) it = streams_.emplace(std::string(request_id), StreamEntry{}).first;
  it->second.queued_bytes += frame.size();
  stream_bytes_ += frame.size();
  stream_queue_.push_back(StreamItem{std::move(frame), std::string(request_id), false});
  return SendCode::queued;
}

SendCode Channels::send_stream_terminal(std::string_view request_id, std::string frame) {
  if (closed_) return SendCode::closed;
  auto it = streams_.find(request_id);
  // A second terminal, or one for a released stream, is answered as queued, but its frame is
  // dropped and nothing changes.
  if (it != streams_.end() && (it->second.terminal_queued || it->second.released)) return SendCode::queued;
  // The terminal is checked before anything of the stream is purged: a refused terminal leaves the stream's
  // queued frames to be written, and its caller learns the refusal.
  SendCode code = check_message(frame, frame::kControlChannel);
  if (code == SendCode::queued && frame.size() > kStreamBudget) code = SendCode::too_large;
  if (code != SendCode::queued) {
    // Only the entry goes. Its frames stay in stream_queue_ and in stream_bytes_, and
    // take_from_streams() accepts an item that has no entry.
    if (it != streams_.end()) remove_stream(it);
    return code;
  }
  // What the stream still has waiting is superseded by its terminal.
  std::erase_if(stream_queue_, [&](const StreamItem& item) {
    // The total is lowered as each item is purged. With 3000 bytes waiting and a terminal of 200,
    // stream_bytes_ falls by 3000 here and rises by 200 below.
    if (item.request_id != request_id || item.terminal) return false;
    stream_bytes_ -= item.frame.size();
    return true;
  });
  if (it == streams_.end()) it = streams_.emplace(std::string(request_id), StreamEntry{}).first;
  // The terminal's own size is left out of queued_bytes; terminal_queued is what keeps the entry
  // alive from now on.
  it->second.queued_bytes = 0;
  it->second.terminal_queued = true;
  stream_bytes_ += frame.size();
  stream_queue_.push_back(StreamItem{std::move(frame), std::string(request_id), true});
  return SendCode::queued;
}

void Channels::release_stream(std::string_view request_id, Notifier notifier) {
  auto it = streams_.find(request_id);
  // With frames still waiting, the notifier is kept in the entry and released when the last of
  // them, or the terminal, is taken. Otherwise the entry and the notifier go at once.
  if (it != streams_.end() && (it->second.queued_bytes > 0 || it->second.terminal_queued)) {
    it->second.released = true;
    released_.push_back(std::exchange(it->second.notifier, std::move(notifier)));
    return;
  }
  if (it != streams_.end()) remove_stream(it);
  released_.push_back(std::move(notifier));
}

void Channels::remove_stream(std::map<std::string, StreamEntry, std::less<>>::iterator it) {
  released_.push_back(std::move(it->second.notifier));
  streams_.erase(it);
}

// ---- closing ----

void Channels::close_all() {
  closed_ = true;
  control_.clear();
  control_bytes_ = 0;
  // The notifiers are moved out before the maps are cleared, since clear() would destroy them and
  // so fire them under the table lock.
  for (auto& [number, queue] : channels_) released_.push_back(std::move(queue.notifier));
  channels_.clear();
  data_bytes_ = 0;
  for (auto& [id, entry] : streams_) released_.push_back(std::move(entry.notifier));
  streams_.clear();
  stream_queue_.clear();
  stream_bytes_ = 0;
}

// ---- the writer's turn ----

std::string Channels::take_control() {
  ControlItem item = std::move(control_.front());
  control_.pop_front();
  control_bytes_ -= item.frame.size();
  if (item.announced) {
    auto it = channels_.find(*item.announced);
    if (it != channels_.end()) it->second.announce = 2;
  }
  return std::move(item.frame);
}

// An announced channel with nothing queued is passed over unless it is closing, when its turn
// yields the closing frame.
bool Channels::eligible(const ChannelQueue& queue) const {
  return queue.announce == 2 &&
         (queue.closing || !queue.data.empty() || queue.terminal_state == TerminalState::set);
}

// Gives one frame per turn, in the order data, terminal, closing frame. A closing channel with two
// data frames and a terminal needs four turns, and its entry goes with the fourth. The caller must
// pass an eligible channel, so that the last step is reached only when closing is set.
std::optional<std::string> Channels::take_from_channel(std::map<std::uint32_t, ChannelQueue>::iterator it) {
  ChannelQueue& queue = it->second;
  if (!queue.data.empty()) {
    std::string out = std::move(queue.data.front());
    queue.data.pop_front();
    queue.queued_bytes -= out.size();
    data_bytes_ -= out.size();
    return out;
  }
  if (queue.terminal_state == TerminalState::set) {
    queue.terminal_state = TerminalState::written;
    data_bytes_ -= queue.terminal.size();
    return std::exchange(queue.terminal, {});
  }
  // Copied because remove_channel() erases the entry that `it` points to.
  const std::uint32_t channel = it->first;
  remove_channel(it);
  return frame::encode_frame(channel, 3, {}).value();
}

std::string Channels::take_from_streams() {
  StreamItem item = std::move(stream_queue_.front());
  stream_queue_.pop_front();
  stream_bytes_ -= item.frame.size();
  auto it = streams_.find(item.request_id);
  if (it != streams_.end()) {
    if (item.terminal) {
      remove_stream(it);
    } else {
      // The clamp keeps the unsigned count from wrapping: after a refused terminal dropped the
      // entry, a new one under the same id may count fewer bytes than an older item still in the
      // queue.
      it->second.queued_bytes -= std::min(it->second.queued_bytes, item.frame.size());
      if (it->second.queued_bytes == 0 && it->second.released && !it->second.terminal_queued) remove_stream(it);
    }
  }
  return std::move(item.frame);
}

std::optional<std::string> Channels::next_frame() {
  if (closed_) return std::nullopt;
  // Control frames go first while credit lasts, at most eight in a row when a data source is
  // waiting; serving a data source restores the full credit.
  if (credit_ > 0 && !control_.empty()) {
    --credit_;
    return take_control();
  }
  // Rotation: the channels above the cursor, then the stream queue (source 0), then the channels up to and
  // including the cursor. Without a cursor the stream queue comes first.
  std::optional<std::uint32_t> source;
  auto first_eligible = [&](auto from, auto to) -> std::optional<std::uint32_t> {
    for (auto it = from; it != to; ++it) {
      if (eligible(it->second)) return it->first;
    }
    return std::nullopt;
  };
  if (!cursor_) {
    if (!stream_queue_.empty()) source = 0;
    if (!source) source = first_eligible(channels_.begin(), channels_.end());
  } else {
    // With channels 2, 5 and 9 ready and the cursor at 5, the order tried is 9, the streams, 2, 5.
    // The split also works when channel 5 has been removed since. A cursor of 0 puts every channel
    // ahead of the next stream frame.
    const auto split = channels_.upper_bound(*cursor_);
    source = first_eligible(split, channels_.end());
    if (!source && !stream_queue_.empty()) source = 0;
    if (!source) source = first_eligible(channels_.begin(), split);
  }
  if (source) {
    std::optional<std::string> out;
    if (*source == 0) {
      out = take_from_streams();
    } else {
      out = take_from_channel(channels_.find(*source));
    }
    cursor_ = *source;
    credit_ = kControlCredit;
    return out;
  }
  if (control_.empty()) return std::nullopt;
  // Reached only when the credit was spent and no data source was ready. Control goes on, and this
  // frame is the first of a new run, which leaves 7.
  credit_ = kControlCredit - 1;
  return take_control();
}

}  // namespace desktop_core::ipc::channels
