// The attempt directory of a final import, and the checks of an existing generation directory.

#include "core/import/generation_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <initializer_list>

#include "core/import/journal/dir/chain.hpp"
#include "core/log/log.hpp"
#include "core/store/generation.hpp"
#include "core/store/import_records.hpp"
#include "core/util/crash_point.hpp"

namespace desktop_core::import::generation_writer {

namespace {

namespace fs = std::filesystem;
namespace af = store::atomic_file;
namespace cs = store::config_store;
namespace dir = journal::dir;
namespace ir = store::import_records;
using txn::TxnError;
using util::io::ErrorKind;

// Existing generations are looked up at data_root/gen/<generation id>; an attempt is built under
// the migration's stage directory instead, so gen is only read here.
constexpr std::string_view kGenDir = "gen";

// What stands at a path, a final link not followed.
enum class Entry : std::uint8_t { absent, directory, regular, other, failed };

// Only ENOENT counts as absent. Any other lstat error, such as EACCES or ENOTDIR, is failed, so
// that an unreadable path is never mistaken for a free one. A link is other, even when it points
// to a directory. `meta` is filled only when lstat succeeded.
Entry look_up(const fs::path& path, struct stat* meta = nullptr) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Entry::absent : Entry::failed;
  if (meta != nullptr) *meta = st;
  if (S_ISDIR(st.st_mode)) return Entry::directory;
  if (S_ISREG(st.st_mode)) return Entry::regular;
  return Entry::other;
}

// A chain that is not real keeps its own error kind; every other status becomes a file error with
// the I/O kind it carries.
TxnError from_status(const dir::DirStatus& status) {
  return status.kind() == dir::DirStatus::Kind::not_real ? TxnError::of(TxnError::Kind::chain_not_real)
                                                         : TxnError::file(status.io_kind());
}

// Reduces a config store failure to the transaction's error kinds. An occupied seed target reads
// as AlreadyExists, the same answer build_in_stage gives for an occupied generation path.
TxnError from_store_error(const cs::ConfigStoreError& error) {
  using Case = cs::ConfigStoreError::Case;
  switch (error.error) {
    case Case::SeedTargetOccupied: return TxnError::file(ErrorKind::AlreadyExists);
    case Case::TooLarge: return TxnError::of(TxnError::Kind::too_large);
    case Case::PlaintextWithoutProof: return TxnError::of(TxnError::Kind::unsupported);
    case Case::Unreadable:
    case Case::Write:
    case Case::QuarantineFailed:
      // The I/O detail is optional: with it the system's kind is kept, without it the error falls
      // through to Other below.
      if (error.io) return TxnError::file(error.io->kind());
      break;
    default: break;
  }
  return TxnError::file(ErrorKind::Other);
}

// The vault record of the attempt: the token written and read back.
std::expected<void, TxnError> write_vault_record(const store::os_vault::OsVault& vault,
                                                 const journal::GenerationId& generation,
                                                 const package::ImportPackage& package) {
  const ir::ImportResult result =
      ir::write_imported(vault, vault.service(), generation.text(), package.ws_auth_token.view());
  switch (result.answer) {
    case ir::ImportAnswer::written: return {};
    // A skipped write is an error here, not a success: without the record the build must not go on
    // to seed the config.
    case ir::ImportAnswer::skipped: return std::unexpected(TxnError::of(TxnError::Kind::unsupported));
    case ir::ImportAnswer::failure: break;
  }
  // Only a failed set or get that carries an error names a vault cause. Every other outcome of the
  // read-back is reported as a records failure.
  const ir::ReadBack& back = result.read_back;
  if ((back.kind == ir::ReadBack::Kind::set_failed || back.kind == ir::ReadBack::Kind::get_failed) && back.error) {
    return std::unexpected(TxnError::vault(back.error->kind));
  }
  return std::unexpected(TxnError::of(TxnError::Kind::records));
}

// The package's analytics files in kind order, each one present by atomic replace.
std::expected<void, TxnError> write_staged_analytics(const fs::path& attempt, const package::ImportPackage& package,
                                                     const af::StepHook& steps) {
  for (const package::AnalyticsFileKind kind : package::kAnalyticsFileKinds) {
    const auto& bytes = package.file(kind);
    // A kind the package does not hold is skipped and leaves no file in the attempt directory.
    if (!bytes) continue;
    const af::ReplaceOutcome outcome =
        af::replace_atomically(attempt / package::file_name(kind), bytes->bytes(), true, kRenameRetries, steps);
    // Failed ends the build at the first such file. Files written before it stay in the attempt
    // directory until the stage directory is next emptied.
    if (outcome.kind() == af::ReplaceOutcome::Kind::Failed) {
      return std::unexpected(TxnError::file(outcome.error()->kind()));
    }
    // NotDurable is accepted with a warning: the file is written and only the sync of its
    // directory failed, so the loop goes on.
    if (outcome.kind() == af::ReplaceOutcome::Kind::NotDurable) {
      VQ_WARN(kLogTarget, "staged analytics file written, directory sync failed",
              {"error", outcome.error()->display()});
    }
  }
  return {};
}

// Removes what step 6 may have put in the vault; the transaction's take-back removes it when this fails.
void remove_imported_records(const store::os_vault::OsVault& vault, const journal::GenerationId& generation) {
  // Best effort: a failed removal is only logged, so that the caller can still return the error
  // that ended the build.
  auto removed = ir::on_imported_targets(vault, vault.service(), generation.text());
  if (removed) return;
  VQ_WARN(kLogTarget, "records of a failed import build could not be removed; the compensation removes them",
          {"kind", store::os_vault::kind_name(removed.error().kind)});
}

}  // namespace

