#pragma once

// The program's log: the subscriber that filters, gates, formats and writes every event to standard error and,
// once the app lock is held, to the daily file; the panic line; start-refused.log.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/log/log.hpp"
#include "shell/logging/clock.hpp"
#include "shell/logging/daily_file.hpp"
#include "shell/logging/line_format.hpp"
#include "shell/logging/log_writer.hpp"
#include "shell/logging/repeat_gate.hpp"

namespace velquarin_desktop_lib::logging {

inline constexpr std::string_view kLogTarget = "velquarin_desktop_lib::logging";

// What init sets up, kept until the process ends so that the final flush reaches it. Empty when the subscriber
// could not be installed.
struct LoggingGuard {
  std::shared_ptr<LogWriter> writer;
  std::shared_ptr<RepeatGate> gate;
  std::shared_ptr<const LogClock> clock;

  explicit operator bool() const { return writer != nullptr; }
};

// Installs the bridge from the logging facility that libraries use (which then hands its records to
// forward_library_record); answers an error text when that facility has a logger already.
using FacadeBridge = std::function<std::expected<void, std::string>()>;

// Runs the bridge; when it finds a logger in place, logs WARN "the library log facility has a logger already;
// its records are not bridged and are dropped" with the field error, and logging goes on. init runs the bridge
// it is given; a library that starts later (the desktop shell's) runs its own before it starts.
void bridge_library_log(const FacadeBridge& bridge);

struct LoggingSetup {
  std::unique_ptr<LineSink> stderr_sink;
  std::shared_ptr<const LogClock> clock;
  FacadeBridge bridge;  // may be empty: nothing to bridge
};

// Sets up logging for the process: standard error (fd 2), the system clocks, the panic hook and a terminate handler
// that writes the panic line instead of the exception's message; SIGPIPE is ignored from here on, so that a closed
// standard error loses lines instead of ending the process. Called once per process.
LoggingGuard init(FacadeBridge bridge = {});
// The same with the sink, clock and bridge handed in, and without touching the terminate handler.
LoggingGuard init_with(LoggingSetup setup);

// The formatting layer over the writer, behind the per-target filter and the repeat gate.
std::shared_ptr<desktop_core::log::Subscriber> build_subscriber_layers(std::shared_ptr<LogWriter> writer,
                                                                        std::shared_ptr<RepeatGate> gate,
                                                                        std::shared_ptr<const LogClock> clock);

// A record from the library logging facility: INFO and more severe are logged without a call site (the repeat gate
// keys them by level, target, file and line); the rest are dropped.
void forward_library_record(desktop_core::log::Level level, std::string_view target, std::string_view message,
                            std::string_view file, std::uint32_t line);

// The hook the app-lock step calls once this process holds the app lock: opens the daily file in logs_dir, or logs
// WARN "the log file could not be opened; logging to stderr only" with the reason code. Does nothing when the guard
// is empty or there is no logs directory.
std::function<void()> open_log_file_hook(LoggingGuard guard, std::optional<std::filesystem::path> logs_dir);

// <local data root>/<app identifier>/logs; none without a local data root.
std::optional<std::filesystem::path> logs_dir(const std::optional<std::filesystem::path>& local_data_root,
                                              std::string_view app_identifier);

// Appends "<now_ms> the app lock could not be created; Velquarin did not start" to start-refused.log in logs_dir,
// unless that path is a directory, a link or anything but a regular file, or the file is over 65,535 bytes.
std::expected<void, std::error_code> write_start_refused(const std::filesystem::path& logs_dir, std::uint64_t now_ms);

inline constexpr std::uint64_t kStartRefusedCap = 65'535;

// The panic line: "panic: a thread panicked at <file name>:<line>; the payload is not written" and a line break,
// naming only the last component of the source path; without a location "panic: a thread panicked; the payload is
// not written".
std::string panic_line(const desktop_core::log::PanicLocation* where);
// Writes the panic line to the writer's sinks without waiting for them.
void panic_hook(LogWriter& writer, const desktop_core::log::PanicLocation* where) noexcept;

}  // namespace velquarin_desktop_lib::logging
