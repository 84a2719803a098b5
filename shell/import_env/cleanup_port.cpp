#include "shell/import_env/cleanup_port.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "core/app/electron_cleanup/run/codes.hpp"
#include "core/app/windows/link_rules.hpp"
#include "core/updater/nsis/posix_rules.hpp"
#include "core/util/unique_fd.hpp"
#include "shell/import_env/bounded.hpp"
#include "shell/import_env/checks.hpp"
#include "shell/import_env/paths.hpp"
#include "shell/import_env/shortcuts.hpp"

namespace velquarin_desktop_lib::import_env {

namespace {

namespace cleanup = desktop_core::app::electron_cleanup;
namespace rules = desktop_core::updater::nsis::posix;
using cleanup::run::Presence;
using desktop_core::util::UniqueFd;

constexpr std::uint8_t kOpened = 255;

}  // namespace

bool window_link_rule(std::uint8_t kind, std::string_view text) {
  return desktop_core::app::windows::match_link_rule(static_cast<desktop_core::app::windows::LinkRule>(kind), text)
      .has_value();
}

std::uint8_t probe_process(const cleanup::run::RunningAttempt& running) {
  if (!running.pid || *running.pid == 0 || !running.created) return 2;
  // The pidfd holds the process that has the id now: if it ends while it is looked at, the pidfd says so, and its
  // id cannot name another process for what follows.
  const UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(*running.pid), 0)));
  if (!process.valid()) return errno == ESRCH ? 1 : 2;
  const auto stat = read_process_stat(*running.pid);
  if (!stat) return stat.error() == ENOENT || stat.error() == ESRCH ? 1 : 2;
  if (*running.created < 0 || static_cast<std::uint64_t>(*running.created) != stat->start_ticks) return 1;
  if (stat->state == 'Z' || stat->state == 'X') return 1;
  pollfd ended{process.get(), POLLIN, 0};
  const int polled = ::poll(&ended, 1, 0);
  if (polled < 0) return 2;
  return polled == 0 ? 0 : 1;
}

std::uint8_t CleanupOsPort::rewrite_shortcut() const {
  const auto folder = shortcut_folder(*parts_.links, 0);
  if (!folder) return 1;
  // A Start-menu programs folder always exists on Windows; its XDG counterpart is made on first use.
  std::error_code ignored;
  std::filesystem::create_directories(*folder, ignored);
  return import_env::rewrite_shortcut(*parts_.links, *folder, parts_.installed_exe, parts_.app_id) ? 255 : 1;
}

cleanup::FlagAnswer CleanupOsPort::check_shortcut() const {
  const auto folder = shortcut_folder(*parts_.links, 0);
  if (!folder) return {1, false};
  const auto in_order = inspect_shortcut(*parts_.links, *folder, parts_.installed_exe, parts_.app_id);
  if (!in_order) return {1, false};
  return {0, *in_order};
}

cleanup::RecordAnswer CleanupOsPort::read_uninstall_record(cleanup::run::InstallScope scope) const {
  return import_env::read_uninstall_record(*parts_.registry, scope, kOldUninstallKey);
}

Presence CleanupOsPort::probe_old_exe(const std::string& dir) const { return exe_in_dir(dir); }

std::variant<cleanup::run::CleanupCandidate, cleanup::CandidateRefusal> CleanupOsPort::check_candidate(
    const cleanup::UninstallRecord& record, cleanup::run::InstallScope scope) const {
  cleanup::run::CleanupCandidate candidate;
  auto located = locate_old_exe(record, scope, parts_.installed_exe, parts_.roots, candidate.held);
  if (!located) return cleanup::CandidateRefusal{located.error()};
  candidate.install = std::move(located->install);
  candidate.version = located->version;
  return candidate;
}

std::uint8_t CleanupOsPort::probe_running(const std::string& dir_physical) const {
  return old_build_running(dir_physical);
}

std::uint8_t CleanupOsPort::ask_removal(cleanup::run::InstallScope scope) const {
  const std::string language = parts_.services.language->language();
  const cleanup::run::OfferTexts texts = cleanup::run::offer_texts(parts_.texts.get(), language, scope);
  const std::uint8_t chosen = parts_.services.confirm->confirm(texts.title, texts.message, texts.not_now, texts.remove);
  if (chosen == 2) return 2;
  return chosen == 1 ? 0 : 1;
}

