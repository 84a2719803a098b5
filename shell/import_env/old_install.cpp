// The old build's install as the candidate checks prove it: exe_in_dir and locate_old_exe.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "core/updater/nsis/posix_rules.hpp"
#include "core/util/unique_fd.hpp"
#include "shell/import_env/bounded.hpp"
#include "shell/import_env/checks.hpp"
#include "shell/import_env/cleanup_port.hpp"
#include "shell/import_env/paths.hpp"
#include "shell/import_env/shortcuts.hpp"
#include "shell/import_env/version_info.hpp"
#include "shell/platform/linux/text.hpp"

namespace velquarin_desktop_lib::import_env {

namespace {

namespace cleanup = desktop_core::app::electron_cleanup;
namespace nsis = desktop_core::updater::nsis;
namespace rules = desktop_core::updater::nsis::posix;
using cleanup::run::CleanupCode;
using cleanup::run::Presence;
using desktop_core::util::UniqueFd;
using desktop_core::util::io::ErrorKind;
using desktop_core::util::io::IoError;

constexpr std::uint8_t kQuiet = 255;

std::unexpected<std::uint8_t> refuse(CleanupCode code) { return std::unexpected(static_cast<std::uint8_t>(code)); }
std::unexpected<std::uint8_t> quiet() { return std::unexpected(kQuiet); }

bool not_found(int error) { return error == ENOENT || error == ENOTDIR; }

// Opens a file to identify it: for reading, a final link not followed, never waiting on a pipe's writer.
UniqueFd open_to_identify(const std::string& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
}

// A final path that cannot be had: a refused form or a file gone from under its name prove a layout that is not
// the record's; anything else tells nothing.
std::unexpected<std::uint8_t> final_path_refusal(const IoError& error) {
  if (error.kind() == ErrorKind::InvalidInput || error.os_code() == ENOENT) return refuse(CleanupCode::ownership);
  return quiet();
}

cleanup::run::FileIdentity identity_of(const DirIdentity& identity) {
  std::uint64_t low = 0;
  std::uint64_t high = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    low |= static_cast<std::uint64_t>(identity.file_id[i]) << (8 * i);
    high |= static_cast<std::uint64_t>(identity.file_id[8 + i]) << (8 * i);
  }
  return cleanup::run::FileIdentity{identity.volume_serial, high, low};
}

nsis::LayoutResult layout_of(const std::array<std::string, 2>& dirs, const std::array<std::string, 2>& own,
                             const std::array<std::optional<std::string>, 2>& uninstaller,
                             std::span<const std::string> roots, bool machine) {
  nsis::LayoutCheck check;
  check.roots = dirs;
  check.others = own;
  check.protected_paths.assign(roots.begin(), roots.end());
  check.members = uninstaller;
  check.directories_only = machine;
  return rules::check_layout(check);
}

}  // namespace

cleanup::run::FileIdentity file_identity(std::uint64_t device, std::uint64_t inode) {
  return cleanup::run::FileIdentity{device, 0, inode};
}

Presence exe_in_dir(std::string_view dir) {
  const auto normal = rules::normalize_path(dir);
  const auto parts = rules::path_components(dir);
  if (!normal || !parts) return Presence::unknown;
  // The topmost component stands for the drive (the root for the root itself): a mount that is not there never
  // reads as "absent".
  struct stat info {};
  if (::lstat(("/" + (parts->empty() ? std::string() : parts->front())).c_str(), &info) != 0) return Presence::unknown;
  if (::lstat(paths::join(*normal, kOldExeName).c_str(), &info) == 0) return Presence::present;
  return not_found(errno) ? Presence::absent : Presence::unknown;
}

