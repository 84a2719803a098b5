#include "shell/platform/linux/launcher.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <vector>

#include "shell/import_env/paths.hpp"

extern char** environ;

namespace velquarin_desktop_lib::platform::linux_ports {

LaunchAnswer SpawnLauncher::launch(const std::string& program, const std::string& arguments) const {
  if (!import_env::paths::launch_program_ok(program)) return LaunchAnswer::failed;
  if (arguments.find('\0') != std::string::npos) return LaunchAnswer::failed;
  const auto directory = import_env::paths::parent(program);
  if (!directory) return LaunchAnswer::failed;

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return LaunchAnswer::failed;
  posix_spawn_file_actions_addchdir_np(&actions, directory->c_str());
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  if (!arguments.empty()) argv.push_back(const_cast<char*>(arguments.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int result = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  switch (result) {
    case 0:
      return LaunchAnswer::started;
    case ENOENT:
    case ENOTDIR:
      return LaunchAnswer::not_found;
    case EACCES:
    case EPERM:
      return LaunchAnswer::denied;
    default:
      return LaunchAnswer::failed;
  }
}

}  // namespace velquarin_desktop_lib::platform::linux_ports
