#pragma once

// The installer backend's file-system port on this machine's real files. Links are never followed where the
// port checks or holds a file; identities are (st_dev, st_ino). Where POSIX has no Windows counterpart the port
// does the nearest sound thing: an exclusive open takes an advisory lock (flock) that other holders of the same
// kind of lock see, ancestors cannot be locked against renames, so the chain is checked again by inode, and
// version resources come from the file's version trailer or their stand-in beside the file (import_env's reader
// walks them). A candidate copy is owner-executable, so that the launcher can start it. None of this is a
// security boundary: the installer backend's own checks are.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/updater/fs_port.hpp"
#include "shell/platform/linux/registry_standin.hpp"
#include "shell/platform/linux/version_trailer.hpp"

namespace velquarin_desktop_lib::platform::linux_ports {

// An open descriptor; closed when the handle goes.
class FdHandle final : public desktop_core::updater::FileHandle {
 public:
  explicit FdHandle(int fd) : fd_(fd) {}
  ~FdHandle() override;
  FdHandle(const FdHandle&) = delete;
  FdHandle& operator=(const FdHandle&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// One byte more than the largest installer copied: reaching it means the file is too large.
inline constexpr std::uint64_t kCandidateCopyCap = 536870913;


class LinuxFsPort final : public desktop_core::updater::FsPort {
 public:
  // registry: where install locations are read. copy_cap: the copy's byte cap (tests pass a small one).
  explicit LinuxFsPort(std::shared_ptr<const RegistryStandin> registry, std::uint64_t copy_cap = kCandidateCopyCap)
      : registry_(std::move(registry)), copy_cap_(copy_cap) {}

  using Path = std::filesystem::path;
  template <class T>
  using IoResult = desktop_core::updater::IoResult<T>;

  IoResult<void> ensure_plain_dir(const Path& path) const override;
  IoResult<std::optional<std::string>> install_location(const std::string& product_name) const override;
  IoResult<std::string> canonical_path(const Path& path) const override;
  IoResult<bool> probe_writable(const Path& probe) const override;
  IoResult<std::uint64_t> free_space(const Path& path) const override;
  std::expected<desktop_core::updater::HeldCopy, desktop_core::updater::CopyFailure> copy_to_candidate(
      const Path& source, const Path& target) const override;
  IoResult<desktop_core::updater::FileIdentity> identity_of_handle(
      const desktop_core::updater::FileHandle& handle) const override;
  IoResult<std::optional<desktop_core::updater::FileIdentity>> identity_of_path(const Path& path) const override;
  desktop_core::updater::PinnedParents pin_parents(const Path& path) const override;
  IoResult<desktop_core::updater::HeldFile> open_held(const Path& path) const override;
  IoResult<std::uint32_t> link_count(const desktop_core::updater::FileHandle& handle) const override;
  IoResult<std::string> handle_path(const desktop_core::updater::FileHandle& handle) const override;
  IoResult<desktop_core::updater::ExclusiveOpen> open_exclusive(const Path& path) const override;
  IoResult<void> remove_file(const Path& path) const override;
  IoResult<desktop_core::updater::VersionStrings> file_version(const Path& path) const override;
  IoResult<std::vector<std::string>> list_plain_files(const Path& dir) const override;
  IoResult<bool> is_plain_dir(const Path& path) const override;
  IoResult<void> rewind(desktop_core::updater::FileHandle& handle) const override;
  IoResult<std::size_t> read(desktop_core::updater::FileHandle& handle, std::span<std::uint8_t> buffer) const override;

 private:
  std::shared_ptr<const RegistryStandin> registry_;
  std::uint64_t copy_cap_;
};

}  // namespace velquarin_desktop_lib::platform::linux_ports
