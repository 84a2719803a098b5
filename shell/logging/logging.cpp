/*
 * Wires the log together: an event passes the target filter and the repeat gate, is formatted, and
 * goes to the sinks of one shared LogWriter. init_with installs the subscriber before it runs the
 * bridge, so that the bridge's own warning can be logged. The file sink joins later through
 * open_log_file_hook; until then lines reach standard error only. The panic line skips filter and
 * gate and goes directly to the writer. write_start_refused depends on none of this and appends to
 * a file of its own.
 */
#include "shell/logging/logging.hpp"

#include <exception>
#include <cstdlib>

#include <csignal>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace velquarin_desktop_lib::logging {

namespace log = desktop_core::log;

namespace {

class ProgramSubscriber final : public log::Subscriber {
 public:
  ProgramSubscriber(std::shared_ptr<LogWriter> writer, std::shared_ptr<RepeatGate> gate,
                    std::shared_ptr<const LogClock> clock)
      : writer_(std::move(writer)), gate_(std::move(gate)), clock_(std::move(clock)) {}

  void on_event(const log::Event& event) override {
    // The filter has to come first: an event it drops takes no gate entry and is not counted as a
    // repeat. admit may itself write a line with the count of held-back events, which then stands
    // before this event.
    if (!target_enabled(event.level, event.target) || !gate_->admit(event)) {
      return;
    }
    writer_->write_line(format_line(event, clock_->wall_micros()));
  }

 private:
  std::shared_ptr<LogWriter> writer_;
  std::shared_ptr<RepeatGate> gate_;
  std::shared_ptr<const LogClock> clock_;
};

// Holds a share of the writer, so the sinks outlive the guard if a panic comes after the guard is
// gone.
class WriterPanicHandler final : public log::PanicHandler {
 public:
  explicit WriterPanicHandler(std::shared_ptr<LogWriter> writer) : writer_(std::move(writer)) {}
  void on_panic(const log::PanicLocation* where) noexcept override { panic_hook(*writer_, where); }

 private:
  std::shared_ptr<LogWriter> writer_;
};

// A terminate handler must not return, so abort ends the process once the panic has been reported.
// No source location is known here, hence the null.
[[noreturn]] void on_terminate() {
  log::report_panic(nullptr);
  std::abort();
}

}  // namespace

std::shared_ptr<log::Subscriber> build_subscriber_layers(std::shared_ptr<LogWriter> writer,
                                                          std::shared_ptr<RepeatGate> gate,
                                                          std::shared_ptr<const LogClock> clock) {
  return std::make_shared<ProgramSubscriber>(std::move(writer), std::move(gate), std::move(clock));
}

LoggingGuard init_with(LoggingSetup setup) {
  auto writer = std::make_shared<LogWriter>(std::move(setup.stderr_sink));
  auto gate = std::make_shared<RepeatGate>(writer, setup.clock);
  // On failure nothing further is touched: the bridge does not run, the panic handler stays as it
  // was, and the empty guard tells the caller.
  if (!log::install_subscriber(build_subscriber_layers(writer, gate, setup.clock))) {
    return {};
  }
  if (setup.bridge) bridge_library_log(setup.bridge);
  log::replace_panic_handler(std::make_shared<WriterPanicHandler>(writer));
  return LoggingGuard{std::move(writer), std::move(gate), std::move(setup.clock)};
}

LoggingGuard init(FacadeBridge bridge) {
  // A write to a closed standard error (or any pipe) must fail with EPIPE, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  LoggingGuard guard =
      init_with(LoggingSetup{std::make_unique<FdSink>(STDERR_FILENO), system_log_clock(), std::move(bridge)});
  // The terminate handler is replaced only after a successful setup, while SIGPIPE stays ignored
  // in either case.
  if (guard) {
    std::set_terminate(on_terminate);
  }
  return guard;
}

void bridge_library_log(const FacadeBridge& bridge) {
  if (auto bridged = bridge(); !bridged) {
    VQ_WARN(kLogTarget, "the library log facility has a logger already; its records are not bridged and are dropped",
            {"error", bridged.error()});
  }
}

