// The dashboard page in Debian's chromium: a loopback server that serves the page files as built, with the content
// security policy the shell serves them with, and a page whose page IPC is scripted by the test (installed first)
// under the real adapter (installed second). Time in the page is Playwright's clock, paused; the test moves it.

import crypto from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";

import { chromium } from "playwright-core";

import { builtAdapter, pageDir, stateTexts } from "./files.mjs";

// The policy the shell serves every page with (the hashes of its own init scripts aside, which a test page has
// no use for).
export const POLICY = [
  "default-src 'self'",
  "script-src 'self'",
  "style-src 'self' 'unsafe-inline'",
  "img-src 'self' data:",
  "connect-src ipc: http://ipc.localhost",
  "frame-src 'none'",
  "object-src 'none'",
  "base-uri 'none'",
  "form-action 'none'",
].join("; ");

// 2026-01-01T00:00:00Z, when the fixtures' sessions start.
export const SESSION_START = 1767225600000;

const TYPES = {
  "/dashboard.html": "text/html; charset=utf-8",
  "/dashboard-ui.js": "text/javascript; charset=utf-8",
  "/appearance.css": "text/css; charset=utf-8",
  "/icon.png": "image/png",
};

// Serves the four page files on 127.0.0.1; the style nonce placeholder gets a fresh nonce at each serve, as the
// shell's asset handler does.
export async function startServer() {
  const dir = pageDir();
  const server = http.createServer((request, response) => {
    const served = new URL(request.url, "http://127.0.0.1").pathname;
    const type = TYPES[served];
    if (served === "/favicon.ico") {
      // The browser asks for it on its own; the web view of the program never does.
      response.writeHead(204);
      response.end();
      return;
    }
    if (type === undefined) {
      response.writeHead(404, { "Content-Security-Policy": POLICY });
      response.end();
      return;
    }
    let body = fs.readFileSync(path.join(dir, served.slice(1)));
    if (served === "/dashboard.html") {
      const nonce = crypto.randomBytes(16).toString("base64");
      body = Buffer.from(body.toString("utf8").replaceAll("__ZELMO_STYLE_NONCE__", nonce));
    }
    response.writeHead(200, { "Content-Type": type, "Content-Security-Policy": POLICY, "Cache-Control": "no-store" });
    response.end(body);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}`, close: () => new Promise((resolve) => server.close(resolve)) };
}

function findChromium() {
  for (const dir of (process.env.PATH || "").split(path.delimiter)) {
    for (const name of ["chromium", "chromium-browser"]) {
      const candidate = path.join(dir, name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      } catch {
        // not here
      }
    }
  }
  throw new Error("chromium is not on PATH: run scripts/setup");
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: findChromium(),
    // Playwright gives each launch a fresh profile; the sandbox needs a user other than root.
    chromiumSandbox: process.getuid() !== 0,
    args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync"],
    timeout: 120000,
  });
}

let texts = null;
// A dashboard state text of the core's view by id, and its parsed form.
export function stateText(id) {
  texts ??= stateTexts();
  const text = texts.get(id);
  if (text === undefined) throw new Error(`no dashboard state text "${id}"`);
  return text;
}
export const stateOf = (id) => JSON.parse(stateText(id));

// The page IPC object the shell's bootstrap would define, scripted: every call is recorded; an answer comes from
// `answers` (by command: {value}, {reject}, or {defer: true} to be answered by the test), else a default. Runs in
// the page, before the adapter.
function scriptedIpc(config) {
  const calls = [];
  const deferred = [];
  const callbacks = new Map();
  let nextCallback = 1;
  let channel = null;
  let nextIndex = 0;
  let nextSeq = 0;
  const answers = config.answers;
  const defaults = {
    dashboard_get_state: () => answers.state,
    dashboard_fetch_stt_usage: () => null,
    start_server: () => '{"ok":true}',
    stop_server: () => '{"ok":true}',
    restart_server: () => '{"ok":true}',
  };
  const ipc = {
    invoke(name, payload) {
      calls.push({ name, payload: arguments.length > 1 ? payload : null, withPayload: arguments.length > 1,
                   at: Date.now() });
      if (name === "dashboard_subscribe") {
        channel = Number(String(payload.channel).slice("__CHANNEL__:".length));
        return Promise.resolve(null);
      }
      const answer = answers[name];
      if (answer && answer.defer) return new Promise((resolve, reject) => deferred.push({ name, resolve, reject }));
      if (answer && "reject" in answer) return Promise.reject(answer.reject);
      if (answer && "value" in answer) return Promise.resolve(answer.value);
      return Promise.resolve(defaults[name] ? defaults[name]() : { ok: true });
    },
    transformCallback(callback) {
      const id = nextCallback++;
      callbacks.set(id, callback);
      return id;
    },
    unregisterCallback(id) {
      callbacks.delete(id);
    },
  };
  window.__ZELMO_INTERNALS__ = ipc;
  Object.defineProperty(window, "__script", {
    value: {
      calls,
      answers,
      deferred,
      push(message) {
        const callback = callbacks.get(channel);
        if (callback) callback({ message, index: nextIndex++ });
      },
      // A new state: the next get_state answers it, and the channel tells the page to fetch it.
      pushState(text) {
        answers.state = text;
        this.push({ kind: "state", seq: nextSeq++ });
      },
      reveal(kind) {
        this.push({ kind, seq: nextSeq++ });
      },
      settle(name, value, reject) {
        const index = deferred.findIndex((d) => d.name === name);
        if (index < 0) throw new Error("no deferred " + name);
        const [entry] = deferred.splice(index, 1);
        if (reject) entry.reject(value);
        else entry.resolve(value);
      },
    },
  });
}

// One page load of the dashboard. Options: state (a state text), answers (by command), viewport, colorScheme,
// reducedMotion, time (the clock's start, paused there).
export async function openDashboard(browser, server, options = {}) {
  const context = await browser.newContext({
    viewport: options.viewport ?? { width: 640, height: 780 },
    colorScheme: options.colorScheme ?? "dark",
    reducedMotion: options.reducedMotion ?? "no-preference",
    timezoneId: "UTC",
    locale: "en-US",
  });
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (error) => problems.push("page error: " + error.message));
  page.on("console", (message) => {
    if (message.type() === "error" || message.type() === "warning") problems.push(message.text());
  });
  const time = options.time ?? SESSION_START + 59000;
  // The installed clock runs until it is paused: installed a minute early, however slow this machine is just
  // now, it is paused at the start exactly.
  await page.clock.install({ time: time - 60000 });
  await page.clock.pauseAt(time);
  const answers = { ...(options.answers ?? {}), state: options.state ?? null };
  await page.addInitScript(scriptedIpc, { answers });
  await page.addInitScript({ content: builtAdapter() });
  await page.goto(server.url + "/dashboard.html");
  const dashboard = new Dashboard(page, context, problems);
  await dashboard.settle();
  return dashboard;
}

export class Dashboard {
  constructor(page, context, problems) {
    this.page = page;
    this.context = context;
    this.problems = problems;
  }

  // Lets the page finish what resolved promises set off: one message-channel task runs after every microtask
  // that is queued now (the clock does not touch message channels).
  async settle() {
    for (let i = 0; i < 3; i += 1) {
      await this.page.evaluate(() => new Promise((resolve) => {
        const channel = new MessageChannel();
        channel.port1.onmessage = () => resolve();
        channel.port2.postMessage(0);
      }));
    }
  }

  async pushState(text) {
    await this.page.evaluate((t) => window.__script.pushState(t), text);
    await this.settle();
  }

  async reveal(kind) {
    await this.page.evaluate((k) => window.__script.reveal(k), kind);
    await this.settle();
  }

  async answer(name, value, { reject = false } = {}) {
    await this.page.evaluate(([n, v, r]) => window.__script.settle(n, v, r), [name, value, reject]);
    await this.settle();
  }

  // Sets how a command answers from now on.
  async script(name, answer) {
    await this.page.evaluate(([n, a]) => {
      window.__script.answers[n] = a;
    }, [name, answer]);
  }

  async calls(name) {
    const all = await this.page.evaluate(() => window.__script.calls);
    return name === undefined ? all : all.filter((c) => c.name === name);
  }

  async click(id) {
    await this.page.click("#" + id, { timeout: 30000 });
    await this.settle();
  }

  // Opens a collapsed panel as a user does, by its summary, unless it is open.
  async expand(summaryId) {
    const open = await this.page.evaluate((i) => document.getElementById(i).parentElement.open, summaryId);
    if (!open) await this.click(summaryId);
  }

  // A click whatever the button's state: a disabled button takes none.
  async clickAnyway(id) {
    await this.page.click("#" + id, { force: true, timeout: 30000 });
    await this.settle();
  }

  async run(ms) {
    await this.page.clock.runFor(ms);
    await this.settle();
  }

  // What one element shows: its text, whether it carries the class "hidden", whether it is rendered at all (not
  // inside anything hidden or a closed panel), its classes.
  async element(id) {
    return this.page.evaluate((i) => {
      const e = document.getElementById(i);
      if (!e) return null;
      return {
        text: e.textContent,
        hidden: e.classList.contains("hidden"),
        shown: e.checkVisibility(),
        classes: [...e.classList],
        disabled: e.disabled === true,
        open: e.open === true,
      };
    }, id);
  }

  async text(id) {
    return (await this.element(id)).text;
  }

  async hidden(id) {
    return (await this.element(id)).hidden;
  }

  async close() {
    await this.context.close();
  }
}
