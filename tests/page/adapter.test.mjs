// The page adapter in a vm context: a fake window with a scripted page IPC object and a clock the test drives.
// Each case is one page load.

import assert from "node:assert/strict";
import fs from "node:fs";
import { test } from "node:test";
import vm from "node:vm";

import { adapterSource, buildLinkValues, configureScript, linkCases } from "./support/files.mjs";

const cases = linkCases();
const adapterText = configureScript(adapterSource(), cases.values);

const flush = () => new Promise((resolve) => setImmediate(resolve));
// Objects made in the context have the context's prototypes; compare their JSON forms.
const plain = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));

// Timers on a virtual clock: advance() fires what falls due, in order, letting promises settle after each.
class Clock {
  now = 0;
  #timers = new Map();
  #next = 1;
  setTimeout = (callback, ms) => {
    const id = this.#next++;
    this.#timers.set(id, { at: this.now + Math.max(0, ms || 0), id, callback });
    return id;
  };
  clearTimeout = (id) => {
    this.#timers.delete(id);
  };
  get pending() {
    return this.#timers.size;
  }
  async advance(ms) {
    const end = this.now + ms;
    for (;;) {
      let due = null;
      for (const timer of this.#timers.values()) {
        if (timer.at <= end && (due === null || timer.at < due.at || (timer.at === due.at && timer.id < due.id))) {
          due = timer;
        }
      }
      if (due === null) break;
      this.#timers.delete(due.id);
      this.now = due.at;
      due.callback();
      await flush();
    }
    this.now = end;
    await flush();
  }
}

// One page load. `prepare(window)` runs before the script; the IPC object answers nothing until the test says so
// (but the subscription, which resolves at once unless `subscribe` says otherwise).
function load({ prepare, subscribe = "resolve", top } = {}) {
  const clock = new Clock();
  const calls = [];
  const callbacks = new Map();
  const unregistered = [];
  const errors = [];
  let nextCallback = 1;
  let transformCalls = 0;
  const ipc = {
    invoke(...args) {
      const [name, ...rest] = args;
      return new Promise((resolve, reject) => {
        const entry = { name, args: rest, resolve, reject, answered: false };
        calls.push(entry);
        if (name === "dashboard_subscribe" && subscribe === "resolve") entry.resolve(null);
        if (name === "dashboard_subscribe" && subscribe === "reject") entry.reject("not subscribed");
      });
    },
    transformCallback(callback) {
      transformCalls += 1;
      const id = nextCallback++;
      callbacks.set(id, callback);
      return id;
    },
    unregisterCallback(id) {
      unregistered.push(id);
      callbacks.delete(id);
    },
  };
  const window = {
    __ZELMO_INTERNALS__: ipc,
    setTimeout: clock.setTimeout,
    clearTimeout: clock.clearTimeout,
    queueMicrotask,
    URL,
    console: { error: (error) => errors.push(error) },
  };
  window.window = window;
  window.top = top === undefined ? window : top;
  if (prepare) prepare(window);
  vm.createContext(window);
  vm.runInContext(adapterText, window);

  let nextIndex = 0;
  const page = {
    window,
    ipc,
    clock,
    calls,
    errors,
    unregistered,
    get transformCalls() {
      return transformCalls;
    },
    get vq() {
      return window.vq;
    },
    // The shell's channel: {message, index} per text, {end: true, index} at the end.
    send(body) {
      for (const callback of callbacks.values()) callback(body);
    },
    push(message, index = nextIndex) {
      nextIndex = index + 1;
      page.send({ message, index });
    },
    end(index = nextIndex) {
      nextIndex = index + 1;
      page.send({ end: true, index });
    },
    unanswered(name) {
      return calls.filter((c) => c.name === name && !c.answered);
    },
    // Answers the oldest unanswered call of `name`.
    async answer(name, value, { reject = false } = {}) {
      const call = page.unanswered(name)[0];
      assert.ok(call, `no unanswered ${name}`);
      call.answered = true;
      if (reject) call.reject(value);
      else call.resolve(value);
      await flush();
    },
    count(name) {
      return calls.filter((c) => c.name === name).length;
    },
  };
  return page;
}

