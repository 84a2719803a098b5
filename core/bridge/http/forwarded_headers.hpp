#pragma once

// The answer headers a translate fetch hands on to the extension.

#include <cstddef>
#include <map>
#include <optional>
#include <string>

#include "core/net/http/headers.hpp"

namespace desktop_core::bridge::http {

inline constexpr std::size_t kMaxForwardedHeaderBytes = 65536;

// One value per distinct name (names in byte order): every value of the name joined by ", " in arrival order,
// each byte read as ISO-8859-1 and written as UTF-8. "content-encoding" and "__proto__" are left out. None when
// the names, the values (as UTF-8) and the joins pass 65536 bytes together.
std::optional<std::map<std::string, std::string, std::less<>>> forwarded_answer_headers(
    const net::http::HeaderMap& headers);

}  // namespace desktop_core::bridge::http
