// The dashboard page's one way to the shell: window.vq. The window builder injects this file as the dashboard's
// initialisation script, so it runs before the page's own scripts. It invokes the page commands through the
// shell's page IPC object, subscribes once to the push channel and turns its notifications into calls of the
// page's handlers. It is no security boundary (the shell's permissions and guards are), but it widens nothing:
// window.vq offers no generic invoke and reaches neither the channel nor the IPC object.
//
// The four link constants are build settings, put in when the program is built; they are the core's dashboard
// link rule's own values, so the pre-check below never admits what the core refuses.
(function () {
  "use strict";

  const CHANNEL_PREFIX = "__CHANNEL__:";
  const STATE_TIMEOUT_MS = 15000;
  const QUEUE_MAX = 32;
  const REORDER_MAX = 64;
  const GAP_TIMEOUT_MS = 1000;
  const URL_MAX_BYTES = 2048;
  const SUBSCRIBE = "dashboard_subscribe";
  const GET_STATE = "dashboard_get_state";
  const SCROLLS = Object.freeze(["scrollToUpdates", "scrollToStatus"]);

  const SITE_HOST = "@VQ_PAGE_SITE_HOST@";
  const SUPPORT_MAIL_LINK = "@VQ_PAGE_SUPPORT_MAIL_LINK@";
  const STORE_PAGE = "@VQ_PAGE_EXTENSION_STORE_URL@";
  const MEETING_HOME = "@VQ_PAGE_MEETING_HOME_URL@";

  // Initialisation scripts run in subframes too; a subframe must not replace the main frame's subscription.
  if (window.top !== window) return;
  const ipc = window.__ZELMO_INTERNALS__;
  if (typeof ipc !== "object" || ipc === null || typeof ipc.invoke !== "function" ||
      typeof ipc.transformCallback !== "function") {
    return;
  }
  if (Object.prototype.hasOwnProperty.call(window, "vq")) return;

  // Taken before the page's scripts run, so a page that replaces a global changes nothing here.
  const invoke = ipc.invoke;
  const transformCallback = ipc.transformCallback;
  const unregisterCallback = typeof ipc.unregisterCallback === "function" ? ipc.unregisterCallback : null;
  const PromiseCtor = Promise;
  const URLCtor = URL;
  const parseJson = JSON.parse;
  const isArray = Array.isArray;
  const isSafeInteger = Number.isSafeInteger;
  const freeze = Object.freeze;
  const defineProperty = Object.defineProperty;
  const setTimer = window.setTimeout;
  const clearTimer = window.clearTimeout;
  const microtask = window.queueMicrotask;

  // Delivery.
  let stateHandler = null;
  const scrollHandlers = { scrollToUpdates: null, scrollToStatus: null };
  let keptState = null;
  let firstStateSeen = false;
  let heldScroll = null;
  // Queue.
  let live = true;
  const queue = [];
  let busy = false;
  let owedState = false;
  // Channel.
  let nextIndex = 0;
  let endIndex = -1;
  let lastSeq = -1;
  const reorder = new Map();
  let gapTimer = null;
  let channelId = null;

  // One command call: a synchronous throw of invoke becomes a rejection, and a command without parameters gets
  // no payload argument at all.
  function call(name, withPayload, payload) {
    return new PromiseCtor((resolve) => {
      resolve(withPayload ? invoke.call(ipc, name, payload) : invoke.call(ipc, name));
    });
  }

  // The text of a JSON object, or null for anything else.
  function parseObject(answer) {
    if (typeof answer !== "string") return null;
    let value;
    try {
      value = parseJson(answer);
    } catch (e) {
      return null;
    }
    if (typeof value !== "object" || value === null || isArray(value)) return null;
    return value;
  }

  function serverCommand(name) {
    return call(name, false).then((answer) => {
      const reply = parseObject(answer);
      return reply === null ? { ok: false } : reply;
    });
  }

  function callHandler(handler, argument) {
    try {
      if (argument === undefined) handler();
      else handler(argument);
    } catch (error) {
      console.error(error);
    }
  }

  function replayHeld() {
    if (heldScroll === null || !firstStateSeen) return;
    const handler = scrollHandlers[heldScroll];
    if (handler === null) return;
    heldScroll = null;
    callHandler(handler);
  }

  function deliverState(state) {
    if (stateHandler === null) {
      keptState = state;
      return;
    }
    keptState = null;
    callHandler(stateHandler, state);
    firstStateSeen = true;
    replayHeld();
  }

  function deliverReveal(kind) {
    const handler = scrollHandlers[kind];
    if (firstStateSeen && handler !== null) callHandler(handler);
    else heldScroll = kind;
  }

  function endLifetime() {
    if (!live) return;
    live = false;
    queue.length = 0;
    reorder.clear();
    owedState = false;
    if (gapTimer !== null) {
      clearTimer(gapTimer);
      gapTimer = null;
    }
    if (unregisterCallback !== null) {
      try {
        unregisterCallback.call(ipc, channelId);
      } catch (error) {
        console.error(error);
      }
    }
  }

  function lastQueuedIsState() {
    return queue.length > 0 && queue[queue.length - 1] === "state";
  }

  function pushOwedState() {
    if (!owedState || queue.length >= QUEUE_MAX) return;
    owedState = false;
    if (!lastQueuedIsState()) queue.push("state");
  }

  function requestState() {
    busy = true;
    let finished = false;
    let timer = null;
    const finish = (state) => {
      if (finished) return;
      finished = true;
      clearTimer(timer);
      if (!live) return;
      busy = false;
      if (state !== null) deliverState(state);
      pump();
    };
    timer = setTimer(() => finish(null), STATE_TIMEOUT_MS);
    call(GET_STATE, false).then((answer) => finish(parseObject(answer)), () => finish(null));
  }

  function pump() {
    while (live && !busy) {
      pushOwedState();
      if (queue.length === 0) return;
      const kind = queue.shift();
      if (kind === "state") requestState();
      else deliverReveal(kind);
    }
  }

  function enqueue(kind) {
    pushOwedState();
    // Adjacent queued states merge; a state request already in flight is never merged into.
    if (kind === "state" && lastQueuedIsState()) return;
    if (queue.length >= QUEUE_MAX) {
      if (kind === "state") owedState = true;
      return;
    }
    queue.push(kind);
    pump();
  }

  function accept(message) {
    if (typeof message !== "object" || message === null) return;
    const seq = message.seq;
    const kind = message.kind;
    if (!isSafeInteger(seq) || seq <= lastSeq) return;
    if (kind !== "state" && kind !== SCROLLS[0] && kind !== SCROLLS[1]) return;
    lastSeq = seq;
    enqueue(kind);
  }

  // Moves past a missing index to the first thing that waits; a lost message becomes a state request. Answers
  // whether it moved.
  function skipGap() {
    let target = -1;
    for (const index of reorder.keys()) {
      if (target < 0 || index < target) target = index;
    }
    let toEnd = false;
    if (endIndex >= 0 && (target < 0 || endIndex < target)) {
      target = endIndex;
      toEnd = true;
    }
    if (target <= nextIndex) return false;
    nextIndex = target;
    if (!toEnd) enqueue("state");
    return true;
  }

  function drain() {
    while (live) {
      if (endIndex >= 0 && nextIndex >= endIndex) {
        endLifetime();
        return;
      }
      if (!reorder.has(nextIndex)) break;
      const message = reorder.get(nextIndex);
      reorder.delete(nextIndex);
      nextIndex += 1;
      accept(message);
    }
    if (!live) return;
    const waiting = reorder.size > 0 || endIndex >= 0;
    if (waiting && gapTimer === null) {
      gapTimer = setTimer(onGapTimeout, GAP_TIMEOUT_MS);
    } else if (!waiting && gapTimer !== null) {
      clearTimer(gapTimer);
      gapTimer = null;
    }
  }

  function onGapTimeout() {
    gapTimer = null;
    if (!live) return;
    skipGap();
    drain();
  }

  function onChannel(body) {
    if (!live || typeof body !== "object" || body === null) return;
    const index = body.index;
    if (!isSafeInteger(index) || index < nextIndex) return;
    if (body.end === true) {
      if (endIndex < 0) endIndex = index;
    } else if (!reorder.has(index)) {
      reorder.set(index, body.message);
    }
    drain();
    while (live && index >= nextIndex + REORDER_MAX) {
      if (!skipGap()) break;
      drain();
    }
  }

  // UTF-8 length as the core counts it: a lone surrogate counts three bytes, as its replacement would.
  function utf8LengthAbove(text, limit) {
    let bytes = 0;
    for (let i = 0; i < text.length && bytes <= limit; i += 1) {
      const unit = text.charCodeAt(i);
      if (unit < 0x80) {
        bytes += 1;
      } else if (unit < 0x800) {
        bytes += 2;
      } else if (unit >= 0xd800 && unit <= 0xdbff && i + 1 < text.length &&
                 text.charCodeAt(i + 1) >= 0xdc00 && text.charCodeAt(i + 1) <= 0xdfff) {
        bytes += 4;
        i += 1;
      } else {
        bytes += 3;
      }
    }
    return bytes > limit;
  }

  // The core's dashboard link rule, checked here first so that a refused link never reaches the shell.
  function linkAdmitted(url) {
    if (typeof url !== "string" || utf8LengthAbove(url, URL_MAX_BYTES)) return false;
    let parsed;
    try {
      parsed = new URLCtor(url);
    } catch (e) {
      return false;
    }
    if (url === SUPPORT_MAIL_LINK) return parsed.href === url;
    if (parsed.protocol !== "https:" || parsed.username !== "" || parsed.password !== "" || parsed.port !== "" ||
        parsed.href !== url) {
      return false;
    }
    return parsed.hostname === SITE_HOST || url === MEETING_HOME || url === STORE_PAGE;
  }

  function registerScroll(kind, handler) {
    scrollHandlers[kind] = typeof handler === "function" ? handler : null;
    if (scrollHandlers[kind] === null || heldScroll !== kind) return;
    microtask(() => {
      if (live && heldScroll === kind) replayHeld();
    });
  }

  channelId = transformCallback.call(ipc, onChannel);

  const methods = {
    getState() {
      return call(GET_STATE, false).then(parseObject, () => null);
    },
    onState(handler) {
      stateHandler = typeof handler === "function" ? handler : null;
      if (stateHandler === null || keptState === null) return;
      // Handed over after this call returns, never inside it.
      microtask(() => {
        if (live && stateHandler !== null && keptState !== null) deliverState(keptState);
      });
    },
    onScrollToUpdates(handler) {
      registerScroll(SCROLLS[0], handler);
    },
    onScrollToStatus(handler) {
      registerScroll(SCROLLS[1], handler);
    },
    setSetting(key, value) {
      return call("dashboard_set_setting", true, { key, value });
    },
    checkForUpdates() {
      return call("check_for_updates", false);
    },
    installUpdate() {
      return call("install_update", false);
    },
    fetchSttUsage() {
      return call("dashboard_fetch_stt_usage", false);
    },
    openLogs() {
      return call("open_logs", false);
    },
    copyServerUrl() {
      return call("copy_server_url", false);
    },
    copyDiagnostics() {
      return call("copy_diagnostics", false);
    },
    openExternal(url) {
      if (!linkAdmitted(url)) return new PromiseCtor((resolve) => resolve({ ok: false }));
      return call("open_external", true, { url });
    },
    startServer() {
      return serverCommand("start_server");
    },
    stopServer() {
      return serverCommand("stop_server");
    },
    restartServer() {
      return serverCommand("restart_server");
    },
  };
  for (const name of Object.keys(methods)) freeze(methods[name]);
  defineProperty(window, "vq", { value: freeze(methods), enumerable: true, writable: false, configurable: false });

  call(SUBSCRIBE, true, { channel: CHANNEL_PREFIX + channelId }).then(() => {}, () => endLifetime());
})();
