// vq_bridge_recorder: the older build's bridge as the hand-back starts it, with no arguments. Writes what it was
// given to $TEMP/bridge.record (TEMP is among the variables the bridge keeps), one item a line, then ends:
//   pid <its pid>
//   sid <its session id>
//   cwd <its working directory>
//   arg <each argument after the program name>
//   env <each environment entry, in order>
//   fd <number> <what it refers to>   (every open descriptor)
// The record is written under a temporary name and then renamed, so a reader never sees half of it.

#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

extern char** environ;

int main(int argc, char** argv) {
  const char* temp = std::getenv("TEMP");
  if (temp == nullptr) return 2;
  const std::string record = std::string(temp) + "/bridge.record";
  std::string text = "pid " + std::to_string(::getpid()) + "\nsid " + std::to_string(::getsid(0)) + "\n";
  char cwd[PATH_MAX];
  text += "cwd " + std::string(::getcwd(cwd, sizeof cwd) ? cwd : "?") + "\n";
  for (int i = 1; i < argc; ++i) text += "arg " + std::string(argv[i]) + "\n";
  for (char** entry = environ; *entry != nullptr; ++entry) text += "env " + std::string(*entry) + "\n";
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return 3;
  const int listing = ::dirfd(fds);
  while (const dirent* entry = ::readdir(fds)) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || std::stoi(name) == listing) continue;
    char target[PATH_MAX];
    const ssize_t size = ::readlink(("/proc/self/fd/" + name).c_str(), target, sizeof target - 1);
    text += "fd " + name + " " + (size > 0 ? std::string(target, static_cast<std::size_t>(size)) : "?") + "\n";
  }
  ::closedir(fds);
  const std::string part = record + ".part";
  FILE* out = std::fopen(part.c_str(), "we");
  if (out == nullptr) return 4;
  std::fputs(text.c_str(), out);
  if (std::fclose(out) != 0) return 5;
  return std::rename(part.c_str(), record.c_str()) == 0 ? 0 : 6;
}
