#pragma once

// The directory port through which the import reads the older build's profile directory: a directory opened
// without following a link, its identity, and one entry of its listing found by name. The shell implements it on
// this machine's file system (import_env::DirPort); tests use fakes. The port is stateless and shared between
// threads; every operation blocks its caller.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/util/io.hpp"
#include "core/util/unique_fd.hpp"

namespace desktop_core::import::dir_port {

// A 128-bit file id; one of all zero or all one bits is never valid.
using FileId = std::array<std::uint8_t, 16>;

// The identity of an open file or directory: the volume's serial number and the file id.
struct DirIdentity {
  std::uint64_t volume_serial = 0;
  FileId file_id{};
  friend bool operator==(const DirIdentity&, const DirIdentity&) = default;
};

// An entry found in a listing.
struct FoundEntry {
  FileId file_id{};
  bool is_directory = false;
  friend bool operator==(const FoundEntry&, const FoundEntry&) = default;
};

// Whether the id is one no file can have.
bool is_unusable_id(const FileId& id);

class DirPort {
 public:
  virtual ~DirPort() = default;

  // Opens an existing directory for reading without following a final link: a link is opened itself (and
  // `identity` then refuses it). The system's error when it cannot be opened.
  virtual std::expected<util::UniqueFd, util::io::IoError> open(const std::filesystem::path& dir) const = 0;
  // The identity of an open directory: InvalidInput for anything but a directory that is no link, InvalidData for
  // an unusable id, the system's error when it cannot be read.
  virtual std::expected<DirIdentity, util::io::IoError> identity(int dir) const = 0;
  // The entry of the open directory's listing whose name equals `name` (UTF-8) with ASCII letters folded to lower
  // case on both sides; none when no entry does. InvalidData for an empty listing, two entries of that name or an
  // unusable id; the system's error when the listing fails.
  virtual std::expected<std::optional<FoundEntry>, util::io::IoError> find(int dir, std::string_view name) const = 0;
  // The identity of any open descriptor: InvalidData for an unusable id, the system's error when it cannot be read.
  virtual std::expected<DirIdentity, util::io::IoError> file_id(int fd) const = 0;
};

}  // namespace desktop_core::import::dir_port
