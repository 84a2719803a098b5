/*
 * Decides which targets and levels are written and renders an event as text. format_line applies
 * target_enabled to the enclosing spans only, so its caller has to filter the event itself first,
 * as the program's subscriber does. No state is kept between calls.
 */
#include "shell/logging/line_format.hpp"

#include <chrono>
#include <iterator>
#include <vector>

#include <fmt/format.h>

namespace velquarin_desktop_lib::logging {

namespace log = desktop_core::log;

bool target_enabled(log::Level level, std::string_view target) {
  if (level < log::Level::INFO) {
    return false;
  }
  if (level >= log::Level::WARN) {
    return true;
  }
  for (std::string_view quiet : kQuietLibraryTargets) {
    // The "::" test keeps a quiet name from covering longer names: "curl" quiets "curl" and
    // "curl::easy", but not "curlish".
    if (target.starts_with(quiet) &&
        (target.size() == quiet.size() || target.substr(quiet.size()).starts_with("::"))) {
      return false;
    }
  }
  return true;
}

std::string rfc3339_micros(std::int64_t wall_micros) {
  using namespace std::chrono;
  const sys_time<microseconds> when{microseconds{wall_micros}};
  // floor rounds towards the earlier day, so in_day stays non-negative before the epoch: -1 gives
  // 1969-12-31T23:59:59.999999Z.
  const sys_days day = floor<days>(when);
  const year_month_day date{day};
  const auto in_day = when - day;
  const auto h = duration_cast<hours>(in_day);
  const auto m = duration_cast<minutes>(in_day - h);
  const auto s = duration_cast<seconds>(in_day - h - m);
  const auto us = in_day - h - m - s;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), h.count(), m.count(),
                     s.count(), us.count());
}

std::string format_line(const log::Event& event, std::int64_t wall_micros) {
  std::string line = rfc3339_micros(wall_micros);
  fmt::format_to(std::back_inserter(line), " {:>5} ", log::level_name(event.level));

  std::vector<const log::SpanFrame*> spans;
  // The chain leads from the innermost span outwards, hence the reversed walk below. A filtered
  // span drops out alone; its parents are still looked at.
  for (const log::SpanFrame* span = event.span; span != nullptr; span = span->parent) {
    if (target_enabled(span->level, span->target)) {
      spans.push_back(span);
    }
  }
  for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
    line += (*it)->name;
    if (!(*it)->fields.empty()) {
      line += '{';
      line += (*it)->fields;
      line += '}';
    }
    line += ':';
  }
  if (!spans.empty()) {
    line += ' ';
  }
  line += event.target;
  line += ": ";
  log::append_escaped(line, event.message);
  log::append_fields(line, event.fields);
  line += '\n';
  return line;
}

}  // namespace velquarin_desktop_lib::logging
