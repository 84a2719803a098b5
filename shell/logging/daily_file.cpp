#include "shell/logging/daily_file.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "core/util/append_file.hpp"

namespace velquarin_desktop_lib::logging {
namespace {

constexpr std::int64_t kMicrosPerDay = 86'400'000'000;

std::int64_t day_of(std::int64_t wall_micros) {
  // Floor division, so that times before the epoch fall on the day before.
  std::int64_t day = wall_micros / kMicrosPerDay;
  if (wall_micros % kMicrosPerDay < 0) {
    --day;
  }
  return day;
}

std::string file_name_for_day(std::int64_t day) {
  using namespace std::chrono;
  const year_month_day date{sys_days{days{day}}};
  return fmt::format("velquarin.{:04}-{:02}-{:02}.log", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

// Names this appender writes: "velquarin." + "YYYY-MM-DD" + ".log".
bool is_daily_file_name(std::string_view name) {
  constexpr std::string_view prefix = "velquarin.";
  constexpr std::string_view suffix = ".log";
  if (name.size() != prefix.size() + 10 + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) {
    return false;
  }
  const std::string_view date = name.substr(prefix.size(), 10);
  for (std::size_t i = 0; i < date.size(); ++i) {
    const bool dash = i == 4 || i == 7;
    if (dash ? date[i] != '-' : (date[i] < '0' || date[i] > '9')) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string daily_file_name(std::int64_t wall_micros) { return file_name_for_day(day_of(wall_micros)); }

DailyFileSink::DailyFileSink(Token, std::filesystem::path dir, std::shared_ptr<const LogClock> clock)
    : dir_(std::move(dir)), clock_(std::move(clock)) {}

DailyFileSink::~DailyFileSink() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

std::expected<std::unique_ptr<DailyFileSink>, desktop_core::util::io::IoError> DailyFileSink::open(
    std::filesystem::path dir, std::shared_ptr<const LogClock> clock) {
  auto sink = std::make_unique<DailyFileSink>(Token{}, std::move(dir), std::move(clock));
  if (auto rolled = sink->roll_to(day_of(sink->clock_->wall_micros())); !rolled) {
    return std::unexpected(std::move(rolled.error()));
  }
  return sink;
}

std::expected<void, desktop_core::util::io::IoError> DailyFileSink::roll_to(std::int64_t day) {
  auto file = desktop_core::util::append_file::open(dir_ / file_name_for_day(day));
  if (!file) {
    return std::unexpected(std::move(file.error()));
  }
  if (fd_ >= 0) {
    ::close(fd_);
  }
  fd_ = file->release();
  day_ = day;
  prune();
  return {};
}

void DailyFileSink::prune() const {
  std::error_code error;
  std::vector<std::string> names;
  for (std::filesystem::directory_iterator it(dir_, error), end; !error && it != end; it.increment(error)) {
    std::string name = it->path().filename().string();
    // Only regular files count and go: a link, directory or FIFO under a daily name is not one of ours.
    std::error_code kind;
    if (is_daily_file_name(name) && it->symlink_status(kind).type() == std::filesystem::file_type::regular) {
      names.push_back(std::move(name));
    }
  }
  if (names.size() <= kKeptFiles) {
    return;
  }
  // The dates in the names sort as text; the open file is never removed, even when the clock went back.
  std::sort(names.begin(), names.end());
  const std::string current = file_name_for_day(day_);
  std::size_t excess = names.size() - kKeptFiles;
  for (const std::string& name : names) {
    if (excess == 0) {
      break;
    }
    if (name == current) {
      continue;
    }
    // unlink removes the name itself: a link put there since the look above goes without its target, and a
    // directory never goes.
    ::unlink((dir_ / name).c_str());
    --excess;
  }
}

void DailyFileSink::write_line(std::string_view line) {
  const std::int64_t day = day_of(clock_->wall_micros());
  if (day != day_ || fd_ < 0) {
    // When the new day's file cannot be opened the line goes to the old one.
    roll_to(day);
  }
  if (fd_ < 0) {
    return;
  }
  FdSink(fd_).write_line(line);
}

std::expected<void, OpenDailyFileError> open_daily_file(LogWriter& writer, const std::filesystem::path& logs_dir,
                                                        std::shared_ptr<const LogClock> clock) {
  if (writer.file_sink_set()) {
    return std::unexpected(OpenDailyFileError::already_set);
  }
  std::error_code error;
  std::filesystem::create_directories(logs_dir, error);
  if (error) {
    return std::unexpected(OpenDailyFileError::cannot_open);
  }
  auto sink = DailyFileSink::open(logs_dir, std::move(clock));
  if (!sink) {
    return std::unexpected(OpenDailyFileError::cannot_open);
  }
  if (!writer.set_file_sink(std::move(*sink))) {
    return std::unexpected(OpenDailyFileError::already_set);
  }
  return {};
}

}  // namespace velquarin_desktop_lib::logging
