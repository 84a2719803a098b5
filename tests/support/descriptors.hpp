#pragma once

// The descriptors a process holds, for the tests that no child inherits one of ours: what this process opened
// since a baseline (not what it came with from the test runner), whether each is close-on-exec, and a child
// started at a moment by fork and exec, as the web view's processes are, whose descriptors are read while it runs.

#include <sys/stat.h>
#include <sys/types.h>

#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace vq_test {

struct Descriptor {
  int fd = -1;
  // What /proc shows it refers to: "socket:[123]", "pipe:[45]", "anon_inode:[eventfd]", a path.
  std::string target;
  bool close_on_exec = false;

  friend bool operator==(const Descriptor&, const Descriptor&) = default;
};
std::ostream& operator<<(std::ostream& out, const Descriptor& descriptor);

// The descriptors of process `pid` (0: this process), the one used to list them left out.
std::vector<Descriptor> descriptors_of(pid_t pid = 0);

// Whether the descriptor refers to a socket.
bool is_socket(const Descriptor& descriptor);

// What this process holds at construction. Not thread-safe.
class DescriptorBaseline {
 public:
  DescriptorBaseline();

  // The descriptors held now that were not held at the baseline (a number that refers to something else now
  // counts as new).
  std::vector<Descriptor> opened() const;
  // Of those, the ones a child process would inherit.
  std::vector<Descriptor> inheritable() const;

 private:
  std::set<std::tuple<int, dev_t, ino_t>> held_;
};

// A child started now by fork and exec (/bin/cat reading a pipe of ours), running until destroyed.
class ExecedChild {
 public:
  // Returns once the child has run its exec; throws when it could not be started.
  ExecedChild();
  // Ends it (its input closes, and cat ends) and reaps it.
  ~ExecedChild();
  ExecedChild(const ExecedChild&) = delete;
  ExecedChild& operator=(const ExecedChild&) = delete;

  pid_t pid() const { return pid_; }
  // Not ended yet.
  bool running() const;
  // Of `ours`, those the child holds too: the same number referring to the same thing.
  std::vector<Descriptor> holds_of(const std::vector<Descriptor>& ours) const;

 private:
  pid_t pid_ = -1;
  int input_ = -1;  // the write end of its standard input
};

}  // namespace vq_test
