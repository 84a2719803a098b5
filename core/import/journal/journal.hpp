#pragma once

// The import journal: the durable record of one migration of the older build's profile into the generation store.
// A journal is never edited in place: every step takes the journal it read, derives the next one through one of
// the transitions below, and hands it to the journal writer (core/import/journal/dir). Every transition and
// every read checks the same consistency rules, so a journal that breaks them is never written and never taken.
//
// Pure values and functions: no files, no locks.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/import/journal/ids.hpp"
#include "core/import/package/file_kind.hpp"
#include "core/import/txn/rollback/rollback_by.hpp"
#include "core/json/writer.hpp"

namespace desktop_core::import::journal {

// The target of every import event.
inline constexpr std::string_view kLogTarget = "import";
inline constexpr std::string_view kSchema = "velquarin.import-journal/v1";
// The largest time stamp, file size and document number a journal holds: 2^53 - 1.
inline constexpr std::uint64_t kMaxWhole = 9'007'199'254'740'991;
inline constexpr std::size_t kMaxAbandoned = 64;
inline constexpr std::uint64_t kMaxFileBytes = 67'108'864;
inline constexpr std::size_t kMaxPathChars = 4096;
inline constexpr std::size_t kMaxVersionChars = 128;
inline constexpr std::int64_t kMinInstallerExit = -2'147'483'648;
inline constexpr std::int64_t kMaxInstallerExit = 4'294'967'295;

// Where a migration stands. One byte; the JSON names are read and written exactly.
class TxnState {
 public:
  enum Code : std::uint8_t {
    reserved = 0,          // "reserved": only the migration's identity
    prepared = 1,          // "prepared": an attempt under way
    committed = 2,         // "committed": the attempt's generation committed; approval outstanding
    handoff_approved = 3,  // "handoff-approved"
    activated = 4,         // "activated": the start recorded the approved generation in use
    rolling_back = 5,      // "rolling-back"
    rolled_back = 6,       // "rolled-back": final
  };

  constexpr TxnState(Code code) noexcept : code_(code) {}  // NOLINT: a state is its code

  // The seven names, byte for byte; none for any other text.
  static std::optional<TxnState> from_name(std::string_view name);

  constexpr Code code() const noexcept { return code_; }
  std::string_view name() const;
  // Every state but rolled-back.
  constexpr bool is_live() const noexcept { return code_ != rolled_back; }

  friend constexpr bool operator==(TxnState, TxnState) = default;

 private:
  Code code_;
};

// The platform a migration belongs to.
enum class Platform : std::uint8_t { darwin = 0, win32 = 1 };
std::string_view name(Platform platform);
std::optional<Platform> platform_from_name(std::string_view name);

// What a journal says of a generation it names. Code 0 stands for a generation no journal names, in the answers
// that look over every journal.
enum class GenerationRole : std::uint8_t {
  committed = 1,  // the committed generation of a committed journal
  approved = 2,   // ... of a handoff-approved journal
  activated = 3,  // ... of an activated journal
  abandoned = 4,  // replaced by a later commit, waiting to be removed
  in_flight = 5,  // the pending generation, or the committed one of a reserved, prepared or rolling-back journal
};

enum class InstallScope : std::uint8_t { user = 0, machine = 1 };
std::string_view name(InstallScope scope);

struct FileRecord {
  package::AnalyticsFileKind name = package::AnalyticsFileKind::outbox;
  std::uint64_t bytes = 0;

  friend bool operator==(const FileRecord&, const FileRecord&) = default;
};

struct CommittedRecord {
  GenerationId generation;
  std::vector<FileRecord> files;

  friend bool operator==(const CommittedRecord&, const CommittedRecord&) = default;
};

struct PendingRecord {
  GenerationId generation;
  std::vector<FileRecord> files;
  // The state a take-back returns to: reserved, prepared or committed.
  TxnState prior_state = TxnState::reserved;

  friend bool operator==(const PendingRecord&, const PendingRecord&) = default;
};

struct RollbackRecord {
  txn::rollback::RollbackBy by = txn::rollback::RollbackBy::bridge;
  bool awaits_bridge_uninstall = false;
  bool data_removed = false;

  friend bool operator==(const RollbackRecord&, const RollbackRecord&) = default;
};

// The older build's executable and version.
struct BridgeRecord {
  std::string exe_path;  // 1 to 4096 characters
  std::string version;   // "2.<digits>.<digits>", optionally "-" and [A-Za-z0-9.-]+

