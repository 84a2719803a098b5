// The status card of the real page under the real adapter, drawn from the core's state texts: the card for each
// server state, the lost connection, the server actions with their pending time and errors, the session line,
// and the card's other buttons.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { buildLinkValues } from "./support/files.mjs";
import { SESSION_START, launchBrowser, openDashboard, startServer, stateOf, stateText } from "./support/browser.mjs";

let server;
let browser;
before(async () => {
  server = await startServer();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.close();
});

const outcome = (ok, stateId, extra = "") =>
  `{"ok":${ok}${extra}${stateId ? `,"state":${stateText(stateId)}` : ""}}`;

test("the card follows the server, the extension and the setup, first match first", async () => {
  // heading and hint as [map, name] of the state ("session" for the session label), the tone's class, the
  // card's action label (null: no action).
  const rows = [
    ["server-error-port-in-use-without-code", ["ux", "errorPortInUse"], ["strings", "portInUse"], "error", ["ux", "retry"]],
    ["server-error-port-in-use", ["ux", "errorPortInUse"], ["strings", "portInUse"], "error", ["ux", "retry"]],
    ["server-error-crash-loop", ["ux", "errorCrashed"], ["ux", "errorHint"], "error", ["ux", "retry"]],
    ["server-error-entry-missing", ["ux", "errorStartFailed"], ["ux", "errorHint"], "error", ["ux", "retry"]],
    ["server-error-without-code", ["ux", "errorStartFailed"], ["ux", "errorHint"], "error", ["ux", "retry"]],
    ["server-stopped", ["strings", "serverStopped"], ["ux", "offHint"], "stopped", ["strings", "btnStart"]],
    ["session-pair-with-both-voice-lines", ["ux", "statusTranslating"], "session", "running", null],
    ["server-running-sessions-without-meta", ["ux", "statusTranslating"], null, "running", null],
    ["server-running-connection-lost", ["ux", "statusLost"], ["ux", "lostHint"], "warn", ["ux", "openMeet"]],
    ["server-running-extension-connected", ["ux", "statusConnected"], ["strings", "extensionHint"], "running",
     ["ux", "openMeet"]],
    ["settings-on-light-setup-done", ["ux", "statusWaiting"], ["ux", "waitingHint"], "stopped", ["ux", "openMeet"]],
    ["server-running", ["ux", "statusWaiting"], ["ux", "companion"], "stopped", ["strings", "extensionInstallLink"]],
  ];
  const dashboard = await openDashboard(browser, server, { state: stateText("server-stopped") });
  for (const [id, heading, hint, tone, action] of rows) {
    await dashboard.pushState(stateText(id));
    const state = stateOf(id);
    const pick = (ref) => (ref === "session" ? state.session.label : ref === null ? "" : state[ref[0]][ref[1]]);
    const line = await dashboard.element("serverStatusLine");
    assert.equal(line.text, pick(heading), `${id}: heading`);
    assert.ok(line.classes.includes(tone), `${id}: ${line.classes}`);
    assert.ok((await dashboard.element("serverStatusDot")).classes.includes(tone), `${id}: dot`);
    const hintElement = await dashboard.element("extensionAutoHint");
    assert.equal(hintElement.text, pick(hint), `${id}: hint`);
    assert.equal(hintElement.hidden, hint === null, `${id}: hint shown only when it has a text`);
    const next = await dashboard.element("btnNext");
    assert.equal(next.hidden, action === null, `${id}: the card's action`);
    if (action !== null) assert.equal(next.text, pick(action), `${id}: action label`);
    assert.equal(await dashboard.hidden("errorActions"), tone !== "error", `${id}: error actions`);
    const status = state.server.status;
    const technical = { running: "serverRunning", error: "serverError", stopped: "serverStopped" }[status];
    assert.equal(await dashboard.text("technicalStatus"), state.strings[technical], id);
    assert.equal(await dashboard.hidden("btnStart"), status === "running", id);
    assert.equal(await dashboard.hidden("btnStop"), status !== "running", id);
    assert.equal(await dashboard.hidden("btnRestart"), false, id);
  }
  assert.deepEqual(dashboard.problems, []);
  await dashboard.close();
});

