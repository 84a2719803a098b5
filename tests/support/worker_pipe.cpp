/*
 * Runs a worker as a child process on three pipes and speaks a length-prefixed frame format with
 * it. The constructor spawns the child into its own process group, the read methods poll against
 * one deadline per call, and wait_exit() or the destructor reaps it. Stdout passes through
 * stdout_buffer_, which keeps the start of a frame between the header read and the payload read.
 * Separately, read_worker_record() parses the text log that the worker leaves. Failures surface as
 * std::runtime_error.
 */
#include "tests/support/worker_pipe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "tests/support/process_wait.hpp"

namespace vq_test {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

[[noreturn]] void fail_errno(const std::string& what) { fail(what + ": " + std::strerror(errno)); }

// Rounds up, so 0.4 ms left gives 1 and not a poll that returns early. A passed deadline gives 0:
// poll then still reports data that is already there, but does not wait.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    // The -1 marks the end as closed, so a second call does nothing and cannot close a descriptor
    // number that was reused meanwhile.
    fd = -1;
  }
}

// Needs at least four bytes. The cast to unsigned char keeps a byte such as 0x80 from being
// sign-extended into the higher bits.
std::uint32_t be32(std::string_view b) {
  return (std::uint32_t{static_cast<unsigned char>(b[0])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(b[1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(b[2])} << 8) | std::uint32_t{static_cast<unsigned char>(b[3])};
}

// Undoes the record's backslash escapes: \x41 becomes A, and a backslash before any character
// without a meaning of its own yields that character, so a doubled one gives one. A lone backslash
// at the very end is kept.
std::string unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out.push_back(text[i]);
      continue;
    }
    char e = text[++i];
    if (e == 'n') {
      out.push_back('\n');
    } else if (e == 'r') {
      out.push_back('\r');
    } else if (e == 't') {
      out.push_back('\t');
    } else if (e == 'x' && i + 2 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(e);
    }
  }
  return out;
}

// Two digits make one byte: "4a6b" gives "Jk". Empty text gives an empty payload.
std::string unhex(std::string_view text) {
  if (text.size() % 2 != 0) {
    fail("odd hex text in the worker record");
  }
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

}  // namespace

std::string encode_wire_frame(std::uint32_t channel, std::uint8_t kind, std::string_view payload) {
  std::string out;
  auto put = [&](std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) {
      out.push_back(static_cast<char>((v >> shift) & 0xff));
    }
  };
  // The length counts the channel (4) and the kind (1) but not itself: a payload of 2 bytes gives
  // length 7 and 11 bytes in all.
  put(static_cast<std::uint32_t>(payload.size() + 5));
  put(channel);
  out.push_back(static_cast<char>(kind));
  out.append(payload);
  return out;
}

WorkerPipe::WorkerPipe(const WorkerSpawn& spawn) {
  // The test writes into pipes of workers that may be gone; a broken pipe must be an error, not the end.
  ::signal(SIGPIPE, SIG_IGN);
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  // The chain stops at the first failure, so pairs not yet made still hold -1 and the cleanup
  // skips them.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    // close() may overwrite errno, which fail_errno() reads.
    int saved = errno;
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
    errno = saved;
    fail_errno("pipe2");
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 stay open across exec, while the originals are close-on-exec. The
  // child therefore never holds the write end of its own stdin, which would keep it from seeing
  // the end of input.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::string cwd = spawn.cwd ? spawn.cwd->string() : std::string();
  if (spawn.cwd) {
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // An ignored signal stays ignored across exec, so without this reset the worker would inherit
  // the SIG_IGN set above. The empty mask likewise keeps out signals blocked in the calling
  // thread.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t no_mask;
  sigemptyset(&no_mask);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &no_mask);
  // Group 0 makes the child the leader of a new group whose id is its pid; kill_group() relies on
  // that.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::string program = spawn.program.string();
  std::vector<std::string> arg_texts{program};
  arg_texts.insert(arg_texts.end(), spawn.args.begin(), spawn.args.end());
  // The pointers refer into arg_texts, so they are taken only once it is complete: a later
  // push_back could move the strings. The same holds for envp below.
  std::vector<char*> argv;
  for (auto& a : arg_texts) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  std::vector<std::string> env_texts;
  for (const auto& [name, value] : spawn.env) {
    env_texts.push_back(name + "=" + value);
  }
  std::vector<char*> envp;
  for (auto& e : env_texts) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);

  int rc = ::posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // With the child's ends closed in this process, stdout and stderr reach their end once the
  // worker side has closed them.
  stdin_ = in[1];
  stdout_ = out[0];
  stderr_ = err[0];
  // posix_spawn returns the error number instead of setting errno. The pipe ends are closed here
  // because the destructor does not run for a constructor that throws.
  if (rc != 0) {
    pid_ = -1;
    close_fd(stdin_);
    close_fd(stdout_);
    close_fd(stderr_);
    fail("posix_spawn " + program + ": " + std::strerror(rc));
  }
}

