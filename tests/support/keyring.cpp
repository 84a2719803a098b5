/*
 * Runs a private D-Bus session bus and a gnome-keyring-daemon on it as child processes, with their
 * files in one temporary folder. The constructor starts the bus, polls its output file for the
 * address and goes on to start_service(), which needs that address. Both waits are bounded by
 * kUpBound and report a failure through error_ instead of throwing. The pids are the shared state:
 * -1 means there is no child to end.
 */
#include "tests/support/keyring.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "tests/support/child_process.hpp"

namespace vq_test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kUpBound{30};
constexpr std::string_view kPassword = "keyring-test-password";

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

void pause_a_moment() {
  struct timespec ts{0, 20'000'000};
  ::nanosleep(&ts, nullptr);
}

// Starts argv with this environment: standard input from `input` (none: /dev/null), standard output and error to
// files. The child goes when the test's process goes.
pid_t start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const fs::path& out, const fs::path& err, int input = -1) {
  // All strings and pointer arrays are built before fork(), so the child has only system calls
  // left to make. Each pointer array is filled after its strings are complete, since a growing
  // vector could move them and leave the pointers dangling.
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  const std::string out_text = out.string();
  const std::string err_text = err.string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The dup2() copies on 0, 1 and 2 do not inherit close-on-exec, so they survive execve() while
    // every descriptor from 3 up is closed. Exit status 126 means a file did not open, 127 that
    // the program did not run.
    const int in_fd = input >= 0 ? input : ::open("/dev/null", O_RDONLY);
    const int out_fd = ::open(out_text.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err_fd = ::open(err_text.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in_fd < 0 || out_fd < 0 || err_fd < 0) ::_exit(126);
    ::dup2(in_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    ::close_range(3, ~0u, 0);
    ::execve(argp[0], argp.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

// Kills and reaps the child, then sets the pid to -1 so that a second call does nothing. The guard
// matters: kill() with 0 or -1 would signal a whole group of processes.
void end(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  pid = -1;
}

// A true answer has also reaped the child, so its pid must not be signalled or waited for again.
bool ended(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

}  // namespace

Keyring::Keyring(bool with_default_keyring) : with_default_keyring_(with_default_keyring) {
  std::error_code ec;
  for (const char* folder : {"home/.local/share", "runtime"}) fs::create_directories(dir_ / folder, ec);
  ::chmod((dir_ / "runtime").c_str(), 0700);
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // bus reads it.
  std::ofstream(dir_ / "bus.conf")
      << "<busconfig><type>session</type><listen>unix:path=" << (dir_ / "bus").string()
      << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
         "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  // --nofork keeps the daemon under the pid that start() returned, which end() and ended() rely
  // on.
  bus_ = start({"/usr/bin/dbus-daemon", "--config-file=" + (dir_ / "bus.conf").string(), "--nofork",
                "--print-address=1"},
               {{"PATH", "/usr/bin:/bin"}}, dir_ / "bus.out", dir_ / "bus.err");
  const auto until = Clock::now() + kUpBound;
  for (;;) {
    const std::string text = read_all(dir_ / "bus.out");
    // The closing newline shows that the address was written whole; an earlier read could cut it
    // short.
    if (text.ends_with('\n')) {
      address_ = text.substr(0, text.find('\n'));
      break;
    }
    if (bus_ < 0 || ended(bus_) || Clock::now() >= until) {
      bus_ = -1;
      error_ = "the keyring's bus did not start: " + read_all(dir_ / "bus.err");
      return;
    }
    pause_a_moment();
  }
  start_service();
}

Keyring::~Keyring() {
  // The service goes before the bus it is connected to. dir_ is destroyed after this body, so both
  // children are reaped while their folder still exists.
  end(service_);
  end(bus_);
}

void Keyring::stop_service() { end(service_); }

bool Keyring::start_service() {
  // Without a bus address the reason is already in error_ and stays there.
  if (address_.empty()) return false;
  end(service_);
  int password[2];
  if (::pipe2(password, O_CLOEXEC) != 0) {
    error_ = "no pipe for the keyring's password";
    return false;
  }
  std::vector<std::string> argv = {"/usr/bin/gnome-keyring-daemon", "--foreground", "--components=secrets"};
  // --unlock reads the login keyring's password from standard input and makes that keyring when there is none.
  if (with_default_keyring_) argv.emplace_back("--unlock");
  service_ = start(argv,
                   {{"PATH", "/usr/bin:/bin"},
                    {"HOME", (dir_ / "home").string()},
                    {"XDG_DATA_HOME", (dir_ / "home/.local/share").string()},
                    {"XDG_RUNTIME_DIR", (dir_ / "runtime").string()},
                    {"DBUS_SESSION_BUS_ADDRESS", address_}},
                   dir_ / "keyring.out", dir_ / "keyring.err", password[0]);
  ::close(password[0]);
  // The 21 bytes fit in the pipe's buffer, so this does not wait for the daemon to read. Closing
  // the write end afterwards marks the end of the password.
  if (with_default_keyring_) (void)::write(password[1], kPassword.data(), kPassword.size());
  ::close(password[1]);
  if (service_ < 0) {
    error_ = "gnome-keyring-daemon could not be started";
    return false;
  }
  // Up once the service answers on the bus, and with its login keyring as the default when one is asked for.
  const std::string wanted = with_default_keyring_ ? "/collection/login" : "objectpath";
  const auto until = Clock::now() + kUpBound;
  for (;;) {
    const ChildResult asked =
        run_child("/usr/bin/gdbus", {.args = {"call", "--address", address_, "--dest", "org.freedesktop.secrets",
                                              "--object-path", "/org/freedesktop/secrets", "--method",
                                              "org.freedesktop.Secret.Service.ReadAlias", "default"},
                                     .env = {{"PATH", "/usr/bin:/bin"}}});
    if (asked.exit_code == 0 && asked.out.find(wanted) != std::string::npos) break;
    if (ended(service_) || Clock::now() >= until) {
      error_ = "gnome-keyring-daemon did not come up: " + read_all(dir_ / "keyring.err");
      service_ = -1;
      return false;
    }
    pause_a_moment();
  }
  error_.clear();
  return true;
}

}  // namespace vq_test
