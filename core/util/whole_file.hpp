#pragma once

// Whole-file reads and writes of the small text files that are not state files (the autostart entry, the stand-ins'
// records, lines of /proc), in place of the standard streams, which cannot open a file close-on-exec: every
// descriptor opened here is never inherited by a child process. Links are followed, as by any reader of such a
// file; state files have their own stricter helpers (core/store/atomic_file).

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "core/util/io.hpp"

namespace desktop_core::util::whole_file {

// The cap the platform layer's readers pass: far above any file they read.
inline constexpr std::size_t kSmallFileCap = 1 << 20;

// A file open for reading, owned. Move-only; closes the file when destroyed.
class Reader {
 public:
  // Opens `path` read-only; the system's error when it cannot be opened.
  static std::expected<Reader, io::IoError> open(const std::filesystem::path& path);

  Reader(Reader&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Reader& operator=(Reader&& other) noexcept;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader();

  // The bytes from here to the end, also of a file whose size the system does not tell (/proc); a file of more
  // than `cap` bytes answers FileTooLarge, read no further than one byte past the cap.
  std::expected<std::string, io::IoError> read_to_end(std::size_t cap);

 private:
  explicit Reader(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Opens and reads at once, for callers that answer both failures alike.
std::expected<std::string, io::IoError> read(const std::filesystem::path& path, std::size_t cap);

// Writes `bytes` as the whole file at `path`, truncating it in place, or creating it (0666 less the umask).
std::expected<void, io::IoError> write(const std::filesystem::path& path, std::string_view bytes);

}  // namespace desktop_core::util::whole_file