// A page that records what reaches its handlers, in order.
function recordingPage(options) {
  const page = load(options);
  const seen = [];
  page.vq.onState((state) => seen.push("state " + state.n));
  page.vq.onScrollToStatus(() => seen.push("scrollToStatus"));
  page.vq.onScrollToUpdates(() => seen.push("scrollToUpdates"));
  page.seen = seen;
  return page;
}

const state = (n) => JSON.stringify({ n });

test("the script does nothing in a subframe, without a usable IPC object, or beside a vq of the page's own", () => {
  const rows = [
    { why: "a subframe", options: { top: {} } },
    { why: "no IPC object", options: { prepare: (w) => delete w.__ZELMO_INTERNALS__ } },
    { why: "an IPC object that is no object", options: { prepare: (w) => (w.__ZELMO_INTERNALS__ = () => {}) } },
    { why: "no invoke", options: { prepare: (w) => (w.__ZELMO_INTERNALS__.invoke = 1) } },
    { why: "no transformCallback", options: { prepare: (w) => delete w.__ZELMO_INTERNALS__.transformCallback } },
    { why: "an own vq", options: { prepare: (w) => (w.vq = "the page's own") } },
  ];
  for (const { why, options } of rows) {
    const page = load(options);
    assert.equal(page.calls.length, 0, why);
    assert.equal(page.transformCalls, 0, why);
    assert.ok(page.window.vq === undefined || page.window.vq === "the page's own", why);
  }
});

test("window.vq is frozen, holds only its methods and reaches neither the IPC object nor the channel", async () => {
  const page = load();
  const descriptor = Object.getOwnPropertyDescriptor(page.window, "vq");
  assert.equal(descriptor.enumerable, true);
  assert.equal(descriptor.writable, false);
  assert.equal(descriptor.configurable, false);
  const vq = page.vq;
  assert.ok(Object.isFrozen(vq));
  assert.deepEqual(Object.keys(vq).sort(), [
    "checkForUpdates", "copyDiagnostics", "copyServerUrl", "fetchSttUsage", "getState", "installUpdate",
    "onScrollToStatus", "onScrollToUpdates", "onState", "openExternal", "openLogs", "restartServer",
    "setSetting", "startServer", "stopServer",
  ]);
  for (const name of Object.keys(vq)) {
    assert.equal(typeof vq[name], "function", name);
    assert.ok(Object.isFrozen(vq[name]), name);
    assert.notEqual(vq[name], page.ipc.invoke, name);
  }
  assert.equal(Object.getOwnPropertyNames(vq).length, 15);
  // The one subscription, with the channel the shell's callback registry named.
  assert.equal(page.transformCalls, 1);
  assert.equal(page.calls.length, 1);
  assert.equal(page.calls[0].name, "dashboard_subscribe");
  assert.deepEqual(plain(page.calls[0].args), [{ channel: "__CHANNEL__:1" }]);
});

test("each method invokes its command with exactly the payload it takes and answers what comes", async () => {
  const rows = [
    ["setSetting", ["theme", "dark"], "dashboard_set_setting", [{ key: "theme", value: "dark" }]],
    ["setSetting", ["autoStart"], "dashboard_set_setting", [{ key: "autoStart" }]],
    ["checkForUpdates", [], "check_for_updates", []],
    ["installUpdate", [], "install_update", []],
    ["fetchSttUsage", [], "dashboard_fetch_stt_usage", []],
    ["openLogs", [], "open_logs", []],
    ["copyServerUrl", [], "copy_server_url", []],
    ["copyDiagnostics", [], "copy_diagnostics", []],
    ["openExternal", [cases.values.meetingHome], "open_external", [{ url: cases.values.meetingHome }]],
  ];
  for (const [method, args, command, payload] of rows) {
    const page = load();
    const answer = page.vq[method](...args);
    const call = page.calls[page.calls.length - 1];
    assert.equal(call.name, command, method);
    assert.equal(call.args.length, payload.length, `${method}: arguments given to invoke`);
    assert.deepEqual(plain(call.args), payload, method);
    const sentinel = { ok: true, from: command };
    await page.answer(command, sentinel);
    assert.equal(await answer, sentinel, `${method} answers the command's answer as it comes`);
  }
});