test("the voice lines show while a session runs, each only when it has a line", async () => {
  const rows = [
    ["session-pair-with-both-voice-lines", true, true],
    ["session-pair-outgoing-line-only", false, true],
    ["session-pair-without-voices", false, false],
    ["server-running", false, false],
  ];
  const dashboard = await openDashboard(browser, server, { state: stateText("server-running") });
  for (const [id, incoming, outgoing] of rows) {
    await dashboard.pushState(stateText(id));
    const voices = stateOf(id).session?.voices ?? {};
    for (const [element, shown, line] of [["voiceIncoming", incoming, voices.incoming],
                                          ["voiceOutgoing", outgoing, voices.outgoing]]) {
      const e = await dashboard.element(element);
      assert.equal(e.hidden, !shown, `${id}: ${element}`);
      if (shown) assert.equal(e.text, line);
    }
  }
  await dashboard.close();
});

test("a lost connection opens the troubleshooting once for each loss", async () => {
  const lost = stateText("server-running-connection-lost");
  const dashboard = await openDashboard(browser, server, { state: stateText("server-running") });
  const opened = async () => [(await dashboard.element("connectionDetails")).open,
                              (await dashboard.element("troubleshooting")).open];
  assert.deepEqual(await opened(), [false, false]);
  await dashboard.pushState(lost);
  assert.deepEqual(await opened(), [true, true]);
  // The user closes them; the same loss reported again leaves them closed.
  await dashboard.page.evaluate(() => {
    document.getElementById("troubleshooting").open = false;
    document.getElementById("connectionDetails").open = false;
  });
  await dashboard.pushState(lost);
  assert.deepEqual(await opened(), [false, false]);
  // A new loss after the connection came back opens them again, even while an action is pending.
  await dashboard.pushState(stateText("server-running-extension-connected"));
  await dashboard.script("restart_server", { defer: true });
  await dashboard.expand("connectionDetailsLabel");
  await dashboard.click("btnRestart");
  await dashboard.pushState(lost);
  assert.deepEqual(await opened(), [true, true]);
  assert.equal(await dashboard.text("troubleshootingUrl"), stateOf("server-running").serverWsUrl);
  await dashboard.close();
});

test("a start clicked twice runs once, shows itself pending, and ends quietly when the server runs", async () => {
  const stopped = stateOf("server-stopped");
  const dashboard = await openDashboard(browser, server, {
    state: stateText("server-stopped"),
    answers: { start_server: { defer: true } },
  });
  await dashboard.expand("connectionDetailsLabel");
  await dashboard.click("btnNext");
  await dashboard.clickAnyway("btnNext");
  await dashboard.clickAnyway("btnStart");
  assert.equal((await dashboard.calls("start_server")).length, 1);
  const pendingLabel = stopped.strings.btnStart + "\u2026";
  for (const id of ["btnStart", "btnStop", "btnRestart", "btnNext"]) {
    assert.equal((await dashboard.element(id)).disabled, true, id);
  }
  assert.equal(await dashboard.text("btnStart"), pendingLabel);
  assert.equal(await dashboard.text("technicalStatus"), pendingLabel);
  assert.equal(await dashboard.text("serverStatusLine"), pendingLabel);
  assert.ok((await dashboard.element("serverStatusLine")).classes.includes("stopped"), "pending shows idle");
  assert.equal(await dashboard.text("btnNext"), stopped.strings.btnStart + "\u2026");

  await dashboard.answer("start_server", outcome(true, "server-running"));
  assert.equal((await dashboard.element("btnRestart")).disabled, false);
  assert.equal(await dashboard.text("technicalStatus"), stopped.strings.serverRunning);
  assert.equal(await dashboard.hidden("serverActionError"), true);
  await dashboard.run(10000);
  assert.equal(await dashboard.hidden("serverActionError"), true, "no time-out after the action ended");
  await dashboard.close();
});

