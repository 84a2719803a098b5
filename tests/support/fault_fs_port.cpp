/*
 * Wraps a file-system port so that tests can make chosen operations fail, change files just before
 * a call, or replace some answers. Each overridden operation first passes through enter(), which
 * runs a waiting action, logs and counts the call, and looks up a fault; a fault goes back in the
 * operation's own error form and the inner port is not reached. Otherwise free_space and
 * probe_writable look for a set answer, and the rest go straight to the inner port. One mutex
 * guards the shared tables and is released before an action or an inner call.
 */
#include "tests/support/fault_fs_port.hpp"

namespace vq_test {

namespace up = desktop_core::updater;

// These strings open the entries of calls(), so changing one changes what tests compare the log
// with.
std::string_view op_name(FsOp op) {
  switch (op) {
    case FsOp::ensure_plain_dir: return "ensure_plain_dir";
    case FsOp::install_location: return "install_location";
    case FsOp::canonical_path: return "canonical_path";
    case FsOp::probe_writable: return "probe_writable";
    case FsOp::free_space: return "free_space";
    case FsOp::copy_to_candidate: return "copy_to_candidate";
    case FsOp::identity_of_handle: return "identity_of_handle";
    case FsOp::identity_of_path: return "identity_of_path";
    case FsOp::pin_parents: return "pin_parents";
    case FsOp::open_held: return "open_held";
    case FsOp::link_count: return "link_count";
    case FsOp::handle_path: return "handle_path";
    case FsOp::open_exclusive: return "open_exclusive";
    case FsOp::remove_file: return "remove_file";
    case FsOp::file_version: return "file_version";
    case FsOp::list_plain_files: return "list_plain_files";
    case FsOp::is_plain_dir: return "is_plain_dir";
    case FsOp::rewind: return "rewind";
    case FsOp::read: return "read";
  }
  return "?";
}

// An operation holds one fault at a time: a second fail() for the same op replaces the first, even
// when the two name different paths. A path given for an operation that passes none to enter(),
// such as link_count, never matches.
void FaultFsPort::fail(FsOp op, IoError error, std::optional<Path> at, std::size_t times) {
  std::lock_guard guard(lock_);
  faults_.insert_or_assign(op, Fault{std::move(error), std::move(at), times});
}

void FaultFsPort::heal(FsOp op) {
  std::lock_guard guard(lock_);
  faults_.erase(op);
}

// Actions queue up: two for the same op and path run on the first and the second matching call, in
// the order they were added.
void FaultFsPort::before(FsOp op, Path at, std::function<void()> action) {
  std::lock_guard guard(lock_);
  befores_.push_back(Before{op, std::move(at), std::move(action)});
}

// The path must equal the caller's as written: std::filesystem::path compares elements without
// asking the disk, so a/./b is not a/b.
void FaultFsPort::set_free_space(const Path& path, std::uint64_t bytes) {
  std::lock_guard guard(lock_);
  free_space_[path] = bytes;
}

void FaultFsPort::set_probe_answer(bool writable) {
  std::lock_guard guard(lock_);
  probe_answer_ = writable;
}

std::vector<std::string> FaultFsPort::calls() const {
  std::lock_guard guard(lock_);
  return calls_;
}

// Failed calls are included, since enter() counts before it looks for a fault.
std::size_t FaultFsPort::count(FsOp op) const {
  std::lock_guard guard(lock_);
  const auto found = counts_.find(op);
  return found == counts_.end() ? 0 : found->second;
}

std::optional<FaultFsPort::IoError> FaultFsPort::enter(FsOp op, const Path* path) const {
  std::function<void()> action;
  {
    // The lock covers only the search: std::mutex is not recursive, so an action that used this
    // port under it would deadlock.
    std::lock_guard guard(lock_);
    for (auto it = befores_.begin(); it != befores_.end(); ++it) {
      if (it->op == op && path && it->at == *path) {
        action = std::move(it->action);
        // Removed before it runs, so the same call made from inside the action does not start it
        // again.
        befores_.erase(it);
        break;
      }
    }
  }
  // Runs ahead of the fault lookup, so an action that calls fail() or heal() decides the outcome
  // of this very call.
  if (action) action();
  std::lock_guard guard(lock_);
  calls_.push_back(path ? std::string(op_name(op)) + " " + path->string() : std::string(op_name(op)));
  ++counts_[op];
  const auto found = faults_.find(op);
  if (found == faults_.end()) return std::nullopt;
  // A call for another path leaves the countdown alone, so `times` counts only failures that
  // really happen.
  if (found->second.at && (!path || *found->second.at != *path)) return std::nullopt;
  IoError error = found->second.error;
  // With times = 2 the first failure takes left to 1, the second takes it to 0 and drops the
  // fault, and the third call passes. The error is copied beforehand because erase destroys the
  // stored one.
  if (found->second.left > 0 && --found->second.left == 0) faults_.erase(found);
  return error;
}

FaultFsPort::IoResult<void> FaultFsPort::ensure_plain_dir(const Path& path) const {
  if (auto error = enter(FsOp::ensure_plain_dir, &path)) return std::unexpected(std::move(*error));
  return inner_->ensure_plain_dir(path);
}

FaultFsPort::IoResult<std::optional<std::string>> FaultFsPort::install_location(const std::string& product_name) const {
  if (auto error = enter(FsOp::install_location)) return std::unexpected(std::move(*error));
  return inner_->install_location(product_name);
}

FaultFsPort::IoResult<std::string> FaultFsPort::canonical_path(const Path& path) const {
  if (auto error = enter(FsOp::canonical_path, &path)) return std::unexpected(std::move(*error));
  return inner_->canonical_path(path);
}

FaultFsPort::IoResult<bool> FaultFsPort::probe_writable(const Path& probe) const {
  if (auto error = enter(FsOp::probe_writable, &probe)) return std::unexpected(std::move(*error));
  {
    std::lock_guard guard(lock_);
    if (probe_answer_) return *probe_answer_;
  }
  return inner_->probe_writable(probe);
}

// A fault comes first, then the bytes set for this path, then the inner port's answer.
FaultFsPort::IoResult<std::uint64_t> FaultFsPort::free_space(const Path& path) const {
  if (auto error = enter(FsOp::free_space, &path)) return std::unexpected(std::move(*error));
  {
    std::lock_guard guard(lock_);
    if (const auto found = free_space_.find(path); found != free_space_.end()) return found->second;
  }
  return inner_->free_space(path);
}

// Faults, actions and the log go by the target here, not the source.
std::expected<up::HeldCopy, up::CopyFailure> FaultFsPort::copy_to_candidate(const Path& source,
                                                                            const Path& target) const {
  if (auto error = enter(FsOp::copy_to_candidate, &target)) {
    return std::unexpected(up::CopyFailure{false, std::nullopt, std::move(*error)});
  }
  return inner_->copy_to_candidate(source, target);
}

// No path reaches enter() for a handle, so a fault hits whichever handle comes next.
FaultFsPort::IoResult<up::FileIdentity> FaultFsPort::identity_of_handle(const up::FileHandle& handle) const {
  if (auto error = enter(FsOp::identity_of_handle)) return std::unexpected(std::move(*error));
  return inner_->identity_of_handle(handle);
}

FaultFsPort::IoResult<std::optional<up::FileIdentity>> FaultFsPort::identity_of_path(const Path& path) const {
  if (auto error = enter(FsOp::identity_of_path, &path)) return std::unexpected(std::move(*error));
  return inner_->identity_of_path(path);
}

// PinnedParents carries its failure inside itself, so the injected error travels in the answer and
// not in a std::unexpected.
up::PinnedParents FaultFsPort::pin_parents(const Path& path) const {
  if (auto error = enter(FsOp::pin_parents, &path)) {
    up::PinnedParents answer;
    answer.outcome = up::PinnedParents::Outcome::chain_error;
    answer.error = std::move(*error);
    return answer;
  }
  return inner_->pin_parents(path);
}

FaultFsPort::IoResult<up::HeldFile> FaultFsPort::open_held(const Path& path) const {
  if (auto error = enter(FsOp::open_held, &path)) return std::unexpected(std::move(*error));
  return inner_->open_held(path);
}

FaultFsPort::IoResult<std::uint32_t> FaultFsPort::link_count(const up::FileHandle& handle) const {
  if (auto error = enter(FsOp::link_count)) return std::unexpected(std::move(*error));
  return inner_->link_count(handle);
}

FaultFsPort::IoResult<std::string> FaultFsPort::handle_path(const up::FileHandle& handle) const {
  if (auto error = enter(FsOp::handle_path)) return std::unexpected(std::move(*error));
  return inner_->handle_path(handle);
}

FaultFsPort::IoResult<up::ExclusiveOpen> FaultFsPort::open_exclusive(const Path& path) const {
  if (auto error = enter(FsOp::open_exclusive, &path)) return std::unexpected(std::move(*error));
  return inner_->open_exclusive(path);
}

FaultFsPort::IoResult<void> FaultFsPort::remove_file(const Path& path) const {
  if (auto error = enter(FsOp::remove_file, &path)) return std::unexpected(std::move(*error));
  return inner_->remove_file(path);
}

FaultFsPort::IoResult<up::VersionStrings> FaultFsPort::file_version(const Path& path) const {
  if (auto error = enter(FsOp::file_version, &path)) return std::unexpected(std::move(*error));
  return inner_->file_version(path);
}

FaultFsPort::IoResult<std::vector<std::string>> FaultFsPort::list_plain_files(const Path& dir) const {
  if (auto error = enter(FsOp::list_plain_files, &dir)) return std::unexpected(std::move(*error));
  return inner_->list_plain_files(dir);
}

FaultFsPort::IoResult<bool> FaultFsPort::is_plain_dir(const Path& path) const {
  if (auto error = enter(FsOp::is_plain_dir, &path)) return std::unexpected(std::move(*error));
  return inner_->is_plain_dir(path);
}

FaultFsPort::IoResult<void> FaultFsPort::rewind(up::FileHandle& handle) const {
  if (auto error = enter(FsOp::rewind)) return std::unexpected(std::move(*error));
  return inner_->rewind(handle);
}

// An injected failure returns before the inner read, leaving the buffer and the handle as they
// were.
FaultFsPort::IoResult<std::size_t> FaultFsPort::read(up::FileHandle& handle, std::span<std::uint8_t> buffer) const {
  if (auto error = enter(FsOp::read)) return std::unexpected(std::move(*error));
  return inner_->read(handle, buffer);
}

}  // namespace vq_test
