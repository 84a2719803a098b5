/*
 * Converts between date-time texts and milliseconds since 1970-01-01 UTC by integer arithmetic
 * alone, without the C library's time functions or time zone data. Reading goes from left to
 * right: is_date_time checks the separators at their places, takes the fields through digits_at,
 * turns the date into a day number with days_from_civil, then adds the time of day and takes off
 * the zone offset. Writing, in utc_stamp, runs the same calendar arithmetic backwards. The
 * functions share no changing state, so they can be called in any order.
 */
#include "core/util/datetime.hpp"

namespace desktop_core::util::datetime {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The number that count digits from pos give, or none when one is not a digit.
std::optional<unsigned> digits_at(std::string_view text, std::size_t pos, std::size_t count) {
  // The end is checked before a character is read, so callers may ask for a field that the text
  // cuts short, such as the seconds of "12:30:5".
  if (pos + count > text.size()) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (!is_digit(text[i])) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return value;
}

constexpr std::int64_t kMsPerDay = 86'400'000;

}  // namespace

std::int64_t days_from_civil(std::int64_t year, unsigned month) {
  // Counting years from March puts the leap day at the end of the year.
  year -= month <= 2 ? 1 : 0;
  // Division truncates toward zero, so a negative year is moved down by 399 first: January of year
  // 0 arrives here as -1 and gives era -1 with year_of_era 399.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t year_of_era = year - era * 400;
  const std::int64_t shifted_month = month > 2 ? month - 3 : month + 9;
  // The days before a month counted from March: April (1) gives 155 / 5 = 31, May (2) gives 61,
  // January (10) gives 306.
  const std::int64_t day_of_year = (153 * shifted_month + 2) / 5;
  const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // 719,468 is the day count from 0000-03-01 to 1970-01-01, so January 1970 gives 4 * 146,097 +
  // 135,080 - 719,468 = 0.
  return era * 146'097 + day_of_era - 719'468;
}

std::string utc_stamp(std::uint64_t ms) {
  constexpr auto kDay = static_cast<std::uint64_t>(kMsPerDay);
  const std::uint64_t day_count = ms / kDay;
  std::uint64_t rest = ms % kDay;
  // The civil date of a day count, in eras of 400 years (146,097 days) from 0000-03-01, as days_from_civil
  // counts them.
  const std::uint64_t z = day_count + 719'468;
  const std::uint64_t era = z / 146'097;
  const std::uint64_t day_of_era = z - era * 146'097;
  // Takes the leap days out before dividing by 365. The last term matters on the era's final day:
  // 146,096 - 100 + 4 - 1 = 145,999 gives year 399, where 146,000 would give 400.
  const std::uint64_t year_of_era = (day_of_era - day_of_era / 1'460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
  const std::uint64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // The inverse of the month formula in days_from_civil: day 30 gives 152 / 153 = 0 (March), day
  // 31 gives 157 / 153 = 1 (April), and the next line makes that April 1.
  const std::uint64_t shifted_month = (5 * day_of_year + 2) / 153;
  const std::uint64_t day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
  const std::uint64_t month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
  // January and February close a year that began in March, so their calendar year is one higher.
  const std::uint64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);

  const std::uint64_t hour = rest / 3'600'000;
  rest %= 3'600'000;
  const std::uint64_t minute = rest / 60'000;
  rest %= 60'000;
  const std::uint64_t second = rest / 1'000;
  const std::uint64_t milli = rest % 1'000;

  std::string out;
  out.reserve(24);
  // Collects the digits lowest first and writes them back reversed. The width is a minimum: 7 at
  // width 3 gives "007", while a year past 9999 keeps all its digits. Twenty places hold the
  // largest 64-bit value.
  auto put = [&out](std::uint64_t value, std::size_t width) {
    char digits[20];
    std::size_t n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    for (std::size_t i = n; i < width; ++i) out.push_back('0');
    while (n > 0) out.push_back(digits[--n]);
  };
  put(year, 4);
  out.push_back('-');
  put(month, 2);
  out.push_back('-');
  put(day, 2);
  out.push_back('T');
  put(hour, 2);
  out.push_back(':');
  put(minute, 2);
  out.push_back(':');
  put(second, 2);
  out.push_back('.');
  put(milli, 3);
  out.push_back('Z');
  return out;
}

