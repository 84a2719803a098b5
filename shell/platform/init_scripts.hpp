#pragma once

// The two global initialisation scripts every page of the app gets before its own scripts, in this order:
// the page IPC bootstrap (window.__ZELMO_INTERNALS__) and the first-paint report.

#include <array>
#include <string_view>

namespace velquarin_desktop_lib::platform {

// window.__ZELMO_INTERNALS__, in the top frame only: invoke(name, payload?) -> a promise of the answer (a payload
// that is an ArrayBuffer or a typed array goes as raw bytes, anything else as JSON, none when absent);
// transformCallback(fn) -> the id a channel reference "__CHANNEL__:<id>" names; unregisterCallback(id). Calls go
// out as parse_page_message reads them on the "vq_ipc" handler; native code comes back through the hidden
// __answer(id, ok, json text), __message(callback, index, json text) and __end(callback, index).
extern const std::string_view kIpcBridgeScript;

// Reports "painted" on the "vq_internal" handler once the document's first frame is on screen.
extern const std::string_view kFirstPaintScript;

inline std::array<std::string_view, 2> init_scripts() { return {kIpcBridgeScript, kFirstPaintScript}; }

// The script-message handler names the scripts post to.
inline constexpr std::string_view kIpcHandler = "vq_ipc";
inline constexpr std::string_view kInternalHandler = "vq_internal";

}  // namespace velquarin_desktop_lib::platform
