#pragma once

// The import's vault helpers: write an imported token record and prove that it reads back as written.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "core/store/os_vault.hpp"

namespace desktop_core::store::import_records {

inline constexpr std::string_view kLogTarget = "desktop_core::store::import_records";

struct ReadBack {
  enum class Kind : std::uint8_t { written, set_failed, get_failed, mismatch };
  Kind kind = Kind::written;
  std::optional<os_vault::VaultError> error;  // set_failed, get_failed
  bool removed = false;                       // mismatch: the written record was removed again
};

// Sets the record, reads it back and compares; a record that does not read back equal is removed again.
ReadBack verify_read_back(const os_vault::OsVault& vault, const os_vault::VaultRecord& record,
                          std::span<const std::uint8_t> value);

enum class ImportAnswer : std::uint8_t { skipped, written, failure };
struct ImportResult {
  ImportAnswer answer = ImportAnswer::skipped;
  ReadBack read_back;  // for written and failure
};
// An empty secret or one of fewer than 16 characters is skipped; else it is written as "ws-token/<id>".
ImportResult write_imported(const os_vault::OsVault& vault, std::string_view service, std::string_view id,
                            std::string_view secret);

// Deletes the imported token record; a missing one counts as deleted.
std::expected<void, os_vault::VaultError> on_imported_targets(const os_vault::OsVault& vault, std::string_view service,
                                                              std::string_view id);

}  // namespace desktop_core::store::import_records
