#pragma once

// Whether this executable is the installed app, and start at login for it. The installed-app check decides both
// whether the login entry is kept in step with the setting and whether the clean-up of the older build runs.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/app/windows/login_item.hpp"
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

// The installed executable's path when `exe` is the installed app: the recorded location passes the updater's
// install-directory rule on this machine's paths (desktop_core::updater::nsis::posix::validate_install_dir) with
// the port's canonical forms. Never fails with an error.
std::expected<std::string, NotInstalledReason> installed_app_path(const std::string& exe,
                                                                  const InstallLocationPort& port);

// The command a login entry runs: the path in double quotes; none for a path holding '"' or a control character.
std::optional<std::string> run_command_text(const std::string& exe);

using desktop_core::app::windows::LoginItemAnswer;

// The refusal line of start at login, written at most once by one notice: INFO "start at login: this executable is
// not the installed app; not synced" with the reason. Thread-safe.
class RefusalNotice {
 public:
  void log(NotInstalledReason reason);

 private:
  std::once_flag once_;
};

// The process's notice: the line is written once per process.
RefusalNotice& process_refusal_notice();

// Logs the refusal through the process's notice: the first time in the process; later calls log nothing.
void log_not_installed_once(NotInstalledReason reason);

// The start-at-login port: the login item of this executable under the flavour's value name, kept only when this
// executable is the installed app. Holds no mutable state but the process-wide once of its refusal line; any
// thread; may block.
class StartAtLoginPort final : public desktop_core::app::windows::LoginItemPort {
 public:
  // `notice` must outlive the port; the process's own unless a test hands in one of its own.
  StartAtLoginPort(std::string exe_path, std::shared_ptr<const platform::linux_ports::LoginItemsWriter> writer,
                   std::string value_name, std::shared_ptr<const InstallLocationPort> location,
                   RefusalNotice& notice = process_refusal_notice())
      : exe_path_(std::move(exe_path)),
        writer_(std::move(writer)),
        value_name_(std::move(value_name)),
        location_(std::move(location)),
        notice_(&notice) {}

  // True when this executable is the installed app; the first refusal in the process is logged.
  bool available() override;
  // Not this process (nothing touched, the refusal logged once) unless this executable is the installed app.
  // Enable: the entry first, then its on/off state cleared; disable: the state first, then the entry. The answer
  // is that of the last write run.
  LoginItemAnswer set(bool enabled) override;

 private:
  std::string exe_path_;
  std::shared_ptr<const platform::linux_ports::LoginItemsWriter> writer_;
  std::string value_name_;
  std::shared_ptr<const InstallLocationPort> location_;
  RefusalNotice* notice_;
};

}  // namespace velquarin_desktop_lib::autostart
