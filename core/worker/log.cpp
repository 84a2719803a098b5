/*
 * Copies a worker's standard error into server.log and keeps that file and its numbered copies
 * bounded. A start goes through prepare_server_log, which rotates a full file and then opens a
 * fresh or existing one; pipe_stderr appends to such a handle and repeats the rotation while the
 * worker runs. Files are renamed under open descriptors, so a handle can outlive its name, and
 * is_file tells whether it still is the current server.log. The copy loop also looks for the
 * address-in-use word and reports it with the worker's generation.
 */
#include "core/worker/log.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/log/log.hpp"
#include "core/rt/select.hpp"
#include "core/util/append_file.hpp"

namespace desktop_core::worker::log {

namespace {

namespace io = util::io;
constexpr std::string_view kAddrInUse = "EADDRINUSE";

std::string_view kind_of(const io::IoError& error) { return io::kind_name(error.kind()); }

// server.log for appending, never through a link, directory or FIFO in its place.
std::expected<ServerLog, io::IoError> open_current(const std::filesystem::path& logs_dir) {
  auto file = util::append_file::open(server_log_path(logs_dir));
  if (!file) return std::unexpected(std::move(file.error()));
  // release() gives up the descriptor, so from here the ServerLog alone closes it.
  return ServerLog::adopt(file->release());
}

// Renames `from` over `to`; a missing `from` is no error. Answers false on a failure. rename(2) moves a link itself
// and replaces a link at `to`, so the chain is never written through a link.
bool shift(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) == 0 || errno == ENOENT) return true;
  return false;
}

}  // namespace