  friend bool operator==(const BridgeRecord&, const BridgeRecord&) = default;
};

// Where the older build was installed.
struct SourceRecord {
  std::string install_dir;  // 1 to 4096 characters
  std::optional<InstallScope> install_scope;
  std::optional<std::string> uninstaller_path;  // 1 to 4096 characters

  friend bool operator==(const SourceRecord&, const SourceRecord&) = default;
};

// What stood in this program's install place before the hand-over.
struct PriorZelmoRecord {
  bool present = false;
  std::optional<std::string> dir;      // 1 to 4096 characters
  std::optional<std::string> version;  // 1 to 128 characters

  friend bool operator==(const PriorZelmoRecord&, const PriorZelmoRecord&) = default;
};

// The installer hand-over attempt.
struct AttemptRecord {
  std::string dir;      // 1 to 4096 characters
  std::string version;  // 1 to 128 characters
  std::optional<std::int64_t> installer_exit;

  friend bool operator==(const AttemptRecord&, const AttemptRecord&) = default;
};

// What the installer hand-over found and reported (Windows only).
struct ReceiptRecord {
  PriorZelmoRecord prior_zelmo;
  std::optional<AttemptRecord> attempt;

  friend bool operator==(const ReceiptRecord&, const ReceiptRecord&) = default;
};

// A journal refused as a whole, or a transition refused. Carries no detail: callers treat a refused document as a
// damaged journal and a refused transition as their own step's failure.
enum class JournalRefusal : std::uint8_t { refused };
std::string_view display(JournalRefusal refusal);

// The older build's version form: "2." digits "." digits, optionally "-" and one or more of A-Z a-z 0-9 . -.
bool is_bridge_version(std::string_view text);

// One migration. An owned value, copied for every transition.
struct Journal {
  using Result = std::expected<Journal, JournalRefusal>;

  MigrationId migration_id;
  TxnState state = TxnState::reserved;
  Platform platform = Platform::win32;
  std::optional<CommittedRecord> committed;
  std::optional<PendingRecord> pending;
  std::vector<GenerationId> abandoned;  // at most 64
  std::optional<RollbackRecord> rollback;
  std::optional<BridgeRecord> bridge;
  std::optional<SourceRecord> source;
  std::optional<ReceiptRecord> receipt;
  std::uint64_t created_at = 0;  // milliseconds of the import environment's clock
  std::uint64_t updated_at = 0;

  // The strict reader: the whole document or a refusal. Every key is required; null only where a record may be
  // absent; keys it does not know are dropped; a repeated key refuses. The journal must be consistent and belong
  // to the expected migration and platform.
  static Result from_json(std::string_view bytes, const MigrationId& expected_migration, Platform expected_platform);

  // Compact JSON in the journal's key orders. Encodes any journal, consistent or not (the size estimate measures
  // one that is not); fails only for a text that is not UTF-8.
  std::expected<std::string, json::WriteError> to_json() const;

  // The eleven consistency rules.
  bool is_consistent() const;

  // The transitions. Each answers a new journal (this one is left as it is), or a refusal when its precondition
  // does not hold or its result is not consistent. `now` becomes "updatedAt".
  Result prepare(PendingRecord attempt, std::uint64_t now) const;
  Result take_back(std::uint64_t now) const;
  Result commit(std::uint64_t now) const;
  Result approve(std::uint64_t now) const;
  Result activate(std::uint64_t now) const;
  Result forget_abandoned(const GenerationId& generation, std::uint64_t now) const;
  // Sets what is given and not yet recorded; a recorded bridge or source is never replaced. "updatedAt" stays.
  Result record_bridge_and_source(std::optional<BridgeRecord> bridge_record,
                                  std::optional<SourceRecord> source_record) const;
  Result take_over_rollback(std::uint64_t now) const;
  Result mark_data_removed(std::uint64_t now) const;
  Result finish_rollback(std::uint64_t now) const;

  // What this journal says of the generation; none when it does not name it.
  std::optional<GenerationRole> generation_role(const GenerationId& generation) const;
  // The generation is the committed one, the pending one or abandoned.
  bool claims_generation(const GenerationId& generation) const;
  // The length of the longest document this migration's journal could reach: this journal with every variable
  // part at its longest form, measured as to_json writes it.
  std::expected<std::uint64_t, JournalRefusal> worst_case_size() const;

  friend bool operator==(const Journal&, const Journal&) = default;
};

}  // namespace desktop_core::import::journal
