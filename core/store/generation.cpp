/*
 * Decides which generation directory of a data directory is in use, and moves generations in and
 * out under that decision. The pointer file `current` is the authority: write_current sets it,
 * read_current classifies it, and select_generation falls back to a candidate id or to a first
 * install's intent only when the pointer does not lead to a real directory. Every state lives on
 * disk, so each function looks at the paths again instead of keeping a cache. Ordinary outcomes
 * such as "nothing there" come back as values, while unexpected system errors become an IoError or
 * count against the directory.
 */
#include "core/store/generation.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/json/reader.hpp"
#include "core/store/config.hpp"
#include "core/store/config_store.hpp"
#include "core/store/generation/first_install.hpp"
#include "core/util/crash_point.hpp"

namespace desktop_core::store::generation {

namespace {

namespace fs = std::filesystem;
using util::io::ErrorKind;
using util::io::IoError;

// Upper-case digits are refused, so one id has just one spelling and can be compared as plain text
// with directory names.
bool is_hex_lower(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The groups of 8-4-4-4-12 digits put the dashes at 8, 13, 18 and 23 and the variant digit at 19.
// The length test comes first because callers index position 14 after this returns true. A text
// that passes holds no slash, dot or quote, so it is one path component and needs no escaping in
// JSON.
bool is_lower_uuid_shape(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !is_hex_lower(text[i])) return false;
  }
  const char variant = text[19];
  return variant == '8' || variant == '9' || variant == 'a' || variant == 'b';
}

// Uses lstat, so a link at the last component is reported as a link; links in earlier components
// are still followed. The error side carries the bare errno, which lets callers tell ENOENT from
// real failures.
std::expected<struct stat, int> link_status(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(errno);
  return st;
}

IoError not_real(std::string_view text) { return IoError(ErrorKind::InvalidInput, std::string(text)); }

constexpr std::string_view kNotRealText = "generation directory is not a real directory";

// The system calls that change the layout, failing as a test build's fault layer asks.
int unlink_path(const fs::path& path) {
  // errno is set by hand so that an injected failure looks to callers just like a failed system
  // call: -1, with the reason in errno.
  if (const int code = VQ_FILE_FAULT(remove)) {
    errno = code;
    return -1;
  }
  return ::unlink(path.c_str());
}

int remove_dir(const fs::path& path) {
  if (const int code = VQ_FILE_FAULT(remove)) {
    errno = code;
    return -1;
  }
  return ::rmdir(path.c_str());
}

int make_dir(const fs::path& path) {
  if (const int code = VQ_FILE_FAULT(make_dir)) {
    errno = code;
    return -1;
  }
  return ::mkdir(path.c_str(), 0700);
}

// A parsed config file that shows no use, or a missing one.
bool config_file_is_fresh(const fs::path& path) {
  auto st = link_status(path);
  // Only a file that is certainly missing counts as fresh; a permission error, for example, counts
  // as used.
  if (!st) return st.error() == ENOENT;
  if (S_ISDIR(st->st_mode) || S_ISLNK(st->st_mode)) return false;
  auto read = atomic_file::read_capped(path, atomic_file::STATE_FILE_CAP);
  if (!read) return false;
  // The file can vanish between the lstat and the read, and then it is missing after all.
  if (!*read) return true;
  auto doc = config::ConfigDocument::from_json((*read)->bytes());
  (*read)->wipe();
  // A file that does not parse is not fresh, since it may hold something of the user's that cannot
  // be read.
  return doc && !doc->holds_config();
}

}  // namespace

bool is_generation_id(std::string_view text) { return is_lower_uuid_shape(text) && text[14] == '4'; }

// Wider than is_generation_id: a text with "7" at position 14 is a device id here but not a
// generation id.
bool is_device_id(std::string_view text) { return is_lower_uuid_shape(text) && text[14] >= '1' && text[14] <= '8'; }

// Absent is reported only for a missing file; a read error or any other content is Unusable, and
// callers treat the two very differently.
CurrentState read_current(const fs::path& data_dir) {
  auto read = atomic_file::read_capped(data_dir / kCurrentFile, kCurrentCap);
  if (!read) return {CurrentState::Kind::Unusable, {}};
  if (!*read) return {CurrentState::Kind::Absent, {}};
  util::secret::SecretBytes bytes = std::move(**read);
  std::string_view text = bytes.view();
  // Takes off one line feed at most: the 37 bytes of write_current leave a 36-character id, while
  // an id followed by two line feeds stays 37 long and is Unusable.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  CurrentState out{CurrentState::Kind::Unusable, {}};
  // The id is copied out here because text is a view into bytes, which are wiped next.
  if (is_generation_id(text)) out = {CurrentState::Kind::Current, std::string(text)};
  bytes.wipe();
  return out;
}

atomic_file::ReplaceOutcome write_current(const fs::path& data_dir, std::string_view id,
                                          const atomic_file::StepHook& steps) {
  std::string bytes(id);
  bytes += '\n';
  return atomic_file::replace_atomically(data_dir / kCurrentFile, bytes, false, atomic_file::kQuickRenameRetries,
                                         steps);
}

