#include "core/import/fallback.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/log/log.hpp"
#include "core/store/atomic_file.hpp"
#include "core/util/unique_fd.hpp"

namespace desktop_core::import::fallback {

namespace {

namespace fs = std::filesystem;
namespace af = store::atomic_file;
using dir_port::DirIdentity;
using dir_port::FoundEntry;
using util::UniqueFd;
using util::secret::SecretBytes;

// What the look at config.json found, before the directory is identified again.
struct Found {
  enum class Kind : std::uint8_t { bytes, cautious, no_config, none };
  Kind kind = Kind::none;
  std::string_view cause;  // cautious
  SecretBytes bytes;       // bytes
};

Found none() { return {}; }
Found cautious(std::string_view cause) { return {Found::Kind::cautious, cause, {}}; }

// config.json opened by name in the listed directory, without following a link or waiting on a FIFO.
UniqueFd open_config(int dir, int extra_flags) {
  return UniqueFd(::openat(dir, std::string(kProfileConfig).c_str(),
                           O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | extra_flags));
}

// The listed entry stands for a link: cautious when the link itself is still the listed entry, else none.
Found link_in_place(const dir_port::DirPort& port, int dir, const FoundEntry& listed) {
  const UniqueFd link = open_config(dir, O_PATH);
  if (!link.valid()) return none();
  const auto id = port.file_id(link.get());
  if (!id || id->file_id != listed.file_id) return none();
  return cautious("config_not_a_file");
}

// A listed config.json that is no directory: the file itself, read whole within the cap.
Found read_listed(const dir_port::DirPort& port, int dir, const FoundEntry& listed) {
  const UniqueFd file = open_config(dir, O_RDONLY);
  if (!file.valid()) return errno == ELOOP ? link_in_place(port, dir, listed) : none();
  const auto id = port.file_id(file.get());
  if (!id || id->file_id != listed.file_id) return none();
  struct stat meta{};
  if (::fstat(file.get(), &meta) != 0) return none();
  if (!S_ISREG(meta.st_mode)) return cautious("config_not_a_file");
  const auto size = static_cast<std::uint64_t>(meta.st_size);
  if (size > af::STATE_FILE_CAP) return cautious("config_too_large");
  auto bytes = af::read_exact_bounded(file.get(), size, af::STATE_FILE_CAP);
  if (!bytes) {
    // It changed while read: over the cap now is the cautious seed, anything else a read that failed this time.
    struct stat after{};
    if (::fstat(file.get(), &after) == 0 && static_cast<std::uint64_t>(after.st_size) > af::STATE_FILE_CAP) {
      return cautious("config_too_large");
    }
    return none();
  }
  return {Found::Kind::bytes, {}, std::move(*bytes)};
}

Found look_at_config(const dir_port::DirPort& port, int dir) {
  const auto entry = port.find(dir, kProfileConfig);
  if (!entry) return none();
  if (!*entry) {
    // Not in the listing: only an open that finds nothing either says that there is no config.
    const UniqueFd file = open_config(dir, O_RDONLY);
    if (!file.valid() && errno == ENOENT) return {Found::Kind::no_config, {}, {}};
    return none();
  }
  if ((*entry)->is_directory) return cautious("config_not_a_file");
  return read_listed(port, dir, **entry);
}

ProfileRead cautious_answer(std::string_view cause) {
  VQ_WARN(kLogTarget, "electron profile gives a cautious fallback seed", {"cause", cause});
  return {ProfileRead::Kind::cautious, {}};
}

}  // namespace

ProfileSeed ProfileSeed::of(const store::config::ConfigDocument& document) {
  ProfileSeed seed;
  if (document.device_id && !document.device_id->empty()) seed.device_id = document.device_id;
  seed.ui_lang = document.ui_lang;
  seed.theme = document.theme;
  seed.auto_start = document.auto_start;
  seed.start_server_on_launch = document.start_server_on_launch;
  seed.settings_migrated_v1 = document.settings_migrated_v1;
  seed.dashboard_intro_shown_v1 = document.dashboard_intro_shown_v1;
  seed.setup_progress_stt_readiness_v2 = document.setup_progress_stt_readiness_v2;
  seed.setup_progress = document.setup_progress;
  return seed;
}

ProfileRead read_profile_seed(const fs::path& profile_dir, const dir_port::DirPort& port) {
  struct stat meta{};
  if (::lstat(profile_dir.c_str(), &meta) != 0) return {};
  if (!S_ISDIR(meta.st_mode)) return cautious_answer("profile_not_a_directory");

  std::optional<DirIdentity> before;
  Found found;
  {
    auto dir = port.open(profile_dir);
    if (!dir) return {};
    const auto id = port.identity(dir->get());
    if (!id) return {};
    before = *id;
    found = look_at_config(port, dir->get());
  }
  // The directory must still be the one that was read: only then does what it held count.
  {
    auto dir = port.open(profile_dir);
    if (!dir) return {};
    const auto id = port.identity(dir->get());
    if (!id || *id != *before) return {};
  }

  switch (found.kind) {
    case Found::Kind::none: return {};
    case Found::Kind::no_config: return {ProfileRead::Kind::no_config, {}};
    case Found::Kind::cautious: return cautious_answer(found.cause);
    case Found::Kind::bytes: break;
  }
  auto document = store::config::ConfigDocument::from_json(found.bytes.bytes());
  found.bytes.wipe();
  if (!document) return cautious_answer("config_not_a_config");
  return {ProfileRead::Kind::seed, ProfileSeed::of(*document)};
}

}  // namespace desktop_core::import::fallback
