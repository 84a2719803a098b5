/*
 * Answers the questions and carries out the steps of removing an old installation, using the file
 * system, a registry store, the process table and the shortcut folders. check_candidate turns an
 * uninstall record into a verified candidate; the fields it fills in the install (texts, physical
 * directory, file identities) are what still_installed, migrate_shortcuts and remove_uninstaller
 * work from. These later steps look at the disk again instead of relying on the earlier answer.
 * Results are small codes whose meaning differs by method, so a 0 or 1 here must be read per
 * method. The links and registry in parts_ are dereferenced untested and must be set, while the
 * dialog and link callbacks may be empty.
 */
#include "shell/import_env/cleanup_port.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <system_error>

#include "core/updater/nsis/posix_rules.hpp"
#include "core/util/unique_fd.hpp"
#include "shell/import_env/bounded.hpp"
#include "shell/import_env/checks.hpp"
#include "shell/import_env/paths.hpp"
#include "shell/import_env/shortcuts.hpp"
#include "shell/import_env/version_info.hpp"

namespace velquarin_desktop_lib::import_env {

namespace {

namespace cleanup = desktop_core::app::electron_cleanup;
namespace linux_ports = platform::linux_ports;
namespace nsis = desktop_core::updater::nsis;
namespace rules = desktop_core::updater::nsis::posix;

}  // namespace

// Uses lstat, so a link with the executable's name counts as present even when it points nowhere.
// Only ENOENT and ENOTDIR prove absence; a permission error, for example, gives unknown. An
// unusable path, or the root itself, is unknown too.
cleanup::run::Presence exe_in_dir(const std::string& dir) {
  const auto parts = rules::path_components(dir);
  if (!parts || parts->empty()) return cleanup::run::Presence::unknown;
  // The topmost ancestor stands for the drive: a missing mount never reads as "absent".
  struct stat info {};
  // For "/mnt/disk/app" this looks at "/mnt". Without it, a missing top directory would give
  // ENOENT below and read as an uninstalled program.
  if (::lstat(("/" + parts->front()).c_str(), &info) != 0) return cleanup::run::Presence::unknown;
  if (::lstat(paths::join(*rules::normalize_path(dir), kOldExeName).c_str(), &info) == 0) return cleanup::run::Presence::present;
  return errno == ENOENT || errno == ENOTDIR ? cleanup::run::Presence::absent : cleanup::run::Presence::unknown;
}

// 255 means the shortcut was written, 1 that it was not or that no folder could be determined.
std::uint8_t CleanupOsPort::rewrite_shortcut() const {
  const auto folder = shortcut_folder(*parts_.links, 0);
  if (!folder) return 1;
  // A Start-menu programs folder always exists on Windows; its XDG counterpart is made on first use.
  std::error_code ignored;
  // The error is dropped because the result is judged by the rewrite that follows, not by this
  // step.
  std::filesystem::create_directories(*folder, ignored);
  return import_env::rewrite_shortcut(*parts_.links, *folder, parts_.installed_exe, parts_.app_id) ? 255 : 1;
}

// The first field is 0 when the question could be answered and 1 when it could not; the flag
// carries meaning only with 0.
cleanup::FlagAnswer CleanupOsPort::check_shortcut() const {
  const auto folder = shortcut_folder(*parts_.links, 0);
  if (!folder) return {1, false};
  const auto in_order = inspect_shortcut(*parts_.links, *folder, parts_.installed_exe, parts_.app_id);
  if (!in_order) return {1, false};
  return {0, *in_order};
}

cleanup::RecordAnswer CleanupOsPort::read_uninstall_record(cleanup::run::InstallScope scope) const {
  return linux_ports::read_uninstall_record(*parts_.registry, scope, kOldUninstallKey);
}

cleanup::run::Presence CleanupOsPort::probe_old_exe(const std::string& dir) const { return exe_in_dir(dir); }

namespace {

// The final path of an open descriptor, normalised; none when it cannot be read.
std::optional<std::string> fd_final_path(int fd) {
  // readlink adds no terminator, so the text is built from the returned length. The kernel
  // resolves the links, which makes this the path of what was really opened, whatever name was
  // used to open it.
  std::array<char, PATH_MAX + 1> buffer{};
  const ssize_t size = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buffer.data(), buffer.size() - 1);
  if (size <= 0) return std::nullopt;
  return rules::normalize_path(std::string_view(buffer.data(), static_cast<std::size_t>(size)));
}


}  // namespace

