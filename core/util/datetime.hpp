#pragma once

// Reading date-time texts ("2024-05-01", "2024-05-01T12:30:05.25+02:00") into instants, and writing an instant
// as a UTC stamp.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace desktop_core::util::datetime {

// The instant the text names, in milliseconds since 1970-01-01T00:00:00Z, or none when the text is not of the
// accepted form: YYYY-MM-DD, optionally followed by "T" or a blank and HH:MM, optionally ":SS" and then
// optionally "." and fraction digits, then optionally "Z" or "+HH:MM" / "-HH:MM". The day is checked only to be
// 1 to 31; a day past the month's end runs into the next month. 24:00 (with zero seconds, no fraction) is the
// end of the day.
std::optional<double> is_date_time(std::string_view text);

// The day number (days since 1970-01-01, proleptic Gregorian) of the first day of the month; month 1 to 12.
std::int64_t days_from_civil(std::int64_t year, unsigned month);

// The proleptic Gregorian date and time of day in UTC of a millisecond count since 1970-01-01T00:00:00Z, as
// YYYY-MM-DDTHH:MM:SS.mmmZ: the year at least four digits, the other fields zero-padded to two, the milliseconds
// to three (0 gives 1970-01-01T00:00:00.000Z).
std::string utc_stamp(std::uint64_t ms);

// Reads the digits from start on: answers the milliseconds that the first three of them give (a lone "5" is 500)
// and the position after the last digit. Digits past the third are consumed and ignored.
std::pair<unsigned, std::size_t> read_fraction_ms(std::string_view text, std::size_t start);

}  // namespace desktop_core::util::datetime
