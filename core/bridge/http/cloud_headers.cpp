/*
 * Checks and assembles the headers of API host requests, and reads the time from an answer's Date
 * header. cloud_headers starts with the identity pair and adds the content type and the optional
 * grant; text that cannot stand in a header ends the build with no map at all. Date reading is
 * separate: it checks a fixed layout, rewrites it as an ISO date-time and leaves the conversion to
 * the datetime helper.
 */
#include "core/bridge/http/cloud_headers.hpp"

#include <array>
#include <string>

#include "core/util/datetime.hpp"

namespace desktop_core::bridge::http {

namespace {

constexpr std::array<std::string_view, 7> kWeekdays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Empty text passes, so callers hand in slices of a known length.
bool digits(std::string_view text) {
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

template <std::size_t N>
std::optional<std::size_t> index_of(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == name) return i;
  return std::nullopt;
}

}  // namespace

bool is_header_value(std::string_view value) {
  for (const char c : value) {
    // A plain char may be signed; without the cast, bytes from 128 up could be negative and fail
    // the test against 32.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 32 && byte != '\t') || byte == 127) return false;
  }
  return true;
}

bool identity_header_map(const util::secret::SecretBytes& app_secret, std::string_view device_id,
                         net::http::HeaderMap& headers) {
  // Both values are tested before either is added, which is what leaves the map unchanged on
  // failure.
  if (!is_header_value(app_secret.view()) || !is_header_value(device_id)) return false;
  headers.add("x-app-secret", net::http::WipingBytes(app_secret.bytes()));
  headers.add("x-device-id", net::http::WipingBytes(device_id));
  return true;
}

std::optional<net::http::HeaderMap> cloud_headers(const net::CloudEndpoints& endpoints, std::string_view device_id,
                                       std::optional<std::string_view> grant) {
  net::http::HeaderMap headers;
  if (!identity_header_map(endpoints.api_secret, device_id, headers)) return std::nullopt;
  headers.add("content-type", "application/json");
  // An empty grant counts as none: the header is left out and the request still goes ahead.
  if (grant && !grant->empty()) {
    if (!is_header_value(*grant)) return std::nullopt;
    headers.add("x-entitlement", net::http::WipingBytes(*grant));
  }
  return headers;
}

std::optional<double> read_date_header(const net::http::HeaderMap& headers) {
  const std::vector<std::string_view> values = headers.values("date");
  if (values.size() != 1) return std::nullopt;
  const std::string_view date = values.front();
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  if (date.size() != 29 || !index_of(kWeekdays, date.substr(0, 3)) || date.substr(3, 2) != ", " ||
      !digits(date.substr(5, 2)) || date[7] != ' ' || date[11] != ' ' || !digits(date.substr(12, 4)) ||
      date[16] != ' ' || date.substr(25) != " GMT") {
    return std::nullopt;
  }
  // The length of 29 is already settled, so these slices stay in range. The index counts from 0:
  // Nov gives 10.
  const std::optional<std::size_t> month = index_of(kMonths, date.substr(8, 3));
  const std::string_view time = date.substr(17, 8);
  if (!month || !digits(time.substr(0, 2)) || time[2] != ':' || !digits(time.substr(3, 2)) || time[5] != ':' ||
      !digits(time.substr(6, 2)) || time.substr(0, 2) == "24") {
    return std::nullopt;
  }
  std::string iso;
  iso.reserve(20);
  iso.append(date.substr(12, 4)).append("-");
  // Index 10 becomes month 11, written as two digits; the example above turns into
  // "1994-11-06T08:49:37Z", 20 bytes.
  iso.push_back(static_cast<char>('0' + (*month + 1) / 10));
  iso.push_back(static_cast<char>('0' + (*month + 1) % 10));
  iso.append("-").append(date.substr(5, 2)).append("T").append(time).append("Z");
  // Only digits were checked, not ranges, so a day such as 32 gets this far and the helper's
  // answer decides.
  return util::datetime::is_date_time(iso);
}

}  // namespace desktop_core::bridge::http
