#pragma once

// The web view's runtime version for the "runtime versions" line: read on the blocking pool, bounded at 2 s.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/rt/blocking.hpp"
#include "core/rt/clock.hpp"

namespace velquarin_desktop_lib::startup {

inline constexpr auto kWebviewReadBound = std::chrono::seconds(2);
inline constexpr std::size_t kWebviewVersionCap = 64;

// Answers the installed web view's version, or none when it cannot be told. May block. The GTK shell's reader
// answers the WebKitGTK version it was linked with.
using WebviewVersionReader = std::function<std::optional<std::string>()>;

// Trimmed of surrounding white space and cut to 64 characters; "unknown" when nothing is left.
std::string webview_version_text(std::optional<std::string_view> read);

// Runs `reader` on the pool for at most 2 s of `clock` from just before the job is spawned. A read that fails,
// panics, times out or gives an empty text answers "unknown"; a timed-out read runs on and its answer is dropped.
boost::asio::awaitable<std::string> bounded_webview_version(desktop_core::rt::BlockingPool& pool,
                                                            desktop_core::rt::Clock& clock,
                                                            WebviewVersionReader reader);

}  // namespace velquarin_desktop_lib::startup
