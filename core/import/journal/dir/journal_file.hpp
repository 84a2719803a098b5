#pragma once

// The journals on disk: migration/<migrationId>/journal.json under the data root, read, listed and replaced.
// A level that is not a real directory, or a journal file that is a link or a directory, is never followed:
// reads answer damaged, writes chain_not_real. A damaged journal is never overwritten.
//
// Blocking; callers hold the migration lock, so no writer of this program runs beside them.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/import/journal/journal.hpp"
#include "core/import/txn/error.hpp"

namespace desktop_core::import::journal::dir {

inline constexpr std::string_view kJournalFile = "journal.json";
inline constexpr std::size_t kJournalCap = 1'048'576;
// 50 attempts in all: the first and 49 more while the target is busy.
inline constexpr std::uint32_t kJournalRenameRetries = 49;

// One migration's journal as read: absent (no migration directory or no journal.json), present, or damaged
// (anything else).
class JournalRead {
 public:
  enum class Kind : std::uint8_t { absent, present, damaged };

  static JournalRead absent() { return JournalRead(Kind::absent, std::nullopt); }
  static JournalRead damaged() { return JournalRead(Kind::damaged, std::nullopt); }
  static JournalRead present(Journal journal) { return JournalRead(Kind::present, std::move(journal)); }

  Kind kind() const { return kind_; }
  // The journal when present, else null.
  const Journal* journal() const { return journal_ ? &*journal_ : nullptr; }
  Journal* journal() { return journal_ ? &*journal_ : nullptr; }

 private:
  JournalRead(Kind kind, std::optional<Journal> journal) : kind_(kind), journal_(std::move(journal)) {}
  Kind kind_;
  std::optional<Journal> journal_;
};

struct JournalEntry {
  std::string name;  // the migration directory's name
  JournalRead read;
};

// "migration" could not be walked or listed.
enum class ListingError : std::uint8_t { unreadable };

// The journal file at path (a final link not followed), read within 1 MiB and parsed for the expected
// migration and platform; the bytes are wiped after the parse.
JournalRead read_journal_file(const std::filesystem::path& path, const MigrationId& expected_migration,
                              Platform expected_platform);
// migration/<migration>/journal.json under the data root, every level a real directory.
JournalRead read_journal(const std::filesystem::path& data_root, const MigrationId& migration, Platform platform);
// Every entry of "migration" whose name is a migration id, read, in byte order of the names; entries with other
// names ("lock", "activate-request", ...) are skipped. No "migration" lists nothing.
std::expected<std::vector<JournalEntry>, ListingError> list_journals(const std::filesystem::path& data_root,
                                                                     Platform platform);
// Replaces the journal of its migration by atomic replace, creating the chain on the way. Refuses an
// inconsistent or unencodable journal (unsupported), a text over 1 MiB (too_large, nothing touched), a chain or
// journal file that is not real (chain_not_real), and a damaged journal in place (damaged).
std::expected<void, txn::TxnError> write_journal(const std::filesystem::path& data_root, const Journal& journal);

}  // namespace desktop_core::import::journal::dir
