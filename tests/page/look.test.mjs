// How the real page looks: the palettes by data-theme and the system's preference, reduced motion, the width and
// padding, right-to-left languages with their isolated values, the locales' number forms, and screenshots for a
// person to look at (written into the build folder, never compared).

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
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

const DARK = { bg: "rgb(10, 10, 10)", surface: "rgb(17, 17, 17)", text: "rgb(255, 255, 255)", accent: "rgb(139, 92, 246)",
               danger: "rgb(239, 68, 68)" };
const LIGHT = { bg: "rgb(245, 245, 248)", surface: "rgb(255, 255, 255)", text: "rgb(32, 32, 44)",
                accent: "rgb(105, 64, 198)", danger: "rgb(188, 41, 54)" };

async function colours(dashboard) {
  return dashboard.page.evaluate(() => {
    const style = (selector) => getComputedStyle(document.querySelector(selector));
    return {
      bg: style("body").backgroundColor,
      surface: style("#section-status").backgroundColor,
      text: style("body").color,
      accent: style("#btnNext").backgroundColor,
      danger: style("#serverStatusLine").color,
      primaryText: style("#btnNext").color,
      scheme: style(":root").colorScheme,
    };
  });
}

test("the palettes: dark by default, light when asked for or when the system prefers it and dark is not forced", async () => {
  // The error card shows the danger colour on its heading and the accent on its primary button.
  const error = stateOf("server-error-crash-loop");
  const rows = [
    ["system", "dark", DARK],
    ["system", "light", LIGHT],
    ["dark", "light", DARK],
    ["dark", "dark", DARK],
    ["light", "dark", LIGHT],
    ["light", "light", LIGHT],
  ];
  for (const [theme, scheme, palette] of rows) {
    const state = { ...error, theme };
    const dashboard = await openDashboard(browser, server, { state: JSON.stringify(state), colorScheme: scheme });
    assert.equal(await dashboard.page.getAttribute("html", "data-theme"), theme);
    const seen = await colours(dashboard);
    assert.deepEqual({ bg: seen.bg, surface: seen.surface, text: seen.text, accent: seen.accent, danger: seen.danger },
                     palette, `${theme} with the system preferring ${scheme}`);
    assert.equal(seen.primaryText, "rgb(255, 255, 255)");
    assert.equal(seen.scheme, palette === DARK ? "dark" : "light");
    await dashboard.close();
  }
});

test("reduced motion turns transitions off and reveals without smooth scrolling", async () => {
  for (const reducedMotion of ["reduce", "no-preference"]) {
    const dashboard = await openDashboard(browser, server, {
      state: stateText("server-running"),
      reducedMotion,
      viewport: { width: 640, height: 400 },
    });
    const transition = await dashboard.page.$eval("#btnNext", (e) => getComputedStyle(e).transitionDuration);
    assert.equal(transition.split(",").every((d) => d.trim() === "0s"), reducedMotion === "reduce", transition);
    // A reveal from the bottom of the page: with reduced motion the section is in place in the same task, else
    // the smooth scroll has only begun.
    await dashboard.pushState(stateText("server-running"));
    const top = await dashboard.page.evaluate(() => {
      window.scrollTo({ top: document.documentElement.scrollHeight, behavior: "instant" });
      window.__script.reveal("scrollToStatus");
      return Math.round(document.getElementById("section-status").getBoundingClientRect().top);
    });
    assert.equal(Math.abs(top) <= 1, reducedMotion === "reduce", `${reducedMotion}: the section is at ${top} px`);
    await dashboard.close();
  }
});

test("the page is at most 680 px wide with 28 px side padding, 16 px below a 520 px view", async () => {
  const rows = [
    [519, 16, 519],
    [520, 28, 520],
    [640, 28, 640],
    [1000, 28, 680],
  ];
  for (const [width, padding, bodyWidth] of rows) {
    const dashboard = await openDashboard(browser, server, {
      state: stateText("server-running"),
      viewport: { width, height: 800 },
    });
    const box = await dashboard.page.$eval("body", (e) => {
      const s = getComputedStyle(e);
      return { left: parseFloat(s.paddingLeft), right: parseFloat(s.paddingRight), width: e.getBoundingClientRect().width };
    });
    assert.deepEqual(box, { left: padding, right: padding, width: bodyWidth }, `${width} px`);
    const overflow = await dashboard.page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth);
    assert.equal(overflow, false, `${width} px: nothing wider than the view`);
    await dashboard.close();
  }
});

