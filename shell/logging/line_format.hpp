#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/log/log.hpp"

namespace velquarin_desktop_lib::logging {

// Library targets that are written only at WARN and more severe: the credential-store libraries (three), the HTTP
// client (three), the TLS library (one) and the WebSocket library (two). A name also covers its sub-targets
// ("name::...").
inline constexpr std::array<std::string_view, 9> kQuietLibraryTargets = {
    "libsecret", "secret_service", "keyutils",   // credential store
    "libsoup",   "beast::http",    "curl",       // HTTP client
    "GLib-Net",                                  // TLS
    "beast::websocket", "libsoup::websocket",    // WebSocket
};

// The per-target filter: INFO and more severe pass, the quiet library targets only from WARN; DEBUG and TRACE never.
bool target_enabled(desktop_core::log::Level level, std::string_view target);

// "YYYY-MM-DDTHH:MM:SS.ffffffZ" for a UTC time in microseconds since the Unix epoch.
std::string rfc3339_micros(std::int64_t wall_micros);

// One event as the program writes it, line break included: the time, the level right-aligned in five columns,
// the enabled enclosing spans ("name{fields}:" or "name:", outermost first, then a blank), "target: ", the
// message and " name=value" for each field.
std::string format_line(const desktop_core::log::Event& event, std::int64_t wall_micros);

}  // namespace velquarin_desktop_lib::logging