WorkerPipe::~WorkerPipe() {
  close_fd(stdin_);
  close_fd(stdout_);
  close_fd(stderr_);
  if (pid_ > 0) {
    kill_group();
    if (!reaped_) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
}

// The negative pid addresses the whole group.
void WorkerPipe::kill_group() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
  }
}

void WorkerPipe::write_bytes(std::string_view bytes) {
  if (stdin_ < 0) {
    fail("the worker's stdin is closed");
  }
  while (!bytes.empty()) {
    ssize_t n = ::write(stdin_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      fail_errno("write to the worker's stdin");
    }
    // A pipe may take only part of the bytes; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void WorkerPipe::send_frame(std::uint32_t channel, std::uint8_t kind, std::string_view payload) {
  write_bytes(encode_wire_frame(channel, kind, payload));
}

void WorkerPipe::close_stdin() { close_fd(stdin_); }

std::size_t WorkerPipe::fill_stdin(std::size_t limit) {
  if (stdin_ < 0) {
    fail("the worker's stdin is closed");
  }
  // The old flags are put back at the end, so that write_bytes() blocks again afterwards.
  int flags = ::fcntl(stdin_, F_GETFL);
  ::fcntl(stdin_, F_SETFL, flags | O_NONBLOCK);
  std::string block(4096, 'z');
  std::size_t total = 0;
  while (total < limit) {
    ssize_t n = ::write(stdin_, block.data(), std::min(block.size(), limit - total));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // A full pipe ends the loop, as does any other write error; the count so far is returned.
    if (n <= 0) {
      break;
    }
    total += static_cast<std::size_t>(n);
  }
  ::fcntl(stdin_, F_SETFL, flags);
  return total;
}

// Collects up to `want` bytes. It returns fewer only when the stream ends, which sets `ended`; a
// passed deadline throws.
std::string WorkerPipe::read_raw(int fd, std::size_t want, Clock::time_point deadline, bool& ended) {
  std::string out;
  char buf[65536];
  ended = false;
  while (out.size() < want) {
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, remaining_ms(deadline));
    if (rc < 0 && errno == EINTR) {
      continue;
    }
    if (rc < 0) {
      fail_errno("poll");
    }
    if (rc == 0) {
      fail("timed out reading from the worker");
    }
    // Never reads past `want`, so bytes of the next frame stay in the pipe.
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, want - out.size()));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      fail_errno("read from the worker");
    }
    if (n == 0) {
      ended = true;
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::optional<WireFrame> WorkerPipe::read_frame(std::chrono::milliseconds limit) {
  if (stdout_ < 0) {
    fail("the worker's stdout is not held");
  }
  auto deadline = Clock::now() + limit;
  bool ended = false;
  // Nine bytes are the whole header: length, channel and kind.
  if (stdout_buffer_.size() < 9) {
    stdout_buffer_ += read_raw(stdout_, 9 - stdout_buffer_.size(), deadline, ended);
  }
  // An end before the first header byte is a clean one; after it, the frame was cut off.
  if (stdout_buffer_.empty() && ended) {
    return std::nullopt;
  }
  if (stdout_buffer_.size() < 9) {
    fail("the worker's stdout ended inside a frame header");
  }
  std::uint32_t length = be32(stdout_buffer_);
  // 5 is a frame with an empty payload. Checking before the payload read means a garbage length
  // fails at once instead of waiting for bytes that never come.
  if (length < 5 || length > 0x800000) {
    fail("the worker wrote a frame length of " + std::to_string(length));
  }
  // A length of 7 gives 11 bytes in all, the payload being the 2 from offset 9.
  std::size_t total = 4 + std::size_t{length};
  if (stdout_buffer_.size() < total) {
    stdout_buffer_ += read_raw(stdout_, total - stdout_buffer_.size(), deadline, ended);
  }
  if (stdout_buffer_.size() < total) {
    fail("the worker's stdout ended inside a frame");
  }
  WireFrame frame{be32(std::string_view(stdout_buffer_).substr(4)), static_cast<std::uint8_t>(stdout_buffer_[8]),
                  stdout_buffer_.substr(9, total - 9)};
  stdout_buffer_.erase(0, total);
  return frame;
}

std::string WorkerPipe::read_stdout_to_end(std::chrono::milliseconds limit) {
  if (stdout_ < 0) {
    fail("the worker's stdout is not held");
  }
  bool ended = false;
  // Bytes left in the buffer by a read_frame() that threw come first.
  std::string out = std::exchange(stdout_buffer_, {});
  out += read_raw(stdout_, SIZE_MAX, Clock::now() + limit, ended);
  return out;
}

std::vector<std::string> WorkerPipe::read_stderr_chunks(std::chrono::milliseconds limit) {
  if (stderr_ < 0) {
    fail("the worker's stderr is not held");
  }
  // One deadline covers all chunks; a worker that keeps writing does not extend it.
  auto deadline = Clock::now() + limit;
  std::vector<std::string> chunks;
  char buf[65536];
  while (true) {
    // One read per chunk, so that the chunks show how the worker's writes arrived.
    pollfd p{stderr_, POLLIN, 0};
    int rc = ::poll(&p, 1, remaining_ms(deadline));
    if (rc < 0 && errno == EINTR) {
      continue;
    }
    if (rc < 0) {
      fail_errno("poll");
    }
    if (rc == 0) {
      fail("timed out reading the worker's stderr");
    }
    ssize_t n = ::read(stderr_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      fail_errno("read from the worker's stderr");
    }
    if (n == 0) {
      return chunks;
    }
    chunks.emplace_back(buf, static_cast<std::size_t>(n));
  }
}

std::string WorkerPipe::read_stderr_to_end(std::chrono::milliseconds limit) {
  std::string all;
  for (const auto& chunk : read_stderr_chunks(limit)) {
    all += chunk;
  }
  return all;
}

std::optional<int> WorkerPipe::wait_exit(std::chrono::milliseconds limit) {
  // A child can be reaped only once, so later calls answer from the stored code.
  if (reaped_) {
    return exit_code_;
  }
  if (!wait_process_end(pid_, limit)) {
    return std::nullopt;
  }
  int status = 0;
  pid_t r = -1;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r != pid_) {
    fail_errno("waitpid");
  }
  reaped_ = true;
  // An exit with 3 gives 3; an end by SIGKILL (9) gives 137.
  exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return exit_code_;
}

