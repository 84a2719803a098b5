#pragma once

// The send side of one relay session: queued frames leave one at a time, in the order they were queued. Owned by
// the session's task; nothing here locks.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace desktop_core::bridge::relay::session {

using Frame = std::vector<std::uint8_t>;

// A ring of frames, oldest first, whose storage grows by doubling and can be shrunk back.
class FrameQueue {
 public:
  static constexpr std::size_t kIdleRoom = 16;

  explicit FrameQueue(std::size_t room = kIdleRoom) : slots_(room) {}

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return slots_.size(); }

  void push_back(Frame frame) {
    if (size_ == slots_.size()) grow(slots_.empty() ? kIdleRoom : slots_.size() * 2);
    slots_[(head_ + size_) % slots_.size()] = std::move(frame);
    ++size_;
  }
  Frame pop_front() {
    Frame frame = std::move(slots_[head_]);
    head_ = (head_ + 1) % slots_.size();
    --size_;
    return frame;
  }
  // Only while empty: storage for `room` frames stays allocated. Storage of that size already is kept, so a queue
  // that runs empty after every frame allocates nothing.
  void shrink_to(std::size_t room) {
    if (size_ != 0 || slots_.size() == room) return;
    std::vector<Frame>(room).swap(slots_);
    head_ = 0;
  }

 private:
  void grow(std::size_t room) {
    std::vector<Frame> next(room);
    for (std::size_t i = 0; i < size_; ++i) next[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    slots_.swap(next);
    head_ = 0;
  }

  std::vector<Frame> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

inline constexpr std::uint64_t kFrameOverhead = 64;

// What a frame of `length` bytes counts while it is held: its length + 64, saturating.
constexpr std::uint64_t frame_cost(std::size_t length) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return length > kMax - kFrameOverhead ? kMax : length + kFrameOverhead;
}

template <class Pending>
struct SendState {
  // One-shot: takes a frame and answers the pending send of it.
  using Sender = std::move_only_function<Pending(Frame)>;

  FrameQueue queue;
  std::uint64_t pending_bytes = 0;
  std::optional<Sender> sender;
  std::optional<std::pair<Pending, std::size_t>> in_flight;  // the send under way and its frame's length
};

// Starts the next send when none is under way, a frame is queued and the sender is back.
template <class Pending>
void start_next_send(SendState<Pending>& state) {
  if (state.in_flight || state.queue.empty()) return;
  if (!state.sender) return;
  typename SendState<Pending>::Sender sender = std::move(*state.sender);
  state.sender.reset();
  Frame frame = state.queue.pop_front();
  if (state.queue.empty()) state.queue.shrink_to(FrameQueue::kIdleRoom);
  const std::size_t length = frame.size();
  Pending pending = sender(std::move(frame));
  state.in_flight.emplace(std::move(pending), length);
}

// The end of the send under way without the next one: the slot empties, the pending count drops by the frame's
// length + 64 (not below 0) and the sender the send gave back returns. A frame counts until its send has ended.
template <class Pending>
void settle_send(SendState<Pending>& state, typename SendState<Pending>::Sender returned) {
  if (state.in_flight) {
    const std::uint64_t cost = frame_cost(state.in_flight->second);
    state.pending_bytes = state.pending_bytes > cost ? state.pending_bytes - cost : 0;
    state.in_flight.reset();
  }
  state.sender.emplace(std::move(returned));
}

// The end of the send under way (settle_send), then the next send starts.
template <class Pending>
void finish_send(SendState<Pending>& state, typename SendState<Pending>::Sender returned) {
  settle_send(state, std::move(returned));
  start_next_send(state);
}

}  // namespace desktop_core::bridge::relay::session