test("a state answer counts only as the text of an object; a server reply reads {ok: false} otherwise", async () => {
  const rows = [
    { answer: '{"n":1}', state: { n: 1 }, reply: { n: 1 } },
    { answer: "[]", state: null, reply: { ok: false } },
    { answer: "null", state: null, reply: { ok: false } },
    { answer: '"text"', state: null, reply: { ok: false } },
    { answer: "{broken", state: null, reply: { ok: false } },
    { answer: { ok: true }, state: null, reply: { ok: false } },
    { answer: 42, state: null, reply: { ok: false } },
  ];
  for (const { answer, state: expectedState, reply } of rows) {
    const page = load();
    const got = page.vq.getState();
    await page.answer("dashboard_get_state", answer);
    assert.deepEqual(plain(await got), expectedState, JSON.stringify(answer));
    for (const [method, command] of [["startServer", "start_server"], ["stopServer", "stop_server"],
                                     ["restartServer", "restart_server"]]) {
      const replied = page.vq[method]();
      assert.equal(page.calls[page.calls.length - 1].args.length, 0);
      await page.answer(command, answer);
      assert.deepEqual(plain(await replied), reply, `${method} of ${JSON.stringify(answer)}`);
    }
  }

  // A rejected state reads null; a rejected server command stays rejected, and so does a throwing invoke.
  const page = load();
  const got = page.vq.getState();
  await page.answer("dashboard_get_state", "refused", { reject: true });
  assert.equal(await got, null);
  const started = assert.rejects(page.vq.startServer(), (e) => e === "refused");
  await page.answer("start_server", "refused", { reject: true });
  await started;
  const thrown = load({ prepare: (w) => {
    const original = w.__ZELMO_INTERNALS__.invoke;
    w.__ZELMO_INTERNALS__.invoke = (name, ...rest) => {
      if (name !== "dashboard_subscribe") throw new Error("invoke failed");
      return original(name, ...rest);
    };
  } });
  let copied;
  assert.doesNotThrow(() => {
    copied = thrown.vq.copyServerUrl();
  });
  await assert.rejects(copied, /invoke failed/);
  assert.equal(await thrown.vq.getState(), null);
  await assert.rejects(thrown.vq.stopServer(), /invoke failed/);
});

test("the built-ins are taken before the page's scripts run", async () => {
  const page = recordingPage();
  vm.runInContext(`
    JSON.parse = () => { throw new Error("the page's parse"); };
    URL = function () { throw new Error("the page's URL"); };
    Array.isArray = () => true;
    Number.isSafeInteger = () => false;
    window.setTimeout = () => { throw new Error("the page's timer"); };
  `, page.window);
  const got = page.vq.getState();
  await page.answer("dashboard_get_state", '{"n":7}');
  assert.deepEqual(plain(await got), { n: 7 });
  const opened = page.vq.openExternal(cases.values.meetingHome);
  assert.equal(page.count("open_external"), 1);
  await page.answer("open_external", { ok: true });
  assert.deepEqual(plain(await opened), { ok: true });
  // The channel still reads indexes, and the state request still times out on the adapter's own timer.
  page.push({ kind: "state", seq: 0 });
  page.push({ kind: "state", seq: 1 });
  await page.clock.advance(15000);
  assert.equal(page.count("dashboard_get_state"), 3);
});

test("messages 1 and 2 before 0 wait for 0, then 0, 1 and 2 run in order; a repeated index keeps the first", async () => {
  const page = recordingPage();
  page.push({ kind: "scrollToStatus", seq: 1 }, 1);
  page.push({ kind: "state", seq: 2 }, 2);
  page.push({ kind: "scrollToUpdates", seq: 1 }, 1);
  assert.equal(page.count("dashboard_get_state"), 0);
  assert.deepEqual(page.seen, []);
  page.push({ kind: "state", seq: 0 }, 0);
  assert.equal(page.count("dashboard_get_state"), 1);
  await page.answer("dashboard_get_state", state(0));
  assert.equal(page.count("dashboard_get_state"), 2);
  await page.answer("dashboard_get_state", state(2));
  assert.deepEqual(page.seen, ["state 0", "scrollToStatus", "state 2"]);
  assert.equal(page.clock.pending, 0, "no gap timer is left");
});

