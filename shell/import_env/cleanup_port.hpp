#pragma once

// The clean-up port on this machine, and the checks it is made of. The old build's uninstall record comes from
// the registry it is given (the stand-in here); its files are proved on the real file system through open
// descriptors (an identity is (st_dev, st_ino), a symbolic link stands for a reparse point, "/" for a drive root);
// its processes through /proc and pidfds (a process of this user stands for one of this logon session; a recorded
// creation time is the start time in clock ticks since boot); its version resource through its stand-in beside the
// executable (version_info); this build's shortcut and the old build's ones through the shell links it is given.
// The removal window, the language and the settings page go through the three shell services it holds.
//
// POSIX holds no sharing modes: a checked file cannot be pinned against a rename over its name. What the
// candidate holds open is therefore what is used later: the uninstaller runs from its held descriptor, and a
// check that matters is made again right before the use.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/app/electron_cleanup/cleanup_port.hpp"
#include "core/i18n/export.hpp"
#include "shell/import_env/shell_links.hpp"
#include "shell/import_env/uninstall_record.hpp"

namespace velquarin_desktop_lib::import_env {

// The old installer's application key (the uninstall key name of the older build).
inline constexpr std::string_view kOldUninstallKey = "3d6f0a92-48c1-5b7e-8e24-c91f05a7d6b3";
// What the old build's version resource names it: its ProductName and its InternalName.
inline constexpr std::string_view kOldProductName = "Velquarin";
inline constexpr std::string_view kAppsSettingsLink = "ms-settings:appsfeatures";
inline constexpr std::uint8_t kSettingsRuleKind = 3;
inline constexpr std::uint32_t kUninstallerLimitMs = 300000;
// The application user model id that this build's shortcut carries.
inline constexpr std::string_view kAppUserModelId = "app.velquarin.desktop";

// The shell's two-button confirmation dialog. Blocks its caller until answered: 1 the second button, 0 the first
// or a window closed without a choice, 2 not shown (two equal button texts, or it could not be shown). Shared.
class ConfirmDialog {
 public:
  virtual ~ConfirmDialog() = default;
  virtual std::uint8_t confirm(std::string_view title, std::string_view message, std::string_view first,
                               std::string_view second) = 0;
};

// The shell's current user-interface language: the code the removal window's texts are looked up in. Shared.
class LanguageSource {
 public:
  virtual ~LanguageSource() = default;
  virtual std::string language() const = 0;
};

// The shell's link opener: true when the link, which the rule of `kind` admitted, was handed to the system to
// open. Shared; may block for a moment.
class LinkOpener {
 public:
  virtual ~LinkOpener() = default;
  virtual bool open(std::uint8_t kind, std::string_view link) = 0;
};

// Whether the link rule of `kind` admits `text`.
using LinkRuleCheck = std::function<bool(std::uint8_t kind, std::string_view text)>;
// The window's link rules (desktop_core::app::windows::match_link_rule).
bool window_link_rule(std::uint8_t kind, std::string_view text);

// The three services; none is ever null.
struct CleanupServices {
  std::shared_ptr<ConfirmDialog> confirm;
  std::shared_ptr<const LanguageSource> language;
  std::shared_ptr<LinkOpener> opener;
};

// Whether "Velquarin.exe" is in the directory, looked at without following a final link: present for any entry
// of that name; absent when it or the directory is not found; unknown when the directory is no absolute path,
// its topmost component (the drive, here) cannot be looked at, or any other failure.
desktop_core::app::electron_cleanup::run::Presence exe_in_dir(std::string_view dir);

// The install that passed the candidate checks, and the old executable's version.
struct LocatedInstall {
  desktop_core::app::electron_cleanup::run::CleanupInstall install;
  std::array<std::uint64_t, 3> version{};
};

// The candidate checks of the uninstall record, in order (the first refusal ends them): the layout of the record's
// texts, the uninstaller's arguments, the plain-path rule, the install directory opened and identified, the old
// executable present, this build's directory canonicalised, the uninstaller opened and identified (one link), the
// layout again on what the file system says, the record naming the install directly, the old executable opened
// and identified, and its version resource. In user scope the uninstaller's and the old executable's open files
// are appended to `held`, in that order, only when every check passed. A refusal is a clean-up code (no_install,
// uninstaller_missing, ownership, wide_dir, prefix_overlap, version_unreadable) or 255 for a failure that tells
// nothing. An uninstaller that is the old executable itself is refused with ownership: its run would start the
// old build, and the removal of the uninstaller afterwards would delete the old executable.
std::expected<LocatedInstall, std::uint8_t> locate_old_exe(
    const desktop_core::app::electron_cleanup::UninstallRecord& record,
    desktop_core::app::electron_cleanup::run::InstallScope scope, std::string_view installed_exe,
    std::span<const std::string> roots,
    std::vector<std::unique_ptr<desktop_core::app::electron_cleanup::run::HeldHandle>>& held);

// Whether the recorded process still runs: 2 without a pid, with pid 0 or without a creation time; 1 when there
// is no such process, its creation time is another (the pid names another process now) or it has ended (a zombie
// has); 0 while it runs; 2 for any failure to tell. The process is held by a pidfd while it is looked at.
std::uint8_t probe_process(const desktop_core::app::electron_cleanup::run::RunningAttempt& running);

// A file identity of this machine: the device for the volume, the inode number as the file id's lower 64 bits.
desktop_core::app::electron_cleanup::run::FileIdentity file_identity(std::uint64_t device, std::uint64_t inode);

struct CleanupPortParts {
  std::string installed_exe;  // this build's installed executable: its directory joined with the installed name
  std::string app_id{kAppUserModelId};
  std::shared_ptr<const RegistryReader> registry;
  std::shared_ptr<const ShellLinks> links;
  std::vector<std::string> roots;  // install_roots()
  CleanupServices services;
  LinkRuleCheck link_rule = window_link_rule;
  // The translations the removal window's texts come from; outlives the port.
  std::reference_wrapper<const desktop_core::i18n::Export> texts = desktop_core::i18n::export_();
};

// Holds no mutable state; shared between threads. Every operation blocks its caller (the clean-up's thread).
class CleanupOsPort final : public desktop_core::app::electron_cleanup::CleanupPort {
 public:
  explicit CleanupOsPort(CleanupPortParts parts) : parts_(std::move(parts)) {}