ServerLog& ServerLog::operator=(ServerLog&& other) noexcept {
  // Without this check a self-move would close the descriptor and then keep its stale number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ServerLog::~ServerLog() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, io::IoError> ServerLog::write_all(std::span<const char> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    // A signal before any byte was written is no failure; the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(io::IoError::last_os_error());
    // Zero bytes written for a non-empty span would repeat forever, so it is turned into an error.
    if (n == 0) return std::unexpected(io::IoError(io::ErrorKind::WriteZero));
    // After a short write only the rest remains: 100 bytes with 60 written leaves a span of 40. An
    // empty input never enters the loop and succeeds.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// Writes go straight to the file; there is nothing buffered to push.
std::expected<void, io::IoError> ServerLog::flush() { return {}; }

std::optional<std::uint64_t> ServerLog::size() const {
  struct stat info{};
  if (::fstat(fd_, &info) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

bool ServerLog::is_file(const std::filesystem::path& path) const {
  struct stat mine{};
  struct stat named{};
  // lstat: a link at `path` is never this file, even when it points at it.
  return ::fstat(fd_, &mine) == 0 && ::lstat(path.c_str(), &named) == 0 && mine.st_dev == named.st_dev &&
         mine.st_ino == named.st_ino;
}

std::filesystem::path server_log_path(const std::filesystem::path& logs_dir) { return logs_dir / "server.log"; }

std::filesystem::path rotated_log_path(const std::filesystem::path& logs_dir, int n) {
  return logs_dir / fmt::format("server.{}.log", n);
}

void rotate_server_log(const std::filesystem::path& logs_dir) {
  const auto fail = [] { VQ_DEBUG(kLogTarget, "worker log rotation failed"); };
  const std::filesystem::path oldest = rotated_log_path(logs_dir, kRotatedCopies);
  if (::unlink(oldest.c_str()) != 0 && errno != ENOENT) return fail();
  // Works from the oldest copy down so that each target name is already free: 4 to 5, 3 to 4, 2 to
  // 3, 1 to 2. Going upwards would overwrite copy 2 with copy 1. Stopping at the first failure
  // matters for the same reason: if 3 stays in place, moving 2 would replace it.
  for (int n = kRotatedCopies - 1; n >= 1; --n) {
    if (!shift(rotated_log_path(logs_dir, n), rotated_log_path(logs_dir, n + 1))) return fail();
  }
  // Unlike in the shifts, a missing server.log counts as a failure here.
  if (::rename(server_log_path(logs_dir).c_str(), rotated_log_path(logs_dir, 1).c_str()) != 0) return fail();
}

std::expected<ServerLog, io::IoError> prepare_server_log(const std::filesystem::path& logs_dir) {
  std::error_code made;
  std::filesystem::create_directories(logs_dir, made);
  // A directory that already exists sets no error, so this is reached only when the path could not
  // be made.
  if (made) {
    io::IoError error = io::IoError::from_errno(made.value());
    VQ_WARN(kLogTarget, "worker log could not be prepared", {"kind", kind_of(error)});
    return std::unexpected(std::move(error));
  }
  // Only a regular server.log is rotated: a link in its place is left where it is, and the open refuses it.
  struct stat info{};
  if (::lstat(server_log_path(logs_dir).c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
      static_cast<std::uint64_t>(info.st_size) >= kRotateBytes)
    rotate_server_log(logs_dir);
  // A failed rotation does not stop the start: the open then appends to the old, oversized file.
  auto opened = open_current(logs_dir);
  if (!opened) VQ_WARN(kLogTarget, "worker log could not be prepared", {"kind", kind_of(opened.error())});
  return opened;
}

bool contains_addr_in_use(std::span<const char> chunk) {
  return std::search(chunk.begin(), chunk.end(), kAddrInUse.begin(), kAddrInUse.end()) != chunk.end();
}

boost::asio::awaitable<void> pipe_stderr(StderrCopy copy) {
  std::vector<char> buffer(kCopyBufferBytes);
  // The end of the previous chunk, so that the word split across two reads is seen.
  std::string tail;
  bool capped = false;  // the file reached the limit and can no longer be rotated: chunks are dropped
  while (true) {
    // An empty result means the stop token ended the wait; a read that finished carries its own
    // error and byte count.
    auto read = co_await rt::cut(copy.stop, copy.stderr_pipe->read_some(buffer));
    if (!read) break;
    if (read->error == std::errc::interrupted) continue;
    if (read->error) {
      const io::IoError error = io::IoError::from_errno(read->error.value());
      VQ_DEBUG(kLogTarget, "worker stderr read failed", {"kind", kind_of(error)});
      break;
    }
    if (read->bytes == 0) break;
    const std::span<const char> chunk(buffer.data(), read->bytes);

    // The search comes before the log checks, so the word is noticed even when the log is off,
    // capped or given up.
    if (copy.port_watch && copy.port_watch->load() && copy.supervisor) {
      std::string joined = tail;
      // Nine bytes from each side are enough for a ten-byte word that crosses the border. With a
      // tail ending in "EADDR" and a chunk starting with "INUSE", neither holds the word but the
      // joined text does.
      joined.append(chunk.data(), std::min(chunk.size(), kAddrInUse.size() - 1));
      if (contains_addr_in_use(chunk) || contains_addr_in_use(joined))
        copy.supervisor->mark_port_in_use(copy.generation);
    }
    // The tail is kept up to date even while the watch is off, so a word that began before it was
    // switched on can still be matched. A chunk of nine bytes or more replaces the tail; a shorter
    // one is appended and the front trimmed: 7 old bytes plus 4 new make 11, and the first 2 go.
    const std::size_t keep = std::min(chunk.size(), kAddrInUse.size() - 1);
    if (keep == kAddrInUse.size() - 1) tail.clear();
    tail.append(chunk.end() - static_cast<std::ptrdiff_t>(keep), chunk.end());
    if (tail.size() > kAddrInUse.size() - 1) tail.erase(0, tail.size() - (kAddrInUse.size() - 1));

    // Going on without a log keeps the pipe drained.
    if (!copy.log || capped) continue;
    if (auto written = copy.log->write_all(chunk); !written) {
      VQ_WARN(kLogTarget, "worker log write failed; later stderr is discarded", {"kind", kind_of(written.error())});
      copy.log.reset();
      continue;
    }
    const auto size = copy.log->size();
    // The size is checked after the write, so a file just under the limit can pass it by up to one
    // buffer of 65,536 bytes. An unknown size only postpones the rotation to a later chunk.
    if (!size || *size < kRotateBytes) continue;
    const std::filesystem::path current = server_log_path(copy.logs_dir);
    if (!copy.logs_dir.empty() && copy.log->is_file(current)) {
      rotate_server_log(copy.logs_dir);
      auto next = open_current(copy.logs_dir);
      // The new handle is taken only if the old file really lost its name. After a failed rotation
      // the open yields the same full file, and switching to it would try a rotation again on
      // every chunk.
      if (next && !copy.log->is_file(current)) {
        copy.log = std::move(*next);
        continue;
      }
    }
    // Reached when the file was renamed away by someone else, has no known directory, or could not
    // be rotated or reopened. The flag is never cleared, so the warning below appears once per
    // copy task.
    capped = true;
    VQ_WARN(kLogTarget, "worker log reached its size limit; later stderr is discarded");
  }
  if (copy.log) {
    if (auto flushed = copy.log->flush(); !flushed)
      VQ_WARN(kLogTarget, "worker log flush failed", {"kind", kind_of(flushed.error())});
  }
}

std::string_view note_line(NoteReason reason) {
  switch (reason) {
    case NoteReason::packaged_worker_missing:
      return "worker command: the packaged worker is missing next to the app binary\n";
  }
  // Reached only by a value outside the enum; the empty line then writes nothing.
  return {};
}

void write_note(const std::filesystem::path& logs_dir, NoteReason reason) {
  auto file = prepare_server_log(logs_dir);
  if (!file) return;
  const std::string_view line = note_line(reason);
  if (auto written = file->write_all(line); !written) {
    VQ_WARN(kLogTarget, "worker log write failed; later stderr is discarded", {"kind", kind_of(written.error())});
  }
  if (auto flushed = file->flush(); !flushed)
    VQ_WARN(kLogTarget, "worker log flush failed", {"kind", kind_of(flushed.error())});
}

}  // namespace desktop_core::worker::log
