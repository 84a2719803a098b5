// The usage card of the real page: when it fetches (no polling), and what it shows for each answer.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";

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

const HOUR = 3600;
const figure = (used, limit, more = {}) => ({ usedSeconds: used, limitSeconds: limit, percent: 0, legacyPeriod: false,
                                              ...more });

test("the first state fetches; a focus within a minute does not; the refresh button always does; one queued", async () => {
  const dashboard = await openDashboard(browser, server, {
    state: stateText("session-pair-with-both-voice-lines"),
    answers: { dashboard_fetch_stt_usage: { defer: true } },
  });
  const fetches = async () => (await dashboard.calls("dashboard_fetch_stt_usage")).length;
  const focus = async () => {
    await dashboard.page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await dashboard.settle();
  };
  assert.equal(await fetches(), 1, "the first state's fetch");
  const s = stateOf("server-running");
  assert.equal((await dashboard.element("btnRefreshUsage")).disabled, true, "while it runs");
  assert.equal(await dashboard.text("usageFeedback"), s.ux.usageLoading);
  // While it runs: a throttled trigger is dropped, an unthrottled one (the last session ended) waits, one at most.
  await focus();
  await dashboard.pushState(stateText("server-running"));
  await dashboard.pushState(stateText("session-multi"));
  await dashboard.pushState(stateText("server-running"));
  assert.equal(await fetches(), 1);
  await dashboard.answer("dashboard_fetch_stt_usage", figure(HOUR, 10 * HOUR));
  assert.equal(await fetches(), 2, "the queued refresh runs");
  await dashboard.answer("dashboard_fetch_stt_usage", figure(HOUR, 10 * HOUR));
  assert.equal(await fetches(), 2);
  assert.equal(await dashboard.hidden("usageFeedback"), true);
  // The button fetches within the minute too.
  await dashboard.click("btnRefreshUsage");
  assert.equal(await fetches(), 3);
  await dashboard.answer("dashboard_fetch_stt_usage", null);
  assert.equal(await dashboard.text("usageFeedback"), s.ux.usageError);
  // A focus within a minute of the last attempt does nothing; after it, one fetch.
  await dashboard.run(59999);
  await focus();
  assert.equal(await fetches(), 3);
  await dashboard.run(1);
  await focus();
  assert.equal(await fetches(), 4);
  await dashboard.answer("dashboard_fetch_stt_usage", figure(HOUR, 10 * HOUR));
  assert.equal(await dashboard.hidden("usageFeedback"), true, "a figure clears the failure");
  // No polling: time alone fetches nothing; the page becoming visible is a trigger of its own.
  await dashboard.run(10 * 60 * 1000);
  assert.equal(await fetches(), 4);
  await dashboard.page.evaluate(() => document.dispatchEvent(new Event("visibilitychange")));
  await dashboard.settle();
  assert.equal(await fetches(), 5);
  await dashboard.close();
});

test("the end of the last session fetches the usage at once", async () => {
  const dashboard = await openDashboard(browser, server, {
    state: stateText("session-pair-with-both-voice-lines"),
    answers: { dashboard_fetch_stt_usage: { value: figure(HOUR, 10 * HOUR) } },
  });
  const fetches = async () => (await dashboard.calls("dashboard_fetch_stt_usage")).length;
  assert.equal(await fetches(), 1);
  await dashboard.pushState(stateText("session-multi"));
  assert.equal(await fetches(), 1);
  await dashboard.pushState(stateText("server-running-extension-connected"));
  assert.equal(await fetches(), 2);
  await dashboard.pushState(stateText("server-running"));
  assert.equal(await fetches(), 2);
  await dashboard.close();
});

test("the usage figures: time left, hours used of the limit, the bar and the warning from 80 %", async () => {
  const s = stateOf("server-running");
  const rows = [
    // used, limit, percent of the bar, the time left as [hours, minutes], warning
    [1.5 * HOUR, 10 * HOUR, 15, [8, 30], false],
    [8 * HOUR, 10 * HOUR, 80, [2, 0], true],
    [7.99 * HOUR, 10 * HOUR, 79.9, [2, 0], false],
    [0.25 * HOUR, 0, 100, [0, 0], true],
    [12 * HOUR, 10 * HOUR, 100, [0, 0], true],
  ];
  for (const [used, limit, percent, left, warning] of rows) {
    const dashboard = await openDashboard(browser, server, {
      state: stateText("server-running"),
      answers: { dashboard_fetch_stt_usage: { value: figure(used, limit) } },
    });
    const expected = await dashboard.page.evaluate(([u, l, [h, m]]) => {
      const unit = (v, name) => new Intl.NumberFormat("en", { style: "unit", unit: name, unitDisplay: "short" }).format(v);
      const hours = (sec) => new Intl.NumberFormat("en", { maximumFractionDigits: 1 }).format(sec / 3600);
      return { left: (h > 0 ? unit(h, "hour") + " " : "") + unit(m, "minute"), used: hours(u), limit: hours(l) };
    }, [used, limit, left]);
    const row = `${used}/${limit}`;
    assert.equal(await dashboard.text("remainingLabel"), s.ux.remaining.replace("{time}", expected.left), row);
    assert.equal(await dashboard.text("sttUsageLabel"),
                 s.strings.sttUsageLabel.replace("{used}", expected.used).replace("{limit}", expected.limit), row);
    const bar = await dashboard.page.$eval("#sttUsageProgressBar", (e) => parseFloat(e.style.width));
    assert.ok(Math.abs(bar - percent) < 0.01, `${row}: bar ${bar}`);
    assert.equal(await dashboard.hidden("usageWarning"), !warning, row);
    if (warning) assert.equal(await dashboard.text("usageWarning"), s.ux.lowBalance);
    assert.equal(await dashboard.text("btnRefreshUsage"), s.strings.sttUsageRefresh);
    await dashboard.close();
  }
});

