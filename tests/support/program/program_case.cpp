/*
 * Runs the program under test in a case of its own: a folder with a home, namespaces held by a
 * forked child, and a display, which launches and helpers join through spawn(). launch() starts
 * the program under a reaper whose status file gives its pid and its end; ProgramRun polls that
 * file and the wrapper process. A step of the setup that fails leaves its message in setup_error_,
 * which later calls check before they start anything. The destructor stops the launches first and
 * then looks for leftovers and sanitizer reports.
 */
#include "tests/support/program/program_case.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace vq_test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kSessionRunner = "/usr/bin/dbus-run-session";
// Paces the polling loops; a wait can overrun its bound by about this much.
constexpr std::chrono::milliseconds kPoll{10};
// The name of the program's folders under APPDATA and LOCALAPPDATA, as an operator finds them.
constexpr std::string_view kAppDir = VQ_APP_DIR_NAME;

// Waits for the child to end, at most `bound`; answers whether it was reaped.
bool reap(pid_t pid, std::chrono::milliseconds bound, int& status) {
  const auto until = Clock::now() + bound;
  for (;;) {
    // WNOHANG answers 0 while the child still runs. The child is asked before the clock, so a
    // bound of 0 still reaps one that has already ended.
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    // Any error but an interruption means that this process has no such child left to wait for, so
    // more waiting would not help.
    if (r < 0 && errno != EINTR) return false;
    if (Clock::now() >= until) return false;
    poll_interval();
  }
}

// Reads one byte from `fd` within the bound; answers it, or none on a timeout or the end of the pipe.
std::optional<char> read_byte(int fd, std::chrono::milliseconds bound) {
  const auto until = Clock::now() + bound;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    // After a signal the time left is worked out anew, so interruptions do not lengthen the bound.
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // read gives 0 once every write end is closed: a child that died without an answer is noticed
    // at once, not at the end of the bound, provided the caller has closed its own write end.
    if (n != 1) return std::nullopt;
    return c;
  }
}

