#pragma once

// The outbox's one way to read a whole file, so that a test can hand in a file that cannot be read or that
// changes while it is read (file permissions stop no test that runs as root).

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>

#include "core/store/atomic_file.hpp"
#include "core/util/io.hpp"
#include "core/util/secret.hpp"

namespace desktop_core::analytics::outbox {

// Thread-safe: the outbox's file jobs call it on the blocking pool.
class FileReader {
 public:
  virtual ~FileReader() = default;
  // The file's bytes under `cap`, none when it does not exist, or the error, as store::atomic_file::read_capped
  // answers them (its StateFileError cases for a file over the cap, not regular or changed while read).
  virtual std::expected<std::optional<util::secret::SecretBytes>, util::io::IoError> read(
      const std::filesystem::path& path, std::size_t cap) const = 0;
};

// store::atomic_file::read_capped. Stateless; shared freely.
std::shared_ptr<const FileReader> capped_file_reader();

}  // namespace desktop_core::analytics::outbox
