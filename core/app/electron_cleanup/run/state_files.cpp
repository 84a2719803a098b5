/*
 * Loads, replaces and sets aside the clean-up's small JSON files, with each system call going
 * through a StateFs so that a test can replace it. Reading looks at the path, opens it without
 * following a final link, asks the open descriptor for kind and size, and reads exactly that many
 * bytes under a cap before parsing. Failures are sorted on the way: a missing file, a damaged one
 * and one that could not be read stay distinct results for load_state's caller. Both writers build
 * their bytes in full first and then hand them to one atomic replace.
 */
#include "core/app/electron_cleanup/run/state_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"

namespace desktop_core::app::electron_cleanup::run {

namespace fs = std::filesystem;
namespace atomic_file = store::atomic_file;
using util::io::ErrorKind;

namespace {

// Links show up only through look, which uses lstat; fstat on a descriptor from open_read
// describes the opened file itself. FIFOs, sockets and devices all fall under other.
EntryKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::file;
  if (S_ISDIR(mode)) return EntryKind::directory;
  if (S_ISLNK(mode)) return EntryKind::link;
  return EntryKind::other;
}

// Not found, or a path through something that is not a directory: on Windows both are "not found".
bool not_found(const IoError& error) {
  return error.kind() == ErrorKind::NotFound || error.kind() == ErrorKind::NotADirectory;
}

// Owns one descriptor and closes it on every return path. Copying is deleted because a second
// owner would close the same number again, possibly after it had been reused.
class Closer {
 public:
  explicit Closer(int fd) : fd_(fd) {}
  ~Closer() { ::close(fd_); }
  Closer(const Closer&) = delete;
  Closer& operator=(const Closer&) = delete;

 private:
  int fd_;
};

// The bytes of a regular file opened without following a final link and read whole under the cap.
struct Read {
  enum class Kind : std::uint8_t { bytes, absent, not_a_file, over_cap, failed };
  Kind kind = Kind::failed;
  util::secret::SecretBytes bytes;
};

// The result kinds are finer than success or failure because load_state maps them differently:
// absent stays absent, not_a_file and over_cap become damaged, and failed becomes unreadable.
Read read_file(const fs::path& path, std::size_t cap, const StateFs& io) {
  const auto fd = io.open_read(path);
  if (!fd) {
    if (not_found(fd.error())) return {Read::Kind::absent, {}};
    // A link opened without following it: what Windows opens as a reparse point, which is then no file.
    if (fd.error().kind() == ErrorKind::FilesystemLoop) return {Read::Kind::not_a_file, {}};
    return {Read::Kind::failed, {}};
  }
  const Closer closer(*fd);
  // Asked of the descriptor and not of the path, so kind and size describe the very file that is
  // read, even if the name has been given to another one since.
  const auto attributes = io.attributes(*fd);
  if (!attributes) return {Read::Kind::failed, {}};
  if (attributes->kind != EntryKind::file) return {Read::Kind::not_a_file, {}};
  auto bytes = io.read_exact(*fd, attributes->size, cap);
  if (!bytes) {
    const auto* error = atomic_file::state_file_error_of(bytes.error());
    // Only TooLarge counts as over the cap; any other error of the exact read, such as a size that
    // changed meanwhile, ends as failed.
    const bool over = error != nullptr && *error == atomic_file::StateFileError::TooLarge;
    return {over ? Read::Kind::over_cap : Read::Kind::failed, {}};
  }
  return {Read::Kind::bytes, std::move(*bytes)};
}

ReplaceOutcome replace(const fs::path& target, std::string_view bytes, const StateFs& io) {
  // The argument counts retries after the first try, hence 5 - 1 = 4.
  return atomic_file::replace_atomically(target, bytes, /*keep_parent=*/false, kRenameAttempts - 1,
                                         atomic_file::accept_all_steps, io.renames());
}

StateLoad load(StateLoad::Kind kind) { return StateLoad{kind, std::nullopt}; }

}  // namespace

std::expected<EntryKind, IoError> StateFs::look(const fs::path& path) const {
  struct stat meta {};
  if (::lstat(path.c_str(), &meta) != 0) return std::unexpected(IoError::last_os_error());
  return kind_of(meta.st_mode);
}

std::expected<int, IoError> StateFs::open_read(const fs::path& path) const {
  // With O_NOFOLLOW a final link fails with ELOOP, which read_file reports as not_a_file.
  // O_NONBLOCK keeps the open of a FIFO without a writer from hanging, and O_NOCTTY keeps a
  // terminal from becoming the controlling one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  return fd;
}

