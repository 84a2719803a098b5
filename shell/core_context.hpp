#pragma once

// The core context: what both the normal start and the import mode hand to the core. Built once per process.

#include <cstdint>
#include <filesystem>
#include <memory>

#include "core/import/txn/context.hpp"
#include "core/store/data_protection.hpp"

namespace velquarin_desktop_lib {

// Milliseconds since the Unix epoch: 0 for a time before it, the largest value when it overflows.
std::uint64_t system_clock_ms();

struct CoreContext {
  // The import's environment, the same for the import mode and the normal start: the data directory, the
  // credential vault of the release service name, the OS random source, system_clock_ms, the 10 s wait for the
  // migration lock and the platform "win32".
  desktop_core::import::txn::context::ImportEnv import;
  // The current user's data protection, its key kept where the vault's records are; none without a data folder.
  // The normal start's alone: the import never uses it.
  std::shared_ptr<desktop_core::store::data_protection::DataProtector> protector;
};

// Opens the vault of the release service name over this process's home of the secrets (the session's Secret
// Service or the files, chosen at their first use); never fails (the vault's own failures come at its use).
CoreContext build_core_context(std::filesystem::path data_dir);

}  // namespace velquarin_desktop_lib
