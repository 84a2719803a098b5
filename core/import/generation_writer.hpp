#pragma once

// The files of a profile generation that the import makes: the attempt directory built from a checked final
// package in the migration's stage directory (config.json, the older build's analytics files, the imported
// vault record of the worker's token), the two questions the transactions ask of an existing generation
// directory, and the fallback seed of a first generation made beside the older build's profile:
// electron-fallback-origin.json, electron-fallback-seed.json and its one application over config.json.
//
// Every operation is synchronous file work with no state between calls. The import transactions call the
// attempt's functions on their blocking task while they hold the migration lock; the first install and the start
// call the seed's on a blocking task.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>

#include "core/import/fallback.hpp"
#include "core/import/journal/ids.hpp"
#include "core/import/journal/journal.hpp"
#include "core/import/package/package.hpp"
#include "core/import/seed_apply_error.hpp"
#include "core/import/txn/error.hpp"
#include "core/store/atomic_file.hpp"
#include "core/store/config.hpp"
#include "core/store/config_store.hpp"
#include "core/store/os_vault.hpp"
#include "core/util/io.hpp"

namespace desktop_core::import::generation_writer {

// The target of every import event.
inline constexpr std::string_view kLogTarget = "import";
inline constexpr std::string_view kSeedFile = "electron-fallback-seed.json";
// The mark a seed file carries, and with it the config.json it was applied to: a later start that still finds
// the seed file (its removal failed) knows the seed was applied and only removes the file.
inline constexpr std::string_view kSeedMark = "electronFallback";
// The texts of the writers' own errors.
inline constexpr std::string_view kSeedNotEncodableText = "fallback seed not encodable";
// "Five rename attempts": the first and four more while the target is busy.
inline constexpr std::uint32_t kRenameRetries = 4;

// ---- The attempt directory of a final import ----

// The configuration of an imported generation: the package's settings and identity under config.json's names
// (its "dashboardIntroShown" is stored as "dashboardIntroShownV1"), and migratedFrom {at, migrationId, shell
// "electron", version}. No secret: the token goes to the vault only.
store::config::ConfigDocument config_from_package(const package::ImportPackage& package, std::uint32_t schema_version);

// Writes config_from_package(package, 1) as the attempt directory's config.json.bak and config.json through the
// configuration store's seed, with a fresh store of its own: a config already there is file/already exists, a
// document over the store's cap too_large, one the store refuses for its content unsupported, an I/O failure
// file with its kind, anything else file/other.
std::expected<void, txn::TxnError> seed_generation_config(const std::filesystem::path& attempt_dir,
                                                          const package::ImportPackage& package);

// Builds migration/<migration>/stage/<generation> under the data root from a final package of this migration:
// checks the package (else unsupported) and that gen/<generation> does not exist (else file/already exists),
// creates the stage directory through real directories (chain_not_real otherwise) and empties it, creates the
// attempt directory, writes the package's analytics files in kind order (each by atomic replace; a null member
// writes nothing), the vault record "ws-token/<generation>" (read back), then config.json. A failure of the
// vault record or the config removes the attempt's vault records again (WARN "records of a failed import build
// could not be removed; the compensation removes them" when that fails too); the attempt directory is left for
// the transaction's take-back. Inside the span "build_in_stage". `steps` is the analytics writes' step hook; the
// crash points "build.record_written" and "build.config_written" follow the vault record and the config.
std::expected<std::filesystem::path, txn::TxnError> build_in_stage(
    const std::filesystem::path& data_root, const journal::GenerationId& generation,
    const journal::MigrationId& migration, const package::ImportPackage& package,
    const store::os_vault::OsVault& vault,
    const store::atomic_file::StepHook& steps = store::atomic_file::accept_all_steps);

// Whose a generation directory is: absent (gen or gen/<id> not there), own (its config.json, else its
// config.json.bak, names the migration) or foreign (anything else, an unreadable state included).
enum class GenerationOwner : std::uint8_t { absent = 0, own = 1, foreign = 2 };
GenerationOwner classify_generation_dir(const std::filesystem::path& data_root, const journal::GenerationId& generation,
                                        const journal::MigrationId& migration);

// Whether gen/<id> is still what the migration committed: gen and gen/<id> real directories, its config.json
// (the backup is not consulted) naming the migration, and every listed file a regular file of exactly its byte
// count.
bool generation_intact(const std::filesystem::path& data_root, const journal::GenerationId& generation,
                       std::span<const journal::FileRecord> files, const journal::MigrationId& migration);

// Whether the config document at `config_path` (a regular file, read with the 1 MiB cap) has "migratedFrom" with
// "migrationId" equal to the migration's id.
bool config_names_migration(const std::filesystem::path& config_path, const journal::MigrationId& migration);

// ---- The fallback seed of a first generation ----

// Writes electron-fallback-origin.json, {"generation":"<id>","schema":1} (64 bytes), by atomic replace. A failed
// directory sync still counts, after WARN "fallback origin written, directory sync failed" with the kind.
std::expected<void, util::io::IoError> write_fallback_origin(
    const std::filesystem::path& generation_dir, const journal::GenerationId& generation,
    const store::atomic_file::StepHook& steps = store::atomic_file::accept_all_steps);

// Writes electron-fallback-seed.json by atomic replace: schemaVersion 1, the seed's settings and the mark
// {"electronFallback": {"seededAt": seeded_at_ms}}, in config.json's encoding. A seed whose encoding exceeds
// 1 MiB is stored as the cautious seed (the mark alone) after WARN "the fallback seed is too large to store;
// the cautious seed is written"; an encoding failure is InvalidData kSeedNotEncodableText. A failed directory
// sync still counts, after WARN "fallback seed file written, directory sync failed". The encodings are wiped.
std::expected<void, util::io::IoError> write_fallback_seed(
    const std::filesystem::path& generation_dir, const fallback::ProfileSeed& seed, std::uint64_t seeded_at_ms,
    const store::atomic_file::StepHook& steps = store::atomic_file::accept_all_steps);

enum class SeedApplication : std::uint8_t { none = 0, applied = 1, applied_before = 2 };

// Applies the generation's seed file over its config.json through the config store: none without a seed file;
// applied_before when the config carries the mark already (the file is removed, unless it is a directory, which is
// left with a WARN); applied when the seed replaced the settings (INFO "fallback seed applied", the file removed).
// Never over defaults: a missing or lost generation config refuses, as does a seed file that is not a regular file,
// cannot be read, or is not a marked config of schema version 1 holding only settings; a seed refused for good is
// set aside under "electron-fallback-seed.refused-<ms>.json", its bytes kept. Inside the span
// "apply_fallback_seed_file".
std::expected<SeedApplication, SeedApplyError> apply_fallback_seed_file(const std::filesystem::path& generation_dir,
                                                                        const store::config_store::WallClock& clock);

}  // namespace desktop_core::import::generation_writer