// Each line is a tag, a space and the rest. A line without a space, such as "eof", is all tag.
WorkerRecord read_worker_record(const std::filesystem::path& path) {
  WorkerRecord record;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    auto space = line.find(' ');
    std::string_view tag = std::string_view(line).substr(0, space);
    std::string_view rest = space == std::string::npos ? std::string_view() : std::string_view(line).substr(space + 1);
    if (tag == "argv") {
      record.argv.push_back(unescape(rest));
    } else if (tag == "cwd") {
      record.cwd = unescape(rest);
    } else if (tag == "env") {
      std::string entry = unescape(rest);
      // Splits at the first '=', so "A=b=c" gives the name A and the value "b=c".
      auto eq = entry.find('=');
      record.env.emplace_back(entry.substr(0, eq), eq == std::string::npos ? "" : entry.substr(eq + 1));
    } else if (tag == "frame") {
      // "0 1 7b7d" is channel 0, kind 1 and the payload "{}". The second space is required even
      // when the payload is empty.
      auto s1 = rest.find(' ');
      auto s2 = rest.find(' ', s1 + 1);
      if (s1 == std::string_view::npos || s2 == std::string_view::npos) {
        fail("bad frame line in the worker record: " + line);
      }
      record.frames.push_back(WireFrame{static_cast<std::uint32_t>(std::stoul(std::string(rest.substr(0, s1)))),
                                        static_cast<std::uint8_t>(std::stoi(std::string(rest.substr(s1 + 1, s2 - s1 - 1)))),
                                        unhex(rest.substr(s2 + 1))});
    } else if (tag == "bad-frame") {
      record.bad_frames.push_back(unescape(rest));
    } else if (tag == "eof") {
      record.eof = true;
    } else if (tag == "exit") {
      record.exit_code = std::stoi(std::string(rest));
    } else if (tag == "grandchild") {
      record.grandchild = static_cast<pid_t>(std::stol(std::string(rest)));
    } else {
      // A tag added to the record format has to be handled above, or every record holding it fails
      // here.
      fail("unknown line in the worker record: " + line);
    }
  }
  return record;
}

bool process_ended(pid_t pid, std::chrono::milliseconds limit) { return wait_process_end(pid, limit); }

}  // namespace vq_test