test("an accepted start that never reaches running gives the action error after 5 s", async () => {
  // From the error status, an answer whose state still says error is kept out, so the time-out decides there too.
  for (const id of ["server-stopped", "server-error-start-failed"]) {
    const state = stateOf(id);
    const dashboard = await openDashboard(browser, server, {
      state: stateText(id),
      answers: { start_server: { value: outcome(true, id) } },
    });
    await dashboard.expand("connectionDetailsLabel");
    await dashboard.click(id === "server-stopped" ? "btnStart" : "btnNext");
    await dashboard.run(4999);
    assert.equal(await dashboard.hidden("serverActionError"), true, id);
    assert.equal(await dashboard.text("serverStatusLine"), state.strings.btnStart + "\u2026", id);
    await dashboard.run(1);
    const error = await dashboard.element("serverActionError");
    assert.equal(error.hidden, false, id);
    assert.equal(error.text, state.strings.serverError + ": " + state.strings.btnStart, id);
    assert.equal((await dashboard.element("btnStart")).disabled, false, id);
    // A later state in which the server runs clears the error of the start.
    await dashboard.pushState(stateText("server-running"));
    assert.equal(await dashboard.hidden("serverActionError"), true, id);
    await dashboard.close();
  }
});

test("a restart that ends in error while it is pending gives strings.serverError, \": \", strings.btnRestart", async () => {
  const running = stateOf("server-running");
  const dashboard = await openDashboard(browser, server, {
    state: stateText("server-running"),
    answers: { restart_server: { value: outcome(true, "server-stopped") } },
  });
  await dashboard.expand("connectionDetailsLabel");
  await dashboard.click("btnRestart");
  assert.equal(await dashboard.text("btnRestart"), running.strings.btnRestart + "\u2026");
  await dashboard.pushState(stateText("server-error-start-failed"));
  assert.equal(await dashboard.text("serverActionError"), running.strings.serverError + ": " + running.strings.btnRestart);
  assert.equal(await dashboard.text("btnRestart"), running.strings.btnRestart);
  assert.equal(await dashboard.text("serverStatusLine"), running.ux.errorStartFailed);
  await dashboard.close();
});

test("a refused, failed or declined server action", async () => {
  const s = stateOf("server-running");
  const base = s.strings.serverError + ": " + s.strings.btnStop;
  const rows = [
    { answer: { value: '{"ok":false}' }, error: base },
    { answer: { value: '{"ok":false,"error":"  the port is taken "}' }, error: base + " \u2014 the port is taken" },
    { answer: { value: `{"ok":false,"error":"${s.strings.serverError}"}` }, error: base },
    { answer: { value: "not json" }, error: base },
    { answer: { reject: "the shell said no" }, error: base + " \u2014 the shell said no" },
    { answer: { value: outcome(true, "server-running", ',"cancelled":true') }, error: null },
  ];
  for (const { answer, error } of rows) {
    const dashboard = await openDashboard(browser, server, {
      state: stateText("server-running"),
      answers: { stop_server: answer },
    });
    await dashboard.expand("connectionDetailsLabel");
    await dashboard.click("btnStop");
    const banner = await dashboard.element("serverActionError");
    assert.equal(banner.hidden, error === null, JSON.stringify(answer));
    if (error !== null) assert.equal(banner.text, error);
    assert.equal((await dashboard.element("btnStop")).disabled, false, "the pending action is over");
    assert.equal(await dashboard.text("btnStop"), s.strings.btnStop);
    await dashboard.run(6000);
    assert.equal((await dashboard.element("serverActionError")).hidden, error === null);
    await dashboard.close();
  }
});

test("the session line: the label alone under a minute, then the label and the time in short units", async () => {
  const id = "session-pair-with-both-voice-lines";
  const state = stateOf(id);
  assert.equal(state.session.startedAt, SESSION_START);
  const dashboard = await openDashboard(browser, server, { state: stateText(id), time: SESSION_START + 59000 });
  const units = (hours, minutes) => dashboard.page.evaluate(([h, m]) => {
    const unit = (v, u) => new Intl.NumberFormat("en", { style: "unit", unit: u, unitDisplay: "short" }).format(v);
    return (h > 0 ? unit(h, "hour") + " " : "") + unit(m, "minute");
  }, [hours, minutes]);
  assert.equal(await dashboard.text("extensionAutoHint"), state.session.label);
  // The minute timer repaints at the session's next whole minute.
  await dashboard.run(999);
  assert.equal(await dashboard.text("extensionAutoHint"), state.session.label);
  await dashboard.run(1);
  assert.equal(await dashboard.text("extensionAutoHint"), state.session.label + " \u00b7 " + (await units(0, 1)));
  await dashboard.run(60 * 60 * 1000);
  const line = await dashboard.text("extensionAutoHint");
  assert.equal(line, state.session.label + " \u00b7 " + (await units(1, 1)));
  assert.match(line, /1 hr 1 min$/);
  // The session ends: no timer is left to repaint the card.
  await dashboard.pushState(stateText("server-running-extension-connected"));
  assert.equal(await dashboard.text("extensionAutoHint"), state.strings.extensionHint);
  assert.equal(await dashboard.page.evaluate(() => window.__clockTimers?.() ?? null), null);
  await dashboard.close();
});

