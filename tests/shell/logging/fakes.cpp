/*
 * Turns a UTC date and time into microseconds since the Unix epoch by adding the time parts to a
 * sys_days date, so the machine's time zone plays no part.
 */
#include "tests/shell/logging/fakes.hpp"

#include <chrono>

namespace velquarin_desktop_lib::logging::testing_fakes {

std::int64_t utc_micros(int year, unsigned month, unsigned day, int hour, int minute, int second,
                        std::int64_t micros) {
  using namespace std::chrono;
  const sys_days date{std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day}};
  const auto at = date + hours{hour} + minutes{minute} + seconds{second} + microseconds{micros};
  return duration_cast<microseconds>(at.time_since_epoch()).count();
}

}  // namespace velquarin_desktop_lib::logging::testing_fakes
