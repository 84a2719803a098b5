#pragma once

// The one-byte codes that say why a worker link died and how its reading ended.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>
#include <string_view>

#include "core/rt/watch.hpp"

namespace desktop_core::ipc::lifecycle {

inline constexpr std::string_view kLogTarget = "desktop_core::ipc::lifecycle";

// The reasons a link dies, by name and number, written once for DeathReason and CloseReason (and the names).
// The numbers are wire-visible (logs, the worker's exit report) and must not change. channel_out_of_range is
// never raised by the reader; it shares its number with the writer's channel refusal.
#define VQ_IPC_DEATH_REASONS(X) \
  X(length_out_of_range, 0)     \
  X(channel_out_of_range, 1)    \
  X(unknown_kind, 2)            \
  X(kind_not_allowed, 3)        \
  X(close_with_payload, 4)      \
  X(invalid_utf8, 5)            \
  X(invalid_json, 6)            \
  X(ill_formed_string, 7)       \
  X(ill_formed_number, 8)       \
  X(ill_formed_key, 9)          \
  X(too_deep, 10)               \
  X(truncated_frame, 11)        \
  X(stall, 12)                  \
  X(control_overflow, 13)       \
  X(write_error, 14)

#define VQ_IPC_ENUMERATOR(name, number) name = number,

// Why a link died.
enum class DeathReason : std::uint8_t { VQ_IPC_DEATH_REASONS(VQ_IPC_ENUMERATOR) };

// The value a death-reason watch holds while the link is healthy.
inline constexpr std::uint8_t kNoDeath = 255;

// How the reading of a link ended: the death reason recorded first, under its own number, or an end of its own.
enum class CloseReason : std::uint8_t {
  VQ_IPC_DEATH_REASONS(VQ_IPC_ENUMERATOR)
  end_of_stream = 15,
  closed = 17,
  none = 255,
};

#undef VQ_IPC_ENUMERATOR

// The name of a death reason ("length_out_of_range" ... "write_error").
std::string_view as_str(DeathReason reason);

// The death reason for a byte read off a death-reason watch; none for 255 or any value outside 0 to 14.
std::optional<DeathReason> death_from_byte(std::uint8_t code);

inline CloseReason close_from_death(DeathReason reason) { return static_cast<CloseReason>(reason); }

// WARN "IPC transport died" with cause = the reason's name. The caller writes it once per transport, for the
// reason recorded first.
void log_death(DeathReason reason);

// A transport's death-reason watch: 255 while the link is healthy, then the first reason recorded by anyone
// (reader, writer, a guard), final. Shared by the reader, the writer and the transport. Thread-safe.
class DeathCell {
 public:
  DeathCell();

  // Records `reason` unless a reason is held; the call that records it writes the death warning. Answers the
  // reason held afterwards.
  DeathReason record(DeathReason reason);
  std::optional<DeathReason> get() const { return death_from_byte(sender_.get()); }
  bool dead() const { return sender_.get() != kNoDeath; }
  rt::WatchReceiver<std::uint8_t> subscribe() const { return sender_.subscribe(); }

  // Runs `wake` (briefly, without any lock held) right after the call that records the death: for a task that
  // sleeps on a signal of its own and must also wake for the death.
  void on_record(std::function<void()> wake);

 private:
  rt::WatchSender<std::uint8_t> sender_;
  std::mutex wakes_lock_;
  std::vector<std::function<void()>> wakes_;  // guarded by wakes_lock_
};

// A transport's close-reason watch: 255 while the reader runs, then how its reading ended, final.
class CloseCell {
 public:
  CloseCell();

  // Stores `reason` unless one is stored; answers whether this call stored it.
  bool record(CloseReason reason);
  CloseReason get() const { return static_cast<CloseReason>(sender_.get()); }
  rt::WatchReceiver<std::uint8_t> subscribe() const { return sender_.subscribe(); }

 private:
  rt::WatchSender<std::uint8_t> sender_;
};

}  // namespace desktop_core::ipc::lifecycle
