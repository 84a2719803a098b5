#pragma once

// The two global initialisation scripts every page of the app gets before its own scripts, in this order:
// the page IPC bridge (window.__vq_ipc) and the first-paint report.

#include <array>
#include <string_view>

namespace velquarin_desktop_lib::platform {

// window.__vq_ipc: invoke(command, payload) -> Promise of the parsed answer; channel(callback) -> a channel value
// to pass in a payload; native code answers through __resolve(id, ok, text) and __deliver(channel id, text).
// Messages to native code are "<id>\n<command>\n<payload JSON text>" on the "vq_ipc" handler.
extern const std::string_view kIpcBridgeScript;

// Reports "painted" on the "vq_internal" handler once the document's first frame is on screen.
extern const std::string_view kFirstPaintScript;

inline std::array<std::string_view, 2> init_scripts() { return {kIpcBridgeScript, kFirstPaintScript}; }

// The script-message handler names the scripts post to.
inline constexpr std::string_view kIpcHandler = "vq_ipc";
inline constexpr std::string_view kInternalHandler = "vq_internal";

}  // namespace velquarin_desktop_lib::platform
