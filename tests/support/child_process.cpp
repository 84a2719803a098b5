/*
 * Runs a program for a test and reports how it ended and what it wrote. run_child makes a
 * temporary directory, RunningChild starts the program with both output streams going to files
 * there, and wait watches for the end within a limit before reap collects the status and reads the
 * files. The destructor kills a child that was not reaped, along with its process group.
 */
#include "tests/support/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "tests/support/process_wait.hpp"

extern char** environ;

namespace vq_test {
namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int spawn(const std::filesystem::path& program, const ChildOptions& options, const std::filesystem::path& out,
          const std::filesystem::path& err) {
  std::vector<std::string> env_text;
  for (const auto& [k, v] : options.env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken once env_text is complete, since a growing vector moves its strings. All
  // this happens before fork, because allocating in the child could block on a lock another thread
  // held.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string prog = program.string();
  std::vector<std::string> args = options.args;
  std::vector<char*> argv;
  argv.push_back(prog.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    // From here to execve this is the child: its own process group lets the destructor reach its
    // descendants too, and exit code 127 reports a failed execve.
    int in_fd = ::open("/dev/null", O_RDONLY);
    int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(in_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    ::setpgid(0, 0);
    ::execve(prog.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

}  // namespace

std::map<std::string, std::string> current_env() {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    // Splits at the first '=', so A=b=c gives A the value b=c; of repeated names the first wins.
    if (eq != std::string::npos) env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return env;
}

RunningChild::RunningChild(const std::filesystem::path& program, const ChildOptions& options,
                           const std::filesystem::path& dir)
    : out_path_(dir / "child.out"), err_path_(dir / "child.err") {
  pid_ = spawn(program, options, out_path_, err_path_);
}

RunningChild::~RunningChild() {
  // A reaped pid is left alone, as the system may have given it to another process. The second
  // kill covers a child that has not reached setpgid yet.
  if (pid_ > 0 && !reaped_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::string RunningChild::out() const { return read_file(out_path_); }
std::string RunningChild::err() const { return read_file(err_path_); }

bool RunningChild::reap(bool block, ChildResult& result) {
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  if (r != pid_) return false;
  reaped_ = true;
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  result.out = out();
  result.err = err();
  // waitpid yields the final status once, so a later wait answers from this copy.
  result_ = result;
  return true;
}

std::optional<ChildResult> RunningChild::wait(std::chrono::milliseconds timeout) {
  if (reaped_) return result_;
  // On a timeout the child goes on running and can be waited for again.
  if (!wait_process_end(pid_, timeout)) return std::nullopt;
  ChildResult r;
  while (!reap(true, r)) {
    if (errno != EINTR) return std::nullopt;
  }
  return r;
}

ChildResult run_child(const std::filesystem::path& program, const ChildOptions& options) {
  char tmpl[] = "/tmp/vq-child-XXXXXX";
  std::filesystem::path dir = ::mkdtemp(tmpl);
  ChildResult result;
  {
    RunningChild child(program, options, dir);
    auto r = child.wait(options.timeout);
    if (r) {
      result = *r;
    } else {
      result.timed_out = true;
      // Read while the child may still be writing, so the text can stop short. The child is killed
      // at the end of this block, before its directory is removed.
      result.out = child.out();
      result.err = child.err();
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return result;
}

}  // namespace vq_test