test("the reset line and its note, by the period the answer carries", async () => {
  const s = stateOf("server-running");
  const now = SESSION_START + 59000;
  const rows = [
    // the answer's period members, the reset instant (null: both lines hidden), the note
    [{ legacyPeriod: true }, Date.UTC(2026, 1, 1), true],
    [{ periodEndsAt: now + 90 * 60000, periodKind: "calendar" }, now + 90 * 60000, true],
    [{ periodEndsAt: now + 26 * HOUR * 1000, periodKind: "transition" }, now + 26 * HOUR * 1000, false],
    [{ periodEndsAt: now - 1 }, null, false],
    [{ periodEndsAt: -5 }, null, false],
    [{ periodEndsAt: null }, null, false],
    [{}, null, false],
  ];
  for (const [period, reset, note] of rows) {
    const dashboard = await openDashboard(browser, server, {
      state: stateText("server-running"),
      time: now,
      answers: { dashboard_fetch_stt_usage: { value: figure(HOUR, 10 * HOUR, period) } },
    });
    const row = JSON.stringify(period);
    assert.equal(await dashboard.hidden("usageReset"), reset === null, row);
    assert.equal(await dashboard.hidden("usageResetNote"), !note, row);
    if (reset !== null) {
      const expected = await dashboard.page.evaluate(([at, nowMs]) => {
        const away = at - nowMs;
        const words = new Intl.RelativeTimeFormat("en", { numeric: "auto" });
        const when = away < 86400000 ? words.format(Math.max(1, Math.ceil(away / 3600000)), "hour")
                                     : words.format(Math.round(away / 86400000), "day");
        const date = new Intl.DateTimeFormat("en", { year: "numeric", month: "short", day: "numeric",
                                                     hour: "2-digit", minute: "2-digit" }).format(new Date(at));
        return { when, date };
      }, [reset, now]);
      assert.equal(await dashboard.text("usageReset"),
                   s.ux.resetsAt.replace("{when}", expected.when).replace("{date}", expected.date), row);
      if (note) assert.equal(await dashboard.text("usageResetNote"), s.ux.resetNote);
    }
    const updatedAt = await dashboard.page.evaluate((at) =>
      new Intl.DateTimeFormat("en", { hour: "2-digit", minute: "2-digit" }).format(new Date(at)), now);
    assert.equal(await dashboard.text("usageUpdated"), s.ux.updatedAt.replace("{time}", updatedAt), row);
    await dashboard.close();
  }
});

test("no figure: unauthorized hides the card's lines, nothing read says so, an unreadable answer too", async () => {
  const s = stateOf("server-running");
  const rows = [
    [{ status: "unauthorized" }, { remaining: null, feedback: null }],
    [null, { remaining: s.ux.usageUnavailable, feedback: s.ux.usageError }],
    [{ usedSeconds: null, limitSeconds: 3600 }, { remaining: s.ux.usageUnavailable, feedback: null }],
  ];
  for (const [answer, { remaining, feedback }] of rows) {
    const dashboard = await openDashboard(browser, server, {
      state: stateText("server-running"),
      answers: { dashboard_fetch_stt_usage: { value: answer } },
    });
    const row = JSON.stringify(answer);
    assert.equal(await dashboard.hidden("remainingLabel"), remaining === null, row);
    if (remaining !== null) assert.equal(await dashboard.text("remainingLabel"), remaining, row);
    assert.equal(await dashboard.hidden("usageFeedback"), feedback === null, row);
    if (feedback !== null) assert.equal(await dashboard.text("usageFeedback"), feedback, row);
    for (const id of ["sttUsageLabel", "sttUsageProgress", "usageReset", "usageResetNote", "usageUpdated",
                      "usageWarning"]) {
      assert.equal(await dashboard.hidden(id), true, `${row}: ${id}`);
    }
    assert.equal((await dashboard.element("btnRefreshUsage")).disabled, false);
    await dashboard.close();
  }
});
