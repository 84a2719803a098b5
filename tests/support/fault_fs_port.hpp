#pragma once

// A file-system port for the installer backend's tests: the real port (or any other) underneath, with failures
// injected per operation, answers put in place of the real ones where this machine cannot give them (a volume
// with exactly 1 GiB free, a directory that refuses writing), and a log of the calls.
//
//   auto fs = std::make_shared<vq_test::FaultFsPort>(real_port);
//   fs->fail(vq_test::FsOp::link_count, IoError(ErrorKind::Other));
//   fs->set_free_space(staging_dir, 1073741823);

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/updater/fs_port.hpp"

namespace vq_test {

// The port's operations, in the port's order.
enum class FsOp : std::uint8_t {
  ensure_plain_dir,
  install_location,
  canonical_path,
  probe_writable,
  free_space,
  copy_to_candidate,
  identity_of_handle,
  identity_of_path,
  pin_parents,
  open_held,
  link_count,
  handle_path,
  open_exclusive,
  remove_file,
  file_version,
  list_plain_files,
  is_plain_dir,
  rewind,
  read,
};

std::string_view op_name(FsOp op);

// Thread-safe. The inner port is shared and outlives nothing it handed out: handles are the inner port's.
class FaultFsPort final : public desktop_core::updater::FsPort {
 public:
  using Path = std::filesystem::path;
  using IoError = desktop_core::util::io::IoError;
  template <class T>
  using IoResult = desktop_core::updater::IoResult<T>;

  explicit FaultFsPort(std::shared_ptr<const desktop_core::updater::FsPort> inner) : inner_(std::move(inner)) {}

  // From now on every call of `op` fails with `error`, or only the calls for the path `at` (a path operation's
  // first path) when one is given; `times` > 0 fails only that many calls. Failing copy_to_candidate creates
  // nothing; failing pin_parents is its chain error.
  void fail(FsOp op, IoError error, std::optional<Path> at = std::nullopt, std::size_t times = 0);
  void heal(FsOp op);
  // Runs `action` once, right before the next call of `op` for the path `at` reaches the inner port: the moment
  // to change the files under the caller's feet.
  void before(FsOp op, Path at, std::function<void()> action);
  // free_space of `path` answers `bytes`.
  void set_free_space(const Path& path, std::uint64_t bytes);
  // probe_writable answers `writable` without creating anything.
  void set_probe_answer(bool writable);

  // "<op> <path>" for every call of a path operation, "<op>" for the others, in call order.
  std::vector<std::string> calls() const;
  std::size_t count(FsOp op) const;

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
  struct Fault {
    IoError error;
    std::optional<Path> at;
    std::size_t left = 0;  // 0: until healed
  };
  // Logs the call and answers the fault that applies to it.
  std::optional<IoError> enter(FsOp op, const Path* path = nullptr) const;

  std::shared_ptr<const desktop_core::updater::FsPort> inner_;
  mutable std::mutex lock_;  // guards everything below
  mutable std::map<FsOp, Fault> faults_;
  struct Before {
    FsOp op;
    Path at;
    std::function<void()> action;
  };
  mutable std::vector<Before> befores_;
  std::map<Path, std::uint64_t> free_space_;
  std::optional<bool> probe_answer_;
  mutable std::vector<std::string> calls_;
  mutable std::map<FsOp, std::size_t> counts_;
};

}  // namespace vq_test
