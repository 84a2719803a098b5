#pragma once

// Small shared states that other tasks read as a snapshot and wait on for their next change: a gate of work in
// flight, a count of running tasks, the instant a launch started and a component's first failure code. Each is the
// value of a watch channel; every operation changes it in one step of the channel and either always publishes (every
// waiter wakes) or publishes only when it changed something.
//
//   rt::InFlightGate gate;                       // shared by copy
//   if (!gate.try_enter()) return;               // refused once the owner closed it
//   rt::GateEntry entry(gate);                   // left when the entry goes
//   ...
//   gate.close();                                // the owner's drain: no new work from here on,
//   co_await gate.subscribe().wait_for([](const rt::GateValue& v) { return v.count == 0; });

#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "core/rt/clock.hpp"
#include "core/rt/deadline.hpp"
#include "core/rt/watch.hpp"

namespace desktop_core::rt {

struct GateValue {
  std::uint64_t count = 0;  // work in flight
  bool closed = false;      // no new work admitted
  friend bool operator==(const GateValue&, const GateValue&) = default;
};

// Leaves one entry: count - 1, staying 0 at 0; the closed flag is neither read nor changed. Always published.
inline void release_inflight(WatchSender<GateValue>& gate) {
  gate.send_if_modified([](GateValue& v) {
    if (v.count > 0) --v.count;
    return true;
  });
}

// A count of work in flight and whether new work is still admitted. Starts at 0, open. Thread-safe; copies share
// one gate. Because admissions and the close are updates of the same channel, no work is admitted after close()
// has returned, and a drain that then sees a count of 0 sees the final count.
class InFlightGate {
 public:
  InFlightGate() : tx_(make_watch<GateValue>(GateValue{}).first) {}

  // count + 1 unless the gate is closed; answers whether it was admitted. A refusal publishes nothing.
  bool try_enter() const { return admit(false); }
  // The same, staying at the largest count.
  bool try_enter_saturating() const { return admit(true); }
  // count + 1 even when the gate is closed: for work that must be waited for whatever the state (a discard, the
  // exit's own last write).
  void enter() const { count_in(false); }
  // The same, staying at the largest count.
  void enter_saturating() const { count_in(true); }
  // count - 1, staying 0 at 0; published either way.
  void leave() const { release_inflight(tx_); }
  // Closes the gate; published each time, also when it was closed already.
  void close() const {
    tx_.send_if_modified([](GateValue& v) {
      v.closed = true;
      return true;
    });
  }
  // Closes the gate; true (and published) only when it was open.
  bool close_once() const {
    return tx_.send_if_modified([](GateValue& v) { return !std::exchange(v.closed, true); });
  }

  GateValue value() const { return tx_.get(); }
  WatchReceiver<GateValue> subscribe() const { return tx_.subscribe(); }
  WatchSender<GateValue>& sender() const { return tx_; }

 private:
  static void add_one(std::uint64_t& count, bool saturating) {
    if (!saturating || count < std::numeric_limits<std::uint64_t>::max()) ++count;
  }
  bool admit(bool saturating) const {
    return tx_.send_if_modified([saturating](GateValue& v) {
      if (v.closed) return false;
      add_one(v.count, saturating);
      return true;
    });
  }
  void count_in(bool saturating) const {
    tx_.send_if_modified([saturating](GateValue& v) {
      add_one(v.count, saturating);
      return true;
    });
  }

  mutable WatchSender<GateValue> tx_;  // the watch locks itself
};

// One entry of a gate, left when destroyed. Move-only; make it right after the entry was admitted.
class GateEntry {
 public:
  explicit GateEntry(InFlightGate gate) : gate_(std::move(gate)), held_(true) {}
  GateEntry(GateEntry&& other) noexcept : gate_(other.gate_), held_(std::exchange(other.held_, false)) {}
  GateEntry& operator=(GateEntry&&) = delete;
  GateEntry(const GateEntry&) = delete;
  ~GateEntry() {
    if (held_) gate_.leave();
  }

 private:
  InFlightGate gate_;
  bool held_;
};

// How many tasks of a kind run. Starts at 0; both operations always publish. Thread-safe; copies share one count.
class TaskCount {
 public:
  TaskCount() : tx_(make_watch<std::uint64_t>(0).first) {}

  void enter() const {
    tx_.send_if_modified([](std::uint64_t& count) {
      ++count;
      return true;
    });
  }
  // count - 1, staying 0 at 0.
  void leave() const {
    tx_.send_if_modified([](std::uint64_t& count) {
      if (count > 0) --count;
      return true;
    });
  }

  std::uint64_t value() const { return tx_.get(); }
  WatchReceiver<std::uint64_t> subscribe() const { return tx_.subscribe(); }

 private:
  mutable WatchSender<std::uint64_t> tx_;
};

// The instant something started, on a monotonic clock; unset until marked. Thread-safe; copies share one mark.
class StartMark {
 public:
  StartMark() : tx_(make_watch<std::optional<Instant>>(std::nullopt).first) {}

  // Sets the mark to the clock's now when it is unset and answers true (published); a later call changes nothing
  // and answers false. The instant is read under the channel's lock, so of two racing calls the first one's stays.
  bool mark_started(const Clock& clock) const {
    return tx_.send_if_modified([&clock](std::optional<Instant>& started) {
      if (started) return false;
      started = clock.now();
      return true;
    });
  }

  std::optional<Instant> value() const { return tx_.get(); }
  WatchReceiver<std::optional<Instant>> subscribe() const { return tx_.subscribe(); }

 private:
  mutable WatchSender<std::optional<Instant>> tx_;
};

// A one-byte code that is stored once and never changes after: a component's first failure, say. Thread-safe;
// copies share one code.
class OneTimeCode {
 public:
  static constexpr std::uint8_t kNone = 255;

  OneTimeCode() : tx_(make_watch<std::uint8_t>(kNone).first) {}

  // Stores `code` when none is stored yet and answers true (published); otherwise nothing changes. kNone stores
  // nothing.
  bool set_code_once(std::uint8_t code) const {
    return tx_.send_if_modified([code](std::uint8_t& stored) { return store(stored, code); });
  }
  // The same; when `also_flag` is set and the code was stored, the caller's `marker` is set true in the same step.
  bool set_first_code(std::uint8_t code, bool also_flag, bool& marker) const {
    return tx_.send_if_modified([code, also_flag, &marker](std::uint8_t& stored) {
      if (!store(stored, code)) return false;
      if (also_flag) marker = true;
      return true;
    });
  }

  // The stored code, kNone while none is.
  std::uint8_t value() const { return tx_.get(); }
  WatchReceiver<std::uint8_t> subscribe() const { return tx_.subscribe(); }

 private:
  static bool store(std::uint8_t& stored, std::uint8_t code) {
    if (stored != kNone || code == kNone) return false;
    stored = code;
    return true;
  }

  mutable WatchSender<std::uint8_t> tx_;
};

}  // namespace desktop_core::rt