cleanup::UninstallRun CleanupOsPort::run_uninstaller(cleanup::run::CleanupCandidate candidate,
                                                     cleanup::AttemptRecorder& recorder) const {
  return run_uninstaller_bounded(std::move(candidate), kUninstallerLimitMs, recorder);
}

std::uint8_t CleanupOsPort::probe_attempt(const cleanup::run::RunningAttempt& running) const {
  return probe_process(running);
}

std::uint8_t CleanupOsPort::open_apps_settings() const {
  if (!parts_.link_rule(kSettingsRuleKind, kAppsSettingsLink)) return 2;
  return parts_.services.opener->open(kSettingsRuleKind, kAppsSettingsLink) ? kOpened : 0;
}

cleanup::FlagAnswer CleanupOsPort::still_installed(const cleanup::run::CleanupInstall& install) const {
  switch (exe_in_dir(install.dir_physical)) {
    case Presence::present: return {0, true};
    case Presence::unknown: return {1, false};
    case Presence::absent: break;
  }
  const auto exists = uninstall_key_exists(*parts_.registry, install.scope, kOldUninstallKey);
  if (!exists) return {1, false};
  return {0, *exists};
}

bool CleanupOsPort::too_wide(const cleanup::run::CleanupInstall& install) const {
  return rules::path_overlaps_any(install.dir_text, parts_.roots) ||
         rules::path_overlaps_any(install.dir_physical, parts_.roots);
}

cleanup::ShortcutCounts CleanupOsPort::migrate_shortcuts(const cleanup::run::CleanupInstall& install) const {
  if (too_wide(install)) return {};
  if (exe_in_dir(install.dir_physical) != Presence::absent) return {};
  OldShortcuts old;
  old.folders = shortcut_folders(*parts_.links);
  old.dir_text = install.dir_text;
  old.dir_physical = install.dir_physical;
  old.roots = parts_.roots;
  old.target = parts_.installed_exe;
  old.id = parts_.app_id;
  old.still_gone = [this, install] {
    const auto record = read_uninstall_record(install.scope);
    const bool same_record =
        std::holds_alternative<cleanup::NoRecord>(record) ||
        (std::holds_alternative<cleanup::UninstallRecord>(record) &&
         rules::paths_equal(std::get<cleanup::UninstallRecord>(record).install_location, install.dir_text));
    return same_record && exe_in_dir(install.dir_physical) == Presence::absent;
  };
  return migrate_old_shortcuts(*parts_.links, old);
}

std::uint8_t CleanupOsPort::remove_uninstaller(const cleanup::run::CleanupInstall& install) const {
  if (install.scope != cleanup::run::InstallScope::user || !install.uninstaller || !install.uninstaller_id) return 2;
  if (too_wide(install)) return 0;
  const auto dir = rules::normalize_path(install.dir_physical);
  if (!dir) return 0;
  {
    const UniqueFd file(
        ::open(install.uninstaller->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file.valid() && errno != ENOENT) return 0;
    if (file.valid()) {
      // Only the very file that was identified, still alone under its name and still in the install directory.
      struct stat info {};
      if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1) return 0;
      // Never the old executable, whatever a state file says its uninstaller is.
      const auto identity = file_identity(info.st_dev, info.st_ino);
      if (identity != *install.uninstaller_id || identity == install.exe_id) return 0;
      const auto final = final_path(file.get());
      if (!final || paths::parent(*final) != dir) return 0;
      if (::unlink(install.uninstaller->c_str()) != 0) return 0;
      if (link_count(file.get()) != 0u) return 0;
    }
  }
  const UniqueFd directory(::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!directory.valid() || !dir_identity(directory.get())) return 0;
  const auto final = final_path(directory.get());
  if (!final || rules::normalize_path(*final) != dir) return 0;
  if (::rmdir(dir->c_str()) == 0 || errno == ENOTEMPTY || errno == EEXIST) return 255;
  return 0;
}

}  // namespace velquarin_desktop_lib::import_env
