#pragma once

// The exit hand-over record that the update install flow and the shell's exit path share: the exit waits on it
// for an install that may be under way, and the swap deadline is fixed in it once.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/app/lifecycle/once.hpp"
#include "core/rt/cancel.hpp"
#include "core/rt/clock.hpp"
#include "core/rt/watch.hpp"
#include "core/updater/launch_port.hpp"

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

inline constexpr std::uint8_t kUndecided = 255;

// Shared through std::shared_ptr. Thread-safe.
class ExitWatch final : public updater::LaunchGate {
 public:
  // The decision watch's value: the decision byte (kUndecided at first) and the byte stored beside it.
  using Decision = std::pair<std::uint8_t, std::uint8_t>;

  static std::shared_ptr<ExitWatch> create(std::uint8_t cause, std::optional<rt::Instant> deadline);

  // Stores the decision and wakes the watchers while the watch still reads kUndecided; later calls change nothing
  // and answer false.
  bool decide_once(std::uint8_t decision, std::uint8_t detail = 0);
  Decision current() const;
  rt::WatchReceiver<Decision> subscribe() const { return decision_tx_.subscribe(); }

  // The launch gate, open at first. commit_gate moves an open gate to committed and answers true (the installer
  // may start); a gate committed or closed already answers false. close_gate moves an open gate to closed and
  // cancels the token; it answers the state it leaves: closed (also for a gate closed before) or committed, which
  // it leaves as it is. Whichever of the two comes first wins.
  enum class Gate : std::uint8_t { open, committed, closed };
  bool commit_gate() override;
  Gate close_gate();

  std::uint8_t cause() const { return cause_; }
  std::optional<rt::Instant> given_deadline() const { return given_deadline_; }
  const rt::CancelToken& token() const { return token_; }
  Deadline& swap_deadline() { return swap_deadline_; }

  ExitWatch(std::uint8_t cause, std::optional<rt::Instant> deadline);  // use create()

 private:
  const std::uint8_t cause_;
  const std::optional<rt::Instant> given_deadline_;
  rt::CancelToken token_;
  rt::WatchSender<Decision> decision_tx_;
  Deadline swap_deadline_;
  std::mutex gate_lock_;  // guards gate_
  Gate gate_ = Gate::open;
};

}  // namespace desktop_core::app::lifecycle