namespace {

// Opens a file to check it, without following a final link: the descriptor, or the code for the failure.
std::expected<int, std::uint8_t> open_checked(const std::string& path, std::uint8_t not_found) {
  // The caller owns the returned raw descriptor and has to wrap it at once. A final link fails
  // with ELOOP and becomes 5, the ownership code; failures that say nothing definite about the
  // file become 255.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return fd;
  if (errno == ENOENT || errno == ENOTDIR) return std::unexpected(not_found);
  if (errno == ELOOP) return std::unexpected(std::uint8_t{5});
  return std::unexpected(std::uint8_t{255});
}

}  // namespace

// Works in two passes: first the record's texts alone, then the opened directory and files, so
// that a record with a bad layout is refused before its paths are opened. Refusal 0 means no
// install is there, and 255 that the system gave no usable answer.
std::variant<cleanup::CleanupCandidate, cleanup::CandidateRefusal> CleanupOsPort::check_candidate(
    const cleanup::UninstallRecord& record, cleanup::run::InstallScope scope) const {
  constexpr std::uint8_t kNoInstall = 0, kUninstallerMissing = 4, kOwnership = 5, kVersionUnreadable = 9,
                         kQuiet = 255;
  const auto refuse = [](std::uint8_t code) { return cleanup::CandidateRefusal{code}; };
  const bool user = scope == cleanup::run::InstallScope::user;
  const auto own_dir = paths::parent(parts_.installed_exe);
  if (!own_dir) return refuse(kOwnership);
  // Only a user-scope record has its command line split; for the other scope the uninstaller stays
  // empty and the layout check is told to look at directories only.
  const std::optional<std::string> uninstaller =
      user ? rules::split_command_line(record.uninstall_string) : std::optional<std::string>();
  // The layout on the texts of the record, as both forms of each path until the file system is asked. The layout
  // codes are the clean-up's: 4 uninstaller missing, 5 ownership, 6 wide directory, 7 prefix overlap.
  nsis::LayoutCheck layout;
  layout.roots = {record.install_location, record.install_location};
  layout.others = {*own_dir, *own_dir};
  layout.protected_paths = parts_.protected_dirs;
  layout.members = {uninstaller, uninstaller};
  layout.directories_only = !user;
  // The code below dereferences dir, own and, for user scope, uninstaller without testing them, so
  // it depends on this check refusing records whose texts do not split or normalise.
  if (const auto result = rules::check_layout(layout); result != nsis::LayoutResult::acceptable) {
    return refuse(static_cast<std::uint8_t>(result));
  }
  const auto dir = rules::normalize_path(record.install_location);
  const auto own = rules::normalize_path(*own_dir);
  // The silent uninstall takes everything after its directory option: the arguments must be buildable.
  if (user && !rules::uninstall_args(record.install_location)) return refuse(kOwnership);

  const desktop_core::util::UniqueFd directory{::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (directory.get() < 0) {
    // errno has to be tested before exe_in_dir runs, since its own lstat calls can overwrite it. A
    // link or a non-directory at this path is an ownership refusal unless the executable is
    // absent, which makes it 0.
    if (errno == ELOOP || errno == ENOTDIR)
      return refuse(exe_in_dir(*dir) == cleanup::run::Presence::absent ? kNoInstall : kOwnership);
    return refuse(exe_in_dir(*dir) == cleanup::run::Presence::absent ? kNoInstall : kQuiet);
  }
  struct stat dir_info {};
  if (::fstat(directory.get(), &dir_info) != 0) return refuse(kQuiet);
  if (!S_ISDIR(dir_info.st_mode)) return refuse(kOwnership);
  // Links in parent directories are still followed by the open above, so the physical path can
  // differ from the record's text; both are kept for the second layout pass.
  const auto physical = fd_final_path(directory.get());
  if (!physical) return refuse(kOwnership);
  switch (exe_in_dir(*dir)) {
    case cleanup::run::Presence::absent:
      return refuse(kNoInstall);
    case cleanup::run::Presence::unknown:
      return refuse(kQuiet);
    case cleanup::run::Presence::present:
      break;
  }
  std::error_code canonical_error;
  // The program's own directory is resolved as well, so that an overlap hidden behind a link shows
  // up when the layout is checked again.
  const auto own_canonical = std::filesystem::canonical(*own, canonical_error);
  if (canonical_error) return refuse(kQuiet);
  const auto own_physical = rules::normalize_path(own_canonical.string());
  if (!own_physical) return refuse(kOwnership);

  cleanup::CleanupCandidate candidate;
  std::optional<std::string> uninstaller_physical;
  if (user) {
    const auto opened = open_checked(*uninstaller, kUninstallerMissing);
    if (!opened) return refuse(opened.error());
    auto held = std::make_unique<HeldFd>(*opened);
    struct stat info {};
    // A link count other than 1 means the file has another name somewhere, or none any more, and
    // is refused.
    if (::fstat(*opened, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1) return refuse(kOwnership);
    uninstaller_physical = fd_final_path(*opened);
    if (!uninstaller_physical) return refuse(kOwnership);
    candidate.install.uninstaller_id = file_identity(info.st_dev, info.st_ino);
    // The open descriptor travels with the candidate. While it stays open the inode number cannot
    // be reused, so the identity recorded above keeps naming this file.
    candidate.held.push_back(std::move(held));
  }
  // The layout again, now on what the file system says, and the record's texts naming what it says.
  layout.roots = {*dir, *physical};
  layout.others = {*own, *own_physical};
  layout.members = {uninstaller, uninstaller_physical};
  if (const auto result = rules::check_layout(layout); result != nsis::LayoutResult::acceptable) {
    return refuse(static_cast<std::uint8_t>(result));
  }
  // A user install reached through a linked parent is refused: with "/home/a" linked to "/data/a",
  // the text "/home/a/app" has the physical path "/data/a/app", and the two differ. The other
  // scope tolerates such a difference.
  if (user && (!rules::paths_equal(*dir, *physical) || !rules::paths_equal(*uninstaller, *uninstaller_physical))) {
    return refuse(kOwnership);
  }

  const std::string exe = paths::join(*physical, kOldExeName);
  // The executable was seen a moment ago, but may have gone since, which again means no install. A
  // link under its name passed exe_in_dir and is refused only here.
  const auto exe_fd = open_checked(exe, kNoInstall);
  if (!exe_fd) return refuse(exe_fd.error());
  auto exe_held = std::make_unique<HeldFd>(*exe_fd);
  struct stat exe_info {};
  if (::fstat(*exe_fd, &exe_info) != 0 || !S_ISREG(exe_info.st_mode)) return refuse(kOwnership);
  // Confirms that the opened file still sits under the expected name in the physical directory,
  // and was not moved in the meantime.
  if (fd_final_path(*exe_fd) != rules::normalize_path(exe)) return refuse(kOwnership);
  const auto version = read_version_info(exe);
  // A file that could not be read gives 255, while one that was read but has no usable version
  // data gives 9, the same code as a wrong product name or an unparsable version.
  if (!version) return refuse(version.error() == VersionInfoError::unreadable ? kQuiet : kVersionUnreadable);
  const auto numbers = parse_dotted_version(version->product_version);
  if (version->product_name != "Velquarin" || version->internal_name != "Velquarin" || !numbers) {
    return refuse(kVersionUnreadable);
  }

  candidate.install.scope = scope;
  candidate.install.dir_text = record.install_location;
  candidate.install.dir_physical = *physical;
  candidate.install.uninstaller = uninstaller;
  candidate.install.exe_id = file_identity(exe_info.st_dev, exe_info.st_ino);
  candidate.version = *numbers;
  // Only a user-scope candidate keeps descriptors; for the other scope, held stays empty.
  if (user) candidate.held.push_back(std::move(exe_held));
  return candidate;
}

std::uint8_t CleanupOsPort::probe_running(const std::string& dir_physical) const {
  return old_build_running(dir_physical);
}

// Returns 2 when the question cannot be put. The dialog's answer is remapped: its 1 becomes 0, its
// 2 stays 2, and any other value becomes 1.
std::uint8_t CleanupOsPort::ask_removal(cleanup::run::InstallScope scope) const {
  if (!parts_.confirm || !parts_.language || !parts_.lookup) return 2;
  // Read once, so that all the dialog's texts come in the same language.
  const std::string language = parts_.language();
  const auto text = [&](std::string_view key) { return parts_.lookup(language, key); };
  const std::uint8_t chosen =
      parts_.confirm(text("desktop.migration.cleanupTitle"),
                     text(scope == cleanup::run::InstallScope::user ? "desktop.migration.cleanupUserMessage"
                                                        : "desktop.migration.cleanupMachineMessage"),
                     text("desktop.migration.cleanupNotNow"), text("desktop.migration.cleanupRemove"));
  if (chosen == 2) return 2;
  return chosen == 1 ? 0 : 1;
}

cleanup::UninstallRun CleanupOsPort::run_uninstaller(cleanup::CleanupCandidate candidate,
                                                     cleanup::AttemptRecorder& recorder) const {
  return run_uninstaller_bounded(std::move(candidate), kUninstallerLimitMs, recorder);
}

// 0 means the recorded process still runs, 1 that it has ended, 2 that this cannot be told.
std::uint8_t CleanupOsPort::probe_attempt(const cleanup::run::RunningAttempt& running) const {
  // Process id 0 must not reach kill, where it would address the caller's whole process group.
  if (!running.pid || *running.pid == 0 || !running.created) return 2;
  // Signal 0 delivers nothing and only tests for existence. ESRCH proves that the process is gone;
  // EPERM, for instance, leaves the answer at 2.
  if (::kill(static_cast<pid_t>(*running.pid), 0) != 0) return errno == ESRCH ? 1 : 2;
  const auto stat = read_process_stat(*running.pid);
  // The process can end between the kill above and this read, so a vanished entry counts as ended,
  // not as an error.
  if (!stat) return stat.error() == ENOENT || stat.error() == ESRCH ? 1 : 2;
  // Ids are reused, so the start time decides: a recorded 5000 against a current 9100 is a
  // different process. The sign is tested first because the cast would turn -1 into a huge
  // valid-looking count.
  if (*running.created < 0 || static_cast<std::uint64_t>(*running.created) != stat->start_ticks) {
    return 1;  // the id names another process now
  }
  // A zombie still has its id and answers signal 0, yet it has finished running.
  return stat->state == 'Z' || stat->state == 'X' ? 1 : 0;
}

std::uint8_t CleanupOsPort::open_apps_settings() const {
  // The text is exactly the one that the settings-page rule admits, so the rule never refuses it here.
  const std::string link(kAppsSettingsLink);
  if (!parts_.open_link) return 0;
  return parts_.open_link(kSettingsRuleKind, link) ? 255 : 0;
}

// Either trace counts as installed: the executable, or, once that is absent, a remaining uninstall
// key. An unknown state is reported as a failed question, never as "gone".
cleanup::FlagAnswer CleanupOsPort::still_installed(const cleanup::run::CleanupInstall& install) const {
  switch (exe_in_dir(install.dir_physical)) {
    case cleanup::run::Presence::present:
      return {0, true};
    case cleanup::run::Presence::unknown:
      return {1, false};
    case cleanup::run::Presence::absent:
      break;
  }
  const auto exists = linux_ports::uninstall_key_exists(*parts_.registry, install.scope, kOldUninstallKey);
  if (!exists) return {1, false};
  return {0, *exists};
}

// Changes nothing and returns default counts if the directory overlaps a protected one or the old
// executable is not proven absent.
cleanup::ShortcutCounts CleanupOsPort::migrate_shortcuts(const cleanup::run::CleanupInstall& install) const {
  if (rules::path_overlaps_any(install.dir_text, parts_.protected_dirs) ||
      rules::path_overlaps_any(install.dir_physical, parts_.protected_dirs)) {
    return {};
  }
  if (exe_in_dir(install.dir_physical) != cleanup::run::Presence::absent) return {};
  OldShortcuts old;
  old.folders = shortcut_folders(*parts_.links);
  old.dir_text = install.dir_text;
  old.dir_physical = install.dir_physical;
  old.roots = parts_.protected_dirs;
  old.target = parts_.installed_exe;
  old.id = parts_.app_id;
  // Lets the migration ask again whether the install is gone. A record that now names another
  // directory, or cannot be read, gives false. The install is captured by copy, but this object by
  // pointer, so it must outlive the callback.
  old.still_gone = [this, install] {
    const auto record = read_uninstall_record(install.scope);
    const bool same_record =
        std::holds_alternative<cleanup::NoRecord>(record) ||
        (std::holds_alternative<cleanup::UninstallRecord>(record) &&
         rules::paths_equal(std::get<cleanup::UninstallRecord>(record).install_location, install.dir_text));
    return same_record && exe_in_dir(install.dir_physical) == cleanup::run::Presence::absent;
  };
  return migrate_old_shortcuts(*parts_.links, old);
}

// check_candidate and remove_uninstaller both build identities here, so the two compare equal
// exactly when device and inode match; the middle field is fixed at 0.
cleanup::run::FileIdentity file_identity(std::uint64_t device, std::uint64_t inode) {
  return cleanup::run::FileIdentity{device, 0, inode};
}

// 2 means there is nothing for this step to do, 0 that it refused or failed, 255 that it is done.
std::uint8_t CleanupOsPort::remove_uninstaller(const cleanup::run::CleanupInstall& install) const {
  if (install.scope != cleanup::run::InstallScope::user || !install.uninstaller || !install.uninstaller_id) return 2;
  if (rules::path_overlaps_any(install.dir_text, parts_.protected_dirs) ||
      rules::path_overlaps_any(install.dir_physical, parts_.protected_dirs)) {
    return 0;
  }
  const auto dir = rules::normalize_path(install.dir_physical);
  if (!dir) return 0;
  {
    const desktop_core::util::UniqueFd file{::open(install.uninstaller->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
    // A missing uninstaller is no failure: it may have removed itself, and the directory still has
    // to be dealt with.
    if (file.get() < 0 && errno != ENOENT) return 0;
    if (file.get() >= 0) {
      // Only the very file that was verified, still alone under its name and still in the install directory.
      struct stat info {};
      if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1) return 0;
      if (file_identity(info.st_dev, info.st_ino) != *install.uninstaller_id) return 0;
      // Has to be read before the unlink, because Linux appends " (deleted)" to the descriptor's
      // path afterwards.
      const auto final_path = fd_final_path(file.get());
      if (!final_path || paths::parent(*final_path) != dir) return 0;
      if (::unlink(install.uninstaller->c_str()) != 0) return 0;
      // unlink works by name, so the held descriptor is asked again: a link count of 0 shows that
      // the verified file lost its last name, while 1 would mean that another file was removed in
      // its place.
      if (::fstat(file.get(), &info) != 0 || info.st_nlink != 0) return 0;
    }
  }
  const desktop_core::util::UniqueFd directory{::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (directory.get() < 0) return 0;
  struct stat info {};
  if (::fstat(directory.get(), &info) != 0 || !S_ISDIR(info.st_mode) || fd_final_path(directory.get()) != dir) return 0;
  // rmdir removes only an empty directory. One that still holds files is left as it is and counts
  // as done; systems may report that case with either errno.
  if (::rmdir(dir->c_str()) == 0 || errno == ENOTEMPTY || errno == EEXIST) return 255;
  return 0;
}

}  // namespace velquarin_desktop_lib::import_env
