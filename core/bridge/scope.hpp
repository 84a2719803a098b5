#pragma once

// The in-flight gate: a watched pair of a count of work in flight and a closed flag. Holders enter it before they
// start and leave it when they end; whoever drains waits on the watch for a count of 0. The launch tracker uses
// one as its exit-under-way gate, the bridge scope one for its tasks and services.

#include <cstdint>
#include <utility>

#include "core/rt/watch.hpp"

namespace desktop_core::bridge::scope {

struct GateValue {
  std::uint64_t count = 0;
  bool closed = false;
  friend bool operator==(const GateValue&, const GateValue&) = default;
};

// Leaves one entry: count - 1, staying 0 at 0; the closed flag is neither read nor changed. The version advances
// and every receiver wakes in either case.
inline void release_inflight(rt::WatchSender<GateValue>& gate) {
  gate.send_if_modified([](GateValue& v) {
    if (v.count > 0) --v.count;
    return true;
  });
}

// Thread-safe; copies share one gate.
class InFlightGate {
 public:
  InFlightGate() : tx_(rt::make_watch<GateValue>(GateValue{}).first) {}

  // Adds one entry unless the gate is closed; answers whether it did.
  bool try_enter() const {
    bool entered = false;
    tx_.send_if_modified([&](GateValue& v) {
      if (v.closed) return false;
      ++v.count;
      entered = true;
      return true;
    });
    return entered;
  }
  // Adds one entry even when the gate is closed.
  void enter_saturating() const {
    tx_.send_if_modified([](GateValue& v) {
      ++v.count;
      return true;
    });
  }
  void leave() const { release_inflight(tx_); }
  // Sets the closed flag for good: from then on try_enter refuses. A second call changes nothing.
  void close() const { close_once(); }
  // Sets the closed flag once; answers whether it changed.
  bool close_once() const {
    return tx_.send_if_modified([](GateValue& v) { return !std::exchange(v.closed, true); });
  }

  GateValue value() const { return tx_.get(); }
  rt::WatchReceiver<GateValue> subscribe() const { return tx_.subscribe(); }
  rt::WatchSender<GateValue>& sender() const { return tx_; }

 private:
  mutable rt::WatchSender<GateValue> tx_;  // the watch locks itself
};

// One entry of a gate, left when destroyed. Move-only.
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

}  // namespace desktop_core::bridge::scope
