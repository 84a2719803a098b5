#pragma once

// The wall clock the core reads its millisecond times from.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "core/store/config_store.hpp"

namespace velquarin_desktop_lib::wiring {

inline constexpr std::string_view kLogTarget = "velquarin_desktop_lib::wiring";
inline constexpr std::string_view kAppVersionText = "3.0.2";

// Milliseconds of `since_epoch` (seconds times 1000 plus the whole milliseconds of the rest): 0 before the epoch,
// the largest value when it does not fit.
std::uint64_t epoch_ms(std::chrono::system_clock::duration since_epoch);

// The system clock in milliseconds since the Unix epoch. Stateless; shared freely.
class WallClock final : public desktop_core::store::config_store::WallClock {
 public:
  std::uint64_t now_ms() const override;
};

}  // namespace velquarin_desktop_lib::wiring