std::pair<unsigned, std::size_t> read_fraction_ms(std::string_view text, std::size_t start) {
  unsigned ms = 0;
  // The scale runs 100, 10, 1, 0, so "25" gives 250 and later digits add nothing: "9999" is cut to
  // 999, not rounded up to a full second.
  unsigned scale = 100;
  std::size_t pos = start;
  while (pos < text.size() && is_digit(text[pos])) {
    ms += scale * static_cast<unsigned>(text[pos] - '0');
    scale /= 10;
    ++pos;
  }
  return {ms, pos};
}

std::optional<double> is_date_time(std::string_view text) {
  if (text.size() < 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  auto year = digits_at(text, 0, 4);
  auto month = digits_at(text, 5, 2);
  auto day = digits_at(text, 8, 2);
  if (!year || !month || !day || *month < 1 || *month > 12 || *day < 1 || *day > 31) return std::nullopt;
  const std::int64_t days = days_from_civil(*year, *month) + *day - 1;
  if (text.size() == 10) return static_cast<double>(days * kMsPerDay);

  // The length test comes first, so that the separators and both digits of the minutes can be
  // read.
  if (text.size() < 16 || (text[10] != 'T' && text[10] != ' ') || text[13] != ':') return std::nullopt;
  auto hour = digits_at(text, 11, 2);
  auto minute = digits_at(text, 14, 2);
  if (!hour || !minute) return std::nullopt;

  unsigned second = 0;
  unsigned fraction_ms = 0;
  bool has_fraction = false;
  std::size_t pos = 16;
  if (pos < text.size() && text[pos] == ':') {
    auto seconds = digits_at(text, pos + 1, 2);
    if (!seconds) return std::nullopt;
    second = *seconds;
    pos += 3;
    if (pos < text.size() && text[pos] == '.') {
      // A point needs a digit after it. A fraction without seconds, as in "12:30.5", does not get
      // here: its point is refused below as an unknown zone sign.
      if (pos + 1 >= text.size() || !is_digit(text[pos + 1])) return std::nullopt;
      auto [ms, after] = read_fraction_ms(text, pos + 1);
      fraction_ms = ms;
      has_fraction = true;
      pos = after;
    }
  }

  // A text without a zone keeps offset 0 and so is read as UTC.
  std::int64_t offset_ms = 0;
  if (pos < text.size()) {
    const char sign = text[pos];
    if (sign == 'Z') {
      if (pos + 1 != text.size()) return std::nullopt;
    } else if (sign == '+' || sign == '-') {
      if (text.size() - pos != 6 || text[pos + 3] != ':') return std::nullopt;
      auto zone_hours = digits_at(text, pos + 1, 2);
      auto zone_minutes = digits_at(text, pos + 4, 2);
      if (!zone_hours || !zone_minutes || *zone_hours > 23 || *zone_minutes > 59) return std::nullopt;
      offset_ms = (static_cast<std::int64_t>(*zone_hours) * 60 + *zone_minutes) * 60'000;
      if (sign == '-') offset_ms = -offset_ms;
    } else {
      return std::nullopt;
    }
  }

  // Tests has_fraction, not the fraction's value, so "24:00:00.000" is refused although "24:00:00"
  // is accepted.
  const bool end_of_day = *hour == 24 && *minute == 0 && second == 0 && !has_fraction;
  if (!end_of_day && (*hour > 23 || *minute > 59 || second > 59)) return std::nullopt;

  // The offset is subtracted because local time runs ahead of UTC by it: 12:30 at +02:00 is 10:30
  // UTC.
  const std::int64_t instant = days * kMsPerDay + static_cast<std::int64_t>(*hour) * 3'600'000 +
                               static_cast<std::int64_t>(*minute) * 60'000 + static_cast<std::int64_t>(second) * 1000 +
                               fraction_ms - offset_ms;
  // Four-digit years stay far below 2^53 milliseconds, so the double holds the instant exactly.
  return static_cast<double>(instant);
}

}  // namespace desktop_core::util::datetime
