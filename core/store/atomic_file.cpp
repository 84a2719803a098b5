/*
 * Replaces state files in one step and reads them back under a size cap. New content goes into a
 * fresh temporary file beside the target, is synced, closed and then renamed over the target, with
 * a caller's hook asked at each step and able to stop the run. The rename divides the outcomes: a
 * stop before it removes the temporary and leaves the target alone, a stop after it reports a
 * replaced file whose durability is unconfirmed. Temporaries take their names from one
 * process-wide counter, and a sweep later finds leftovers by the same name pattern.
 */
#include "core/store/atomic_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/json/reader.hpp"
#include "core/util/unique_fd.hpp"

namespace desktop_core::store::atomic_file {

namespace fs = std::filesystem;
using util::io::ErrorKind;

namespace {

// Shared by all threads. Relaxed order is enough, because only the uniqueness of each fetched
// number matters and no other data is published through it.
std::atomic<std::uint64_t> g_temp_counter{0};

// Call it right after the failed system call, before another call can overwrite errno.
IoError errno_error() { return IoError::last_os_error(); }


// write may take fewer bytes than offered, so each round continues at `done`: of 10 bytes, if the
// first call takes 6, the next offers the 4 from offset 6. An empty span succeeds without any
// call.
std::expected<void, IoError> write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_error());
    }
    // Without this exit a zero result would leave `done` unchanged and the loop would never end.
    if (n == 0) return std::unexpected(IoError(ErrorKind::WriteZero, "failed to write whole buffer"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Only an interrupted call is repeated. Any other fsync error is final, since a later success
// would not prove that the earlier data reached the disk.
std::expected<void, IoError> sync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(errno_error());
  }
  return {};
}

bool retried_kind(int code) { return code == EACCES || code == EPERM || code == EBUSY; }

// "dir/" has an empty last component and "dir/.." ends in "..": neither names a file that a
// temporary could be named after and renamed to.
bool has_file_name(const fs::path& target) {
  fs::path name = target.filename();
  return !name.empty() && name != "." && name != "..";
}

}  // namespace

std::string_view display(StateFileError error) {
  switch (error) {
    case StateFileError::TooLarge: return "state file exceeds the size cap";
    case StateFileError::NotRegularFile: return "state path is not a regular file";
    case StateFileError::ChangedWhileRead: return "state file changed while it was read";
  }
  return "state file error";
}

std::string_view case_name(StateFileError error) {
  switch (error) {
    case StateFileError::TooLarge: return "TooLarge";
    case StateFileError::NotRegularFile: return "NotRegularFile";
    case StateFileError::ChangedWhileRead: return "ChangedWhileRead";
  }
  return "StateFileError";
}

// The enum travels as the payload, so a caller can still tell the cases apart although they share
// the InvalidData kind.
IoError state_file_io_error(StateFileError error) { return IoError::with_payload(ErrorKind::InvalidData, error); }

std::string_view display(WriteCapRefusal) { return "state file would exceed the size cap; nothing written"; }

std::string_view ReplaceOutcome::display() const {
  switch (kind_) {
    case Kind::Durable: return "";
    case Kind::NotDurable: return "state file replaced, durability not confirmed";
    case Kind::Failed: return "state file write failed before commit";
  }
  return "";
}

// An empty optional tells the writer to go on; an error returned by a hook stops it.
std::optional<IoError> accept_all_steps(Step, bool) { return std::nullopt; }

const RenameSystem& system_rename() {
  static const RenameSystem system{
      [](const fs::path& from, const fs::path& to) { return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno; },
      [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); },
  };
  return system;
}

// A missing file is a success with an empty optional, also when it vanishes between lstat and
// open. An existing empty file gives a buffer of length zero instead.
std::expected<std::optional<SecretBytes>, IoError> read_capped(const fs::path& path, std::size_t cap) {
  struct stat meta {};
  if (::lstat(path.c_str(), &meta) != 0) {
    if (errno == ENOENT) return std::optional<SecretBytes>();
    return std::unexpected(errno_error());
  }
  // A link is refused whatever it leads to: state files are never read through one.
  if (!S_ISREG(meta.st_mode)) return std::unexpected(state_file_io_error(StateFileError::NotRegularFile));

  // The path may have changed since lstat: O_NOFOLLOW turns a link into ELOOP, O_NONBLOCK keeps
  // the open from hanging on a FIFO, and O_NOCTTY keeps a terminal from becoming the controlling
  // one.
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (raw < 0) {
    if (errno == ENOENT) return std::optional<SecretBytes>();
    if (errno == ELOOP) return std::unexpected(state_file_io_error(StateFileError::NotRegularFile));
    return std::unexpected(errno_error());
  }
  util::UniqueFd fd(raw);
  // Type and size are taken again from the descriptor, so that they describe the file actually
  // opened.
  if (::fstat(fd.get(), &meta) != 0) return std::unexpected(errno_error());
  if (!S_ISREG(meta.st_mode)) return std::unexpected(state_file_io_error(StateFileError::NotRegularFile));

  auto bytes = read_exact_bounded(fd.get(), static_cast<std::uint64_t>(meta.st_size), cap);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return std::optional<SecretBytes>(std::move(*bytes));
}

