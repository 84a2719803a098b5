#pragma once

#include <memory>
#include <mutex>
#include <string_view>

namespace velquarin_desktop_lib::logging {

// A destination for whole lines. write_line writes the line whole and flushes it; failures are dropped.
class LineSink {
 public:
  virtual ~LineSink() = default;
  virtual void write_line(std::string_view line) = 0;
};

// Writes to a file descriptor it does not own (the process's standard error in the program).
class FdSink final : public LineSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void write_line(std::string_view line) override;

 private:
  int fd_;
};

// The two sinks of the program's log: standard error, and the daily file once it is set. Shared by the subscriber,
// the panic hook, the repeat gate and the final flush; every member is thread-safe.
class LogWriter {
 public:
  explicit LogWriter(std::unique_ptr<LineSink> stderr_sink);
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Writes the line to standard error, then to the file when it is set; each sink is locked only for its own write.
  void write_line(std::string_view line);
  // Sets the file sink once. Answers false and drops sink when it was set already.
  bool set_file_sink(std::unique_ptr<LineSink> sink);
  bool file_sink_set() const;
  // The panic path: like write_line, but a sink whose mutex is held at this moment (by another thread, or by the
  // calling thread in the middle of a write) is skipped, so that this never waits.
  void write_line_without_waiting(std::string_view line) noexcept;

 private:
  std::mutex stderr_mutex_;
  std::unique_ptr<LineSink> stderr_sink_;  // guarded by stderr_mutex_
  mutable std::mutex file_mutex_;
  std::unique_ptr<LineSink> file_sink_;  // guarded by file_mutex_; set once
};

}  // namespace velquarin_desktop_lib::logging
