#pragma once

// The core context: what both the normal start and the import mode hand to the core. Built once per process.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "core/store/data_protection.hpp"
#include "core/store/os_vault.hpp"
#include "core/util/ids.hpp"

namespace velquarin_desktop_lib {

// Milliseconds since the Unix epoch: 0 for a time before it, the largest value when it overflows.
std::uint64_t system_clock_ms();

struct CoreContext {
  std::filesystem::path data_dir;
  desktop_core::store::os_vault::VaultProvider vault;  // the credential vault of the release service name
  // The current user's data protection, its key kept where the vault's records are; none without a data folder.
  std::shared_ptr<desktop_core::store::data_protection::DataProtector> protector;
  std::shared_ptr<const desktop_core::util::ids::RandomSource> random;
  std::function<std::uint64_t()> clock;               // system_clock_ms
  std::chrono::milliseconds lock_deadline{10'000};    // the wait for the import's migration lock
  bool windows = true;                                // the platform the import's journals are checked against
};

// Opens the vault of the release service name over this process's home of the secrets (the session's Secret
// Service or the files, chosen at their first use); never fails (the vault's own failures come at its use).
CoreContext core_context(std::filesystem::path data_dir);

}  // namespace velquarin_desktop_lib
