#pragma once

// server.log: the worker's standard error, copied verbatim into the logs directory, rotated at 5 MiB into
// server.1.log (newest) to server.5.log (oldest).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/ipc/port.hpp"
#include "core/rt/cancel.hpp"
#include "core/util/io.hpp"

namespace desktop_core::worker::log {

inline constexpr std::string_view kLogTarget = "desktop_core::worker::log";
inline constexpr std::uint64_t kRotateBytes = 5'242'880;
inline constexpr int kRotatedCopies = 5;
inline constexpr std::size_t kCopyBufferBytes = 65'536;

// An open server.log in append mode. Move-only; closes the file when destroyed.
class ServerLog {
 public:
  // Takes ownership of `fd`.
  static ServerLog adopt(int fd) { return ServerLog(fd); }
  ServerLog(ServerLog&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  ServerLog& operator=(ServerLog&& other) noexcept;
  ServerLog(const ServerLog&) = delete;
  ServerLog& operator=(const ServerLog&) = delete;
  ~ServerLog();

  // Writes every byte (short writes are continued).
  std::expected<void, util::io::IoError> write_all(std::span<const char> bytes);
  std::expected<void, util::io::IoError> flush();
  // The file's size now; none when it cannot be read.
  std::optional<std::uint64_t> size() const;
  // Whether this handle still is `path` (not renamed or replaced since it was opened).
  bool is_file(const std::filesystem::path& path) const;

 private:
  explicit ServerLog(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// "server.log" and "server.<n>.log".
std::filesystem::path server_log_path(const std::filesystem::path& logs_dir);
std::filesystem::path rotated_log_path(const std::filesystem::path& logs_dir, int n);

// Rotates when server.log has at least kRotateBytes: drops server.5.log, shifts the others up by one and renames
// server.log to server.1.log; a missing copy is skipped. The first failing step ends it (DEBUG "worker log
// rotation failed").
void rotate_server_log(const std::filesystem::path& logs_dir);

// Creates the logs directory, rotates, and opens server.log for appending (WARN "worker log could not be
// prepared" on a failure). A link, directory, FIFO or anything but a regular file named server.log is neither
// rotated nor opened: it is a failure. Blocking.
std::expected<ServerLog, util::io::IoError> prepare_server_log(const std::filesystem::path& logs_dir);

// Whether the chunk holds the ten bytes EADDRINUSE (exact case).
bool contains_addr_in_use(std::span<const char> chunk);

// What the copy task needs of the supervisor's state.
class PortInUseMark {
 public:
  virtual ~PortInUseMark() = default;
  // Under the supervisor's state lock: sets the port-in-use mark when the supervisor is not stopping and its
  // current generation is `generation`; otherwise changes nothing. Queues no hook event.
  virtual void mark_port_in_use(std::uint64_t generation) = 0;
};

struct StderrCopy {
  std::unique_ptr<ipc::port::ByteSource> stderr_pipe;
  std::optional<ServerLog> log;  // none: the log is off; the task may also give it up
  rt::CancelToken stop;
  std::shared_ptr<std::atomic<bool>> port_watch;  // only read here
  std::shared_ptr<PortInUseMark> supervisor;
  std::uint64_t generation = 0;
  // Where log lives, for the rotation while the worker runs.
  std::filesystem::path logs_dir;
};

// Copies the worker's standard error into the log chunk by chunk, exactly as read, until the stream ends, a read
// fails or `stop` is cancelled. A write failure gives the log up and the rest is read and dropped, so the worker
// never blocks on a full pipe. The file is bounded while the worker runs: once it reaches kRotateBytes it is
// rotated as before a start (when it still is the current server.log) or, when a newer start has rotated it away
// already, later chunks are dropped. EADDRINUSE split across two reads is found too.
boost::asio::awaitable<void> pipe_stderr(StderrCopy copy);

// The one note line of the start.
enum class NoteReason : std::uint8_t {
  packaged_worker_missing,
};
// With its line feed: "worker command: the packaged worker is missing next to the app binary\n".
std::string_view note_line(NoteReason reason);
// Prepares server.log (so it rotates too) and writes the note's line. Blocking; nothing is written when the
// preparation fails.
void write_note(const std::filesystem::path& logs_dir, NoteReason reason);

}  // namespace desktop_core::worker::log