test("a gap at 0 is skipped at once when message 64 arrives, and after the gap time-out for message 63", async () => {
  for (const { index, waits } of [{ index: 64, waits: 0 }, { index: 63, waits: 1000 }]) {
    const page = recordingPage();
    page.push({ kind: "scrollToUpdates", seq: 9 }, index);
    if (waits > 0) {
      await page.clock.advance(waits - 1);
      assert.equal(page.count("dashboard_get_state"), 0, `${index}: waits for the gap`);
      await page.clock.advance(1);
    }
    // The lost messages become one state request, and the message behind the gap runs after it.
    assert.equal(page.count("dashboard_get_state"), 1, `${index}: a state in place of the lost`);
    assert.deepEqual(page.seen, []);
    await page.answer("dashboard_get_state", state(1));
    assert.deepEqual(page.seen, ["state 1", "scrollToUpdates"], String(index));
    // The channel goes on after the skipped gap.
    page.push({ kind: "scrollToStatus", seq: 10 }, index + 1);
    assert.deepEqual(page.seen.at(-1), "scrollToStatus");
    assert.equal(page.clock.pending, 0);
  }
});

test("the end with index 3 (a later end changing nothing) while 2 is missing ends the lifetime after the gap time-out or once 2 ran", async () => {
  for (const arrives of [false, true]) {
    const page = recordingPage();
    page.push({ kind: "state", seq: 0 }, 0);
    await page.answer("dashboard_get_state", state(0));
    page.push({ kind: "scrollToStatus", seq: 1 }, 1);
    page.end(3);
    page.end(5);
    assert.deepEqual(page.unregistered, [], "the lifetime lasts while 2 may come");
    if (arrives) {
      page.push({ kind: "scrollToUpdates", seq: 2 }, 2);
    } else {
      await page.clock.advance(999);
      assert.deepEqual(page.unregistered, []);
      await page.clock.advance(1);
    }
    assert.deepEqual(page.unregistered, [1], `the channel callback is given back (2 arrives: ${arrives})`);
    const ran = arrives ? ["state 0", "scrollToStatus", "scrollToUpdates"] : ["state 0", "scrollToStatus"];
    assert.deepEqual(page.seen, ran);
    // Nothing of this lifetime applies afterwards.
    page.send({ message: { kind: "state", seq: 5 }, index: 4 });
    page.send({ message: { kind: "scrollToUpdates", seq: 2 }, index: 2 });
    assert.equal(page.count("dashboard_get_state"), 1);
    assert.equal(page.clock.pending, 0);
  }
});

test("three states during one state request give one request more", async () => {
  const page = recordingPage();
  page.push({ kind: "state", seq: 0 });
  for (const seq of [1, 2, 3]) page.push({ kind: "state", seq });
  assert.equal(page.count("dashboard_get_state"), 1);
  await page.answer("dashboard_get_state", state(0));
  assert.equal(page.count("dashboard_get_state"), 2);
  await page.answer("dashboard_get_state", state(3));
  assert.equal(page.count("dashboard_get_state"), 2);
  assert.deepEqual(page.seen, ["state 0", "state 3"]);
});