test("right-to-left languages: lang, dir and every value isolated, the v of a version inside", async () => {
  const rows = [
    ["locale-ar-version-2.1.5", "ar", "rtl"],
    ["locale-he-session", "he", "rtl"],
    ["locale-de-from-os", "de", "ltr"],
  ];
  for (const [id, lang, dir] of rows) {
    const state = stateOf(id);
    const dashboard = await openDashboard(browser, server, { state: stateText(id) });
    assert.equal(await dashboard.page.getAttribute("html", "lang"), lang);
    assert.equal(await dashboard.page.getAttribute("html", "dir"), dir);
    const version = await dashboard.text("appVersion");
    if (dir === "rtl") {
      assert.equal(version, "\u2068v" + state.appVersion + "\u2069", id);
    } else {
      assert.equal(version, "v" + state.appVersion, id);
    }
    await dashboard.close();
  }
  // The edge case itself: "v{version}" with 2.1.5 in Arabic, and a percentage with its sign.
  const ar = stateOf("locale-ar-version-2.1.5");
  assert.equal(ar.appVersion, "2.1.5");
  const dashboard = await openDashboard(browser, server, { state: stateText("locale-ar-version-2.1.5") });
  assert.equal(await dashboard.text("appVersion"), "\u2068v2.1.5\u2069");
  assert.deepEqual([...(await dashboard.text("appVersion"))], ["\u2068", "v", "2", ".", "1", ".", "5", "\u2069"]);
  assert.equal(await dashboard.text("updatePhaseLine"),
               ar.strings.updatePhaseReady.replace("{version}", "\u2068v" + ar.updates.version + "\u2069"));
  assert.equal(await dashboard.text("updateNotice"),
               ar.strings.btnRestartUpdate.replace("{version}", "\u2068" + ar.updates.version + "\u2069"));
  const he = stateOf("locale-he-session");
  await dashboard.pushState(stateText("locale-he-session"));
  assert.equal(await dashboard.text("updatePhaseLine"),
               he.strings.updatePhaseDownloading.replace("{percent}%", "\u20687%\u2069"));
  await dashboard.close();
});

test("number, unit and date forms: sr in Latin script, ar with Western digits", async () => {
  const usage = { usedSeconds: 5400, limitSeconds: 36000, percent: 15, legacyPeriod: true };
  const rows = [
    ["locale-sr-session", "sr-Latn", "sr"],
    ["locale-ar-session", "ar-u-nu-latn", "ar"],
    ["session-pair-with-both-voice-lines", "en", null],
  ];
  for (const [id, form, plain] of rows) {
    const state = stateOf(id);
    const dashboard = await openDashboard(browser, server, {
      state: stateText(id),
      time: SESSION_START + 61 * 60000,
      answers: { dashboard_fetch_stt_usage: { value: usage } },
    });
    const expected = await dashboard.page.evaluate(([locale, other]) => {
      const unit = (l, v, u) => new Intl.NumberFormat(l, { style: "unit", unit: u, unitDisplay: "short" }).format(v);
      const hours = (l, v) => new Intl.NumberFormat(l, { maximumFractionDigits: 1 }).format(v);
      return {
        session: unit(locale, 1, "hour") + " " + unit(locale, 1, "minute"),
        used: hours(locale, 1.5),
        limit: hours(locale, 10),
        otherSession: other === null ? null : unit(other, 1, "hour") + " " + unit(other, 1, "minute"),
        otherUsed: other === null ? null : hours(other, 1.5),
      };
    }, [form, plain]);
    const rtl = id.startsWith("locale-ar");
    const isolate = (v) => (rtl ? "\u2068" + v + "\u2069" : v);
    assert.equal(await dashboard.text("extensionAutoHint"), state.session.label + " \u00b7 " + expected.session, id);
    assert.equal(await dashboard.text("sttUsageLabel"),
                 state.strings.sttUsageLabel.replace("{used}", isolate(expected.used))
                   .replace("{limit}", isolate(expected.limit)), id);
    if (plain === "sr") {
      // Plain "sr" writes Cyrillic: the exception is what the page shows. (This engine's plain "ar" may write
      // Western digits already; the digit check below holds for either.)
      assert.notEqual(expected.session + expected.used, expected.otherSession + expected.otherUsed, id);
    }
    const text = await dashboard.page.evaluate(() => document.body.innerText);
    assert.doesNotMatch(text, /[\u0660-\u0669\u06f0-\u06f9]/, `${id}: Western digits only`);
    await dashboard.close();
  }
});

test("screenshots of the light, dark and right-to-left page for review", async () => {
  const dir = process.env.VQ_PAGE_SCREENSHOTS;
  assert.ok(dir, "VQ_PAGE_SCREENSHOTS names the folder");
  fs.mkdirSync(dir, { recursive: true });
  const rows = [
    ["dashboard-light.png", "session-pair-with-both-voice-lines", "light"],
    ["dashboard-dark.png", "server-error-port-in-use", "dark"],
    ["dashboard-rtl-ar.png", "locale-ar-session", "dark"],
  ];
  for (const [file, id, colorScheme] of rows) {
    const dashboard = await openDashboard(browser, server, {
      state: stateText(id),
      colorScheme,
      answers: { dashboard_fetch_stt_usage: { value: { usedSeconds: 30000, limitSeconds: 36000, percent: 83,
                                                       legacyPeriod: true } } },
    });
    await dashboard.expand("settingsSummary");
    await dashboard.expand("connectionDetailsLabel");
    const target = path.join(dir, file);
    await dashboard.page.screenshot({ path: target, fullPage: true });
    assert.ok(fs.statSync(target).size > 1000, file);
    assert.deepEqual(dashboard.problems, [], file);
    await dashboard.close();
  }
});
