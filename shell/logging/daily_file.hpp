#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "core/util/io.hpp"
#include "shell/logging/clock.hpp"
#include "shell/logging/log_writer.hpp"

namespace velquarin_desktop_lib::logging {

// The daily rolling log file: lines go to <dir>/velquarin.YYYY-MM-DD.log for the UTC date at the time of the write;
// when the date changes, the next line begins the new day's file and the oldest files beyond kKeptFiles go. A day's
// file is opened only when it is a regular file (or missing); when the new day's cannot be opened the lines go on
// to the old one.
// The caller serialises write_line (the log writer's file mutex does).
class DailyFileSink final : public LineSink {
 public:
  static constexpr std::size_t kKeptFiles = 7;

  // Opens today's file (creating it) and removes the oldest regular daily files beyond kKeptFiles. Answers the
  // error when the file cannot be opened; a link, directory or FIFO in its place is such an error, never opened.
  static std::expected<std::unique_ptr<DailyFileSink>, desktop_core::util::io::IoError> open(
      std::filesystem::path dir, std::shared_ptr<const LogClock> clock);
  struct Token {
    explicit Token() = default;
  };
  DailyFileSink(Token, std::filesystem::path dir, std::shared_ptr<const LogClock> clock);  // use open()
  ~DailyFileSink() override;
  DailyFileSink(const DailyFileSink&) = delete;
  DailyFileSink& operator=(const DailyFileSink&) = delete;

  void write_line(std::string_view line) override;

 private:
  std::expected<void, desktop_core::util::io::IoError> roll_to(std::int64_t day);
  void prune() const;

  std::filesystem::path dir_;
  std::shared_ptr<const LogClock> clock_;
  std::int64_t day_ = 0;  // days since the Unix epoch of the open file
  int fd_ = -1;
};

// "velquarin.YYYY-MM-DD.log" for the UTC day of a time in microseconds since the Unix epoch.
std::string daily_file_name(std::int64_t wall_micros);

// Why the daily file was not opened; the value is the code logged in the field error.
enum class OpenDailyFileError : std::uint8_t { cannot_open = 1, already_set = 2 };

// Opens the daily file into the writer's file sink, at most once per writer: creates the logs directory with its
// parents, opens the file and sets the sink.
std::expected<void, OpenDailyFileError> open_daily_file(LogWriter& writer, const std::filesystem::path& logs_dir,
                                                        std::shared_ptr<const LogClock> clock);

}  // namespace velquarin_desktop_lib::logging
