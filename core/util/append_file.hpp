#pragma once

// Opening a log file for appending the way every state file is opened: never through a symbolic link planted in its
// place, never stalled by a FIFO, and only when it is a regular file.

#include <expected>
#include <filesystem>
#include <utility>

#include "core/util/io.hpp"

namespace desktop_core::util::append_file {

// An open file descriptor, owned. Move-only; closes the file when destroyed.
class AppendFile {
 public:
  AppendFile(AppendFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  AppendFile& operator=(AppendFile&& other) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile();

  int fd() const { return fd_; }
  // Hands the descriptor to the caller, who then closes it.
  int release() { return std::exchange(fd_, -1); }

 private:
  friend std::expected<AppendFile, io::IoError> open(const std::filesystem::path& path);
  explicit AppendFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Opens `path` write-only for appending, creating it (0644) when it is missing; not inherited by child processes.
// What is at `path` is looked at without following links first, and the opened file is checked again, so that
// nothing is opened or written through a link, a directory, a FIFO or a device in its place: a link answers
// FilesystemLoop, a directory IsADirectory, anything else that is not a regular file InvalidInput.
std::expected<AppendFile, io::IoError> open(const std::filesystem::path& path);

}  // namespace desktop_core::util::append_file