std::expected<LocatedInstall, std::uint8_t> locate_old_exe(
    const cleanup::UninstallRecord& record, cleanup::run::InstallScope scope, std::string_view installed_exe,
    std::span<const std::string> roots, std::vector<std::unique_ptr<cleanup::run::HeldHandle>>& held) {
  const bool user = scope == cleanup::run::InstallScope::user;
  const std::string& il = record.install_location;

  // 1. This build's own directory.
  const std::optional<std::string> own_dir = paths::parent(installed_exe);
  if (!own_dir) return refuse(CleanupCode::ownership);
  const std::optional<std::string> u =
      user ? rules::split_command_line(record.uninstall_string) : std::optional<std::string>();

  // 2. The layout of the record's texts.
  if (const auto layout = layout_of({il, il}, {*own_dir, *own_dir}, {u, u}, roots, !user);
      layout != nsis::LayoutResult::acceptable) {
    return std::unexpected(static_cast<std::uint8_t>(layout));
  }
  // 3. The silent uninstall takes everything after its directory option: the arguments must be buildable.
  if (user && !rules::uninstall_args(il)) return refuse(CleanupCode::ownership);
  // 4. Plain paths only.
  if (!posix::strip_verbatim_prefix(il) || !posix::strip_verbatim_prefix(*own_dir) ||
      (u && !posix::strip_verbatim_prefix(*u))) {
    return refuse(CleanupCode::ownership);
  }

  // 5. The install directory itself: a link or a file under its name is opened as such and refused below.
  const UniqueFd dir(::open(il.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return exe_in_dir(il) == Presence::absent ? refuse(CleanupCode::no_install) : quiet();
  // 6. A real directory, and where it really is.
  if (const auto id = dir_identity(dir.get()); !id) {
    const ErrorKind kind = id.error().kind();
    return kind == ErrorKind::InvalidInput || kind == ErrorKind::InvalidData ? refuse(CleanupCode::ownership) : quiet();
  }
  const auto physical = final_path(dir.get());
  if (!physical) return final_path_refusal(physical.error());
  // 7.
  switch (exe_in_dir(il)) {
    case Presence::absent: return refuse(CleanupCode::no_install);
    case Presence::unknown: return quiet();
    case Presence::present: break;
  }
  // 8. This build's directory as the file system resolves it.
  std::error_code canonical_error;
  const std::string own_canonical = std::filesystem::canonical(*own_dir, canonical_error).string();
  if (canonical_error) return quiet();
  if (!platform::linux_ports::text::valid_utf8(own_canonical) || !posix::strip_verbatim_prefix(own_canonical)) {
    return refuse(CleanupCode::ownership);
  }

  // 9. The uninstaller: one regular file under one name.
  UniqueFd uninstaller;
  std::optional<std::string> u_physical;
  std::optional<cleanup::run::FileIdentity> u_id;
  if (user) {
    if (!u) return refuse(CleanupCode::uninstaller_missing);
    uninstaller = open_to_identify(*u);
    if (!uninstaller.valid()) {
      if (not_found(errno)) return refuse(CleanupCode::uninstaller_missing);
      return errno == ELOOP ? refuse(CleanupCode::ownership) : quiet();
    }
    struct stat info {};
    if (::fstat(uninstaller.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1) {
      return refuse(CleanupCode::ownership);
    }
    auto final = final_path(uninstaller.get());
    if (!final) return final_path_refusal(final.error());
    u_physical = std::move(*final);
    const auto id = file_id(uninstaller.get());
    if (!id) return refuse(CleanupCode::ownership);
    u_id = identity_of(*id);
  }

  // 10. The layout again, on what the file system says.
  if (const auto layout = layout_of({il, *physical}, {*own_dir, own_canonical}, {u, u_physical}, roots, !user);
      layout != nsis::LayoutResult::acceptable) {
    return std::unexpected(static_cast<std::uint8_t>(layout));
  }
  // 11. The record names the install directly: not through a link.
  if (user && (!rules::paths_equal(il, *physical) || !rules::paths_equal(*u, *u_physical))) {
    return refuse(CleanupCode::ownership);
  }

  // 12. The old executable in the directory as it really is.
  const std::string x = paths::join(*physical, kOldExeName);
  UniqueFd exe = open_to_identify(x);
  if (!exe.valid()) {
    if (not_found(errno)) return refuse(CleanupCode::no_install);
    return errno == ELOOP ? refuse(CleanupCode::ownership) : quiet();
  }
  struct stat exe_info {};
  if (::fstat(exe.get(), &exe_info) != 0 || !S_ISREG(exe_info.st_mode)) return refuse(CleanupCode::ownership);
  const auto exe_final = final_path(exe.get());
  if (!exe_final) return final_path_refusal(exe_final.error());
  if (!rules::paths_equal(*exe_final, x)) return refuse(CleanupCode::ownership);
  const auto exe_id = file_id(exe.get());
  if (!exe_id) return refuse(CleanupCode::ownership);
  // An uninstaller that is the old executable would start the old build, and its removal afterwards would
  // delete the old executable.
  if (u_id && *u_id == identity_of(*exe_id)) return refuse(CleanupCode::ownership);

  // 13. Its version resource.
  const auto strings = read_version_info(x);
  if (!strings) {
    return strings.error() == VersionInfoError::unreadable ? quiet() : refuse(CleanupCode::version_unreadable);
  }
  const auto version = parse_dotted_version(strings->product_version);
  if (strings->product_name != kOldProductName || strings->internal_name != kOldProductName || !version) {
    return refuse(CleanupCode::version_unreadable);
  }

  // 14.
  LocatedInstall located;
  located.install.scope = scope;
  located.install.dir_text = il;
  located.install.dir_physical = *physical;
  located.install.uninstaller = u;
  located.install.uninstaller_id = u_id;
  located.install.exe_id = identity_of(*exe_id);
  located.version = *version;
  if (user) {
    held.push_back(std::make_unique<HeldFd>(uninstaller.release()));
    held.push_back(std::make_unique<HeldFd>(exe.release()));
  }
  return located;
}

}  // namespace velquarin_desktop_lib::import_env
