#pragma once

// The transaction context: how every import operation, the start and the clean-up look at the import's state. It
// holds the migration lock for its whole life, a listing of every journal, the launch state as read when it was
// opened and the services the transactions need. All of it is blocking file-system work: open and use a context
// on a blocking task. A context is used by one thread at a time.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/import/journal/dir/journal_file.hpp"
#include "core/import/journal/journal.hpp"
#include "core/import/migration_lock.hpp"
#include "core/import/txn/error.hpp"
#include "core/import/txn/stage_result.hpp"
#include "core/rt/clock.hpp"
#include "core/store/generation.hpp"
#include "core/store/launch_state.hpp"
#include "core/store/os_vault.hpp"
#include "core/util/ids.hpp"
#include "core/util/io.hpp"

namespace desktop_core::import::txn::context {

// What the caller supplies, copied into every context. The shell builds one for the normal start and one for
// the import mode.
struct ImportEnv {
  std::filesystem::path data_root;
  store::os_vault::VaultProvider vault;                   // opens the OS vault for an identifier
  std::shared_ptr<const util::ids::RandomSource> random;  // used by the transactions
  std::function<std::uint64_t()> clock;                   // wall-clock milliseconds: every journal time stamp
  rt::Duration lock_deadline = std::chrono::seconds(10);  // the wait for the migration lock
  journal::Platform platform = journal::Platform::win32;  // the platform the journals are checked against
  std::shared_ptr<rt::Clock> lock_clock = rt::steady_clock();  // the monotonic clock of the lock's polls
};

// Every journal as the context sees it: taken when the context is locked and again after every journal write
// and every pointer change.
struct JournalListing {
  std::filesystem::path data_root;
  // The journals that read present, in name order.
  std::vector<std::pair<journal::MigrationId, journal::Journal>> journals;
  // The current pointer's generation, kept only when gen/<id> is a real directory.
  std::optional<journal::GenerationId> current;
  // The listing was unreadable or some entry read damaged.
  bool incomplete = false;

  static JournalListing take(const std::filesystem::path& data_root, journal::Platform platform);

  // The listing is incomplete, or holds a journal of another migration that is not rolled back.
  bool has_other_live_journal(const journal::MigrationId& migration) const;
  // The role of a generation over every journal: 5 when the listing is incomplete and the generation is not the
  // current one; else 0 when no journal names it, the role they agree on, or 5 when they disagree.
  std::uint8_t generation_role(const journal::GenerationId& generation) const;
  // The listing is incomplete, or some journal claims the generation.
  bool claims(const journal::GenerationId& generation) const;
  // The journals that are not rolled back.
  std::vector<const std::pair<journal::MigrationId, journal::Journal>*> live_journals() const;
};

// The generation store's questions, answered over a listing: the role, the readable configuration of
// journal::check_activated_store, and whether a journal claims the generation. Ids that are not generation ids
// have role 5, no readable configuration and count as claimed.
class ListingChecks final : public store::generation::GenerationChecks {
 public:
  // `listing` must outlive the checks.
  explicit ListingChecks(const JournalListing& listing) : listing_(&listing) {}
  std::uint8_t journal_verdict(std::string_view id) override;
  bool config_parses(std::string_view id) override;
  bool named_by_journal(std::string_view id) override;

 private:
  const JournalListing* listing_;
};

// The generation the store resolves to over a listing and a launch state: the current pointer's, the launch
// state's "currentCopy" as the pin, or a scan of "gen" unless the launch state was unreadable or records a start
// time, with the listing's checks. What TxnContext::generation_store answers, and what a look without the lock
// asks.
store::generation::GenerationChoice select_store_generation(const JournalListing& listing,
                                                            const store::launch_state::LaunchState& launch_state,
                                                            bool launch_state_unreadable);

// What an undo of a pending attempt did: undone (the journal is back at the attempt's prior state, or had no
// attempt), or kept (a foreign directory stands at the attempt's name; the journal still names the attempt).
enum class UndoOutcome : std::uint8_t { undone, kept };

// The open transaction. Move-only; owns the migration lock, released when the context is dropped.
class TxnContext {
 public:
  using LockFailure = migration_lock::LockFailure;

  // Takes the lock with the env's deadline, then the listing. Without the launch state.
  static std::expected<TxnContext, LockFailure> lock(ImportEnv env);
  // lock, then load_launch_state.
  static std::expected<TxnContext, LockFailure> open(ImportEnv env);

  TxnContext(TxnContext&&) noexcept = default;
  TxnContext& operator=(TxnContext&&) noexcept = default;
  TxnContext(const TxnContext&) = delete;
  TxnContext& operator=(const TxnContext&) = delete;

  const ImportEnv& env() const { return env_; }
  const std::filesystem::path& data_root() const { return env_.data_root; }
  const JournalListing& listing() const { return listing_; }

