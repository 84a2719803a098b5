/*
 * Turns death reasons into names and back from bytes, and holds the two write-once watches behind
 * DeathCell and CloseCell. Both cells record through set_once, which tests and stores inside one
 * send_if_modified call, so the first recorder wins and later ones change nothing. In DeathCell
 * the winning call also logs the death and runs the registered wakes.
 */
#include "core/ipc/lifecycle.hpp"

#include <array>

#include "core/log/log.hpp"

namespace desktop_core::ipc::lifecycle {

namespace {

// By number, since the list holds the numbers 0 to 14 in order.
#define VQ_IPC_DEATH_NAME(name, number) #name,
#define VQ_IPC_DEATH_NUMBER(name, number) number,
constexpr std::array<std::string_view, 15> kDeathNames = {VQ_IPC_DEATH_REASONS(VQ_IPC_DEATH_NAME)};
constexpr std::array<std::size_t, 15> kDeathNumbers = {VQ_IPC_DEATH_REASONS(VQ_IPC_DEATH_NUMBER)};
#undef VQ_IPC_DEATH_NUMBER
#undef VQ_IPC_DEATH_NAME

// as_str and death_from_byte use the number as an index, so a swapped or skipped number would give
// wrong names. An entry left out fails too: slot 14 would hold 0.
constexpr bool numbered_in_order() {
  for (std::size_t i = 0; i < kDeathNumbers.size(); ++i) {
    if (kDeathNumbers[i] != i) return false;
  }
  return true;
}
static_assert(numbered_in_order(), "the death reasons are listed by number");

}  // namespace

std::string_view as_str(DeathReason reason) {
  const auto index = static_cast<std::size_t>(reason);
  return index < kDeathNames.size() ? kDeathNames[index] : std::string_view("unknown");
}

std::optional<DeathReason> death_from_byte(std::uint8_t code) {
  if (code < kDeathNames.size()) return static_cast<DeathReason>(code);
  return std::nullopt;
}

namespace {

rt::WatchSender<std::uint8_t> new_byte_watch() { return rt::make_watch<std::uint8_t>(kNoDeath).first; }

// Sets a one-byte watch from 255 to `code` once; answers whether this call set it.
bool set_once(rt::WatchSender<std::uint8_t>& sender, std::uint8_t code) {
  return sender.send_if_modified([code](std::uint8_t& held) {
    if (held != kNoDeath) return false;
    held = code;
    return true;
  });
}

}  // namespace

DeathCell::DeathCell() : sender_(new_byte_watch()) {}

// The wakes are copied under the lock and run after it is released, so a wake may itself call
// on_record. A losing call gets the earlier reason: with stall held, recording write_error answers
// stall.
DeathReason DeathCell::record(DeathReason reason) {
  if (set_once(sender_, static_cast<std::uint8_t>(reason))) {
    log_death(reason);
    std::vector<std::function<void()>> wakes;
    {
      std::lock_guard guard(wakes_lock_);
      wakes = wakes_;
    }
    for (auto& wake : wakes) wake();
    return reason;
  }
  return get().value_or(reason);
}

// Register before a death can be recorded: a wake added after record() has copied the list is
// never run.
void DeathCell::on_record(std::function<void()> wake) {
  std::lock_guard guard(wakes_lock_);
  wakes_.push_back(std::move(wake));
}

CloseCell::CloseCell() : sender_(new_byte_watch()) {}

bool CloseCell::record(CloseReason reason) { return set_once(sender_, static_cast<std::uint8_t>(reason)); }

void log_death(DeathReason reason) { VQ_WARN(kLogTarget, "IPC transport died", {"cause", as_str(reason)}); }

}  // namespace desktop_core::ipc::lifecycle
