// vq_program_reaper STATUS_FILE PROGRAM [ARG...]: runs PROGRAM as its child and appends to STATUS_FILE "pid <n>"
// once it runs, then "exit <code>" or "signal <n>" when it ends. A test starts the program under a wrapper that
// reports a death by signal as an exit code (dbus-run-session answers 128+n); this tells the two apart and names
// the program's own pid. Exits with the program's code, or 128+n after a signal, as a shell would.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: vq_program_reaper STATUS_FILE PROGRAM [ARG...]\n", stderr);
    return 127;
  }
  // Whoever started the reaper ending (a test stopped at its time limit) ends the reaper and the program too.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const int status_fd = ::open(argv[1], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (status_fd < 0) return 127;
  const pid_t pid = ::fork();
  if (pid < 0) return 127;
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::execv(argv[2], argv + 2);
    ::_exit(127);
  }
  ::dprintf(status_fd, "pid %d\n", static_cast<int>(pid));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 127;
  }
  if (WIFSIGNALED(status)) {
    ::dprintf(status_fd, "signal %d\n", WTERMSIG(status));
    return 128 + WTERMSIG(status);
  }
  ::dprintf(status_fd, "exit %d\n", WEXITSTATUS(status));
  return WEXITSTATUS(status);
}
