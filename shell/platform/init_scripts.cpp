#include "shell/platform/init_scripts.hpp"

namespace velquarin_desktop_lib::platform {

const std::string_view kIpcBridgeScript = R"js((() => {
  if (window.__vq_ipc) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vq_ipc;
  const pending = new Map();
  const channels = new Map();
  let next = 1;
  const parse = (text) => { try { return JSON.parse(text); } catch (e) { return text; } };
  const ipc = {
    invoke(command, payload) {
      const id = next++;
      return new Promise((resolve, reject) => {
        if (!handler) { reject("the page IPC is not available"); return; }
        pending.set(id, { resolve, reject });
        const body = JSON.stringify(payload === undefined ? null : payload);
        handler.postMessage(id + "\n" + String(command) + "\n" + body);
      });
    },
    channel(callback) {
      const id = next++;
      channels.set(id, callback);
      return { __vq_channel: id };
    },
    report(kind, text) {
      const internal = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vq_internal;
      if (internal) internal.postMessage(String(kind) + "\n" + String(text === undefined ? "" : text));
    },
    __resolve(id, ok, text) {
      const entry = pending.get(id);
      if (!entry) return false;
      pending.delete(id);
      (ok ? entry.resolve : entry.reject)(parse(text));
      return true;
    },
    __deliver(id, text) {
      const callback = channels.get(id);
      if (!callback) return false;
      try { callback(parse(text)); } catch (e) { console.error(e); }
      return true;
    },
  };
  Object.defineProperty(window, "__vq_ipc", { value: Object.freeze(ipc), writable: false, configurable: false });
})();
)js";

const std::string_view kFirstPaintScript = R"js((() => {
  if (window.top !== window) return;
  const report = () => {
    const internal = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vq_internal;
    if (internal) internal.postMessage("painted\n");
  };
  const afterFirstFrame = () => requestAnimationFrame(() => requestAnimationFrame(report));
  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", afterFirstFrame, { once: true });
  } else {
    afterFirstFrame();
  }
})();
)js";

}  // namespace velquarin_desktop_lib::platform
