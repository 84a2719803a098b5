// vq_setup_standin: the product's update installer as far as this machine can run it. The tests serve it, signed
// and with its version trailer, as "Velquarin_<version>_x64-setup.exe". It takes exactly one argument text,
// "/P /UPDATE /R /D=<dir>" or "/P /UPDATE /D=<dir>" (the directory last), and:
//   1. writes to the file that $VQ_SETUP_RECORD names (under a temporary name, then renamed, so that a reader
//      never sees half of it):
//        args <the argument text>
//        cwd <its working directory>
//        pid <its process id>
//   2. waits at most 30 s until the app lock of the data directory it inherits is free (the program's own rule:
//      $APPDATA, else $XDG_DATA_HOME, else $HOME/.local/share, then the app id, then "app.lock");
//   3. with "/R", starts <dir>/VelquarinDesktop.exe and ends without waiting for it.
// It replaces no files, as the real installer does: that installer cannot run here.
// Exit codes: 0 done, 2 no record variable, 3 the record not written, 4 arguments refused, 5 the lock stayed
// held, 6 the program did not start.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#ifndef VQ_APP_ID
#error "VQ_APP_ID names the data directory"
#endif

extern char** environ;

namespace {

constexpr unsigned kLockWaitSeconds = 30;

bool write_record(const std::string& record, const std::string& text) {
  const std::string part = record + ".part";
  FILE* out = std::fopen(part.c_str(), "we");
  if (out == nullptr) return false;
  std::fputs(text.c_str(), out);
  if (std::fclose(out) != 0) return false;
  return std::rename(part.c_str(), record.c_str()) == 0;
}

std::optional<std::string> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::string(value);
}

std::optional<std::string> data_dir() {
  auto root = absolute_env("APPDATA");
  if (!root) root = absolute_env("XDG_DATA_HOME");
  if (!root) {
    const auto home = absolute_env("HOME");
    if (!home) return std::nullopt;
    root = *home + "/.local/share";
  }
  return *root + "/" + VQ_APP_ID;
}

void on_alarm(int) {}

// True once no other process holds the lock; false when it stayed held for the whole wait.
bool wait_for_lock(const std::string& lock_path) {
  const int fd = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno == ENOENT;  // no lock file: no running program
  struct sigaction action {};
  action.sa_handler = on_alarm;  // no SA_RESTART: the alarm cuts the wait
  ::sigaction(SIGALRM, &action, nullptr);
  ::alarm(kLockWaitSeconds);
  const bool free = ::flock(fd, LOCK_EX) == 0;
  ::alarm(0);
  ::close(fd);  // the lock goes with it, for the program to take
  return free;
}

}  // namespace

int main(int argc, char** argv) {
  const char* record = std::getenv("VQ_SETUP_RECORD");
  if (record == nullptr) return 2;
  const std::string text = argc > 1 ? argv[1] : "";
  char cwd[PATH_MAX];
  if (!write_record(record, "args " + text + "\ncwd " + std::string(::getcwd(cwd, sizeof cwd) ? cwd : "?") +
                                "\npid " + std::to_string(::getpid()) + "\n")) {
    return 3;
  }

  constexpr std::string_view kRestart = "/P /UPDATE /R /D=";
  constexpr std::string_view kNoRestart = "/P /UPDATE /D=";
  const std::string_view view = text;
  const bool restart = view.starts_with(kRestart);
  const std::string_view dir = view.substr(restart ? kRestart.size() : kNoRestart.size());
  if (argc != 2 || (!restart && !view.starts_with(kNoRestart)) || dir.empty()) return 4;

  const auto data = data_dir();
  if (data && !wait_for_lock(*data + "/app.lock")) return 5;
  if (!restart) return 0;

  const std::string program = std::string(dir) + "/VelquarinDesktop.exe";
  char* program_argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = 0;
  return posix_spawn(&pid, program.c_str(), nullptr, nullptr, program_argv, environ) == 0 ? 0 : 6;
}
