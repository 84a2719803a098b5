#pragma once

// Spawning the stand-in worker program (worker/main.cpp documents its scenarios) with pipes on its standard streams,
// and reading what it writes and records. The frame reading here is the tests' own, independent of the core's codec.
//
// A suite that spawns the stand-in calls vq_use_stand_in_worker(<its target>) in its CMakeLists.txt; that defines
// VQ_WORKER_PROGRAM and builds the program first, and stand_in_worker_program() below becomes available.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/patience.hpp"

namespace vq_test {

struct WireFrame {
  std::uint32_t channel = 0;
  std::uint8_t kind = 0;
  std::string payload;

  bool operator==(const WireFrame&) const = default;
};

// The 9-byte header (u32 big-endian 5 + payload size, u32 big-endian channel, kind) and the payload.
std::string encode_wire_frame(std::uint32_t channel, std::uint8_t kind, std::string_view payload);

struct WorkerSpawn {
  std::filesystem::path program;
  std::vector<std::string> args;
  // The child's whole environment, in this order; nothing of the test process's environment is passed.
  std::vector<std::pair<std::string, std::string>> env;
  // Working directory; the test's own when absent.
  std::optional<std::filesystem::path> cwd;
};

#ifdef VQ_WORKER_PROGRAM
inline std::filesystem::path stand_in_worker_program() { return VQ_WORKER_PROGRAM; }

// The stand-in with `args` and the fixed part of the environment the host gives a worker.
inline WorkerSpawn stand_in_spawn(std::vector<std::string> args = {}) {
  return WorkerSpawn{stand_in_worker_program(),
                     std::move(args),
                     {{"WS_PORT", "18900"},
                      {"WS_HOST", "127.0.0.1"},
                      {"NODE_ENV", "production"},
                      {"VELQUARIN_HOST_IPC", "stdio"}},
                     std::nullopt};
}
#endif

// One spawned worker. The child leads a process group of its own; the destructor kills that whole group (so
// grandchildren too) with SIGKILL and reaps the child unless it was reaped already. Not thread-safe; the pipe ends
// are closed on exec in every other child the test starts.
class WorkerPipe {
 public:
  // Throws std::runtime_error when the pipes or the process cannot be created.
  explicit WorkerPipe(const WorkerSpawn& spawn);
  ~WorkerPipe();
  WorkerPipe(const WorkerPipe&) = delete;
  WorkerPipe& operator=(const WorkerPipe&) = delete;

  pid_t pid() const { return pid_; }
  // The parent's pipe ends, or -1 once closed or released.
  int stdin_fd() const { return stdin_; }
  int stdout_fd() const { return stdout_; }
  int stderr_fd() const { return stderr_; }
  // Hand a pipe end to the code under test, which then owns (and closes) it; the fixture forgets it.
  int release_stdin() { return std::exchange(stdin_, -1); }
  int release_stdout() { return std::exchange(stdout_, -1); }
  int release_stderr() { return std::exchange(stderr_, -1); }

  // Blocking write of all bytes to the worker's stdin; throws when the pipe is broken.
  void write_bytes(std::string_view bytes);
  void send_frame(std::uint32_t channel, std::uint8_t kind, std::string_view payload);
  void send_message(std::string_view json) { send_frame(0, 1, json); }
  void close_stdin();
  // Writes to stdin without blocking until the pipe is full or `limit` bytes went in; returns the bytes written.
  std::size_t fill_stdin(std::size_t limit);

  // The next frame on the worker's stdout, or nullopt at a clean end of it (at a frame boundary). Throws on a
  // malformed header, an end inside a frame, or when `limit` passes without a complete frame.
  std::optional<WireFrame> read_frame(std::chrono::milliseconds limit = kPatience);
  // Everything left on stdout up to its end. Throws when `limit` passes first.
  std::string read_stdout_to_end(std::chrono::milliseconds limit = kPatience);
  // The chunks of stderr in the order read, up to its end. Throws when `limit` passes first.
  std::vector<std::string> read_stderr_chunks(std::chrono::milliseconds limit = kPatience);
  std::string read_stderr_to_end(std::chrono::milliseconds limit = kPatience);

  // Waits up to `limit` for the child to end: its exit code, 128 + the signal number when a signal ended it, or
  // nullopt when it is still running (a short limit shows that it keeps running).
  std::optional<int> wait_exit(std::chrono::milliseconds limit = kPatience);
  // SIGKILL to the child's process group.
  void kill_group();

 private:
  std::string read_raw(int fd, std::size_t want, std::chrono::steady_clock::time_point deadline, bool& ended);

  pid_t pid_ = -1;
  bool reaped_ = false;
  int exit_code_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int stderr_ = -1;
  std::string stdout_buffer_;
};

// What the stand-in's --record file holds, parsed.
struct WorkerRecord {
  std::vector<std::string> argv;
  std::string cwd;
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<WireFrame> frames;
  std::vector<std::string> bad_frames;
  bool eof = false;
  std::optional<int> exit_code;
  std::optional<pid_t> grandchild;
};

// Reads and parses a record file; a missing file gives an empty record. Throws on a line it cannot parse.
WorkerRecord read_worker_record(const std::filesystem::path& path);

// True once the process is gone or a zombie, waiting up to `limit` for that.
bool process_ended(pid_t pid, std::chrono::milliseconds limit = kPatience);

}  // namespace vq_test