// Maps the package's values to a config document without touching disk or vault. The token is not
// copied into it; that goes to the vault through write_vault_record.
store::config::ConfigDocument config_from_package(const package::ImportPackage& package,
                                                  std::uint32_t schema_version) {
  store::config::ConfigDocument document;
  document.schema_version = schema_version;
  document.device_id = package.device_id;
  document.fingerprint_v1 = package.fingerprint_v1;
  document.ui_lang = package.settings.ui_lang;
  document.theme = std::string(package::name(package.settings.theme));
  document.auto_start = package.settings.auto_start;
  document.start_server_on_launch = package.settings.start_server_on_launch;
  document.dashboard_intro_shown_v1 = package.settings.dashboard_intro_shown;
  document.settings_migrated_v1 = package.settings.settings_migrated_v1;
  document.setup_progress_stt_readiness_v2 = package.settings.setup_progress_stt_readiness_v2;
  // Both objects with their members sorted by name.
  const package::PackageSetupProgress& progress = package.settings.setup_progress;
  json::Object steps;
  steps.push_back("extensionConnected", json::Value(progress.extension_connected));
  steps.push_back("firstSubtitle", json::Value(progress.first_subtitle));
  steps.push_back("meetJoined", json::Value(progress.meet_joined));
  steps.push_back("sttConfigured", json::Value(progress.stt_configured));
  document.setup_progress = std::move(steps);
  json::Object from;
  from.push_back("at", json::Value(package.snapshot_at));
  // This member marks the directory as this migration's work: config_names_migration compares it
  // later, so its name and text form must stay the same in both places.
  from.push_back("migrationId", json::Value(package.migration_id.text()));
  from.push_back("shell", json::Value("electron"));
  from.push_back("version", json::Value(package.source.bridge_version));
  document.migrated_from = std::move(from);
  return document;
}

// Seeds the attempt's config with schema version 1 and translates a store failure to a transaction
// error.
std::expected<void, TxnError> seed_generation_config(const fs::path& attempt_dir,
                                                     const package::ImportPackage& package) {
  auto seeded = cs::seed(attempt_dir, config_from_package(package, 1));
  if (!seeded) return std::unexpected(from_store_error(seeded.error()));
  return {};
}

