/*
 * Reads, lists and replaces migration journals. A read walks down by descriptor, from the
 * "migration" chain through read_in to read_at, and folds each failure into absent or damaged, so
 * callers see three outcomes and no error codes. A write checks and encodes the journal first,
 * then write_journal_text opens the chain, reads the file already in place through the same
 * read_at, and replaces it only if that read is not damaged.
 */
#include "core/import/journal/dir/journal_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/import/journal/dir/chain.hpp"
#include "core/log/log.hpp"
#include "core/store/atomic_file.hpp"

namespace desktop_core::import::journal::dir {

namespace {

namespace fs = std::filesystem;
namespace af = store::atomic_file;
using txn::TxnError;
using util::io::ErrorKind;

// The journal file `name` in an open directory.
JournalRead read_at(const OwnedFd& dir, const std::string& name, const MigrationId& expected_migration,
                    Platform expected_platform) {
  // Only a missing file is absent. A failing read, an oversized file or a link is damaged, so
  // trouble on the disk is not mistaken for a migration that has no journal.
  auto bytes = read_file_at(dir, name, kJournalCap);
  if (!bytes) return JournalRead::damaged();
  if (!*bytes) return JournalRead::absent();
  // The bytes are wiped before the result is looked at, so a failed parse leaves none behind
  // either.
  auto journal = Journal::from_json((*bytes)->view(), expected_migration, expected_platform);
  (*bytes)->wipe();
  if (!journal) return JournalRead::damaged();
  return JournalRead::present(std::move(*journal));
}

JournalRead read_in(const OwnedFd& migration_dir, const MigrationId& migration, Platform platform) {
  auto dir = open_real_dir_at(migration_dir, migration.text());
  if (!dir) {
    // The comparison covers both the kind and the I/O kind, so a file or link in the directory's
    // place is damaged, as is a permission error.
    return dir.error() == DirStatus::io(ErrorKind::NotFound) ? JournalRead::absent() : JournalRead::damaged();
  }
  return read_at(*dir, std::string(kJournalFile), migration, platform);
}

// write_journal past the encoding: the cap, the chain, the damaged check and the replace.
std::expected<void, TxnError> write_journal_text(const fs::path& data_root, const MigrationId& migration,
                                                 Platform platform, std::string_view text) {
  // The same cap as in read_at: a text of exactly 1048576 bytes passes, while one byte more would
  // be written and then read back as damaged.
  if (text.size() > kJournalCap) return std::unexpected(TxnError::of(TxnError::Kind::too_large));

  const std::string_view levels[] = {kMigrationDir, migration.text()};
  auto chain = open_dir_chain(data_root, levels, true);
  if (!chain) {
    // A not_real status carries the placeholder kind Other, so it is told apart before io_kind()
    // is used.
    if (chain.error() == DirStatus::not_real()) return std::unexpected(TxnError::of(TxnError::Kind::chain_not_real));
    return std::unexpected(TxnError::file(chain.error().io_kind()));
  }
  const std::string file_name(kJournalFile);
  struct stat info {};
  if (::fstatat(chain->dir.get(), file_name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    // read_at would call these damaged; testing them first gives the caller the more exact
    // chain_not_real.
    if (S_ISDIR(info.st_mode) || S_ISLNK(info.st_mode)) {
      return std::unexpected(TxnError::of(TxnError::Kind::chain_not_real));
    }
    // Whatever cannot be read as this migration's journal stays as it is, for the transactions' own rules.
    if (read_at(chain->dir, file_name, migration, platform).kind() == JournalRead::Kind::damaged) {
      return std::unexpected(TxnError::of(TxnError::Kind::damaged));
    }
  } else if (errno != ENOENT) {
    // ENOENT alone goes on to the replace: it is the first write of this journal.
    return std::unexpected(TxnError::file(util::io::kind_from_errno(errno)));
  }

  const af::ReplaceOutcome outcome =
      af::replace_atomically(chain->path / kJournalFile, text, false, kJournalRenameRetries,
                             af::crash_point_steps("journal"));
  switch (outcome.kind()) {
    case af::ReplaceOutcome::Kind::Durable: return {};
    // The new text is already in place here, so an error would make the caller believe that the
    // old journal still stands. The failed sync is only logged.
    case af::ReplaceOutcome::Kind::NotDurable: {
      const std::string error = outcome.error()->display();
      VQ_WARN(kLogTarget, "import journal replaced, directory sync failed", {"error", error});
      return {};
    }
    case af::ReplaceOutcome::Kind::Failed: break;
  }
  return std::unexpected(TxnError::file(outcome.error()->kind()));
}

}  // namespace

JournalRead read_journal_file(const fs::path& path, const MigrationId& expected_migration,
                              Platform expected_platform) {
  // A bare file name has an empty parent, and opening an empty path fails with ENOENT, which would
  // read as absent.
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const int fd = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? JournalRead::absent() : JournalRead::damaged();
  return read_at(OwnedFd(fd), path.filename().string(), expected_migration, expected_platform);
}

JournalRead read_journal(const fs::path& data_root, const MigrationId& migration, Platform platform) {
  const std::string_view levels[] = {kMigrationDir};
  auto chain = open_dir_chain(data_root, levels, false);
  if (!chain) {
    return chain.error() == DirStatus::io(ErrorKind::NotFound) ? JournalRead::absent() : JournalRead::damaged();
  }
  return read_in(chain->dir, migration, platform);
}

std::expected<std::vector<JournalEntry>, ListingError> list_journals(const fs::path& data_root, Platform platform) {
  const std::string_view levels[] = {kMigrationDir};
  auto chain = open_dir_chain(data_root, levels, false);
  if (!chain) {
    if (chain.error() == DirStatus::io(ErrorKind::NotFound)) return std::vector<JournalEntry>();
    return std::unexpected(ListingError::unreadable);
  }
  auto names = list_dir(chain->dir);
  if (!names) return std::unexpected(ListingError::unreadable);
  // Directory order is arbitrary; sorting makes the listing repeatable.
  std::sort(names->begin(), names->end());
  std::vector<JournalEntry> entries;
  for (std::string& name : *names) {
    const auto migration = MigrationId::parse(name);
    if (!migration) continue;
    // A damaged journal becomes an entry of its own and does not end the listing.
    JournalRead read = read_in(chain->dir, *migration, platform);
    entries.push_back({std::move(name), std::move(read)});
  }
  return entries;
}

std::expected<void, TxnError> write_journal(const fs::path& data_root, const Journal& journal) {
  // Tested here because the steps after it see only text and could not tell an inconsistent
  // journal.
  if (!journal.is_consistent()) return std::unexpected(TxnError::of(TxnError::Kind::unsupported));
  auto text = journal.to_json();
  if (!text) return std::unexpected(TxnError::of(TxnError::Kind::unsupported));
  return write_journal_text(data_root, journal.migration_id, journal.platform, *text);
}

}  // namespace desktop_core::import::journal::dir