void forward_library_record(log::Level level, std::string_view target, std::string_view message,
                            std::string_view file, std::uint32_t line) {
  // The same floor as in target_enabled, applied early so that no event is built for a record the
  // filter would refuse.
  if (level < log::Level::INFO) {
    return;
  }
  log::event_from(level, target, message, {}, file, line);
}

// The returned hook owns its guard and path, so it may run long after this call. A second run
// finds the file sink set and logs the warning with error 2 (already_set).
std::function<void()> open_log_file_hook(LoggingGuard guard, std::optional<std::filesystem::path> logs_dir) {
  return [guard = std::move(guard), logs_dir = std::move(logs_dir)] {
    if (!guard || !logs_dir) {
      return;
    }
    if (auto opened = open_daily_file(*guard.writer, *logs_dir, guard.clock); !opened) {
      VQ_WARN("velquarin_desktop_lib", "the log file could not be opened; logging to stderr only",
              {"error", static_cast<unsigned>(opened.error())});
    }
  };
}

// app_identifier has to be relative, because operator/ lets an absolute right side replace the
// left. Root /data with identifier app gives /data/app/logs.
std::optional<std::filesystem::path> logs_dir(const std::optional<std::filesystem::path>& local_data_root,
                                              std::string_view app_identifier) {
  if (!local_data_root) {
    return std::nullopt;
  }
  return *local_data_root / app_identifier / "logs";
}

// Looks at the path before opening it and at the descriptor afterwards, since the entry can change
// in between. Success does not mean that a line was written: an unsuitable or full file is passed
// over without an error.
std::expected<void, std::error_code> write_start_refused(const std::filesystem::path& logs_dir, std::uint64_t now_ms) {
  // Reads errno when called, so no other call may come between the failure and this.
  const auto system_error = [] { return std::unexpected(std::error_code(errno, std::system_category())); };
  std::error_code error;
  std::filesystem::create_directories(logs_dir, error);
  if (error) {
    return std::unexpected(error);
  }
  const std::filesystem::path path = logs_dir / "start-refused.log";
  struct stat seen {};
  // lstat sees a link as a link instead of following it. ENOENT is the ordinary first case, and
  // O_CREAT then makes the file.
  if (::lstat(path.c_str(), &seen) != 0) {
    if (errno != ENOENT) {
      return system_error();
    }
  } else if (!S_ISREG(seen.st_mode)) {
    return {};
  }
  // O_NOFOLLOW: a link put in place after the look above is refused; O_NONBLOCK: a FIFO cannot stall the start.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) {
    return system_error();
  }
  struct stat opened {};
  // The cap applies to the size before the append: a file of 65,535 bytes still gets a line, one
  // of 65,536 does not.
  if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
      static_cast<std::uint64_t>(opened.st_size) <= kStartRefusedCap) {
    FdSink(fd).write_line(fmt::format("{} the app lock could not be created; Velquarin did not start\n", now_ms));
  }
  ::close(fd);
  return {};
}

std::string panic_line(const log::PanicLocation* where) {
  if (where == nullptr) {
    return "panic: a thread panicked; the payload is not written\n";
  }
  std::string_view file = where->file;
  // Both separators count, so a path keeps only its last component on either convention; without a
  // separator the whole name stays.
  if (const auto cut = file.find_last_of("/\\"); cut != std::string_view::npos) {
    file.remove_prefix(cut + 1);
  }
  return fmt::format("panic: a thread panicked at {}:{}; the payload is not written\n", file, where->line);
}

void panic_hook(LogWriter& writer, const log::PanicLocation* where) noexcept {
  // panic_line allocates and can throw, and an exception leaving a noexcept function would call
  // std::terminate in the middle of the report.
  try {
    writer.write_line_without_waiting(panic_line(where));
  } catch (...) {
    // Out of memory while building the line: nothing more can be done here.
  }
}

}  // namespace velquarin_desktop_lib::logging