test("a state request without an answer in 15 s applies nothing and the next notification runs", async () => {
  const page = recordingPage();
  page.push({ kind: "state", seq: 0 });
  page.push({ kind: "scrollToStatus", seq: 1 });
  page.push({ kind: "state", seq: 2 });
  await page.clock.advance(14999);
  assert.equal(page.count("dashboard_get_state"), 1);
  await page.clock.advance(1);
  // The reveal is held (no state reached the page yet); the state behind it is asked for.
  assert.equal(page.count("dashboard_get_state"), 2);
  await page.answer("dashboard_get_state", state(0));
  assert.deepEqual(page.seen, [], "the late answer is ignored");
  await page.answer("dashboard_get_state", state(2));
  assert.deepEqual(page.seen, ["state 2", "scrollToStatus"]);
  // An answer that is no state applies nothing and holds nothing up.
  page.push({ kind: "state", seq: 3 });
  page.push({ kind: "scrollToUpdates", seq: 4 });
  await page.answer("dashboard_get_state", "[]");
  assert.deepEqual(page.seen, ["state 2", "scrollToStatus", "scrollToUpdates"]);
  assert.equal(page.count("dashboard_get_state"), 3);
});

test("reveals before the first state are held, the latest one kept, and delivered right after the state", async () => {
  const page = recordingPage();
  page.push({ kind: "scrollToStatus", seq: 0 });
  page.push({ kind: "scrollToUpdates", seq: 1 });
  assert.deepEqual(page.seen, []);
  page.push({ kind: "state", seq: 2 });
  await page.answer("dashboard_get_state", state(2));
  assert.deepEqual(page.seen, ["state 2", "scrollToUpdates"]);

  // A reveal whose handler comes later is replayed in a microtask after the registration.
  const late = load();
  const seen = [];
  late.vq.onState(() => seen.push("state"));
  late.push({ kind: "state", seq: 0 });
  await late.answer("dashboard_get_state", state(0));
  late.push({ kind: "scrollToStatus", seq: 1 });
  late.vq.onScrollToStatus(() => seen.push("scrollToStatus"));
  assert.deepEqual(seen, ["state"], "not inside the registration");
  await flush();
  assert.deepEqual(seen, ["state", "scrollToStatus"]);
});

test("a state that arrives before onState is handed over in a microtask after the registration", async () => {
  const page = load();
  page.push({ kind: "state", seq: 0 });
  await page.answer("dashboard_get_state", state(0));
  page.push({ kind: "state", seq: 1 });
  await page.answer("dashboard_get_state", state(1));
  page.push({ kind: "scrollToStatus", seq: 2 });
  const seen = [];
  page.vq.onScrollToStatus(() => seen.push("scrollToStatus"));
  page.vq.onState((s) => seen.push("state " + s.n));
  assert.deepEqual(seen, []);
  await flush();
  assert.deepEqual(seen, ["state 1", "scrollToStatus"], "the latest kept state, then the held reveal");
  // Handed over once: a later registration gets nothing kept.
  page.vq.onState((s) => seen.push("again " + s.n));
  await flush();
  assert.deepEqual(seen, ["state 1", "scrollToStatus"]);
  // A handler that is no function clears the registration.
  page.vq.onState("no function");
  page.push({ kind: "state", seq: 3 });
  await page.answer("dashboard_get_state", state(3));
  assert.deepEqual(seen, ["state 1", "scrollToStatus"]);
});

test("a notification of another kind, or whose seq is no safe integer or does not grow, is dropped", async () => {
  const page = recordingPage();
  page.push({ kind: "state", seq: 4 });
  await page.answer("dashboard_get_state", state(4));
  for (const message of [
    { kind: "reload", seq: 5 },
    { kind: "state", seq: 5.5 },
    { kind: "state", seq: "6" },
    { kind: "state", seq: 4 },
    { kind: "state", seq: 2 ** 53 },
    "state",
    null,
    { kind: "State", seq: 7 },
  ]) {
    page.push(message);
  }
  // Bodies that are no channel message change nothing: no safe index, or an index already passed.
  page.send({ message: { kind: "state", seq: 8 }, index: "9" });
  page.send({ message: { kind: "state", seq: 8 }, index: 3 });
  page.send(null);
  assert.equal(page.count("dashboard_get_state"), 1);
  // The channel index went past every dropped message.
  page.push({ kind: "scrollToStatus", seq: 5 });
  assert.deepEqual(page.seen, ["state 4", "scrollToStatus"]);
  assert.equal(page.clock.pending, 0);
});