  std::uint8_t rewrite_shortcut() const override;
  desktop_core::app::electron_cleanup::FlagAnswer check_shortcut() const override;
  desktop_core::app::electron_cleanup::RecordAnswer read_uninstall_record(
      desktop_core::app::electron_cleanup::run::InstallScope scope) const override;
  desktop_core::app::electron_cleanup::run::Presence probe_old_exe(const std::string& dir) const override;
  std::variant<desktop_core::app::electron_cleanup::run::CleanupCandidate,
               desktop_core::app::electron_cleanup::CandidateRefusal>
  check_candidate(const desktop_core::app::electron_cleanup::UninstallRecord& record,
                  desktop_core::app::electron_cleanup::run::InstallScope scope) const override;
  std::uint8_t probe_running(const std::string& dir_physical) const override;
  std::uint8_t ask_removal(desktop_core::app::electron_cleanup::run::InstallScope scope) const override;
  desktop_core::app::electron_cleanup::UninstallRun run_uninstaller(
      desktop_core::app::electron_cleanup::run::CleanupCandidate candidate,
      desktop_core::app::electron_cleanup::AttemptRecorder& recorder) const override;
  std::uint8_t probe_attempt(const desktop_core::app::electron_cleanup::run::RunningAttempt& running) const override;
  std::uint8_t open_apps_settings() const override;
  desktop_core::app::electron_cleanup::FlagAnswer still_installed(
      const desktop_core::app::electron_cleanup::run::CleanupInstall& install) const override;
  desktop_core::app::electron_cleanup::ShortcutCounts migrate_shortcuts(
      const desktop_core::app::electron_cleanup::run::CleanupInstall& install) const override;
  std::uint8_t remove_uninstaller(
      const desktop_core::app::electron_cleanup::run::CleanupInstall& install) const override;

  const std::string& installed_exe() const { return parts_.installed_exe; }

 private:
  // dirText or dirPhysical is a drive root, equals an environment root or contains one.
  bool too_wide(const desktop_core::app::electron_cleanup::run::CleanupInstall& install) const;

  CleanupPortParts parts_;
};

}  // namespace velquarin_desktop_lib::import_env
