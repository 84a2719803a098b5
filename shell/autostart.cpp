/*
 * Decides whether the running executable is the installed app and, on that answer, writes or
 * removes its login entry. The check fetches the recorded install location through a port, puts it
 * to the updater's directory rule, and yields either a path or one refusal reason. The
 * start-at-login port runs the check afresh in both of its operations before it touches the
 * writer, and hands refusals to a notice that logs just the first.
 */
#include "shell/autostart.hpp"

#include <mutex>

#include "core/log/log.hpp"
#include "core/updater/nsis/posix_rules.hpp"
#include "shell/import_env/paths.hpp"
#include "shell/platform/linux/text.hpp"

namespace velquarin_desktop_lib::autostart {

namespace {

namespace paths = import_env::paths;
namespace text = platform::linux_ports::text;
using desktop_core::util::io::ErrorKind;

inline constexpr std::string_view kLogTarget = "velquarin_desktop_lib::autostart";

}  // namespace

std::string_view reason_name(NotInstalledReason reason) {
  switch (reason) {
    case NotInstalledReason::name:
      return "name";
    case NotInstalledReason::no_record:
      return "no_record";
    case NotInstalledReason::rule:
      return "rule";
    case NotInstalledReason::not_the_running_exe:
      return "not_the_running_exe";
    case NotInstalledReason::read_failed:
      return "read_failed";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer; the switch
  // has returned for the rest.
  return "read_failed";
}

std::expected<std::optional<std::string>, IoError> RegistryInstallLocation::install_location() const {
  return platform::linux_ports::install_location(*registry_, product_);
}

std::expected<std::string, IoError> RegistryInstallLocation::canonical_text(const std::string& path) const {
  std::error_code error;
  const auto canonical = std::filesystem::canonical(path, error);
  if (error) return std::unexpected(IoError::from_errno(error.value()));
  std::string out = canonical.string();
  if (!text::valid_utf8(out)) return std::unexpected(IoError(ErrorKind::InvalidInput, "the path is not UTF-8"));
  return out;
}

std::expected<std::string, NotInstalledReason> installed_app_path(const std::string& exe,
                                                                  const InstallLocationPort& port) {
  // The form of the path is tested before the port is asked, so a badly formed name never costs a
  // lookup.
  if (!text::valid_utf8(exe) || !paths::installed_exe_form(exe)) return std::unexpected(NotInstalledReason::name);
  const auto location = port.install_location();
  // Here the read itself failed. A missing record is a successful read that holds none, and it
  // goes on to the directory rule below.
  if (!location) {
    return std::unexpected(location.error().kind() == ErrorKind::InvalidData ? NotInstalledReason::rule
                                                                             : NotInstalledReason::read_failed);
  }
  const auto dir = desktop_core::updater::nsis::posix::validate_install_dir(
      *location, exe, [&port](const std::string& path) { return port.canonical_text(path); });
  if (!dir) {
    constexpr NotInstalledReason kByClass[] = {NotInstalledReason::no_record, NotInstalledReason::rule,
                                               NotInstalledReason::not_the_running_exe,
                                               NotInstalledReason::read_failed};
    // The error's number picks the entry, so the table must follow the order of the rule's error
    // enum: 2 gives not_the_running_exe. The mask keeps the index within the four entries.
    return std::unexpected(kByClass[static_cast<std::uint8_t>(dir.error()) & 3]);
  }
  return paths::join(*dir, paths::kInstalledExeName);
}

std::optional<std::string> run_command_text(const std::string& exe) {
  // Quotes are added but nothing is escaped, so a quote inside the path would end the quoted part
  // early. /opt/a b/app becomes "/opt/a b/app".
  if (!text::valid_utf8(exe) || exe.find('"') != std::string::npos || text::has_control(exe)) return std::nullopt;
  return "\"" + exe + "\"";
}

void RefusalNotice::log(NotInstalledReason reason) {
  std::call_once(once_, [reason] {
    VQ_INFO(kLogTarget, "start at login: this executable is not the installed app; not synced",
            {"reason", reason_name(reason)});
  });
}

RefusalNotice& process_refusal_notice() {
  static RefusalNotice notice;
  return notice;
}

void log_not_installed_once(NotInstalledReason reason) { process_refusal_notice().log(reason); }

bool StartAtLoginPort::available() {
  const auto installed = installed_app_path(exe_path_, *location_);
  if (!installed) notice_->log(installed.error());
  return installed.has_value();
}

LoginItemAnswer StartAtLoginPort::set(bool enabled) {
  const auto installed = installed_app_path(exe_path_, *location_);
  if (!installed) {
    notice_->log(installed.error());
    return LoginItemAnswer::not_this_process;
  }
  std::uint32_t last = 0;
  if (enabled) {
    const auto command = run_command_text(exe_path_);
    if (!command) return LoginItemAnswer::failed;
    last = writer_->set(value_name_, *command);
    // A writer status of 0 is success, and the second write runs only after it. If clearing the
    // state then fails, the answer is failed though the entry has been written.
    if (last == 0) last = writer_->delete_startup_state(value_name_);
  } else {
    last = writer_->delete_startup_state(value_name_);
    if (last == 0) last = writer_->delete_run(value_name_);
  }
  return last == 0 ? LoginItemAnswer::done : LoginItemAnswer::failed;
}

}  // namespace velquarin_desktop_lib::autostart
