#include <gtest/gtest.h>

#include <fstream>

#include "shell/platform/linux/registry_standin.hpp"
#include "tests/support/temp_dir.hpp"

namespace velquarin_desktop_lib::platform::linux_ports {
namespace {

using desktop_core::util::io::ErrorKind;

TEST(UninstallRecord, ThisBuildsInstallLocation) {
  vq_test::TempDir dir;
  std::ofstream(dir / "registry.ini", std::ios::binary)
      << "[HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Velquarin]\nInstallLocation=sz:/opt/v\n"
      << "[HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Dword]\nInstallLocation=dword:7\n"
      << "[HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Empty]\n"
      << "[HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Locked]\n!denied\n";
  const RegistryStandin registry(dir / "registry.ini");

  EXPECT_EQ(install_location(registry, "Velquarin").value(), std::optional<std::string>("/opt/v"));
  EXPECT_EQ(install_location(registry, "velquarin").value(), std::optional<std::string>("/opt/v"));
  EXPECT_EQ(install_location(registry, "Missing").value(), std::nullopt);
  EXPECT_EQ(install_location(registry, "Empty").value(), std::nullopt);
  const auto dword = install_location(registry, "Dword");
  EXPECT_EQ(dword.error().kind(), ErrorKind::InvalidData);
  EXPECT_EQ(dword.error().display(), "the install location is not a string");
  EXPECT_EQ(install_location(registry, "Locked").error().display(), "the uninstall record could not be opened");
  EXPECT_EQ(install_location(registry, "Velquarin\xc2\x85").error().display(), "not a product name");
  EXPECT_EQ(install_location(registry, "Vel\x01").error().kind(), ErrorKind::InvalidInput);
}

}  // namespace
}  // namespace velquarin_desktop_lib::platform::linux_ports
