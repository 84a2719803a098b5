#pragma once

// Whether this executable is the installed app, and start at login for it. The installed-app check decides both
// whether the login entry is kept in step with the setting and whether the clean-up of the older build runs.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/io.hpp"
#include "shell/platform/linux/login_items.hpp"
#include "shell/platform/linux/registry_standin.hpp"

namespace velquarin_desktop_lib::autostart {

using desktop_core::util::io::IoError;

enum class NotInstalledReason : std::uint8_t { name, no_record, rule, not_the_running_exe, read_failed };
// "name", "no_record", "rule", "not_the_running_exe", "read_failed".
std::string_view reason_name(NotInstalledReason reason);

// Where the product's install record says it lives.
class InstallLocationPort {
 public:
  virtual ~InstallLocationPort() = default;
  // The product's recorded install location; none when the record or the value is missing.
  virtual std::expected<std::optional<std::string>, IoError> install_location() const = 0;
  // The canonical path as UTF-8 text; not UTF-8 is InvalidInput; a failure to canonicalise is passed on.
  virtual std::expected<std::string, IoError> canonical_text(const std::string& path) const = 0;
};

// The install-location port over the registry stand-in and the real file system.
class RegistryInstallLocation final : public InstallLocationPort {
 public:
  RegistryInstallLocation(std::shared_ptr<const platform::linux_ports::RegistryStandin> registry, std::string product)
      : registry_(std::move(registry)), product_(std::move(product)) {}
  std::expected<std::optional<std::string>, IoError> install_location() const override;
  std::expected<std::string, IoError> canonical_text(const std::string& path) const override;

 private:
  std::shared_ptr<const platform::linux_ports::RegistryStandin> registry_;
  std::string product_;
};

// The recorded install directory checked against the running executable: the directory, or a class 0 (no
// location), 1 (the location is refused), 2 (the running program is not the one installed there), 3 (a
// canonicalisation failed for a reason that may pass).
std::expected<std::string, std::uint8_t> validate_install_dir(const std::optional<std::string>& location,
                                                              const std::string& running_exe,
                                                              const InstallLocationPort& port);

// The installed executable's path when `exe` is the installed app; never fails with an error.
std::expected<std::string, NotInstalledReason> installed_app_path(const std::string& exe,
                                                                  const InstallLocationPort& port);

// The command a login entry runs: the path in double quotes; none for a path holding '"' or a control character.
std::optional<std::string> run_command_text(const std::string& exe);

enum class LoginAnswer : std::uint8_t { refused, failed, done };

// The start-at-login port. Holds no mutable state but a process-wide once for its refusal line.
class StartAtLoginPort {
 public:
  StartAtLoginPort(std::string exe_path, std::shared_ptr<const platform::linux_ports::LoginItemsWriter> writer,
                   std::string value_name, std::shared_ptr<const InstallLocationPort> location)
      : exe_path_(std::move(exe_path)),
        writer_(std::move(writer)),
        value_name_(std::move(value_name)),
        location_(std::move(location)) {}

  // True when this executable is the installed app; the first refusal in the process is logged.
  bool start_at_login_allowed() const;
  // Enable: the entry first, then its on/off state cleared; disable: the state first, then the entry.
  LoginAnswer apply_start_at_login(bool enable) const;

 private:
  std::string exe_path_;
  std::shared_ptr<const platform::linux_ports::LoginItemsWriter> writer_;
  std::string value_name_;
  std::shared_ptr<const InstallLocationPort> location_;
};

}  // namespace velquarin_desktop_lib::autostart
