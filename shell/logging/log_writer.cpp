/*
 * Carries finished lines to a descriptor and fans them out to standard error and the file. Each
 * sink has its own mutex, and the two are never held together, so a slow file write does not keep
 * the standard error lock.
 */
#include "shell/logging/log_writer.hpp"

#include <cerrno>
#include <unistd.h>

namespace velquarin_desktop_lib::logging {

void FdSink::write_line(std::string_view line) {
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    // write may take only a part: 60 of 100 bytes leave 40, sent by the next round.
    const ssize_t written = ::write(fd_, data, left);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

LogWriter::LogWriter(std::unique_ptr<LineSink> stderr_sink) : stderr_sink_(std::move(stderr_sink)) {}

void LogWriter::write_line(std::string_view line) {
  {
    std::lock_guard lock(stderr_mutex_);
    if (stderr_sink_) {
      stderr_sink_->write_line(line);
    }
  }
  std::lock_guard lock(file_mutex_);
  if (file_sink_) {
    file_sink_->write_line(line);
  }
}

bool LogWriter::set_file_sink(std::unique_ptr<LineSink> sink) {
  std::lock_guard lock(file_mutex_);
  // Tested and set under one lock, so only one of two racing callers succeeds, whatever
  // file_sink_set told them before.
  if (file_sink_) {
    return false;
  }
  file_sink_ = std::move(sink);
  return true;
}

bool LogWriter::file_sink_set() const {
  std::lock_guard lock(file_mutex_);
  return file_sink_ != nullptr;
}

void LogWriter::write_line_without_waiting(std::string_view line) noexcept {
  try {
    if (std::unique_lock lock(stderr_mutex_, std::try_to_lock); lock.owns_lock() && stderr_sink_) {
      stderr_sink_->write_line(line);
    }
    if (std::unique_lock lock(file_mutex_, std::try_to_lock); lock.owns_lock() && file_sink_) {
      file_sink_->write_line(line);
    }
  } catch (...) {
    // A panic report must not raise a second one.
  }
}

}  // namespace velquarin_desktop_lib::logging