std::expected<FileAttributes, IoError> StateFs::attributes(int fd) const {
  struct stat meta {};
  if (::fstat(fd, &meta) != 0) return std::unexpected(IoError::last_os_error());
  return FileAttributes{kind_of(meta.st_mode), static_cast<std::uint64_t>(meta.st_size)};
}

std::expected<util::secret::SecretBytes, IoError> StateFs::read_exact(int fd, std::uint64_t size,
                                                                      std::size_t cap) const {
  return atomic_file::read_exact_bounded(fd, size, cap);
}

const atomic_file::RenameSystem& StateFs::renames() const { return atomic_file::system_rename(); }

const StateFs& system_state_fs() {
  // Built on first use, which the language makes thread-safe, and alive until exit, so the default
  // arguments may hand out references to it.
  static const StateFs system;
  return system;
}

StateLoad load_state(const fs::path& dir, const StateFs& io) {
  const fs::path path = dir / kStateFileName;
  const auto kind = io.look(path);
  if (!kind) return load(not_found(kind.error()) ? StateLoad::Kind::absent : StateLoad::Kind::unreadable);
  // A link or directory is settled here without being opened. read_file checks the kind again,
  // because the entry can change between this look and the open.
  if (*kind != EntryKind::file) return load(StateLoad::Kind::damaged);
  Read read = read_file(path, kStateFileCap, io);
  switch (read.kind) {
    // The file was there at the look and gone at the open; that counts as absent, not as an error.
    case Read::Kind::absent: return load(StateLoad::Kind::absent);
    case Read::Kind::not_a_file:
    case Read::Kind::over_cap: return load(StateLoad::Kind::damaged);
    case Read::Kind::failed: return load(StateLoad::Kind::unreadable);
    case Read::Kind::bytes: break;
  }
  auto state = parse_state(read.bytes.view());
  if (!state) return load(StateLoad::Kind::damaged);
  return StateLoad{StateLoad::Kind::present, std::move(state)};
}

ReplaceOutcome write_state(const fs::path& dir, const CleanupState& state, const StateFs& io) {
  const auto bytes = encode_state(state);
  // An encoding refusal returns before the target is touched, so the previous document stays.
  if (!bytes) return ReplaceOutcome::failed(bytes.error());
  return replace(dir / kStateFileName, *bytes, io);
}

Presence blocked_marker_present(const fs::path& dir, const StateFs& io) {
  const auto kind = io.look(dir / kBlockedMarkerName);
  if (kind) return Presence::present;
  // Unknown is kept apart from absent so that a caller can tell a failed look, for example one
  // denied permission, from a marker that is not there.
  return not_found(kind.error()) ? Presence::absent : Presence::unknown;
}

ReplaceOutcome write_blocked_marker(const fs::path& dir, CleanupCode code, const StateFs& io) {
  json::Object marker;
  // The key must stay the one read_blocked_code looks up, and must stay the only one, since that
  // function refuses a marker with more.
  marker.push_back("code", name(code));
  std::string bytes;
  // A code's name is plain ASCII: the write cannot fail.
  (void)json::write_compact(json::Value(std::move(marker)), bytes);
  return replace(dir / kBlockedMarkerName, bytes, io);
}

std::optional<CleanupCode> read_blocked_code(const fs::path& dir, const StateFs& io) {
  const Read read = read_file(dir / kBlockedMarkerName, kBlockedMarkerCap, io);
  // All the failing kinds become none, so an empty result does not mean that there is no marker;
  // blocked_marker_present answers that question.
  if (read.kind != Read::Kind::bytes) return std::nullopt;
  json::Options options;
  options.duplicates = json::Duplicates::refuse;
  const auto marker = json::parse(read.bytes.view(), options);
  if (!marker) return std::nullopt;
  const json::Object* object = marker->if_object();
  if (object == nullptr || object->size() != 1) return std::nullopt;
  const json::Value* code = object->find("code");
  if (code == nullptr || code->if_string() == nullptr) return std::nullopt;
  return parse_code(*code->if_string());
}

std::expected<void, IoError> move_damaged_state(const fs::path& dir, const StateFs& io) {
  const int code = io.renames().rename(dir / kStateFileName, dir / kDamagedStateName);
  // The rename hands back its error number as the result, with 0 for success, so errno is not
  // consulted. A missing state document is reported as an error too.
  if (code != 0) return std::unexpected(IoError::from_errno(code));
  return {};
}

}  // namespace desktop_core::app::electron_cleanup::run