fs::path generation_dir(const fs::path& data_dir, std::string_view id) { return data_dir / kGenDir / fs::path(id); }

bool is_real_directory(const fs::path& path) {
  auto st = link_status(path);
  return st && S_ISDIR(st->st_mode);
}

// gen/ is tested on its own because the lstat of gen/<id> would follow a link standing at gen/.
bool is_generation_dir(const fs::path& data_dir, std::string_view id) {
  return is_real_directory(data_dir / kGenDir) && is_real_directory(generation_dir(data_dir, id));
}

bool gen_dir_exists(const fs::path& data_dir) {
  auto st = link_status(data_dir / kGenDir);
  // An lstat error other than ENOENT counts as existing, so that an unreadable gen/ is never taken
  // for a new profile.
  return st || st.error() != ENOENT;
}

bool is_profile_fresh(const fs::path& data_dir, std::string_view id) {
  const fs::path dir = generation_dir(data_dir, id);
  // Quarantine copies mean there was once a config worth keeping, even if both config files are
  // gone now.
  if (config_store::has_quarantine_copies(dir)) return false;
  return config_file_is_fresh(dir / config_store::kConfigFile) && config_file_is_fresh(dir / config_store::kBackupFile);
}

GenerationChoice select_generation(const fs::path& data_dir, std::optional<std::string_view> candidate,
                                   bool scan_forbidden, GenerationChecks& checks) {
  const GenerationChoice unresolved{GenerationChoice::Kind::Unresolved, {}};
  const CurrentState pointer = read_current(data_dir);
  // A pointer to a real directory wins outright; neither the candidate nor the journals are asked.
  if (pointer.kind == CurrentState::Kind::Current && is_generation_dir(data_dir, pointer.id)) {
    return {GenerationChoice::Kind::Use, pointer.id};
  }
  // A given candidate settles the matter either way. If it fails a test the answer is Unresolved,
  // never Fresh, because its very existence says a profile was in use before.
  if (candidate) {
    if (is_generation_id(*candidate) && is_generation_dir(data_dir, *candidate) && checks.config_parses(*candidate) &&
        checks.journal_verdict(*candidate) <= 3) {
      return {GenerationChoice::Kind::Use, std::string(*candidate)};
    }
    return unresolved;
  }
  if (pointer.kind == CurrentState::Kind::Absent && !gen_dir_exists(data_dir)) {
    return {GenerationChoice::Kind::Fresh, {}};
  }
  // Also stops a pointer that names a generation whose directory is gone: its kind is Current, and
  // starting fresh would hide that loss.
  if (pointer.kind != CurrentState::Kind::Absent || scan_forbidden) return unresolved;

  // A leftover of an interrupted first install may stand there alone.
  const auto intent = first_install::read_intent(data_dir);
  if (intent.kind != first_install::IntentState::Kind::Id) return unresolved;
  const fs::path gen = data_dir / kGenDir;
  if (!is_real_directory(gen)) return unresolved;
  std::error_code ec;
  fs::directory_iterator it(gen, ec);
  if (ec) return unresolved;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // One entry besides the intent's own id is enough to give up, since nothing explains it.
    if (it->path().filename() != intent.id) return unresolved;
  }
  // A failing increment turns the iterator into the end iterator, so the loop ends as if complete;
  // only ec tells that the listing was cut short.
  if (ec) return unresolved;
  const fs::path own = gen / intent.id;
  auto st = link_status(own);
  // The directory may be missing, when the install stopped between writing its intent and making
  // the directory. If it is there, it must be real and unused.
  if (st) {
    if (!S_ISDIR(st->st_mode) || !is_profile_fresh(data_dir, intent.id)) return unresolved;
  } else if (st.error() != ENOENT) {
    return unresolved;
  }
  if (checks.named_by_journal(intent.id)) return unresolved;
  return {GenerationChoice::Kind::Fresh, {}};
}

std::expected<InstallAnswer, IoError> install_generation_dir(const fs::path& data_dir, const fs::path& staged,
                                                             std::string_view id) {
  auto staged_st = link_status(staged);
  if (!staged_st) return std::unexpected(IoError::from_errno(staged_st.error()));
  if (!S_ISDIR(staged_st->st_mode)) return InstallAnswer::not_real_directory;
  const fs::path gen = data_dir / kGenDir;
  auto gen_st = link_status(gen);
  if (gen_st) {
    if (!S_ISDIR(gen_st->st_mode)) return InstallAnswer::not_real_directory;
  } else if (gen_st.error() == ENOENT) {
    std::error_code ec;
    fs::create_directories(data_dir, ec);
    if (ec) return std::unexpected(IoError::from_errno(ec.value()));
    // EEXIST is accepted because another maker may have come first; the check that follows decides
    // whether what stands there is a real directory.
    if (make_dir(gen) != 0 && errno != EEXIST) return std::unexpected(IoError::last_os_error());
    if (!is_real_directory(gen)) return InstallAnswer::not_real_directory;
  } else {
    return std::unexpected(IoError::from_errno(gen_st.error()));
  }
  const fs::path target = gen / fs::path(id);
  auto target_st = link_status(target);
  // Anything at the target counts, even a file or a link. The test is needed because rename would
  // silently replace an empty directory.
  if (target_st) return InstallAnswer::taken;
  if (target_st.error() != ENOENT) return std::unexpected(IoError::from_errno(target_st.error()));
  if (auto moved = atomic_file::rename_with_retry(staged, target, atomic_file::kQuickRenameRetries); !moved) {
    return std::unexpected(std::move(moved.error()));
  }
  return InstallAnswer::installed;
}

