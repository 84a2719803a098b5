#pragma once

// The file-system operations that the installer backend needs from the shell. The shell implements them on the
// machine's file system; tests use fakes. Every operation is synchronous (it blocks on the system) and answers
// its failure as an I/O error with a kind; the port holds no mutable state and may be shared between threads.
// Handles that an operation answers belong to the caller and close when it drops them.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/util/io.hpp"

namespace desktop_core::updater {

// Which file an open handle or a path names: the volume's serial number and the file's index on it. A directory
// or a link has none.
struct FileIdentity {
  std::uint32_t volume_serial = 0;
  std::uint64_t file_index = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// An open file or directory of the port's system. Closing is dropping; the port that made it is the only one
// that can look inside.
class FileHandle {
 public:
  virtual ~FileHandle() = default;
};
using HandleBox = std::unique_ptr<FileHandle>;

template <class T>
using IoResult = std::expected<T, util::io::IoError>;

// A copy made for an install candidate, held open so that it cannot be replaced or written while it is held.
struct HeldCopy {
  std::filesystem::path path;
  HandleBox handle;
  FileIdentity identity;
};

// Why a copy failed: whether the target had been created (a target failure) and, when known, its identity.
struct CopyFailure {
  bool target_created = false;
  std::optional<FileIdentity> identity;
  util::io::IoError error;
};

// The outcome of pinning a path's ancestors.
struct PinnedParents {
  enum class Outcome : std::uint8_t { pinned, not_plain_chain, file_absent, chain_error };
  Outcome outcome = Outcome::pinned;
  std::vector<HandleBox> handles;  // the open ancestors, top down, when pinned
  FileIdentity identity;           // the path's own identity, when pinned
  std::optional<util::io::IoError> error;  // with chain_error
};

struct HeldFile {
  HandleBox handle;
  FileIdentity identity;
};

struct ExclusiveOpen {
  bool in_use = false;  // someone else holds the file; no handle
  HandleBox handle;
};

struct VersionStrings {
  std::string product_name;
  std::string product_version;
};

class FsPort {
 public:
  virtual ~FsPort() = default;

  // A plain directory (not a link) exists at the path afterwards; something else there is InvalidInput.
  virtual IoResult<void> ensure_plain_dir(const std::filesystem::path& path) const = 0;
  // The product's recorded install location, none when no record or value exists.
  virtual IoResult<std::optional<std::string>> install_location(const std::string& product_name) const = 0;
  // The canonical form of the path as UTF-8 text.
  virtual IoResult<std::string> canonical_path(const std::filesystem::path& path) const = 0;
  // True when a new file can be created at the probe path (and was removed again); false when refused.
  virtual IoResult<bool> probe_writable(const std::filesystem::path& probe) const = 0;
  // The bytes free to this user on the path's volume.
  virtual IoResult<std::uint64_t> free_space(const std::filesystem::path& path) const = 0;
  // Copies source to a new target and holds the target open; more than 512 MiB or a target that is not the file
  // created is the identity error.
  virtual std::expected<HeldCopy, CopyFailure> copy_to_candidate(const std::filesystem::path& source,
                                                                 const std::filesystem::path& target) const = 0;
  virtual IoResult<FileIdentity> identity_of_handle(const FileHandle& handle) const = 0;
  // None when nothing, a directory or a link is there.
  virtual IoResult<std::optional<FileIdentity>> identity_of_path(const std::filesystem::path& path) const = 0;
  virtual PinnedParents pin_parents(const std::filesystem::path& path) const = 0;
  // Opens (creating when missing, never truncating) a plain file for reading and writing.
  virtual IoResult<HeldFile> open_held(const std::filesystem::path& path) const = 0;
  virtual IoResult<std::uint32_t> link_count(const FileHandle& handle) const = 0;
  virtual IoResult<std::string> handle_path(const FileHandle& handle) const = 0;
  virtual IoResult<ExclusiveOpen> open_exclusive(const std::filesystem::path& path) const = 0;
  virtual IoResult<void> remove_file(const std::filesystem::path& path) const = 0;
  virtual IoResult<VersionStrings> file_version(const std::filesystem::path& path) const = 0;
  // The names of the directory's plain files (directories and links left out), in listing order.
  virtual IoResult<std::vector<std::string>> list_plain_files(const std::filesystem::path& dir) const = 0;
  // True for a plain directory, false for anything else that exists; does not follow a link.
  virtual IoResult<bool> is_plain_dir(const std::filesystem::path& path) const = 0;

  // Reading a held file back, for the check of its bytes: the handle's position moves to the start, and a read
  // answers how many bytes it placed into the buffer (0 at the end of the file). A read the system interrupted is
  // the error of kind Interrupted, which the caller may repeat.
  virtual IoResult<void> rewind(FileHandle& handle) const = 0;
  virtual IoResult<std::size_t> read(FileHandle& handle, std::span<std::uint8_t> buffer) const = 0;
};

}  // namespace desktop_core::updater
