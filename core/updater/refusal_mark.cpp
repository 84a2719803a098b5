/*
 * Keeps a small JSON record of a refused stage (a version, a place code and a count) in one file,
 * and readies the directory for downloads. Writing goes through encode_mark and reading through
 * parse_mark, which accepts only the exact shape that encode_mark produces. The store logs its
 * failures and returns none of them, so a caller sees an unreadable mark as no mark;
 * prepare_updates_dir does return its errors.
 */
#include "core/updater/refusal_mark.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "core/json/reader.hpp"
#include "core/log/log.hpp"
#include "core/store/atomic_file.hpp"
#include "core/util/unique_fd.hpp"

namespace desktop_core::updater::refusal_mark {

namespace fs = std::filesystem;
using util::io::ErrorKind;
using util::io::IoError;

namespace {

// Indexed by the value of Place, so the order must follow that enumeration. The names are also
// what the file holds: after a rename, a mark written earlier no longer parses.
constexpr std::array<std::string_view, 5> kPlaces = {"candidates_dir_failed", "candidates_dir_moved",
                                                     "candidate_unbound", "sentinel_failed", "sentinel_unbound"};

class FileMarkStore final : public RefusalMarkStore {
 public:
  explicit FileMarkStore(fs::path path) : path_(std::move(path)) {}

  std::optional<RefusalMark> read() override {
    auto bytes = store::atomic_file::read_capped(path_, kMarkCap);
    // A read that succeeds but holds nothing gives none without a warning; a failed read, or bytes
    // that parse_mark refuses, gives none with one.
    if (bytes && !*bytes) return std::nullopt;
    std::optional<RefusalMark> mark = bytes ? parse_mark((*bytes)->view()) : std::nullopt;
    if (!mark) {
      VQ_WARN(kLogTarget, "updater: the stage refusal mark is not one; it counts as none",
              {"code", "refusal_mark_unreadable"});
    }
    return mark;
  }

  void write(const RefusalMark& mark) override {
    const std::string text = encode_mark(mark);
    const auto outcome = store::atomic_file::replace_quick(path_, text);
    if (outcome.kind() != store::atomic_file::ReplaceOutcome::Kind::Durable) {
      VQ_WARN(kLogTarget, "updater: the stage refusal mark was not written", {"code", "refusal_mark_write_failed"});
    }
  }

  void clear() override {
    // A file that is already gone counts as cleared, so clear may be repeated.
    if (::unlink(path_.c_str()) == 0 || errno == ENOENT) return;
    VQ_WARN(kLogTarget, "updater: the stage refusal mark was not removed", {"code", "refusal_mark_clear_failed"});
  }

 private:
  const fs::path path_;
};

}  // namespace

std::string_view display(Place place) {
  const auto index = static_cast<std::size_t>(place);
  return index < kPlaces.size() ? kPlaces[index] : kPlaces[0];
}

std::optional<Place> place_named(std::string_view name) {
  for (std::size_t i = 0; i < kPlaces.size(); ++i) {
    if (kPlaces[i] == name) return static_cast<Place>(i);
  }
  return std::nullopt;
}

std::string encode_mark(const RefusalMark& mark) {
  // Doubled braces are fmt's escape for one. The values go in without JSON escaping, so neither
  // the version text nor a place name may come to hold a quote or a backslash.
  return fmt::format(R"({{"version":"{}","code":"{}","count":{}}})", mark.version.fmt(), display(mark.code),
                     mark.count);
}

std::optional<RefusalMark> parse_mark(std::string_view bytes) {
  if (!bytes.starts_with('{')) return std::nullopt;
  json::Options options;
  options.duplicates = json::Duplicates::refuse;
  // UTF-8 is the reader's first check.
  const auto read = json::parse(bytes, options);
  if (!read) return std::nullopt;
  const json::Object* object = read->if_object();
  // Three members, none repeated (the reader refuses that), all three named: each exactly once.
  if (object == nullptr || object->size() != 3) return std::nullopt;
  const json::Value* version = object->find("version");
  const json::Value* code = object->find("code");
  const json::Value* count = object->find("count");
  if (version == nullptr || code == nullptr || count == nullptr) return std::nullopt;
  const std::string* version_text = version->if_string();
  const std::string* code_text = code->if_string();
  const std::uint64_t* count_value = count->if_u64();
  if (version_text == nullptr || code_text == nullptr || count_value == nullptr || *count_value > 255) {
    return std::nullopt;
  }
  const auto parsed_version = util::version::Version::parse(*version_text);
  const auto place = place_named(*code_text);
  // Only the counts 1 and 2 are accepted; a mark written with another count reads back as none.
  if (!parsed_version || !place || (*count_value != 1 && *count_value != 2)) return std::nullopt;
  return RefusalMark{*parsed_version, static_cast<std::uint8_t>(*count_value), *place};
}

fs::path mark_file_name(const fs::path& staging_dir) { return staging_dir / kMarkFileName; }

std::shared_ptr<RefusalMarkStore> file_mark_store(fs::path path) {
  return std::make_shared<FileMarkStore>(std::move(path));
}

// Creates the directory if needed, then removes its links and plain files, keeping real
// subdirectories and the mark file. The first failure ends the sweep, with earlier removals
// already done.
std::expected<void, IoError> prepare_updates_dir(const fs::path& dir) {
  std::error_code created;
  fs::create_directories(dir, created);
  if (created) return std::unexpected(IoError::from_errno(created.value()));
  // Opened without following a final link, and every entry is handled through this descriptor, so a directory
  // swapped for a link meanwhile is never walked.
  const int raw = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) {
    if (errno == ELOOP || errno == ENOTDIR) {
      return std::unexpected(IoError(ErrorKind::InvalidInput, "the download directory is not a plain directory"));
    }
    return std::unexpected(IoError::last_os_error());
  }
  util::UniqueFd base(raw);
  // fdopendir takes over the descriptor it is given and closedir closes it, so the stream gets a
  // duplicate and base stays open for fstatat and unlinkat.
  const int listed = ::fcntl(base.get(), F_DUPFD_CLOEXEC, 0);
  if (listed < 0) return std::unexpected(IoError::last_os_error());
  DIR* stream = ::fdopendir(listed);
  if (stream == nullptr) {
    // Taken before close, which may overwrite errno.
    const IoError error = IoError::last_os_error();
    ::close(listed);
    return std::unexpected(error);
  }
  const std::unique_ptr<DIR, int (*)(DIR*)> closing(stream, ::closedir);
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(IoError::last_os_error());
      return {};
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat meta {};
    if (::fstatat(base.get(), entry->d_name, &meta, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(IoError::last_os_error());
    }
    // Tested before the mark's name is considered, so a link bearing that name is removed too.
    if (S_ISLNK(meta.st_mode)) {
      if (::unlinkat(base.get(), entry->d_name, 0) != 0 && ::unlinkat(base.get(), entry->d_name, AT_REMOVEDIR) != 0) {
        return std::unexpected(IoError::last_os_error());
      }
    } else if (!S_ISDIR(meta.st_mode) && name != kMarkFileName) {
      if (::unlinkat(base.get(), entry->d_name, 0) != 0) return std::unexpected(IoError::last_os_error());
    }
  }
}

}  // namespace desktop_core::updater::refusal_mark
