/*
 * Checks the program path and the argument text, then spawns the program and turns the spawn's
 * error number into a LaunchRefusal. Each check returns before the file actions exist, so a
 * refused input starts nothing and leaves nothing to free.
 */
#include "shell/platform/linux/launcher.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <vector>

#include "shell/import_env/paths.hpp"

extern char** environ;

namespace velquarin_desktop_lib::platform::linux_ports {

using desktop_core::updater::LaunchRefusal;

std::expected<void, LaunchRefusal> SpawnLauncher::launch(const std::filesystem::path& program_path,
                                                         const std::string& arguments) const {
  const std::string program = program_path.string();
  const auto other = std::unexpected(LaunchRefusal::Other);
  if (!import_env::paths::launch_program_ok(program)) return other;
  // A C string ends at its first null byte, so text holding one would reach the program cut short.
  if (arguments.find('\0') != std::string::npos) return other;
  const auto directory = import_env::paths::parent(program);
  if (!directory) return other;

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return other;
  posix_spawn_file_actions_addchdir_np(&actions, directory->c_str());
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  // With empty arguments argv is just the path and the null, so the program gets no argument
  // instead of an empty one.
  if (!arguments.empty()) argv.push_back(const_cast<char*>(arguments.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int result = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  switch (result) {
    case 0:
      return {};
    case ENOENT:
    case ENOTDIR:
      return std::unexpected(LaunchRefusal::NotFound);
    case EACCES:
    case EPERM:
      return std::unexpected(LaunchRefusal::AccessDenied);
    default:
      return other;
  }
}

}  // namespace velquarin_desktop_lib::platform::linux_ports