test("the queue holds 32: a further reveal is dropped and a further state is owed until there is room", async () => {
  const page = recordingPage();
  page.push({ kind: "state", seq: 0 });
  await page.answer("dashboard_get_state", state(0));
  page.push({ kind: "state", seq: 1 });
  let seq = 2;
  for (let i = 0; i < 32; i += 1) page.push({ kind: i % 2 ? "scrollToUpdates" : "scrollToStatus", seq: seq++ });
  page.push({ kind: "scrollToUpdates", seq: seq++ });
  page.push({ kind: "state", seq: seq++ });
  await page.answer("dashboard_get_state", state(1));
  assert.equal(page.seen.filter((s) => s.startsWith("scroll")).length, 32, "the 33rd reveal was dropped");
  assert.equal(page.count("dashboard_get_state"), 3, "the owed state is asked for once there is room");
  await page.answer("dashboard_get_state", state(2));
  assert.equal(page.seen.at(-1), "state 2");
});

test("a refused subscription ends the lifetime; the commands still work", async () => {
  const page = recordingPage({ subscribe: "reject" });
  await flush();
  assert.deepEqual(page.unregistered, [1]);
  page.push({ kind: "state", seq: 0 });
  assert.equal(page.count("dashboard_get_state"), 0);
  const got = page.vq.getState();
  await page.answer("dashboard_get_state", state(1));
  assert.deepEqual(plain(await got), { n: 1 });
});

test("the end while a state request runs: its answer is ignored", async () => {
  const page = recordingPage();
  page.push({ kind: "state", seq: 0 });
  page.end();
  assert.deepEqual(page.unregistered, [1]);
  await page.answer("dashboard_get_state", state(0));
  assert.deepEqual(page.seen, []);
});

test("a handler that throws is reported on the console and the adapter goes on", async () => {
  const page = load();
  const seen = [];
  page.vq.onState((s) => {
    seen.push(s.n);
    throw new Error("the page failed");
  });
  page.vq.onScrollToStatus(() => seen.push("scrollToStatus"));
  page.push({ kind: "state", seq: 0 });
  page.push({ kind: "scrollToStatus", seq: 1 });
  await page.answer("dashboard_get_state", state(0));
  page.push({ kind: "state", seq: 2 });
  await page.answer("dashboard_get_state", state(2));
  assert.deepEqual(seen, [0, "scrollToStatus", 2]);
  assert.equal(page.errors.length, 2);
  assert.match(String(page.errors[0]), /the page failed/);
});

test("openExternal refuses without invoking what the core's dashboard rule refuses", async () => {
  const page = load();
  let admitted = 0;
  for (const c of cases.cases) {
    const url = c.padTo ? c.text.padEnd(c.padTo, "a") : c.text;
    const before = page.count("open_external");
    const answer = page.vq.openExternal(url);
    const invoked = page.count("open_external") - before;
    assert.equal(invoked, c.Dashboard ? 1 : 0, `${url.slice(0, 80)} (${Buffer.byteLength(url)} bytes)`);
    if (c.Dashboard) {
      admitted += 1;
      assert.deepEqual(plain(page.calls.at(-1).args), [{ url }]);
      await page.answer("open_external", { ok: true });
    }
    assert.deepEqual(plain(await answer), c.Dashboard ? { ok: true } : { ok: false });
  }
  assert.ok(admitted >= 5 && admitted < cases.cases.length);
  // Not texts, and a password without a user name, which the parsed form keeps as written.
  const site = cases.values.siteHost;
  for (const value of [undefined, null, 42, { url: cases.values.meetingHome }, [cases.values.meetingHome],
                       `https://:secret@${site}/`]) {
    assert.deepEqual(plain(await page.vq.openExternal(value)), { ok: false }, String(value));
  }
  assert.equal(page.count("open_external"), admitted);
});

test("the built adapter is the source with this build's link settings put in", () => {
  const built = fs.readFileSync(process.env.VQ_PAGE_DIR + "/page-adapter.js", "utf8");
  assert.equal(built, configureScript(adapterSource(), buildLinkValues()));
  assert.doesNotMatch(built, /@[A-Z_]+@/);
});