test("the card's buttons, the setup step and the support button open the links the core admits", async () => {
  const links = buildLinkValues();
  const store = stateOf("server-running").extensionStoreUrl;
  const rows = [
    ["server-running", "btnNext", store],
    ["server-running", "step2Text", store],
    ["server-running-connection-lost", "btnNext", links.meetingHome],
    ["server-running-extension-connected", "btnNext", links.meetingHome],
    ["server-error-crash-loop", "btnEmailSupport", links.supportMailLink],
  ];
  for (const [id, button, url] of rows) {
    const dashboard = await openDashboard(browser, server, { state: stateText(id) });
    await dashboard.click(button);
    const opened = await dashboard.calls("open_external");
    assert.deepEqual(opened.map((c) => c.payload), [{ url }], `${id} ${button}`);
    await dashboard.close();
  }
});

test("the error actions: the logs folder and the diagnostics copy with their feedback", async () => {
  const s = stateOf("server-error-crash-loop");
  const dashboard = await openDashboard(browser, server, {
    state: stateText("server-error-crash-loop"),
    answers: { open_logs: { value: { ok: false } }, copy_diagnostics: { value: { ok: false } } },
  });
  assert.equal(await dashboard.text("btnErrorLogs"), s.strings.openLogs);
  assert.equal(await dashboard.text("btnEmailSupport"), s.ux.emailSupport);
  await dashboard.click("btnErrorLogs");
  assert.equal(await dashboard.text("serverActionError"), s.ux.logsError);
  await dashboard.script("open_logs", { value: { ok: true } });
  await dashboard.click("btnErrorLogs");
  assert.equal(await dashboard.hidden("serverActionError"), true, "a successful open clears the logs error");

  const label = () => dashboard.text("btnCopyDiagnostics");
  assert.equal(await label(), s.ux.copyDiagnostics);
  await dashboard.click("btnCopyDiagnostics");
  assert.equal(await label(), s.ux.diagnosticsCopyFailed);
  await dashboard.run(3999);
  assert.equal(await label(), s.ux.diagnosticsCopyFailed);
  await dashboard.run(1);
  assert.equal(await label(), s.ux.copyDiagnostics);
  await dashboard.script("copy_diagnostics", { value: { ok: true } });
  await dashboard.click("btnCopyDiagnostics");
  assert.equal(await label(), s.ux.diagnosticsCopied);
  // A state arriving meanwhile keeps the feedback.
  await dashboard.pushState(stateText("server-error-crash-loop"));
  await dashboard.run(1499);
  assert.equal(await label(), s.ux.diagnosticsCopied);
  await dashboard.run(1);
  assert.equal(await label(), s.ux.copyDiagnostics);
  await dashboard.close();
});

test("a state without presence or setupProgress, or with a label in markup, still renders as text", async () => {
  const state = stateOf("server-running");
  delete state.presence;
  delete state.setupProgress;
  state.strings.title = "<b>Velquarin</b>";
  const dashboard = await openDashboard(browser, server, { state: JSON.stringify(state) });
  assert.equal(await dashboard.text("serverStatusLine"), state.ux.statusWaiting);
  assert.equal(await dashboard.text("extensionAutoHint"), state.ux.companion);
  assert.equal(await dashboard.text("step3Text"), state.strings.stepSttReady);
  assert.equal(await dashboard.text("title"), "<b>Velquarin</b>");
  assert.equal(await dashboard.page.locator("#title b").count(), 0);
  assert.deepEqual(dashboard.problems, []);
  await dashboard.close();
});