// With size 100 the buffer holds 101 bytes: an unchanged file fills 100, a grown one 101, a
// shrunken one fewer, and the last two answer ChangedWhileRead. The cap is checked before the
// allocation; a size equal to it passes.
std::expected<SecretBytes, IoError> read_exact_bounded(int fd, std::uint64_t size, std::size_t cap) {
  if (size > cap) return std::unexpected(state_file_io_error(StateFileError::TooLarge));
  // One byte more than expected: a file that grew fills it and is noticed.
  SecretBytes buffer(static_cast<std::size_t>(size) + 1);
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    ssize_t n = ::read(fd, buffer.data() + filled, buffer.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_error());
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled != size) return std::unexpected(state_file_io_error(StateFileError::ChangedWhileRead));
  buffer.resize(filled);
  return buffer;
}

// A count equal to the cap passes. replace_atomically does not ask this itself, so a caller that
// wants the cap calls it first.
std::expected<void, IoError> check_size_cap(std::size_t count) {
  if (count > STATE_FILE_CAP) {
    return std::unexpected(IoError::with_payload(ErrorKind::InvalidData, WriteCapRefusal::WouldExceedCap));
  }
  return {};
}

// "state.json", 42 and 7 give "state.json.tmp-42-7". sweep_temp_files searches for the ".tmp-"
// part, so the two must change together.
std::string temp_name(std::string_view file_name, std::uint64_t pid, std::uint64_t counter) {
  return fmt::format("{}.tmp-{}-{}", file_name, pid, counter);
}

std::uint64_t peek_temp_counter() { return g_temp_counter.load(std::memory_order_relaxed); }

// The hook sees Begin, Created, Written, Closed and Renamed in that order. `failed` means this
// call did not replace the target; `not_durable` means the target already holds the new bytes.
ReplaceOutcome replace_atomically(const fs::path& target, std::span<const std::uint8_t> bytes, bool keep_parent,
                                  std::uint32_t rename_retries, const StepHook& hook, const RenameSystem& rename) {
  if (!has_file_name(target)) {
    return ReplaceOutcome::failed(IoError(ErrorKind::InvalidInput, "state file path has no file name"));
  }
  const std::string file_name = target.filename().string();
  fs::path parent = target.parent_path();
  const bool parent_missing = parent.empty();
  // A bare name such as "state.json" has no parent part, so the current directory is used; the
  // hook still learns of it through `parent_missing`.
  if (parent_missing) parent = ".";

  if (auto stop = hook(Step::Begin, parent_missing)) return ReplaceOutcome::failed(std::move(*stop));

  if (!keep_parent) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return ReplaceOutcome::failed(IoError::from_errno(ec.value()));
  }

  const auto pid = static_cast<std::uint64_t>(::getpid());
  fs::path temp;
  int raw = -1;
  std::optional<IoError> last_taken;
  for (unsigned attempt = 0; attempt < kTempNameTries; ++attempt) {
    std::uint64_t counter = g_temp_counter.fetch_add(1, std::memory_order_relaxed);
    // The temporary sits in the target's directory because rename cannot cross file systems.
    temp = parent / temp_name(file_name, pid, counter);
    // O_EXCL refuses any existing name, even a link, so no other file is written into; a taken
    // name moves on to the next counter. The 0600 mode stays with the file when it becomes the
    // target.
    raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
    if (raw >= 0) break;
    if (errno != EEXIST) return ReplaceOutcome::failed(errno_error());
    last_taken = errno_error();
  }
  if (raw < 0) return ReplaceOutcome::failed(std::move(*last_taken));

  auto remove_temp = [&temp] { ::unlink(temp.c_str()); };
  {
    util::UniqueFd fd(raw);
    std::optional<IoError> failure = hook(Step::Created, parent_missing);
    if (!failure) {
      if (auto written = write_all(fd.get(), bytes); !written) failure = std::move(written.error());
    }
    if (!failure) failure = hook(Step::Written, parent_missing);
    // The sync has to precede the rename, or a crash could leave the target's name on a file whose
    // content never reached the disk.
    if (!failure) {
      if (auto synced = sync_fd(fd.get()); !synced) failure = std::move(synced.error());
    }
    if (failure) {
      fd.reset();
      remove_temp();
      return ReplaceOutcome::failed(std::move(*failure));
    }
  }

  if (auto stop = hook(Step::Closed, parent_missing)) {
    remove_temp();
    return ReplaceOutcome::failed(std::move(*stop));
  }
  if (auto renamed = rename_with_retry(temp, target, rename_retries, rename); !renamed) {
    remove_temp();
    return ReplaceOutcome::failed(std::move(renamed.error()));
  }
  // The temporary's name is gone by now, so there is nothing to remove and the replacement stands.
  if (auto stop = hook(Step::Renamed, parent_missing)) return ReplaceOutcome::not_durable(std::move(*stop));
  return ReplaceOutcome::durable();
}

