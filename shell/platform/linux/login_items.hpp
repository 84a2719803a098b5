#pragma once

// Start at login on this machine: an XDG autostart entry, <config home>/autostart/<name>.desktop, stands for the
// Run value, and the entry's "Hidden" and "X-GNOME-Autostart-enabled" keys (what a session's settings write when
// the user turns the entry off) stand for the StartupApproved value. Each write answers 0 when done, else the
// errno of its failure; removing what is not there is done.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace velquarin_desktop_lib::platform::linux_ports {

class LoginItemsWriter {
 public:
  virtual ~LoginItemsWriter() = default;
  // Sets the named entry to start the command at login.
  virtual std::uint32_t set(const std::string& name, const std::string& command) const = 0;
  // Deletes the named entry.
  virtual std::uint32_t delete_run(const std::string& name) const = 0;
  // Deletes the user's on/off state of the named entry, leaving the entry itself.
  virtual std::uint32_t delete_startup_state(const std::string& name) const = 0;
};

class XdgAutostart final : public LoginItemsWriter {
 public:
  // config_home: $XDG_CONFIG_HOME, or ~/.config when that is unset or not absolute.
  explicit XdgAutostart(std::filesystem::path config_home) : dir_(std::move(config_home) / "autostart") {}
  // The config home from the environment; none when neither XDG_CONFIG_HOME nor HOME is an absolute path.
  static std::optional<std::filesystem::path> config_home_from_env();

  std::uint32_t set(const std::string& name, const std::string& command) const override;
  std::uint32_t delete_run(const std::string& name) const override;
  std::uint32_t delete_startup_state(const std::string& name) const override;

  std::filesystem::path entry_path(const std::string& name) const { return dir_ / (name + ".desktop"); }

 private:
  std::filesystem::path dir_;
};

// The Exec value for a command text: the desktop-entry escapes of "\", "$", "`" and "%" applied, so that the
// quoted path reaches the program unchanged.
std::string exec_value(const std::string& command);

}  // namespace velquarin_desktop_lib::platform::linux_ports
