// The fallback seed of a first generation: its origin and seed files, and the seed's one application.

#include "core/import/generation_writer.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <span>
#include <string>

#include "core/log/log.hpp"
#include "core/store/atomic_file.hpp"
#include "core/store/config.hpp"
#include "core/store/generation.hpp"
#include "core/util/io.hpp"

namespace desktop_core::import::generation_writer {
namespace {

namespace fs = std::filesystem;
namespace af = store::atomic_file;
namespace cs = store::config_store;
namespace io = util::io;
using io::ErrorKind;
using io::IoError;

// Writes bytes as dir/name: the error of a write that failed, else the kind of the error of the step after the
// rename when only that step failed (the file is written). Callers log that at their own statement, so that the
// repeat gate tells the files apart.
std::expected<std::optional<ErrorKind>, IoError> replace_in(const fs::path& dir, std::string_view name,
                                                            std::span<const std::uint8_t> bytes,
                                                            const af::StepHook& steps) {
  const af::ReplaceOutcome outcome = af::replace_atomically(dir / name, bytes, false, kRenameRetries, steps);
  switch (outcome.kind()) {
    case af::ReplaceOutcome::Kind::Durable: return std::optional<ErrorKind>();
    case af::ReplaceOutcome::Kind::NotDurable: return std::optional<ErrorKind>(outcome.error()->kind());
    case af::ReplaceOutcome::Kind::Failed: break;
  }
  return std::unexpected(*outcome.error());
}

// The seed file's document: schemaVersion 1, the seed's settings and the mark with the clock reading, which the
// seed's application looks for. Nothing that tells of use or of another origin, and no secret.
store::config::ConfigDocument seed_document(const fallback::ProfileSeed* seed, std::uint64_t seeded_at_ms) {
  store::config::ConfigDocument document;
  if (seed != nullptr) {
    document.device_id = seed->device_id;
    document.ui_lang = seed->ui_lang;
    document.theme = seed->theme;
    document.auto_start = seed->auto_start;
    document.start_server_on_launch = seed->start_server_on_launch;
    document.settings_migrated_v1 = seed->settings_migrated_v1;
    document.dashboard_intro_shown_v1 = seed->dashboard_intro_shown_v1;
    document.setup_progress_stt_readiness_v2 = seed->setup_progress_stt_readiness_v2;
    document.setup_progress = seed->setup_progress;
  }
  json::Object mark;
  mark.insert_or_assign("seededAt", json::Value(seeded_at_ms));
  document.other.insert_or_assign(std::string(kSeedMark), json::Value(std::move(mark)));
  return document;
}

enum class SeedPath : std::uint8_t { absent, regular, directory, link, other, unknown };

SeedPath look_up(const fs::path& path) {
  struct stat info{};
  if (::lstat(path.c_str(), &info) != 0) return errno == ENOENT ? SeedPath::absent : SeedPath::unknown;
  if (S_ISREG(info.st_mode)) return SeedPath::regular;
  if (S_ISDIR(info.st_mode)) return SeedPath::directory;
  if (S_ISLNK(info.st_mode)) return SeedPath::link;
  return SeedPath::other;
}

// A lookup that fails for any reason but "not found" counts as existing.
bool may_exist(const fs::path& path) {
  struct stat info{};
  return ::lstat(path.c_str(), &info) == 0 || errno != ENOENT;
}

void remove_seed(const fs::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
  const io::IoError error = io::IoError::from_errno(errno);
  VQ_WARN(kLogTarget, "the fallback seed file could not be removed; the next start removes it",
          {"kind", io::kind_name(error.kind())});
}

// A seed file that can never be applied is set aside with its bytes kept, as a damaged config.json is: left in
// place it would send every later start to safe mode, for a file the user never heard of.
void set_seed_aside(const fs::path& path, const cs::WallClock& clock) {
  auto moved = store::atomic_file::move_aside(path, "electron-fallback-seed.refused-", clock.now_ms());
  if (!moved) {
    VQ_WARN(kLogTarget, "the fallback seed file was refused and could not be set aside",
            {"kind", io::kind_name(moved.error().kind())});
    return;
  }
  VQ_WARN(kLogTarget, "the fallback seed file was refused and set aside; the next start goes on without it",
          {"name", moved->filename().string()});
}

// Whether a failed read says that the file itself can never be used (rather than that reading failed this time).
bool refused_for_good(const io::IoError& error) { return store::atomic_file::state_file_error_of(error) != nullptr; }

// A seed holds what write_fallback_seed writes: schema version 1, settings and the mark, nothing that tells of
// use or another origin, no secret.
bool only_settings_and_mark(const store::config::ConfigDocument& seed) {
  if (seed.schema_version != 1) return false;
  if (seed.migrated_from || seed.fingerprint_v1 || seed.plaintext.ws_auth_token) return false;
  if (seed.other.find(kSeedMark) == nullptr) return false;
  for (const auto& [key, value] : seed.other) {
    if (key != kSeedMark) return false;
  }
  return true;
}

}  // namespace

std::expected<void, IoError> write_fallback_origin(const fs::path& generation_dir,
                                                   const journal::GenerationId& generation,
                                                   const af::StepHook& steps) {
  const std::string origin = "{\"generation\":\"" + generation.text() + "\",\"schema\":1}";
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(origin.data()), origin.size());
  const auto written = replace_in(generation_dir, store::generation::kFallbackOriginFile, bytes, steps);
  if (!written) return std::unexpected(written.error());
  if (*written) {
    VQ_WARN(kLogTarget, "fallback origin written, directory sync failed", {"kind", io::kind_name(**written)});
  }
  return {};
}