// Writes text to a /proc file from a forked child: system calls only.
bool write_proc(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The kernel takes a uid or gid map in a single write, so a short write counts as a failure and
  // is not continued.
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// In a forked child that does not exec: closes every descriptor but the standard ones and `a` and `b`, so that it
// keeps no copy of a pipe end whose closing another process of the test waits for. System calls only.
void close_all_but(int a, int b) {
  // Up to three ranges are closed around the two kept descriptors. With 5 and 8 they are 3 to 4, 6
  // to 7, and 9 upwards; the conditions leave out an empty range, which close_range would refuse
  // because its first number lies above its last.
  const unsigned low = static_cast<unsigned>(std::min(a, b));
  const unsigned high = static_cast<unsigned>(std::max(a, b));
  if (low > 3) ::close_range(3, low - 1, 0);
  if (high > low + 1) ::close_range(low + 1, high - 1, 0);
  ::close_range(high + 1, ~0u, 0);
}

// Inside single quotes a POSIX shell takes each character as it stands, except the single quote
// itself. That one closes the quoting, adds an escaped quote and opens the quoting again, so it's
// becomes 'it'\''s'.
std::string quote_for_shell(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Answers an empty string when the link cannot be read, as for a process that has just ended, so
// that the callers' comparisons with a path simply do not match.
std::string read_link(const fs::path& path) {
  std::error_code ec;
  auto target = fs::read_symlink(path, ec);
  return ec ? std::string() : target.string();
}

// Compares whole path components: /t/case1 and /t/case1/x are under /t/case1, but /t/case10 is
// not, because a slash must follow the prefix. The folder must be given without a slash at its
// end.
bool under(const std::string& path, const std::string& folder) {
  return path.size() >= folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         (path.size() == folder.size() || path[folder.size()] == '/');
}

// The kernel gives the entries as NAME=value, each ended by a zero byte, as the process got them
// at its exec. A process that is gone or may not be read gives an empty list.
std::vector<std::string> environment_of(pid_t pid) {
  std::vector<std::string> entries;
  std::string text = read_file("/proc/" + std::to_string(pid) + "/environ");
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\0', at);
    if (end == std::string::npos) end = text.size();
    entries.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return entries;
}

// The zero bytes between the arguments become spaces, which suits a search or a message; an
// argument with a space of its own can no longer be told from two.
std::string command_line_of(pid_t pid) {
  std::string text = read_file("/proc/" + std::to_string(pid) + "/cmdline");
  std::replace(text.begin(), text.end(), '\0', ' ');
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

}  // namespace

// Sleeps through a poll without descriptors. A signal may cut the pause short, which the loops
// here absorb by checking their condition and their clock again.
void poll_interval() {
  pollfd none{-1, 0, 0};
  ::poll(&none, 0, static_cast<int>(kPoll.count()));
}

// The import flag comes first, then the caller's words. Such a run gets neither a session bus nor
// a display; its standard input is the given bytes, or /dev/null when there are none.
LaunchOptions import_stage(std::vector<std::string> words, std::optional<std::string> input) {
  LaunchOptions options;
  options.args = {"--import-electron"};
  options.args.insert(options.args.end(), words.begin(), words.end());
  options.session_bus = false;
  options.display = false;
  options.stdin_bytes = std::move(input);
  return options;
}

// A file that does not exist reads as empty, the same as an empty one. The pollers count on that:
// a status file or an output not yet created means nothing has come so far.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Searches for the phrases anywhere in the text and with their exact case, so a program that
// logged one of them itself would count as having a report.
bool has_sanitizer_report(std::string_view text) {
  for (std::string_view marker :
       {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:", "ThreadSanitizer"}) {
    if (text.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

// --- the namespaces ----------------------------------------------------------------------------------------

// A process of ours that holds the case's namespaces, which every process of the case enters: a network namespace
// with its loopback up (the worker's port is the case's alone), and a mount namespace in which the X server's
// socket folder /tmp/.X11-unix is a folder of the case. Without the latter the program, outside the host's network
// namespace, would reach its display only through the socket file in the shared folder, which an X server started
// in any other namespace on the machine replaces on taking the same number; with it, the display is the case's
// whatever runs elsewhere. As root these namespaces alone; otherwise inside a user namespace that maps the user
// onto itself, so the program still runs as that user.
class ProgramCase::Namespace {
 public:
  // Forks a holder that moves into new namespaces while the test stays in the host's. Over the
  // ready pipe the holder sends one byte, y or the letter of the step that failed; on the keep
  // pipe it then blocks until the test closes the other end. The strings it needs are built before
  // the fork, because another thread of the test may hold the allocator's lock at that moment and
  // the child would wait for it forever.
  explicit Namespace(const fs::path& x11_dir) {
    const bool root = ::geteuid() == 0;
    // A map line holds the id inside, the id outside and a count: for user 1000 it reads 1000 1000
    // 1.
    const std::string uid_map = std::to_string(::geteuid()) + " " + std::to_string(::geteuid()) + " 1\n";
    const std::string gid_map = std::to_string(::getegid()) + " " + std::to_string(::getegid()) + " 1\n";
    const std::string x11_source = x11_dir.string();
    int ready[2];
    int keep[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(keep, O_CLOEXEC) != 0) {
      error_ = "pipe failed";
      return;
    }
    holder_ = ::fork();
    if (holder_ == 0) {
      close_all_but(ready[1], keep[0]);
      // When a user namespace is asked for in the same call, the kernel makes it first, and the
      // rights it gives the caller are what allow an ordinary user the other two.
      const int flags = CLONE_NEWNET | CLONE_NEWNS | (root ? 0 : CLONE_NEWUSER);
      char step = 'u';  // which step failed, for the message
      bool ok = ::unshare(flags) == 0;
      if (ok && !root) {
        step = 'm';
        // The order is the kernel's demand: without privileges outside, a process may write its
        // gid map only after it has given up setgroups.
        ok = write_proc("/proc/self/setgroups", "deny") && write_proc("/proc/self/uid_map", uid_map) &&
             write_proc("/proc/self/gid_map", gid_map);
      }
      if (ok) {
        // Nothing mounted here reaches the host's mounts.
        step = 'x';
        (void)::mkdir("/tmp/.X11-unix", 01777);
        // The mounts turn private before the bind mount, which could otherwise spread along a
        // shared mount. The bind needs its target to exist, hence the mkdir; its failure on a
        // folder that is already there does not matter.
        ok = ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
             ::mount(x11_source.c_str(), "/tmp/.X11-unix", nullptr, MS_BIND, nullptr) == 0;
      }
      if (ok) {
        step = 'l';
        // A new network namespace starts with its loopback down. The socket serves only as a
        // handle for the two ioctls, and the flags are read first so that IFF_UP is added to those
        // already set.
        const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq lo{};
        std::memcpy(lo.ifr_name, "lo", 3);
        ok = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &lo) == 0;
        lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
        ok = ok && ::ioctl(s, SIOCSIFFLAGS, &lo) == 0;
      }
      const char answer = ok ? 'y' : step;
      (void)::write(ready[1], &answer, 1);
      if (!ok) ::_exit(1);
      char c;
      // The read returns 0 once the last write end is closed, which also happens when the test
      // process dies, so the holder does not stay behind. An interrupted read gives -1 and goes
      // round again.
      while (::read(keep[0], &c, 1) != 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(keep[0]);
    keep_ = keep[1];
    // This process closed its write end above, so a holder that died ends the wait at once. After
    // a failed fork there is no writer either, and the message says no answer.
    const auto answer = read_byte(ready[0], std::chrono::seconds(30));
    ::close(ready[0]);
    if (holder_ < 0 || answer != 'y') {
      const char step = answer.value_or('?');
      error_ = std::string("the case's namespaces could not be made: ") +
               (step == 'u'   ? (root ? "unshare(CLONE_NEWNET|CLONE_NEWNS)" : "unshare(CLONE_NEWUSER|CLONE_NEWNET|CLONE_NEWNS)")
                : step == 'm' ? "the user mapping"
                : step == 'x' ? "the private /tmp/.X11-unix"
                : step == 'l' ? "the loopback's start"
                              : "no answer");
      return;
    }
    const std::string ns = "/proc/" + std::to_string(holder_) + "/ns/";
    // Opened while the holder is alive, since its /proc entry goes with it. From here on enter()
    // needs only these descriptors.
    net_fd_ = ::open((ns + "net").c_str(), O_RDONLY | O_CLOEXEC);
    mnt_fd_ = ::open((ns + "mnt").c_str(), O_RDONLY | O_CLOEXEC);
    if (!root) user_fd_ = ::open((ns + "user").c_str(), O_RDONLY | O_CLOEXEC);
    if (net_fd_ < 0 || mnt_fd_ < 0 || (!root && user_fd_ < 0)) error_ = "the namespaces could not be opened";
  }

  // Closing keep_ is what lets the holder go, so the descriptors are closed before it is waited
  // for; the kill is for one that has not left after ten seconds.
  ~Namespace() {
    for (int fd : {net_fd_, mnt_fd_, user_fd_, keep_}) {
      if (fd >= 0) ::close(fd);
    }
    if (holder_ > 0) {
      int status = 0;
      if (!reap(holder_, std::chrono::seconds(10), status)) {
        ::kill(holder_, SIGKILL);
        ::waitpid(holder_, &status, 0);
      }
    }
  }

  const std::string& error() const { return error_; }

  // In a forked child: enters the namespaces (the working directory is the new root's then). System calls only.
  bool enter() const {
    // The user namespace has to come first, as joining the other two needs the rights gained in
    // it. The kernel refuses this step to a process with several threads, which is why a forked
    // child takes it and not the test itself.
    if (user_fd_ >= 0 && ::setns(user_fd_, CLONE_NEWUSER) != 0) return false;
    return ::setns(mnt_fd_, CLONE_NEWNS) == 0 && ::setns(net_fd_, CLONE_NEWNET) == 0;
  }

 private:
  pid_t holder_ = -1;
  int keep_ = -1;
  int net_fd_ = -1;
  int mnt_fd_ = -1;
  // Stays -1 for root, where no user namespace is made; enter() then skips that step.
  int user_fd_ = -1;
  std::string error_;
};

// --- the worker ----------------------------------------------------------------------------------------------

WorkerSetup WorkerSetup::stand_in(std::vector<std::string> args, std::string prelude) {
  WorkerSetup w;
  w.args = std::move(args);
  w.prelude = std::move(prelude);
  return w;
}

// set_worker() removes the wrapper for this form and writes no new one.
WorkerSetup WorkerSetup::missing() {
  WorkerSetup w;
  w.form = Form::missing;
  return w;
}

// set_worker() writes the usual script for this form but with mode 0644, so that starting it is
// refused.
WorkerSetup WorkerSetup::not_executable() {
  WorkerSetup w;
  w.form = Form::not_executable;
  return w;
}

// --- a run -------------------------------------------------------------------------------------------------

pid_t ProgramRun::pid() {
  // The pid is known only once the reaper has noted it, so the first call may wait, for 30 seconds
  // at most. A negative answer means that no pid was noted.
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (program_ < 0) {
    read_status();
    if (program_ >= 0) break;
    // A wrapper that ended without the reaper's note never ran the program.
    if (wrapper_reaped_ || reap_wrapper(false) || Clock::now() >= until) {
      // The note may have been written between the read above and the wrapper's end, so the file
      // is read once more.
      read_status();
      break;
    }
    poll_interval();
  }
  return program_;
}

std::string ProgramRun::err() const { return read_file(err_path_); }
std::string ProgramRun::out() const { return read_file(out_path_); }

bool ProgramRun::wait_for(std::string_view text, std::chrono::milliseconds bound) {
  const auto until = Clock::now() + bound;
  for (;;) {
    if (err().find(text) != std::string::npos) return true;
    // The program may have written the text and ended between the two checks, so the output is
    // searched once more before the answer is no.
    if (!running()) return err().find(text) != std::string::npos;
    if (Clock::now() >= until) return false;
    poll_interval();
  }
}

std::size_t ProgramRun::count(std::string_view text) const {
  const std::string all = err();
  std::size_t n = 0;
  // The search goes on behind each match, so matches do not overlap: aa is counted twice in aaaa.
  // The text must not be empty, because its length is what moves the search forward.
  for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++n;
  return n;
}

bool ProgramRun::signal(int sig) {
  // running() is asked first so that no signal goes to the number of a program that has ended,
  // which the system may have given to another process. pid() then waits for the number of one
  // just started.
  if (!running() || pid() < 0) return false;
  return ::kill(program_, sig) == 0;
}

void ProgramRun::kill_now() {
  // Noted before the signal is sent, so that check_reports() does not take the death for a crash.
  killed_on_purpose_ = true;
  if (running() && pid() > 0) ::kill(program_, SIGKILL);
}

bool ProgramRun::running() {
  if (!wrapper_reaped_) reap_wrapper(false);
  if (wrapper_reaped_) return false;
  // The wrapper may outlive the program a moment (the session bus is stopped after it).
  read_status();
  // A program whose pid has not been noted yet counts as running too.
  return !end_;
}

std::optional<std::uint64_t> ProgramRun::resident_kib() {
  if (!running() || pid() < 0) return std::nullopt;
  std::istringstream status(read_file("/proc/" + std::to_string(program_) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    // For a line such as VmRSS: 51234 kB the part after the colon is parsed; stoull skips the
    // blanks and stops at the unit, giving 51234. A process that has ended but is not yet reaped
    // has no such line, and the answer is none.
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6));
  }
  return std::nullopt;
}

// Waits for the wrapper and not just for the note, so a session bus runner around the program has
// finished as well. None means the bound passed, and the launch goes on. A later call may wait
// again; once the end is known it is answered again, with the output read anew.
std::optional<ProgramEnd> ProgramRun::wait(std::chrono::milliseconds bound) {
  const auto until = Clock::now() + bound;
  while (!wrapper_reaped_) {
    if (reap_wrapper(false)) break;
    if (Clock::now() >= until) return std::nullopt;
    poll_interval();
  }
  read_status();
  if (!end_) {
    // No note of the program's end: the wrapper's own status stands for it.
    ProgramEnd end;
    // A launch that failed before the reaper ran ends up here: 126 when spawn() could not prepare
    // the child, 127 when the exec failed.
    if (WIFEXITED(wrapper_status_)) end.exit_code = WEXITSTATUS(wrapper_status_);
    if (WIFSIGNALED(wrapper_status_)) end.signal = WTERMSIG(wrapper_status_);
    end_ = end;
  }
  end_->err = err();
  return end_;
}

// A child can be waited for only once, so the status is kept and later calls answer from it.
// Without block this is a look that returns at once.
bool ProgramRun::reap_wrapper(bool block) {
  if (wrapper_reaped_) return true;
  int status = 0;
  const pid_t r = ::waitpid(wrapper_, &status, block ? 0 : WNOHANG);
  if (r != wrapper_) return false;
  wrapper_reaped_ = true;
  wrapper_status_ = status;
  return true;
}

// Reads pairs of a word and a number from the start of the file each time. The words pid 4711 exit
// 0 set program_ to 4711 and an end with exit code 0 and signal 0; signal 9 gives exit code -1 and
// signal 9. A file not yet there changes nothing.
void ProgramRun::read_status() {
  std::istringstream lines(read_file(status_path_));
  std::string word;
  int value = 0;
  while (lines >> word >> value) {
    if (word == "pid") program_ = value;
    if (word == "exit" || word == "signal") {
      ProgramEnd end;
      end.exit_code = word == "exit" ? value : -1;
      end.signal = word == "signal" ? value : 0;
      end_ = end;
    }
  }
}

void ProgramRun::stop_tree() {
  if (wrapper_reaped_) return;
  read_status();
  if (!end_ && program_ > 0) {
    killed_on_purpose_ = true;
    ::kill(program_, SIGKILL);
  }
  // The wrapper leads a process group of its own, with the session bus and the reaper in it.
  if (!reap_wrapper(false)) {
    int status = 0;
    // The wrapper gets ten seconds to finish by itself after the program's death, which leaves the
    // reaper time to note the end. Only then is the whole group killed; the minus sign addresses
    // the group that spawn() made with setpgid.
    if (!reap(wrapper_, std::chrono::seconds(10), status)) ::kill(-wrapper_, SIGKILL);
    reap_wrapper(true);
  }
}

// --- the case ----------------------------------------------------------------------------------------------

ProgramCase::ProgramCase(WorkerSetup worker, ProgramBuild build) {
  // The steps build on one another: the namespaces mount the x11 folder, so it must exist before
  // them, and the display starts inside the namespaces. The first failure is kept in setup_error_
  // and ends the setup.
  if (::access(kSessionRunner, X_OK) != 0) {
    setup_error_ = std::string(kSessionRunner) + " is missing (scripts/setup installs it)";
    return;
  }
  std::error_code ec;
  fs::create_directories(root() / "x11", ec);
  // Open to all users with the sticky bit, as the X socket folder usually is. The mode is set
  // separately because the umask would cut it at creation.
  fs::permissions(root() / "x11", static_cast<fs::perms>(01777), ec);
  namespace_ = std::make_unique<Namespace>(root() / "x11");
  if (!namespace_->error().empty()) {
    setup_error_ = namespace_->error();
    return;
  }
  // The display's callback keeps this plain pointer, so the Namespace must live for as long as the
  // callback may be called.
  const Namespace* ns = namespace_.get();
  display_ = std::make_unique<VirtualDisplay>([ns] { return ns->enter(); });
  if (!display_->error().empty()) {
    setup_error_ = "no virtual display: " + display_->error();
    return;
  }
  for (const char* dir : {"home/.config", "home/.local/share", "home/.local/state", "home/.cache",
                          "home/AppData/Roaming", "home/AppData/Local", "runtime", "runs", "install"}) {
    fs::create_directories(root() / dir, ec);
  }
  // This folder becomes XDG_RUNTIME_DIR, which must be open to its owner alone.
  fs::permissions(root() / "runtime", fs::perms::owner_all, ec);
  const char* program = build == ProgramBuild::configured ? VQ_DESKTOP_CONFIGURED_EXE : VQ_DESKTOP_EXE;
  // Through a hard link /proc shows the program's executable inside the case's folder, which is
  // one of the signs leftovers() goes by; a symbolic link would show the build's path.
  fs::create_hard_link(program, exe(), ec);
  if (ec) {
    // Another file system than the build's: a copy serves as well (the program finds the worker by its own path).
    ec.clear();
    fs::copy_file(program, exe(), ec);
  }
  if (ec) {
    setup_error_ = "the program could not be put into the install folder: " + ec.message();
    return;
  }
  set_worker(worker);
}

// The order matters. The launches stop first, so that what leftovers() still finds has escaped
// them; the window manager and the bus, which it passes over, are killed by their pids. The
// reports are read after that, when the programs no longer write. Each port holder leaves when its
// pipe is closed.
ProgramCase::~ProgramCase() {
  for (auto& run : runs_) run->stop_tree();
  https_host_.reset();
  // What the program caused to be started and left behind (a stray bus, a worker) ends with the case.
  for (const std::string& entry : leftovers(std::chrono::milliseconds(0))) {
    ::kill(static_cast<pid_t>(std::stol(entry)), SIGKILL);
  }
  for (const pid_t helper : {window_manager_, session_bus_}) {
    if (helper <= 0) continue;
    ::kill(helper, SIGKILL);
    int status = 0;
    ::waitpid(helper, &status, 0);
  }
  check_reports();
  for (auto& [pid, keep] : port_holders_) {
    ::close(keep);
    int status = 0;
    if (!reap(pid, std::chrono::seconds(10), status)) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
  }
}

// Replaces the script that stands in the install folder as the worker. It runs the prelude, then
// the real worker with its record file, the setup's arguments and last those the program passes,
// so the setup's words come before the program's.
void ProgramCase::set_worker(const WorkerSetup& worker) {
  std::error_code ec;
  const fs::path wrapper = install_dir() / "velquarin-worker.exe";
  fs::remove(wrapper, ec);
  if (worker.form == WorkerSetup::Form::missing) return;
  std::string script = "#!/bin/sh\n";
  if (!worker.prelude.empty()) script += worker.prelude + "\n";
  // exec keeps the pid: the process the program started becomes the worker itself, which a signal
  // then reaches directly and whose executable worker_pids() can recognise.
  script += "exec " + quote_for_shell(VQ_WORKER_EXE) + " --record " + quote_for_shell(worker_record().string());
  for (const std::string& arg : worker.args) script += " " + quote_for_shell(arg);
  script += " \"$@\"\n";
  {
    // The scope closes the file before a launch can run it; executing a file that is still open
    // for writing fails.
    std::ofstream out(wrapper, std::ios::binary);
    out << script;
  }
  const bool executable = worker.form == WorkerSetup::Form::stand_in;
  fs::permissions(wrapper, executable ? static_cast<fs::perms>(0755) : static_cast<fs::perms>(0644), ec);
  if (ec) setup_error_ = "the worker could not be put into the install folder: " + ec.message();
}

fs::path ProgramCase::data_dir() const { return home() / "AppData/Roaming" / kAppDir; }
fs::path ProgramCase::logs_dir() const { return home() / "AppData/Local" / kAppDir / "logs"; }

std::string ProgramCase::current_generation() const {
  // Only the first line counts, and a text without a line break is taken whole. Before the file
  // exists the name is empty, and config_path() then points to gen/config.json.
  std::string text = read_file(data_dir() / "current");
  return text.substr(0, text.find('\n'));
}

fs::path ProgramCase::config_path() const { return data_dir() / "gen" / current_generation() / "config.json"; }

std::string ProgramCase::daily_logs() const {
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(logs_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("velquarin.") && name.ends_with(".log")) files.push_back(it->path());
  }
  // A directory lists its files in no fixed order; sorting by name joins them the same way at each
  // call.
  std::sort(files.begin(), files.end());
  std::string all;
  for (const auto& f : files) all += read_file(f);
  return all;
}

std::uint64_t ProgramCase::worker_log_bytes() const {
  std::uint64_t total = 0;
  std::error_code ec;
  for (fs::directory_iterator it(logs_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Kept apart from ec, which would end the loop: a file that goes between the listing and the
    // question about its size is just not counted.
    std::error_code size_ec;
    if (name.starts_with("server.") && name.ends_with(".log") && it->is_regular_file(size_ec)) {
      const auto size = it->file_size(size_ec);
      if (!size_ec) total += size;
    }
  }
  return total;
}

// Starts argv in the case's namespaces with exactly the given environment, as the leader of a
// process group of its own, and answers its pid or -1. An empty out closes standard output, an
// empty in means /dev/null. The child's own failures show only in its exit code: 126 before the
// exec, 127 when the exec fails.
pid_t ProgramCase::spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                         const fs::path& out, const fs::path& err, bool ordinary_user, const fs::path& in) {
  // Everything the child needs is made before the fork: after it only system calls run.
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  // The pointers lead into env_text, which must therefore be complete before they are taken and
  // stay unchanged until the exec. execve finds the end by the null pointer.
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  const std::string in_text = in.empty() ? std::string("/dev/null") : in.string();
  const std::string out_text = out.string();
  const std::string err_text = err.string();
  const std::string cwd = home().string();
  // The superuser's ids become user 1000's in a user namespace of the launch's own.
  const bool drop_root = ordinary_user && ::geteuid() == 0;
  const std::string deny = "deny";
  // Inside id, outside id, count: for the superuser this reads 1000 0 1.
  const std::string uid_map = "1000 " + std::to_string(::geteuid()) + " 1\n";
  const std::string gid_map = "1000 " + std::to_string(::getegid()) + " 1\n";
  const pid_t pid = ::fork();
  if (pid == 0) {
    // A test ended by its time limit takes its launch with it (the reaper does the same for the program).
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::setpgid(0, 0);
    const int in_fd = ::open(in_text.c_str(), O_RDONLY);
    // -2 marks an output closed on purpose, as against -1, an open that failed.
    const int out_fd = out_text.empty() ? -2 : ::open(out_text.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err_fd = ::open(err_text.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in_fd < 0 || out_fd == -1 || err_fd < 0) ::_exit(126);
    ::dup2(in_fd, 0);
    if (out_fd >= 0) {
      ::dup2(out_fd, 1);
    } else {
      ::close(1);
    }
    ::dup2(err_fd, 2);
    // Nothing but the standard three reaches the launch (a closed one stays closed).
    for (const int fd : {in_fd, out_fd, err_fd}) {
      // When the test itself runs with a standard descriptor closed, an open above can land on 0,
      // 1 or 2; such a number is in use as a standard one now and stays open.
      if (fd > 2) ::close(fd);
    }
    // chdir has to follow enter(), because joining a mount namespace resets the working directory.
    if (!namespace_->enter() || ::chdir(cwd.c_str()) != 0) {
      static constexpr char kText[] = "the launch could not enter the case's namespace\n";
      (void)::write(2, kText, sizeof kText - 1);
      ::_exit(126);
    }
    // This comes after enter(): once inside a user namespace of its own, the child would no longer
    // have the rights over the case's namespaces that joining them takes.
    if (drop_root && (::unshare(CLONE_NEWUSER) != 0 || !write_proc("/proc/self/setgroups", deny) ||
                      !write_proc("/proc/self/uid_map", uid_map) || !write_proc("/proc/self/gid_map", gid_map))) {
      static constexpr char kText[] = "the launch could not become an ordinary user\n";
      (void)::write(2, kText, sizeof kText - 1);
      ::_exit(126);
    }
    ::execve(argp[0], argp.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

// Starts the program and returns without waiting for it; pid(), wait_for() and wait() do the
// waiting. The files carry the launch's number, so the first one writes runs/1.out, runs/1.err and
// runs/1.status. In a case whose setup failed the test fails, and the caller gets a run with no
// process behind it.
ProgramRun& ProgramCase::launch(LaunchOptions options) {
  auto run = std::unique_ptr<ProgramRun>(new ProgramRun());
  const std::string n = std::to_string(runs_.size() + 1);
  run->out_path_ = root() / "runs" / (n + ".out");
  run->err_path_ = root() / "runs" / (n + ".err");
  run->status_path_ = root() / "runs" / (n + ".status");
  run->sigkill_expected_ = options.sigkill_expected;
  run->ordinary_user_ = options.ordinary_user;
  if (!setup_error_.empty()) {
    ADD_FAILURE() << "a launch in a case that is not set up: " << setup_error_;
    runs_.push_back(std::move(run));
    return *runs_.back();
  }
  std::map<std::string, std::string> env = {
      {"PATH", "/usr/bin:/bin"},
      {"LANG", "C.UTF-8"},
      {"HOME", home().string()},
      {"XDG_CONFIG_HOME", (home() / ".config").string()},
      {"XDG_DATA_HOME", (home() / ".local/share").string()},
      {"XDG_STATE_HOME", (home() / ".local/state").string()},
      {"XDG_CACHE_HOME", (home() / ".cache").string()},
      {"XDG_RUNTIME_DIR", (root() / "runtime").string()},
      {"APPDATA", (home() / "AppData/Roaming").string()},
      {"LOCALAPPDATA", (home() / "AppData/Local").string()},
      // Under the sanitizers: what the desktop libraries keep until the process ends is not a leak of ours.
      {"LSAN_OPTIONS", "suppressions=" VQ_LSAN_SUPPRESSIONS},
      {"ASAN_OPTIONS", "detect_leaks=1:abort_on_error=0:strict_string_checks=1"},
      {"UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1"},
  };
  // Options set in the test's own environment replace the defaults above as a whole; they are not
  // merged.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (const char* set = std::getenv(name)) env[name] = set;
  }
  if (!options.accessibility) {
    // Accessibility is off unless a case asks for it: the toolkit's bridge, and the web engine's look-up of the
    // accessibility bus (which starts the bus and its registry). Under load they add seconds to a start and end
    // seconds after the program; they are the desktop's services, not the program's.
    env["NO_AT_BRIDGE"] = "1";
    env["WEBKIT_A11Y_BUS_ADDRESS"] = "unix:path=" + (root() / "no-accessibility-bus").string();
  }
  if (options.display) env["DISPLAY"] = display();
  // The certificate file is passed on only once https_host() has made the server, so that call has
  // to come before the launch.
  if (https_host_) env["SSL_CERT_FILE"] = ca_file_.string();
  // The order decides: the caller's values replace the defaults, and unset then removes a name
  // even if env has just set it.
  for (auto& [k, v] : options.env) env[k] = v;
  for (const std::string& name : options.unset) env.erase(name);
  std::vector<std::string> argv;
  if (options.session_bus) {
    argv = {kSessionRunner, "--config-file=" + session_bus_config(options.accessibility).string(), "--"};
  }
  // The command is nested: the bus runner if one is wanted, then the reaper with its status file,
  // then the program with its arguments. Without a session bus the wrapper is the reaper itself.
  argv.push_back(VQ_PROGRAM_REAPER);
  argv.push_back(run->status_path_.string());
  argv.push_back(options.program.empty() ? exe().string() : options.program.string());
  for (auto& a : options.args) argv.push_back(a);
  fs::path in_path;
  if (options.stdin_bytes) {
    in_path = root() / "runs" / (n + ".in");
    write_file(in_path, *options.stdin_bytes);
  }
  run->wrapper_ = spawn(argv, env, options.close_stdout ? fs::path() : run->out_path_, run->err_path_,
                        options.ordinary_user, in_path);
  if (run->wrapper_ < 0) ADD_FAILURE() << "fork failed";
  runs_.push_back(std::move(run));
  // The reference stays valid when later launches make runs_ grow, because only the pointers move,
  // not the runs.
  return *runs_.back();
}

// Takes the port through a child that listens in the case's namespace but does not accept, so a
// program that wants the port finds it in use. The child keeps it until the destructor closes the
// pipe.
bool ProgramCase::hold_port(std::uint16_t port) {
  if (!setup_error_.empty()) return false;
  int ready[2];
  int keep[2];
  if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(keep, O_CLOEXEC) != 0) return false;
  const pid_t pid = ::fork();
  if (pid == 0) {
    bool ok = namespace_->enter();
    // enter() has to come first: it uses the namespace descriptors, which are closed here along
    // with the others.
    close_all_but(ready[1], keep[0]);
    const int s = ok ? ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok = s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(s, 4) == 0;
    const char answer = ok ? 'y' : 'n';
    (void)::write(ready[1], &answer, 1);
    char c;
    while (ok && ::read(keep[0], &c, 1) != 0) {
    }
    ::_exit(ok ? 0 : 1);
  }
  ::close(ready[1]);
  ::close(keep[0]);
  const auto answer = read_byte(ready[0], std::chrono::seconds(30));
  ::close(ready[0]);
  // Kept even when the port could not be taken, so that the destructor reaps the child in either
  // case. The failure also goes into setup_error_, and later launches in the case then fail with
  // it.
  if (pid > 0) port_holders_.emplace_back(pid, keep[1]);
  if (pid < 0 || answer != 'y') {
    setup_error_ = "127.0.0.1:" + std::to_string(port) + " could not be held in the case's namespace";
    return false;
  }
  return true;
}

std::optional<UpdateSigner> configured_update_signer() { return UpdateSigner::load(VQ_CONFIGURED_UPDATE_KEY_DIR); }

// Makes the server at the first call and answers the same one afterwards, or null when the setup
// failed. A socket belongs to the network namespace it was made in, whichever process holds it, so
// the test can serve connections that the program makes inside the case.
HttpsServer* ProgramCase::https_host() {
  if (https_host_ || !setup_error_.empty()) return https_host_.get();
  // A child inside the namespace makes the listeners and hands them over a socket pair: the test's own threads
  // stay in the host's network namespace.
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    setup_error_ = "socketpair failed";
    return nullptr;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pair[0]);
    int fds[2] = {-1, -1};
    bool ok = namespace_->enter();
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    // A port below 1024 needs a special right, which the child has in the case's network namespace
    // after enter().
    v4.sin_port = htons(443);
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(443);
    v6.sin6_addr = in6addr_loopback;
    const int one = 1;
    fds[0] = ok ? ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
    fds[1] = ok ? ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
    // V6ONLY keeps the second socket off IPv4 addresses, which the first one serves; it must be
    // set before the bind.
    ok = fds[0] >= 0 && fds[1] >= 0 && ::setsockopt(fds[1], IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) == 0 &&
         ::bind(fds[0], reinterpret_cast<sockaddr*>(&v4), sizeof v4) == 0 && ::listen(fds[0], 16) == 0 &&
         ::bind(fds[1], reinterpret_cast<sockaddr*>(&v6), sizeof v6) == 0 && ::listen(fds[1], 16) == 0;
    char byte = ok ? 'y' : 'n';
    // The descriptors travel as ancillary data, which a stream socket carries only along with at
    // least one ordinary byte. That byte doubles as the answer, y or n.
    iovec io{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)] = {};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    if (ok) {
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      cmsghdr* header = CMSG_FIRSTHDR(&message);
      header->cmsg_level = SOL_SOCKET;
      header->cmsg_type = SCM_RIGHTS;
      header->cmsg_len = CMSG_LEN(sizeof fds);
      std::memcpy(CMSG_DATA(header), fds, sizeof fds);
    }
    (void)::sendmsg(pair[1], &message, 0);
    ::_exit(ok ? 0 : 1);
  }
  ::close(pair[1]);
  std::vector<int> listening;
  if (pid > 0) {
    char byte = 0;
    iovec io{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    pollfd p{pair[0], POLLIN, 0};
    // A child that died without sending closes its end, and recvmsg then gives 0 instead of 1.
    // MSG_CMSG_CLOEXEC keeps the received listeners out of the programs launched later, which
    // would otherwise hold the ports open.
    if (::poll(&p, 1, 30'000) == 1 && ::recvmsg(pair[0], &message, MSG_CMSG_CLOEXEC) == 1 && byte == 'y') {
      const cmsghdr* header = CMSG_FIRSTHDR(&message);
      if (header && header->cmsg_type == SCM_RIGHTS && header->cmsg_len == CMSG_LEN(2 * sizeof(int))) {
        int fds[2];
        std::memcpy(fds, CMSG_DATA(header), sizeof fds);
        listening.assign(fds, fds + 2);
      }
    }
    int status = 0;
    if (!reap(pid, std::chrono::seconds(10), status)) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
  }
  ::close(pair[0]);
  if (listening.size() != 2) {
    setup_error_ = "127.0.0.1:443 and [::1]:443 could not be listened on in the case's namespace";
    return nullptr;
  }
  // Written before https_host_ is set, since launch() takes that pointer as the sign that the file
  // can be passed on.
  ca_file_ = root() / "test-ca.pem";
  write_file(ca_file_, TestCa::get().ca_pem());
  https_host_ = std::make_unique<HttpsServer>(std::move(listening));
  return https_host_.get();
}

// Lists the case's processes, each as its pid, a blank and its command line, and repeats until
// none is left or the bound has passed; a bound of 0 is a single look. One sign is enough: the
// case's HOME in the environment, an executable or working directory under its folder, or the
// folder in the command line. The destructor parses the pid from the front of each entry.
std::vector<std::string> ProgramCase::leftovers(std::chrono::milliseconds bound) {
  const std::string home_entry = "HOME=" + home().string();
  const std::string folder = root().string();
  const auto until = Clock::now() + bound;
  for (;;) {
    std::vector<std::string> found;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
      const pid_t pid = static_cast<pid_t>(std::stol(name));
      // The test itself and the helpers it started on purpose are not leftovers; the destructor
      // ends those helpers separately.
      if (pid == ::getpid() || pid == window_manager_ || pid == session_bus_) continue;
      const std::string command = command_line_of(pid);
      const auto env = environment_of(pid);
      const bool ours = std::find(env.begin(), env.end(), home_entry) != env.end() ||
                        under(read_link(it->path() / "exe"), folder) || under(read_link(it->path() / "cwd"), folder) ||
                        command.find(folder + "/") != std::string::npos;
      if (ours) found.push_back(name + " " + command);
    }
    if (found.empty() || Clock::now() >= until) return found;
    poll_interval();
  }
}

std::vector<pid_t> ProgramCase::worker_pids() const {
  std::vector<pid_t> found;
  // The kernel shows an executable's path with its links resolved, so the worker's path is
  // resolved the same way. The working directory then tells this case's worker from that of
  // another case running at the same time.
  const std::string worker = fs::weakly_canonical(VQ_WORKER_EXE).string();
  const std::string folder = install_dir().string();
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    if (read_link(it->path() / "exe") == worker && read_link(it->path() / "cwd") == folder) {
      found.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return found;
}

const std::string& ProgramCase::display() const {
  // Gives the reference something to refer to when the setup failed before there was a display.
  static const std::string none;
  return display_ ? display_->display() : none;
}

// Runs a program in the case to its end and answers its exit code; -1 stands for a failed fork, a
// death by signal or a kill at the bound. The output files go by the name and are emptied at each
// start, so a caller reads them before the next run of that name.
int ProgramCase::run_helper(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                            const std::string& name, std::chrono::milliseconds bound, bool ordinary_user) {
  const pid_t pid =
      spawn(argv, env, root() / "runs" / (name + ".out"), root() / "runs" / (name + ".err"), ordinary_user);
  int status = 0;
  if (pid < 0) return -1;
  if (!reap(pid, bound, status)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> ProgramCase::windows() {
  // The display is reachable only inside the case's namespaces: a small program looks there.
  std::vector<std::string> titles;
  if (!setup_error_.empty()) return titles;
  // A helper that fails gives an empty list, which looks the same as a display without windows.
  if (run_helper({VQ_CASE_WINDOWS}, {{"DISPLAY", display()}}, "windows", std::chrono::seconds(30)) != 0) return titles;
  std::istringstream lines(read_file(root() / "runs" / "windows.out"));
  for (std::string line; std::getline(lines, line);) titles.push_back(line);
  return titles;
}

std::optional<std::string> ProgramCase::run_inside(const std::vector<std::string>& argv,
                                                   const std::map<std::string, std::string>& env,
                                                   std::chrono::milliseconds bound) {
  if (!setup_error_.empty() || argv.empty()) return std::nullopt;
  // Only exit code 0 gives the output; what a failed program wrote stays in the case's runs folder
  // until the next call.
  if (run_helper(argv, env, "inside", bound) != 0) return std::nullopt;
  return read_file(root() / "runs" / "inside.out");
}

// May be called again: the window manager is started once, and later calls only check that it
// runs. The wait is needed because spawn() returns before it has taken over the display.
bool ProgramCase::start_window_manager() {
  if (!setup_error_.empty()) return false;
  if (window_manager_ < 0) {
    window_manager_ = spawn({"/usr/bin/matchbox-window-manager", "-use_titlebar", "no"}, {{"DISPLAY", display()}},
                            root() / "runs" / "wm.out", root() / "runs" / "wm.err");
  }
  const bool managed = eventually([&] {
    return run_helper({VQ_CASE_WINDOWS, "--managed"}, {{"DISPLAY", display()}}, "managed", std::chrono::seconds(30)) ==
           0;
  });
  if (!managed) setup_error_ = "the window manager did not start: " + read_file(root() / "runs" / "wm.err");
  return managed;
}

fs::path ProgramCase::session_bus_config(bool accessibility) {
  // The machine's own session configuration would activate whatever services it has installed (a notification
  // daemon, a tray host): a case would then depend on the machine. The case's bus activates only the
  // accessibility bus, and only for a case that asks for it (scripts/setup installs that service).
  const std::string name = accessibility ? "a11y" : "plain";
  const fs::path services = root() / ("bus-services-" + name);
  const fs::path config = root() / ("session-" + name + ".conf");
  // Each of the two forms is written once and shared by the case's later launches.
  if (fs::exists(config)) return config;
  std::error_code ec;
  fs::create_directories(services, ec);
  if (accessibility) {
    fs::copy_file("/usr/share/dbus-1/services/org.a11y.Bus.service", services / "org.a11y.Bus.service", ec);
  }
  // With tmpdir each bus picks a new socket name in the case's folder, so the buses of several
  // launches can run side by side.
  write_file(config, "<busconfig><type>session</type><keep_umask/><listen>unix:tmpdir=" + root().string() +
                         "</listen><auth>EXTERNAL</auth><servicedir>" + services.string() +
                         "</servicedir><policy context=\"default\"><allow send_destination=\"*\" "
                         "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
  return config;
}

// Unlike the bus that a launch gets around itself, this one belongs to the case: it runs until the
// destructor, and a second call answers the same address.
std::optional<std::string> ProgramCase::start_session_bus() {
  if (!setup_error_.empty()) return std::nullopt;
  const fs::path out = root() / "runs" / "bus.out";
  if (session_bus_ < 0) {
    // No service directories: the bus starts nothing by itself (an accessibility bus it started would outlive the
    // program), so only what the test puts on it is there.
    const fs::path config = root() / "bus.conf";
    write_file(config, "<busconfig><type>session</type><listen>unix:path=" + (root() / "bus").string() +
                           "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
                           "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    session_bus_ = spawn({"/usr/bin/dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=1"},
                         {{"PATH", "/usr/bin:/bin"}}, out, root() / "runs" / "bus.err");
  }
  // The daemon prints its address once it listens.
  const auto address = [&] {
    const std::string text = read_file(out);
    // Without the line break at its end the address may be only half written, so it counts as not
    // there yet.
    return text.ends_with('\n') ? text.substr(0, text.size() - 1) : std::string();
  };
  if (session_bus_ < 0 || !eventually([&] { return !address().empty(); })) {
    setup_error_ = "the case's session bus did not start: " + read_file(root() / "runs" / "bus.err");
    return std::nullopt;
  }
  return address();
}

// True means that a window of that title was found and the request sent, not that it has closed. A
// window manager has to act on the request, so start_window_manager() comes first.
bool ProgramCase::close_window(std::string_view title) {
  if (!setup_error_.empty()) return false;
  return run_helper({VQ_CASE_WINDOWS, "--close", std::string(title)}, {{"DISPLAY", display()}}, "close",
                    std::chrono::seconds(30)) == 0;
}

// Answers the sizes of the images written into dir, such as 48x48, and creates the folder if
// needed. An empty list stands for a failed case, a folder that could not be made or a window
// without an icon.
std::vector<std::string> ProgramCase::window_icon(std::string_view title, const fs::path& dir) {
  std::vector<std::string> sizes;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!setup_error_.empty() || ec) return sizes;
  if (run_helper({VQ_CASE_WINDOWS, "--icon", std::string(title), dir.string()}, {{"DISPLAY", display()}}, "icon",
                 std::chrono::seconds(30)) != 0) {
    return sizes;
  }
  std::istringstream lines(read_file(root() / "runs" / "icon.out"));
  for (std::string line; std::getline(lines, line);) sizes.push_back(line);
  return sizes;
}

std::optional<std::pair<std::string, std::string>> ProgramCase::window_class(std::string_view title) {
  if (!setup_error_.empty()) return std::nullopt;
  if (run_helper({VQ_CASE_WINDOWS, "--class", std::string(title)}, {{"DISPLAY", display()}}, "class",
                 std::chrono::seconds(30)) != 0) {
    return std::nullopt;
  }
  std::istringstream lines(read_file(root() / "runs" / "class.out"));
  std::pair<std::string, std::string> hint;
  // The helper prints a line for each name even when it is empty, so the instance is on the first
  // line and the class on the second.
  std::getline(lines, hint.first);
  std::getline(lines, hint.second);
  return hint;
}

// Runs a script against the program's accessibility tree; the launch must have had both a session
// bus and accessibility switched on. done holds only for exit code 0, but the output and the
// errors are filled in for a failed reading too.
AccessibleReading ProgramCase::read_accessible(ProgramRun& run, const AccessibleAsk& ask) {
  AccessibleReading reading;
  if (!setup_error_.empty() || run.pid() < 0) {
    reading.err = "the program is not running";
    return reading;
  }
  // The reader meets the program on the program's own session bus, where the accessibility bus is announced.
  std::string bus;
  for (const std::string& entry : environment_of(run.pid())) {
    // The address has equals signs of its own, as in unix:path=/x, so the value starts after the
    // first one.
    if (entry.starts_with("DBUS_SESSION_BUS_ADDRESS=")) bus = entry.substr(entry.find('=') + 1);
  }
  if (bus.empty()) {
    reading.err = "the program has no session bus";
    return reading;
  }
  // The script takes seconds: 1500 ms are passed as 1.500000.
  std::vector<std::string> argv = {"/usr/bin/python3", VQ_ACCESSIBLE_TEXT, "--within",
                                   std::to_string(static_cast<double>(ask.within.count()) / 1000.0)};
  for (const std::string& text : ask.until) argv.insert(argv.end(), {"--until", text});
  for (const std::string& name : ask.checked) argv.insert(argv.end(), {"--checked", name});
  for (const std::string& name : ask.press) argv.insert(argv.end(), {"--press", name});
  const std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"},
                                                  {"LANG", "C.UTF-8"},
                                                                                              {"DBUS_SESSION_BUS_ADDRESS", bus},
                                                  {"XDG_RUNTIME_DIR", (root() / "runtime").string()}};
  // The reader ends itself at its bound; the margin is for its own start under load.
  // The reader runs as the same user as the program: the buses of an ordinary user's launch take a client by the
  // user it says it is, which the superuser's reader is not in the launch's user namespace.
  const int code = run_helper(argv, env, "accessible", ask.within + std::chrono::seconds(30), run.ordinary_user_);
  reading.done = code == 0;
  reading.tree = read_file(root() / "runs" / "accessible.out");
  reading.err = read_file(root() / "runs" / "accessible.err");
  if (code < 0) reading.err += "the reader did not end";
  return reading;
}

// Adds a test failure for each launch or worker log with a sanitizer report and for each
// unexpected death by signal. A nonzero exit code is left to the test to judge.
void ProgramCase::check_reports() {
  for (std::size_t i = 0; i < runs_.size(); ++i) {
    ProgramRun& run = *runs_[i];
    const std::string err = run.err();
    if (has_sanitizer_report(err)) ADD_FAILURE() << "launch " << i + 1 << ": a sanitizer report\n" << err;
    run.read_status();
    // A launch marked sigkill_expected is excused for SIGKILL alone, so a segmentation fault in it
    // is still reported; a kill by the fixture excuses whichever signal was noted.
    const bool expected = run.killed_on_purpose_ || (run.sigkill_expected_ && run.end_ && run.end_->signal == SIGKILL);
    if (run.end_ && run.end_->signal != 0 && !expected) {
      ADD_FAILURE() << "launch " << i + 1 << ": the program died by signal " << run.end_->signal << "\n" << err;
    }
  }
  std::error_code ec;
  for (fs::directory_iterator it(logs_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("server.") || !name.ends_with(".log")) continue;
    const std::string text = read_file(it->path());
    if (has_sanitizer_report(text)) ADD_FAILURE() << "a sanitizer report in " << name << "\n" << text;
  }
}

}  // namespace vq_test