ReplaceOutcome replace_atomically(const fs::path& target, std::string_view bytes, bool keep_parent,
                                  std::uint32_t rename_retries, const StepHook& hook, const RenameSystem& rename) {
  return replace_atomically(target, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                            keep_parent, rename_retries, hook, rename);
}

ReplaceOutcome replace_quick(const fs::path& target, std::span<const std::uint8_t> bytes) {
  return replace_atomically(target, bytes, false, kQuickRenameRetries, accept_all_steps);
}

ReplaceOutcome replace_quick(const fs::path& target, std::string_view bytes) {
  return replace_atomically(target, bytes, false, kQuickRenameRetries, accept_all_steps);
}

// `retries` counts the attempts after the first: 3 allows four renames with three pauses, 0 a
// single one. The pause holds up the calling thread.
std::expected<void, IoError> rename_with_retry(const fs::path& from, const fs::path& to, std::uint32_t retries,
                                               const RenameSystem& rename) {
  for (std::uint32_t made = 0;; ++made) {
    int code = rename.rename(from, to);
    if (code == 0) return {};
    if (made == retries || !retried_kind(code)) return std::unexpected(IoError::from_errno(code));
    rename.sleep(kRenamePause);
  }
}

std::expected<std::size_t, IoError> sweep_temp_files(const fs::path& directory, std::string_view file_name) {
  return sweep_temp_files(directory, file_name, std::chrono::system_clock::now());
}

// A missing directory counts as nothing to sweep. Entries that cannot be examined or removed are
// passed over and not counted.
std::expected<std::size_t, IoError> sweep_temp_files(const fs::path& directory, std::string_view file_name,
                                                     std::chrono::system_clock::time_point now) {
  int raw = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (raw < 0) {
    if (errno == ENOENT) return std::size_t{0};
    return std::unexpected(errno_error());
  }
  DIR* listing = ::fdopendir(raw);
  if (listing == nullptr) {
    // The error is saved before close can change errno. Only on this path is `raw` still ours to
    // close; after a successful fdopendir, closedir does it.
    IoError error = errno_error();
    ::close(raw);
    return std::unexpected(std::move(error));
  }
  const int dir_fd = ::dirfd(listing);
  const std::string prefix = std::string(file_name) + ".tmp-";
  const auto now_s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::size_t removed = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) break;  // the end, or an entry that cannot be read: the count so far stands
    std::string_view name(entry->d_name);
    if (!name.starts_with(prefix) || !json::is_valid_utf8(name)) continue;
    struct stat meta {};
    if (::fstatat(dir_fd, entry->d_name, &meta, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(meta.st_mode)) continue;
    // A young entry may be a write in progress in this or another process.
    const auto age = now_s - static_cast<std::int64_t>(meta.st_mtim.tv_sec);
    // An entry dated in the future has a negative age and is therefore kept too.
    if (age < kSweepMinAge.count()) continue;
    if (::unlinkat(dir_fd, entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(listing);
  return removed;
}

// With prefix "old-" and time 1000 the names tried are old-1000.json, old-1000-1.json and so on up
// to old-1000-15.json, all in the file's own directory. The path actually used is returned.
std::expected<fs::path, IoError> move_aside(const fs::path& file, std::string_view prefix, std::uint64_t now_ms) {
  constexpr unsigned kNames = 16;
  struct stat st{};
  if (::lstat(file.c_str(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
  for (unsigned n = 0; n < kNames; ++n) {
    const std::string name = n == 0 ? fmt::format("{}{}.json", prefix, now_ms) : fmt::format("{}{}-{}.json", prefix, now_ms, n);
    const fs::path candidate = file.parent_path() / name;
    // rename would silently replace an existing file, so a taken name is skipped; lstat counts a
    // dangling link as taken as well.
    if (::lstat(candidate.c_str(), &st) == 0) continue;
    if (errno != ENOENT) return std::unexpected(IoError::from_errno(errno));
    if (auto moved = rename_with_retry(file, candidate, kQuickRenameRetries); !moved) {
      return std::unexpected(std::move(moved.error()));
    }
    return candidate;
  }
  return std::unexpected(IoError(util::io::ErrorKind::AlreadyExists, "every name to set the file aside is taken"));
}

}  // namespace desktop_core::store::atomic_file