std::expected<void, IoError> write_fallback_seed(const fs::path& generation_dir, const fallback::ProfileSeed& seed,
                                                 std::uint64_t seeded_at_ms, const af::StepHook& steps) {
  auto encoded = seed_document(&seed, seeded_at_ms).to_json();
  if (encoded && encoded->size() > af::STATE_FILE_CAP) {
    VQ_WARN(kLogTarget, "the fallback seed is too large to store; the cautious seed is written");
    encoded->wipe();
    encoded = seed_document(nullptr, seeded_at_ms).to_json();
  }
  if (!encoded) return std::unexpected(IoError(ErrorKind::InvalidData, std::string(kSeedNotEncodableText)));
  // SecretBytes wipes its whole capacity when it goes.
  const auto written = replace_in(generation_dir, kSeedFile, encoded->bytes(), steps);
  if (!written) return std::unexpected(written.error());
  if (*written) {
    VQ_WARN(kLogTarget, "fallback seed file written, directory sync failed", {"kind", io::kind_name(**written)});
  }
  return {};
}

std::expected<SeedApplication, SeedApplyError> apply_fallback_seed_file(const fs::path& generation_dir,
                                                                        const cs::WallClock& clock) {
  log::Span span(log::Level::INFO, kLogTarget, "apply_fallback_seed_file");
  const fs::path seed_path = generation_dir / kSeedFile;
  const SeedPath seed = look_up(seed_path);
  if (seed == SeedPath::absent) return SeedApplication::none;

  if (!may_exist(generation_dir / "config.json") && !may_exist(generation_dir / "config.json.bak")) {
    VQ_WARN(kLogTarget, "generation config missing; the fallback seed is not applied over defaults");
    return std::unexpected(SeedApplyError::config_lost);
  }
  auto opened = cs::open(generation_dir, clock);
  if (!opened) {
    VQ_WARN(kLogTarget, "the generation config could not be opened for the fallback seed",
            {"error", opened.error().display()});
    return std::unexpected(SeedApplyError::config_unreadable);
  }
  const std::shared_ptr<cs::ConfigStore> store = std::move(*opened);
  const cs::OpenOutcome& outcome = store->outcome();
  if (outcome.restored_from_backup) {
    VQ_WARN(kLogTarget, "generation config restored from its backup before the fallback seed");
  }
  if (outcome.started_with_defaults || outcome.quarantined_copy) {
    VQ_WARN(kLogTarget, "generation config lost; the fallback seed is not applied over defaults",
            {"quarantined", outcome.quarantined_copy.has_value()});
    return std::unexpected(SeedApplyError::config_lost);
  }
  const bool marked = store->read([](const store::config::ConfigDocument& doc) {
    return doc.other.find(kSeedMark) != nullptr;
  });
  if (marked) {
    if (seed == SeedPath::directory) {
      VQ_WARN(kLogTarget, "the fallback seed path is not a regular file; the seed was applied before, it is left");
    } else {
      remove_seed(seed_path);
    }
    return SeedApplication::applied_before;
  }

  if (seed != SeedPath::regular) {
    if (seed != SeedPath::unknown) set_seed_aside(seed_path, clock);
    return std::unexpected(SeedApplyError::seed_not_regular_file);
  }
  auto bytes = store::atomic_file::read_capped(seed_path, store::atomic_file::STATE_FILE_CAP);
  if (!bytes || !*bytes) {
    if (!bytes && refused_for_good(bytes.error())) set_seed_aside(seed_path, clock);
    return std::unexpected(SeedApplyError::seed_unreadable);
  }
  auto document = store::config::ConfigDocument::from_json(std::span<const std::uint8_t>((*bytes)->data(),
                                                                                         (*bytes)->size()));
  (*bytes)->wipe();
  if (!document || !only_settings_and_mark(*document)) {
    set_seed_aside(seed_path, clock);
    return std::unexpected(SeedApplyError::seed_not_marked);
  }

  if (auto applied = cs::apply_fallback_seed(generation_dir, std::move(*document)); !applied) {
    VQ_WARN(kLogTarget, "the fallback seed could not be written", {"error", applied.error().display()});
    return std::unexpected(applied.error().error == cs::ConfigStoreError::Case::SeedTargetOccupied
                               ? SeedApplyError::config_in_use
                               : SeedApplyError::seed_write_failed);
  }
  VQ_INFO(kLogTarget, "fallback seed applied");
  remove_seed(seed_path);
  return SeedApplication::applied;
}

}  // namespace desktop_core::import::generation_writer