  // Opens the launch-state store over launch-state.json; an unusable file logs WARN "launch state unreadable,
  // read as empty" (target "import") and reads as the empty document with the unreadable flag set.
  void load_launch_state();
  const store::launch_state::LaunchState& launch_state() const { return launch_state_; }
  bool launch_state_unreadable() const { return launch_state_unreadable_; }
  // The store the transactions write "currentCopy" through; null until load_launch_state.
  const std::shared_ptr<store::launch_state::LaunchStateStore>& launch_store() const { return launch_store_; }

  void refresh_listing();
  // A copy of the migration's journal from the listing.
  std::optional<journal::Journal> find_journal(const journal::MigrationId& migration) const;
  // write_journal, then refresh_listing whatever the write answered.
  std::expected<void, TxnError> store_journal(const journal::Journal& journal);
  // journal.commit at the clock's time now.
  journal::Journal::Result commit_journal(const journal::Journal& journal) const;
  // The migration's state read from disk: its state, none when it has no journal, unset when it is damaged.
  StageState journal_state(const journal::MigrationId& migration) const;

  // The launch state's "currentCopy" when it is a generation id.
  std::optional<journal::GenerationId> current_copy() const;
  // The launch state was unreadable or records a start time.
  bool profile_not_fresh() const;

  std::expected<store::os_vault::OsVault, store::os_vault::OpenError> open_vault(std::string_view identifier) const;

  // The generation the store resolves to: the current pointer's, the pinned current copy, or a scan of "gen"
  // (not while the profile is not fresh), with the listing's checks.
  store::generation::GenerationChoice generation_store() const;
  // True only when the migration is not in the second store-damaged set, the journal has a committed record,
  // the store resolves to it and its configuration reads.
  bool activated_store_check(const journal::MigrationId& migration, const journal::Journal& journal) const;

  // The pointer writes of the transactions, each settled by settle_pointer_write. write_current replaces
  // "current" with the generation and refreshes the listing; write_current_copy sets or (none) clears the launch
  // state's "currentCopy", and current_copy() answers the new value once the file was replaced. Their steps are
  // the crash points "current.*" and "current_copy.*".
  std::expected<void, TxnError> write_current(const journal::GenerationId& generation);
  std::expected<void, TxnError> write_current_copy(const std::optional<journal::GenerationId>& generation);

  // Removes the current pointer when it names the generation, then refreshes the listing.
  std::expected<void, util::io::ErrorKind> clear_current_if(const journal::GenerationId& generation);
  // Removes a current pointer that does not read as a generation id, then refreshes the listing.
  std::expected<void, util::io::ErrorKind> reset_current();

  // The two store-damaged sets, replaced by every recovery: committed or approved stores found damaged (and
  // attempts kept for a foreign directory at their name), and activated stores found damaged.
  void set_store_damaged(std::set<journal::MigrationId> committed_or_approved,
                         std::set<journal::MigrationId> activated);
  bool is_store_damaged(const journal::MigrationId& migration) const;
  const std::set<journal::MigrationId>& store_damaged_committed() const { return damaged_committed_; }
  const std::set<journal::MigrationId>& store_damaged_activated() const { return damaged_activated_; }

  // Takes the migration's pending attempt back: the pointers first, then its imported vault records, its
  // directory (moved to "trash"), the working directories, an empty "gen", and the journal's take_back last, so
  // that a journal that still names the attempt means the undo is to be run again; each step finds its own
  // finished work and passes. No pending record is undone at once; a foreign directory at the attempt's name
  // keeps the attempt, with the pointers put right and nothing else touched. Defined with the take-back
  // (core/import/txn/take_back).
  std::expected<UndoOutcome, TxnError> undo_pending_attempt(const journal::MigrationId& migration);

 private:
  TxnContext(ImportEnv env, migration_lock::MigrationLock lock, JournalListing listing);

  ImportEnv env_;
  migration_lock::MigrationLock lock_;
  JournalListing listing_;
  store::launch_state::LaunchState launch_state_;
  bool launch_state_unreadable_ = false;
  std::shared_ptr<store::launch_state::LaunchStateStore> launch_store_;
  std::set<journal::MigrationId> damaged_committed_;
  std::set<journal::MigrationId> damaged_activated_;
};

// What the Electron clean-up acts on: unknown (the lock could not be taken), none, the bridge route of the one
// activated migration, or the fallback route of the current generation.
struct CleanupSource {
  enum class Kind : std::uint8_t { unknown, none, bridge, fallback };
  Kind kind = Kind::none;
  std::string id;                                      // bridge: the migration id; fallback: the generation id
  std::optional<std::string> install_dir;              // bridge
  std::optional<std::string> uninstaller_path;         // bridge, when recorded
  std::optional<journal::InstallScope> install_scope;  // bridge, when recorded

  static CleanupSource of(Kind kind, std::string id = {}) {
    CleanupSource source;
    source.kind = kind;
    source.id = std::move(id);
    return source;
  }

  friend bool operator==(const CleanupSource&, const CleanupSource&) = default;
};

// Locks a context of its own for the answer and drops it before answering.
CleanupSource current_import_generation(const ImportEnv& env);

}  // namespace desktop_core::import::txn::context