// Builds the whole generation in the stage directory and returns the attempt's path; nothing is
// moved into gen here. The order is analytics files, vault record, then config, so a config exists
// only once the token's record has been written.
std::expected<fs::path, TxnError> build_in_stage(const fs::path& data_root, const journal::GenerationId& generation,
                                                 const journal::MigrationId& migration,
                                                 const package::ImportPackage& package,
                                                 const store::os_vault::OsVault& vault, const af::StepHook& steps) {
  log::Span span(log::Level::INFO, kLogTarget, "build_in_stage");
  // Checked before anything is touched: a package of another stage or of another migration leaves
  // disk and vault unchanged.
  if (package.stage != package::PackageStage::final || package.migration_id != migration) {
    return std::unexpected(TxnError::of(TxnError::Kind::unsupported));
  }
  switch (look_up(data_root / kGenDir / generation.text())) {
    case Entry::absent: break;
    case Entry::failed: return std::unexpected(TxnError::file(util::io::kind_from_errno(errno)));
    // Whatever stands at the generation's path blocks the build, be it a directory, a plain file
    // or a link.
    default: return std::unexpected(TxnError::file(ErrorKind::AlreadyExists));
  }

  const std::string_view chain[] = {dir::kMigrationDir, migration.text(), dir::kStageDir};
  auto stage = dir::open_dir_chain(data_root, chain, true);
  if (!stage) return std::unexpected(from_status(stage.error()));
  // Leftovers of an earlier attempt go first; mkdirat below fails with EEXIST if the generation's
  // name is still there.
  if (auto emptied = dir::empty_real_dir(stage->path); !emptied) return std::unexpected(from_status(emptied.error()));
  // Made from the checked stage directory's descriptor, so that no link swapped in at its path is followed.
  if (::mkdirat(stage->dir.get(), generation.text().c_str(), 0700) != 0) {
    return std::unexpected(TxnError::file(util::io::kind_from_errno(errno)));
  }
  const fs::path attempt = stage->path / generation.text();

  // Returns without a vault clean-up, since no record has been written at this point.
  if (auto written = write_staged_analytics(attempt, package, steps); !written) {
    return std::unexpected(written.error());
  }
  auto recorded = write_vault_record(vault, generation, package);
  // The config is seeded only after the record succeeded, and both results share `recorded`, so
  // one failure branch below serves the two steps.
  if (recorded) {
    VQ_CRASH_POINT("build.record_written");
    recorded = seed_generation_config(attempt, package);
  }
  if (!recorded) {
    // Runs even when writing the record itself failed, because a token may have been stored before
    // its read-back went wrong. The attempt directory is left in place; the next build of this
    // migration empties it.
    remove_imported_records(vault, generation);
    return std::unexpected(recorded.error());
  }
  VQ_CRASH_POINT("build.config_written");
  return attempt;
}

// Answers true only when a regular file within the size cap parses as a config and its
// migratedFrom object holds this migration's id. Every doubt, from a link or a read error to bad
// JSON, answers false.
bool config_names_migration(const fs::path& config_path, const journal::MigrationId& migration) {
  if (look_up(config_path) != Entry::regular) return false;
  auto bytes = af::read_capped(config_path, af::STATE_FILE_CAP);
  if (!bytes || !*bytes) return false;
  auto document = store::config::ConfigDocument::from_json((*bytes)->bytes());
  (*bytes)->wipe();
  if (!document || !document->migrated_from) return false;
  const json::Value* id = document->migrated_from->find("migrationId");
  // A missing member or one that is not a string gives a null pointer and so false; a number is
  // not converted to text.
  const std::string* text = id != nullptr ? id->if_string() : nullptr;
  return text != nullptr && *text == migration.text();
}

// Decides whose directory stands at the generation's path. Anything that cannot be shown to be
// this migration's is foreign.
GenerationOwner classify_generation_dir(const fs::path& data_root, const journal::GenerationId& generation,
                                        const journal::MigrationId& migration) {
  const fs::path gen = data_root / kGenDir;
  // The parent is checked first, so a link at gen is foreign before anything beneath it is looked
  // at. With gen a directory and the generation's entry missing, the second round answers absent.
  for (const fs::path& level : {gen, gen / generation.text()}) {
    switch (look_up(level)) {
      case Entry::absent: return GenerationOwner::absent;
      case Entry::directory: break;
      // Covers files, links and failed lookups alike: a path that could not be examined is not
      // reported as absent.
      default: return GenerationOwner::foreign;
    }
  }
  const fs::path dir = gen / generation.text();
  // Either file is enough: a damaged or missing config still leaves the backup to prove ownership.
  if (config_names_migration(dir / cs::kConfigFile, migration) ||
      config_names_migration(dir / cs::kBackupFile, migration)) {
    return GenerationOwner::own;
  }
  return GenerationOwner::foreign;
}

// Stricter than classify_generation_dir: the main config must name the migration, and a matching
// backup does not replace it.
bool generation_intact(const fs::path& data_root, const journal::GenerationId& generation,
                       std::span<const journal::FileRecord> files, const journal::MigrationId& migration) {
  const fs::path gen = data_root / kGenDir;
  const fs::path dir = gen / generation.text();
  if (!dir::real_dir_status(gen).is_real() || !dir::real_dir_status(dir).is_real()) return false;
  if (!config_names_migration(dir / cs::kConfigFile, migration)) return false;
  // Each recorded file must be a regular file of exactly the recorded size: with 120 bytes
  // recorded, 119 on disk answers false. Contents are not compared, files without a record are
  // ignored, and an empty list passes.
  for (const journal::FileRecord& file : files) {
    struct stat meta{};
    if (look_up(dir / package::file_name(file.name), &meta) != Entry::regular) return false;
    if (static_cast<std::uint64_t>(meta.st_size) != file.bytes) return false;
  }
  return true;
}

}  // namespace desktop_core::import::generation_writer
