#pragma once

// The core context: what both the normal start and the import mode hand to the core. Built once per process.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>

namespace velquarin_desktop_lib {

// Milliseconds since the Unix epoch: 0 for a time before it, the largest value when it overflows.
std::uint64_t system_clock_ms();

struct CoreContext {
  std::filesystem::path data_dir;
  std::function<std::uint64_t()> clock;               // system_clock_ms
  std::chrono::milliseconds lock_deadline{10'000};    // the wait for the import's migration lock
  bool windows = true;                                // the platform the import's journals are checked against
};

CoreContext core_context(std::filesystem::path data_dir);

}  // namespace velquarin_desktop_lib
