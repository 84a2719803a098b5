/*
 * Holds the JavaScript that links a page to native code: one script carries calls, answers and
 * channel messages, the other reports the first paint. Both return at once in a frame that is not
 * the top one. The bridge keeps pending promises and registered callbacks in two maps keyed by
 * number, and native code reaches them again by passing that number back.
 */
#include "shell/platform/init_scripts.hpp"

namespace velquarin_desktop_lib::platform {

// A call is posted as id, kind, body and name on separate lines, so invoke("greet", {a: 1}) with
// id 7 sends "7", "j", the JSON text and "greet"; bytes 5 and 255 go as kind "r" with body "05ff".
// The name comes last and compact JSON has no raw newline, so the fields before it keep their
// places. Zero is never an id, and calls and callbacks share one number space. An answer removes
// its call before settling it, so a repeat is ignored, while a callback stays after __end until it
// is unregistered.
const std::string_view kIpcBridgeScript = R"js((() => {
  if (window.top !== window || Object.prototype.hasOwnProperty.call(window, "__ZELMO_INTERNALS__")) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.vq_ipc;
  const post = handler && handler.postMessage;
  const apply = Reflect.apply;
  const defineProperty = Object.defineProperty;
  const freeze = Object.freeze;
  const { parse, stringify } = JSON;
  const isView = ArrayBuffer.isView;
  const random = crypto.getRandomValues.bind(crypto);
  const calls = new Map();
  const callbacks = new Map();
  // Random ids: an answer meant for a page that was reloaded meanwhile never settles a call of the new one.
  const word = new Uint32Array(1);
  const fresh = () => {
    let id = 0;
    while (id === 0 || calls.has(id) || callbacks.has(id)) { random(word); id = word[0]; }
    return id;
  };
  const encode = (payload) => {
    if (payload === undefined) return ["n", ""];
    if (payload instanceof ArrayBuffer || isView(payload)) {
      const bytes = payload instanceof ArrayBuffer
          ? new Uint8Array(payload) : new Uint8Array(payload.buffer, payload.byteOffset, payload.byteLength);
      let hex = "";
      for (let i = 0; i < bytes.length; i++) hex += (bytes[i] < 16 ? "0" : "") + bytes[i].toString(16);
      return ["r", hex];
    }
    const text = stringify(payload);
    return text === undefined ? ["n", ""] : ["j", text];
  };
  const invoke = (name, payload) => new Promise((resolve, reject) => {
    if (!post) throw new Error("the page IPC is not available");
    const [kind, body] = encode(payload);
    const id = fresh();
    calls.set(id, { resolve, reject });
    try {
      apply(post, handler, [id + "\n" + kind + "\n" + body + "\n" + String(name)]);
    } catch (e) {
      calls.delete(id);
      throw e;
    }
  });
  const transformCallback = (fn) => {
    if (typeof fn !== "function") throw new TypeError("a callback must be a function");
    const id = fresh();
    callbacks.set(id, fn);
    return id;
  };
  const unregisterCallback = (id) => { callbacks.delete(id); };
  const run = (id, body) => {
    const fn = callbacks.get(id);
    if (!fn) return;
    try { fn(body); } catch (e) { console.error(e); }
  };
  const internals = { invoke, transformCallback, unregisterCallback };
  const hidden = (name, value) => defineProperty(internals, name, { value, enumerable: false });
  hidden("__answer", (id, ok, text) => {
    const call = calls.get(id);
    if (!call) return;
    calls.delete(id);
    let value;
    try { value = parse(text); } catch (e) { call.reject(e); return; }
    (ok ? call.resolve : call.reject)(value);
  });
  hidden("__message", (id, index, text) => {
    let message;
    try { message = parse(text); } catch (e) { return; }
    run(id, { message, index });
  });
  hidden("__end", (id, index) => run(id, { end: true, index }));
  defineProperty(window, "__ZELMO_INTERNALS__", { value: freeze(internals), enumerable: false, writable: false,
                                                   configurable: false });
})();
)js";

// An animation-frame callback runs before its own frame is painted, so the report waits for a
// second one, nested in the first. While the document is still loading, the count starts only at
// DOMContentLoaded. If the handler is absent when the report is due, nothing is sent.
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