// The source is looked up before the destination, so a missing generation answers false even when
// the destination is unusable.
std::expected<bool, IoError> move_generation_out(const fs::path& data_dir, std::string_view id,
                                                 const fs::path& destination) {
  const fs::path gen = data_dir / kGenDir;
  auto gen_st = link_status(gen);
  if (!gen_st) {
    if (gen_st.error() == ENOENT) return false;
    return std::unexpected(IoError::from_errno(gen_st.error()));
  }
  if (!S_ISDIR(gen_st->st_mode)) return std::unexpected(not_real(kNotRealText));
  const fs::path source = gen / fs::path(id);
  auto source_st = link_status(source);
  if (!source_st) {
    if (source_st.error() == ENOENT) return false;
    return std::unexpected(IoError::from_errno(source_st.error()));
  }
  if (!is_real_directory(destination)) return std::unexpected(not_real(kNotRealText));
  const fs::path target = destination / fs::path(id);
  auto target_st = link_status(target);
  if (target_st) return std::unexpected(IoError(ErrorKind::AlreadyExists, "the destination already holds the id"));
  if (target_st.error() != ENOENT) return std::unexpected(IoError::from_errno(target_st.error()));
  if (auto moved = atomic_file::rename_with_retry(source, target, atomic_file::kQuickRenameRetries); !moved) {
    return std::unexpected(std::move(moved.error()));
  }
  return true;
}

// Does nothing unless the pointer still names this id, so a caller with an outdated id cannot
// remove a newer pointer.
std::expected<bool, IoError> remove_current_if(const fs::path& data_dir, std::string_view id) {
  const CurrentState pointer = read_current(data_dir);
  if (pointer.kind != CurrentState::Kind::Current || pointer.id != id) return false;
  if (unlink_path(data_dir / kCurrentFile) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(IoError::last_os_error());
  }
  return true;
}

std::expected<bool, IoError> remove_unusable_current(const fs::path& data_dir) {
  if (read_current(data_dir).kind != CurrentState::Kind::Unusable) return false;
  const fs::path path = data_dir / kCurrentFile;
  // unlink cannot remove a directory, so this case gets an error of its own.
  if (is_real_directory(path)) return std::unexpected(IoError(ErrorKind::InvalidInput, "current is a directory"));
  if (unlink_path(path) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(IoError::last_os_error());
  }
  return true;
}

std::expected<bool, IoError> remove_empty_gen_dir(const fs::path& data_dir) {
  const fs::path gen = data_dir / kGenDir;
  if (!is_real_directory(gen)) return false;
  std::error_code ec;
  fs::directory_iterator it(gen, ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  if (it != fs::directory_iterator()) return false;
  if (remove_dir(gen) != 0) {
    // An entry may appear between the listing and the rmdir. rmdir refuses a directory that is not
    // empty, so this is the same answer as finding the entry in the listing.
    if (errno == ENOENT || errno == ENOTEMPTY || errno == EEXIST) return false;
    return std::unexpected(IoError::last_os_error());
  }
  return true;
}

bool read_fallback_origin(const fs::path& data_root, std::string_view id) {
  if (!is_generation_dir(data_root, id)) return false;
  const fs::path path = generation_dir(data_root, id) / kFallbackOriginFile;
  auto st = link_status(path);
  if (!st || S_ISDIR(st->st_mode) || S_ISLNK(st->st_mode)) return false;
  auto read = atomic_file::read_capped(path, 256);
  if (!read || !*read) return false;
  json::Options options;
  options.duplicates = json::Duplicates::refuse;
  auto parsed = json::parse((*read)->view(), options);
  (*read)->wipe();
  if (!parsed) return false;
  const json::Object* object = parsed->if_object();
  // With duplicate keys refused, two members plus the two successful lookups below prove that
  // there is nothing else in the object.
  if (object == nullptr || object->size() != 2) return false;
  const json::Value* schema = object->find("schema");
  const json::Value* generation = object->find("generation");
  // The id inside must match the directory, so a file carried over from another generation does
  // not count.
  return schema != nullptr && schema->if_u64() != nullptr && *schema->if_u64() == 1 && generation != nullptr &&
         generation->if_string() != nullptr && *generation->if_string() == id;
}

}  // namespace desktop_core::store::generation
