#pragma once

// The record of one install that the update install flow and the shell's exit path share: the exit waits on its
// value for the install's decision and end, the installer's launch commits its gate (or the exit closes it first),
// the swap deadline is fixed in it once, and its flags tell the tasks of the install and of the exit how far the
// install got.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "core/app/lifecycle/once.hpp"
#include "core/rt/cancel.hpp"
#include "core/rt/clock.hpp"
#include "core/rt/watch.hpp"
#include "core/updater/launch_port.hpp"
#include "core/util/version.hpp"

namespace desktop_core::app::lifecycle {

// A deadline slot fixed by its first use. Thread-safe.
class Deadline {
 public:
  // The first call fixes now + d (now on overflow) and answers it; every later call answers that same instant.
  rt::Instant get_or_set(const rt::Clock& clock, rt::Duration d);
  std::optional<rt::Instant> get() const;

 private:
  mutable std::mutex lock_;
  SetOnce<rt::Instant> slot_;
};

// The byte of a decision or an end code not known yet, and of no exit kind.
inline constexpr std::uint8_t kUndecided = 255;

// The watched value: the decision once decided (0 the installer runs or the new version is in place, 1 the install
// failed and the app stays, 2 the launch did not return), and the install's end code once its task ended.
struct WatchValue {
  bool decided = false;
  std::uint8_t decision = kUndecided;
  std::uint8_t end_code = kUndecided;
  friend bool operator==(const WatchValue&, const WatchValue&) = default;
};

// Each set once and read by other tasks without a lock.
enum class WatchFlag : std::uint8_t {
  cut = 0,              // the exit path or the session end withdrew the install: nothing more is started
  admitted = 1,         // the outbox owner accepted the report that closes the start's waiting attempt
  spawned = 2,          // an exit waiter runs for this watch
  candidate_taken = 3,
  begun = 4,
  launched = 5,
  hand_over_first = 6,  // the backend hands the process over: handed_off is written before the launch
};

// Shared through std::shared_ptr by the install's task, its exit waiters and the flow's state. Thread-safe.
class ExitWatch final : public updater::LaunchGate {
 public:
  // `kind` is the exit kind the install belongs to (kUndecided for an install the user asked for in a running
  // app); `preset_version` an update admitted before the watch was made.
  static std::shared_ptr<ExitWatch> create(std::uint8_t kind, std::optional<util::version::Version> preset_version);

  std::uint8_t kind() const { return kind_; }
  const std::optional<util::version::Version>& preset_version() const { return preset_version_; }

  // Stores the decision and wakes the watchers while none is set; later calls change nothing and answer false.
  bool decide_once(std::uint8_t decision);
  // Publishes the install's end code (the value changes from kUndecided) and wakes the watchers.
  void publish_end(std::uint8_t end_code);
  WatchValue value() const { return value_tx_.get(); }
  // Sees the value as it is now; changes wake it. Its sender goes with the watch.
  rt::WatchReceiver<WatchValue> subscribe() const { return value_tx_.subscribe(); }

  // The launch gate, open at first. commit_gate moves an open gate to committed and answers true (the installer
  // may start); a gate committed or closed already answers false. close_gate moves an open gate to closed and
  // cancels the token; it answers the state it leaves: closed (also for a gate closed before) or committed, which
  // it leaves as it is. Whichever of the two comes first wins.
  enum class Gate : std::uint8_t { open, committed, closed };
  bool commit_gate() override;
  Gate close_gate();
  const rt::CancelToken& token() const { return token_; }

  // The swap deadline, fixed by the first exit waiter of this watch.
  Deadline& deadline() { return deadline_; }

  // Sets the flag; answers whether this call set it (false when it was set before).
  bool set(WatchFlag flag) { return !flags_[static_cast<std::size_t>(flag)].exchange(true); }
  bool is(WatchFlag flag) const { return flags_[static_cast<std::size_t>(flag)].load(); }

  ExitWatch(std::uint8_t kind, std::optional<util::version::Version> preset_version);  // use create()

 private:
  const std::uint8_t kind_;
  const std::optional<util::version::Version> preset_version_;
  rt::CancelToken token_;
  rt::WatchSender<WatchValue> value_tx_;
  Deadline deadline_;
  std::array<std::atomic<bool>, 7> flags_{};
  std::mutex gate_lock_;  // guards gate_
  Gate gate_ = Gate::open;
};

}  // namespace desktop_core::app::lifecycle
