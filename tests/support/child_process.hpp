#pragma once

// Runs a program as a child process with its own environment, for tests that check what a real process does:
// its exit code and what it wrote to standard output and standard error.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vq_test {

struct ChildResult {
  int exit_code = -1;    // the exit status; -1 when it was killed or did not end in time
  int signal = 0;        // the signal that ended it, 0 for a normal exit
  bool timed_out = false;
  std::string out;       // standard output
  std::string err;       // standard error
};

struct ChildOptions {
  std::vector<std::string> args;                         // after the program name
  std::map<std::string, std::string> env;                // the whole environment
  std::chrono::milliseconds timeout{30'000};
};

// Runs program to its end (killed after the timeout). Standard input is /dev/null.
ChildResult run_child(const std::filesystem::path& program, const ChildOptions& options);

// A child left running: its output goes to files that the test reads while it runs.
class RunningChild {
 public:
  RunningChild(const std::filesystem::path& program, const ChildOptions& options, const std::filesystem::path& dir);
  ~RunningChild();  // kills and reaps it when still running
  RunningChild(const RunningChild&) = delete;
  RunningChild& operator=(const RunningChild&) = delete;

  int pid() const { return pid_; }
  std::string out() const;
  std::string err() const;
  // Waits for the process to end, at most timeout; none when it did not end in time.
  std::optional<ChildResult> wait(std::chrono::milliseconds timeout);
  // Polls until pred(standard error so far) holds or the timeout passes; answers whether it held.
  template <class Pred>
  bool wait_for_err(Pred pred, std::chrono::milliseconds timeout);

 private:
  bool reap(bool block, ChildResult& result);
  int pid_ = -1;
  bool reaped_ = false;
  ChildResult result_;
  std::filesystem::path out_path_;
  std::filesystem::path err_path_;
};

// The current environment as a map, for tests that change a few variables.
std::map<std::string, std::string> current_env();

template <class Pred>
bool RunningChild::wait_for_err(Pred pred, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (pred(err())) return true;
    ChildResult r;
    if (!reaped_ && reap(false, r)) return pred(err());
    struct timespec ts{0, 20'000'000};
    nanosleep(&ts, nullptr);
  }
  return pred(err());
}

}  // namespace vq_test
