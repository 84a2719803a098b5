// vq_install_record: writes the installed app's record into the registry stand-in of the user who runs the install,
// as the Windows installer writes it into the user's hive (the uninstall key's InstallLocation, DisplayName and
// DisplayVersion). The program finds the same file from the same environment (APPDATA, else the XDG data folder),
// and its installed-app check then takes the copy in that location for the installed app. Run by `cmake --install`.
//
//   vq_install_record <install location> <version>
//
// The location is recorded in its canonical form, as the check compares it. Exit code 0 when the record is written,
// 1 without a data root, 2 for another command line, 3 when the location or the file cannot be had.

#include <cstdio>
#include <filesystem>
#include <string>

#include "shell/paths.hpp"
#include "shell/platform/linux/registry_standin.hpp"
#include "shell/startup_builders.hpp"

int main(int argc, char** argv) {
  namespace lp = velquarin_desktop_lib::platform::linux_ports;
  if (argc != 3) {
    std::fputs("usage: vq_install_record <install location> <version>\n", stderr);
    return 2;
  }
  std::error_code ec;
  const std::filesystem::path location = std::filesystem::canonical(argv[1], ec);
  if (ec) {
    std::fprintf(stderr, "install: the install location %s cannot be resolved: %s\n", argv[1], ec.message().c_str());
    return 3;
  }
  const auto roots = velquarin_desktop_lib::paths::EnvRoots::from_env();
  if (!roots.data_root) {
    std::fputs("install: no data root (HOME or APPDATA is not an absolute path); no install record written\n", stderr);
    return 1;
  }
  const std::filesystem::path file = *roots.data_root / lp::kRegistryFileName;
  const lp::RegistryStandin registry(file);
  const std::uint32_t code =
      lp::write_install_record(registry, velquarin_desktop_lib::wiring::kProductName, location.string(), argv[2]);
  if (code != 0) {
    std::fprintf(stderr, "install: the install record could not be written to %s (Windows code %u)\n",
                 file.c_str(), code);
    return 3;
  }
  std::printf("install: the install record of %s is in %s\n", location.c_str(), file.c_str());
  return 0;
}
