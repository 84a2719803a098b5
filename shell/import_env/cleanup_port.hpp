#pragma once

// The clean-up port on this machine: the old build's uninstall record from the registry stand-in, presence of
// its executable on the real file system, this build's Start-menu shortcut and the migration of the old build's
// shortcuts over the shell links it is given (Desktop Entry files in the XDG folders here), and the old build's
// processes from /proc (a process of this user stands for one of this logon session; a recorded creation time is
// the start time in clock ticks since boot).
// The old build's version resource comes from its stand-in beside the executable (version_info). The uninstaller
// runs through run_uninstaller_bounded for at most kUninstallerLimitMs.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/app/electron_cleanup/cleanup_port.hpp"
#include "shell/import_env/shell_links.hpp"
#include "shell/platform/linux/registry_standin.hpp"

namespace velquarin_desktop_lib::import_env {

// The old installer's application key (the uninstall key name of the older build).
inline constexpr std::string_view kOldUninstallKey = "3d6f0a92-48c1-5b7e-8e24-c91f05a7d6b3";
inline constexpr std::string_view kAppsSettingsLink = "ms-settings:appsfeatures";
inline constexpr std::uint8_t kSettingsRuleKind = 3;
inline constexpr std::uint32_t kUninstallerLimitMs = 300000;

// Opens a link admitted by a link rule: (rule kind, link) -> whether it was handed to the system.
using LinkOpenerFn = std::function<bool(std::uint8_t, const std::string&)>;
// The two-button confirmation (title, message, first button, second button), blocking until answered: 1 the
// second button, 0 the first or closed without a choice, 2 not shown.
using ConfirmDialogFn =
    std::function<std::uint8_t(const std::string&, const std::string&, const std::string&, const std::string&)>;
// The current user-interface language.
using LanguageSourceFn = std::function<std::string()>;
// A text of the translations: (language, key) -> the text.
using TextLookupFn = std::function<std::string(const std::string&, std::string_view)>;

// A file's identity here: the device for the volume, the inode number as the file id's lower 64 bits.
desktop_core::app::electron_cleanup::run::FileIdentity file_identity(std::uint64_t device, std::uint64_t inode);

// Whether "Velquarin.exe" is in the directory; a failure that does not prove absence is unknown.
desktop_core::app::electron_cleanup::run::Presence exe_in_dir(const std::string& dir);

struct CleanupPortParts {
  std::string installed_exe;
  std::string app_id;
  std::shared_ptr<const platform::linux_ports::RegistryStandin> registry;
  std::shared_ptr<const ShellLinks> links;
  std::vector<std::string> protected_dirs;  // install_roots()
  LinkOpenerFn open_link;
  ConfirmDialogFn confirm;
  LanguageSourceFn language;
  TextLookupFn lookup;
};

class CleanupOsPort final : public desktop_core::app::electron_cleanup::CleanupPort {
 public:
  explicit CleanupOsPort(CleanupPortParts parts) : parts_(std::move(parts)) {}

  std::uint8_t rewrite_shortcut() const override;
  desktop_core::app::electron_cleanup::FlagAnswer check_shortcut() const override;
  desktop_core::app::electron_cleanup::RecordAnswer read_uninstall_record(
      desktop_core::app::electron_cleanup::run::InstallScope scope) const override;
  desktop_core::app::electron_cleanup::run::Presence probe_old_exe(const std::string& dir) const override;
  std::variant<desktop_core::app::electron_cleanup::CleanupCandidate,
               desktop_core::app::electron_cleanup::CandidateRefusal>
  check_candidate(const desktop_core::app::electron_cleanup::UninstallRecord& record,
                  desktop_core::app::electron_cleanup::run::InstallScope scope) const override;
  std::uint8_t probe_running(const std::string& dir_physical) const override;
  std::uint8_t ask_removal(desktop_core::app::electron_cleanup::run::InstallScope scope) const override;
  desktop_core::app::electron_cleanup::UninstallRun run_uninstaller(
      desktop_core::app::electron_cleanup::CleanupCandidate candidate,
      desktop_core::app::electron_cleanup::AttemptRecorder& recorder) const override;
  std::uint8_t probe_attempt(const desktop_core::app::electron_cleanup::run::RunningAttempt& running) const override;
  std::uint8_t open_apps_settings() const override;
  desktop_core::app::electron_cleanup::FlagAnswer still_installed(
      const desktop_core::app::electron_cleanup::run::CleanupInstall& install) const override;
  desktop_core::app::electron_cleanup::ShortcutCounts migrate_shortcuts(
      const desktop_core::app::electron_cleanup::run::CleanupInstall& install) const override;
  std::uint8_t remove_uninstaller(const desktop_core::app::electron_cleanup::run::CleanupInstall& install) const override;

 private:
  CleanupPortParts parts_;
};

}  // namespace velquarin_desktop_lib::import_env
