#pragma once

// The first install: the very first generation of an empty data directory, announced beforehand in
// first-install.json so that a process that dies half-way leaves a leftover the next start can finish or clear.
// The order of the steps is the recovery contract: intent, directory, build, pointer, copy, intent removal.
// The writer and the sweeps hold the import lock for their whole run (through the import transaction).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/store/generation.hpp"
#include "core/util/ids.hpp"
#include "core/util/io.hpp"

namespace desktop_core::store::launch_state {
class LaunchStateStore;
}

namespace desktop_core::store::generation::first_install {

inline constexpr std::string_view kLogTarget = "desktop_core::store::generation::first_install";
inline constexpr std::string_view kIntentFile = "first-install.json";
inline constexpr std::size_t kIntentCap = 256;
inline constexpr unsigned kIdAttempts = 8;

struct IntentState {
  enum class Kind : std::uint8_t { Absent, Unusable, Id };
  Kind kind = Kind::Absent;
  std::string id;

  friend bool operator==(const IntentState&, const IntentState&) = default;
};

// The import's journal scan decision, as the first install sees it: nothing pending, or something to finish,
// undo or refuse (code, text and reason are the import's: its outcome, the path it names, a refusal's reason).
struct ScanDecision {
  bool nothing_pending = true;
  std::uint8_t code = 0;
  std::string text;
  std::uint8_t reason = 0;
};

struct FirstInstallError {
  enum class Case : std::uint8_t {
    NotFresh,
    ImportLockBusy,
    ImportLockUnavailable,
    ForeignDataRoot,
    RandomUnavailable,
    NoFreeGenerationId,
    LeftoverNotOwn,
    BuildFailed,
    FileOperation,
  };
  Case error;
  std::optional<ScanDecision> decision;  // NotFresh
  std::uint32_t random_code = 0;         // RandomUnavailable
  std::string build_error;               // BuildFailed: the build step's text
  std::optional<util::io::IoError> io;   // FileOperation

  std::string display() const;
};

// The open import transaction of one data directory, as the first install uses it. The import lock is held while
// it lives.
class ImportTxn {
 public:
  virtual ~ImportTxn() = default;
  virtual const std::filesystem::path& data_dir() const = 0;
  // Reads launch-state.json into the context's store; unreadable reads as empty and marks it.
  virtual void load_launch_state() = 0;
  // The launch state was unreadable, or records a start time.
  virtual bool launch_recorded() const = 0;
  virtual launch_state::LaunchStateStore& launch_state() = 0;
  virtual GenerationChecks& checks() = 0;
  virtual ScanDecision scan_journals() = 0;
};

enum class LockFailure : std::uint8_t { busy, unavailable };
// Opens the transaction over the import's data paths (taking the import lock).
using TxnOpener = std::function<std::expected<std::unique_ptr<ImportTxn>, LockFailure>()>;
// The shell's build step: fills gen/<id> (the default config.json, and what else the caller asked for), or
// answers its error text.
using BuildStep = std::function<std::expected<void, std::string>(const std::filesystem::path& generation_dir)>;

IntentState read_intent(const std::filesystem::path& data_dir);
// A missing file is success.
std::expected<void, util::io::IoError> remove_intent(const std::filesystem::path& data_dir);
std::expected<std::string, FirstInstallError> new_generation_id(const std::filesystem::path& data_dir,
                                                                const util::ids::RandomSource& random);
std::expected<std::filesystem::path, FirstInstallError> create_generation_dir(const std::filesystem::path& data_dir,
                                                                              std::string_view id);
std::expected<bool, FirstInstallError> trash_generation(const std::filesystem::path& data_dir, std::string_view id);
std::expected<void, FirstInstallError> remove_trashed(const std::filesystem::path& data_dir, std::string_view id);
// Moves the half-made generation aside and deletes it; answers the error that ended the attempt.
FirstInstallError undo_attempt(const std::filesystem::path& data_dir, std::string_view id, bool created,
                               FirstInstallError ended_by);

// import_data_dir is the data directory the import's paths name.
std::expected<std::string, FirstInstallError> write_first_install(const std::filesystem::path& data_dir,
                                                                  const util::ids::RandomSource& random,
                                                                  const std::filesystem::path& import_data_dir,
                                                                  const TxnOpener& open_txn, const BuildStep& build);

std::expected<bool, FirstInstallError> sweep_leftovers(const std::filesystem::path& data_dir, ImportTxn& txn,
                                                       bool launch_recorded);
std::expected<bool, FirstInstallError> sweep_at_start(const std::filesystem::path& data_dir,
                                                      const std::filesystem::path& import_data_dir,
                                                      const TxnOpener& open_txn);

}  // namespace desktop_core::store::generation::first_install
