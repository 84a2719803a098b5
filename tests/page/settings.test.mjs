// The settings, updates, setup steps, help and copy button of the real page under the real adapter, drawn from
// the core's state texts.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { buildLinkValues } from "./support/files.mjs";
import { launchBrowser, openDashboard, startServer, stateOf, stateText } from "./support/browser.mjs";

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

const fill = (template, values) => template.replace(/\{(\w+)\}/g, (match, name) => values[name] ?? match);

// The four controls of the general section, each changed once: what the page asks to store, and how to read the
// control back.
const CONTROLS = [
  { key: "autoStart", value: true, change: (d) => d.click("cbAutoStart"),
    read: (d) => d.page.isChecked("#cbAutoStart"), stored: false },
  { key: "startServerOnLaunch", value: false, change: (d) => d.click("cbStartServerOnLaunch"),
    read: (d) => d.page.isChecked("#cbStartServerOnLaunch"), stored: true },
  { key: "theme", value: "dark", change: (d) => d.page.selectOption("#theme", "dark"),
    read: (d) => d.page.inputValue("#theme"), stored: "system" },
  { key: "uiLang", value: "de", change: (d) => d.page.selectOption("#uiLang", "de"),
    read: (d) => d.page.inputValue("#uiLang"), stored: "en" },
];

test("a setting change asks to store it; a refused or failed change snaps back to the stored value", async () => {
  const rows = [
    { answer: { value: { ok: false } }, stays: false },
    { answer: { reject: "no" }, stays: false },
    { answer: { value: null }, stays: false },
    { answer: { value: { ok: true } }, stays: true },
  ];
  for (const { answer, stays } of rows) {
    const dashboard = await openDashboard(browser, server, {
      state: stateText("server-running"),
      answers: { dashboard_set_setting: answer },
    });
    await dashboard.expand("settingsSummary");
    for (const control of CONTROLS) {
      assert.deepEqual(await control.read(dashboard), control.stored, control.key);
      await control.change(dashboard);
      await dashboard.settle();
      const asked = (await dashboard.calls("dashboard_set_setting")).at(-1);
      assert.deepEqual(asked.payload, { key: control.key, value: control.value });
      assert.deepEqual(await control.read(dashboard), stays ? control.value : control.stored,
                       `${control.key} after ${JSON.stringify(answer)}`);
    }
    await dashboard.close();
  }
});

test("a busy answer shows its text on the action banner until an answer that is not busy", async () => {
  const busy = { ok: false, busy: true, error: "An update is being installed" };
  const dashboard = await openDashboard(browser, server, {
    state: stateText("updates-ready"),
    answers: { dashboard_set_setting: { value: busy }, install_update: { value: busy } },
  });
  await dashboard.expand("settingsSummary");
  await dashboard.click("cbAutoStart");
  assert.equal(await dashboard.text("serverActionError"), busy.error);
  assert.equal(await dashboard.page.isChecked("#cbAutoStart"), false, "and the setting snaps back");
  await dashboard.script("dashboard_set_setting", { value: { ok: false, busy: true, error: "" } });
  await dashboard.click("cbAutoStart");
  assert.equal(await dashboard.hidden("serverActionError"), true, "an empty busy text is no busy answer");
  await dashboard.click("updateNotice");
  assert.equal(await dashboard.text("serverActionError"), busy.error);
  await dashboard.script("install_update", { value: { ok: true } });
  await dashboard.click("btnUpdatePrimary");
  assert.equal(await dashboard.hidden("serverActionError"), true);
  await dashboard.close();
});

test("the language select keeps its options and focus while equal states arrive every second", async () => {
  const dashboard = await openDashboard(browser, server, { state: stateText("locale-ja-stored") });
  await dashboard.expand("settingsSummary");
  assert.equal(await dashboard.page.inputValue("#uiLang"), "ja", "the stored language");
  const options = stateOf("locale-ja-stored").uiLangOptions;
  assert.deepEqual(await dashboard.page.$$eval("#uiLang option", (list) => list.map((o) => [o.value, o.textContent])),
                   options.map((o) => [o.value, o.label]));
  await dashboard.page.focus("#uiLang");
  await dashboard.page.evaluate(() => {
    window.__firstOption = document.querySelector("#uiLang option");
  });
  for (let i = 0; i < 5; i += 1) {
    await dashboard.run(1000);
    await dashboard.pushState(stateText("locale-ja-stored"));
  }
  assert.equal(await dashboard.page.evaluate(() => document.querySelector("#uiLang option") === window.__firstOption),
               true, "the options were not rebuilt");
  assert.equal(await dashboard.page.evaluate(() => document.activeElement.id), "uiLang");
  // Without a stored language the select shows the UI language; other options are built anew.
  await dashboard.pushState(stateText("locale-de-from-os"));
  assert.equal(await dashboard.page.inputValue("#uiLang"), "de");
  await dashboard.pushState(stateText("empty-window-strings"));
  assert.equal(await dashboard.page.locator("#uiLang option").count(), 0);
  await dashboard.close();
});

test("the theme: the select's labels and value, and the page's data-theme", async () => {
  for (const [id, theme] of [["server-running", "system"], ["settings-off-dark", "dark"],
                             ["settings-on-light-setup-done", "light"]]) {
    const s = stateOf(id);
    const dashboard = await openDashboard(browser, server, { state: stateText(id) });
    assert.equal(await dashboard.page.getAttribute("html", "data-theme"), theme);
    assert.equal(await dashboard.page.inputValue("#theme"), theme);
    assert.deepEqual(await dashboard.page.$$eval("#theme option", (list) => list.map((o) => [o.value, o.textContent])),
                     [["system", s.ux.themeSystem], ["light", s.ux.themeLight], ["dark", s.ux.themeDark]]);
    assert.equal(await dashboard.text("themeLabel"), s.ux.theme);
    await dashboard.close();
  }
});

test("the updates section in every phase", async () => {
  const rows = [
    // id, phase line, button label, button enabled, progress percent (null: hidden), error banner, update banner
    ["updates-idle-unchecked", null],
    ["updates-unsupported", null],
    ["updates-idle-up-to-date", (s) => [s.strings.updatePhaseUpToDate, s.strings.btnCheck, true, null, null, null]],
    ["updates-checking", (s) => [s.strings.updatePhaseChecking, s.strings.btnCheck, false, null, null, null]],
    ["updates-downloading-42", (s) => [fill(s.strings.updatePhaseDownloading, { percent: "42" }), s.strings.btnCheck,
                                       false, "42%", null, null]],
    ["updates-ready", (s) => [fill(s.strings.updatePhaseReady, { version: "v3.1.0" }),
                              fill(s.strings.btnRestartUpdate, { version: "3.1.0" }), true, null, null,
                              fill(s.strings.btnRestartUpdate, { version: "3.1.0" })]],
    ["updates-error", (s) => [s.strings.updatePhaseError, s.strings.btnCheck, true, null, s.updates.message, null]],
    ["updates-manual", (s) => [fill(s.strings.updatePhaseManual, { version: "3.1.0" }), s.strings.btnDownloadInstaller,
                               true, null, null, null]],
    ["updates-manual without an installer address",
     (s) => [fill(s.strings.updatePhaseManual, { version: "3.1.0" }), s.strings.btnDownloadInstaller, false, null, null,
             null]],
  ];
  const manualWithout = stateOf("updates-manual");
  manualWithout.updates.installerUrl = "";
  const texts = { "updates-manual without an installer address": JSON.stringify(manualWithout) };
  const dashboard = await openDashboard(browser, server, { state: stateText("server-running") });
  await dashboard.expand("settingsSummary");
  for (const [id, expect] of rows) {
    const text = texts[id] ?? stateText(id);
    await dashboard.pushState(text);
    const s = JSON.parse(text);
    assert.equal(await dashboard.text("h-updates"), s.strings.sectionUpdates);
    assert.equal(await dashboard.hidden("updatesWin"), expect === null, `${id}: shown when supported`);
    if (expect === null) continue;
    const [line, label, enabled, percent, error, banner] = expect(s);
    assert.equal(await dashboard.text("updatePhaseLine"), line, id);
    const button = await dashboard.element("btnUpdatePrimary");
    assert.equal(button.text, label, id);
    assert.equal(button.disabled, !enabled, id);
    assert.equal(await dashboard.hidden("updateProgress"), percent === null, id);
    if (percent !== null) {
      assert.equal(await dashboard.page.$eval("#updateProgressBar", (e) => e.style.width), percent);
    }
    assert.equal(await dashboard.hidden("updateError"), error === null, id);
    if (error !== null) assert.equal(await dashboard.text("updateError"), error);
    assert.equal(await dashboard.hidden("updateNotice"), banner === null, id);
    if (banner !== null) assert.equal(await dashboard.text("updateNotice"), banner);
  }
  await dashboard.close();
});

test("the update button checks, installs or opens the installer, and never an empty installer address", async () => {
  const manualWithout = stateOf("updates-manual");
  manualWithout.updates.installerUrl = "";
  const rows = [
    [stateText("updates-idle-up-to-date"), "btnUpdatePrimary", "check_for_updates", null],
    [stateText("updates-error"), "btnUpdatePrimary", "check_for_updates", null],
    [stateText("updates-ready"), "btnUpdatePrimary", "install_update", null],
    [stateText("updates-ready"), "updateNotice", "install_update", null],
    [stateText("updates-manual"), "btnUpdatePrimary", "open_external", { url: stateOf("updates-manual").updates.installerUrl }],
    [JSON.stringify(manualWithout), "btnUpdatePrimary", null, null],
    [stateText("updates-checking"), "btnUpdatePrimary", null, null],
    [stateText("updates-downloading-42"), "btnUpdatePrimary", null, null],
  ];
  for (const [state, button, command, payload] of rows) {
    const dashboard = await openDashboard(browser, server, { state });
    await dashboard.expand("settingsSummary");
    await dashboard.clickAnyway(button);
    const acting = (await dashboard.calls()).filter((c) => !["dashboard_subscribe", "dashboard_get_state",
                                                             "dashboard_fetch_stt_usage"].includes(c.name));
    assert.deepEqual(acting.map((c) => [c.name, c.payload]), command === null ? [] : [[command, payload]],
                     `${JSON.parse(state).updates.phase} ${button}`);
    await dashboard.close();
  }
});

test("the copy button shows its feedback for 1500 ms, restarted by a second copy; a refused copy changes nothing", async () => {
  for (const id of ["server-running", "empty-window-strings"]) {
    const s = stateOf(id);
    const copied = s.strings.copyUrlSuccess ?? "Copied!";
    const copy = s.strings.btnCopyUrl ?? "Copy";
    const dashboard = await openDashboard(browser, server, {
      state: stateText(id),
      answers: { copy_server_url: { value: { ok: true } } },
    });
    await dashboard.expand("connectionDetailsLabel");
    await dashboard.expand("troubleshootingTitle");
    const label = () => dashboard.text("btnCopyUrl");
    assert.equal(await label(), copy, id);
    await dashboard.click("btnCopyUrl");
    assert.equal(await label(), copied, id);
    await dashboard.run(1000);
    await dashboard.click("btnCopyUrl");
    await dashboard.run(1499);
    assert.equal(await label(), copied, `${id}: the second copy restarted the time`);
    await dashboard.run(1);
    assert.equal(await label(), copy, id);
    await dashboard.script("copy_server_url", { value: { ok: false } });
    await dashboard.click("btnCopyUrl");
    assert.equal(await label(), copy, id);
    assert.equal((await dashboard.calls("copy_server_url")).length, 3);
    await dashboard.close();
  }
});

test("the help links and the logs error line", async () => {
  const s = stateOf("server-running");
  const links = buildLinkValues();
  const dashboard = await openDashboard(browser, server, {
    state: stateText("server-running"),
    answers: { open_logs: { value: { ok: false } } },
  });
  await dashboard.expand("helpSummary");
  assert.equal(await dashboard.text("helpSummary"), s.strings.sectionHelp);
  assert.equal(await dashboard.text("lnkWebsite"), s.strings.linkWebsite);
  assert.equal(await dashboard.text("lnkOpenLogs"), s.strings.openLogs);
  assert.equal(await dashboard.text("lnkEmail"), links.supportMailLink.slice("mailto:".length));
  await dashboard.click("lnkWebsite");
  await dashboard.click("lnkEmail");
  assert.deepEqual((await dashboard.calls("open_external")).map((c) => c.payload.url),
                   [s.websiteUrl, links.supportMailLink]);
  assert.equal(await dashboard.hidden("helpLogsError"), true);
  await dashboard.click("lnkOpenLogs");
  assert.equal(await dashboard.hidden("helpLogsError"), false);
  assert.equal(await dashboard.text("helpLogsError"), s.ux.logsError);
  assert.equal(await dashboard.hidden("serverActionError"), true, "the help link's failure stays in the help");
  await dashboard.script("open_logs", { value: { ok: true } });
  await dashboard.click("lnkOpenLogs");
  assert.equal(await dashboard.hidden("helpLogsError"), true);
  await dashboard.close();
});

test("the setup steps: a done step is hidden with its check mark, and the guide goes once the first subtitle came", async () => {
  const running = stateOf("server-running");
  const dashboard = await openDashboard(browser, server, { state: stateText("server-stopped") });
  const step = (n) => dashboard.page.evaluate((i) => {
    const item = document.getElementById("step-" + i);
    return [item.classList.contains("hidden"), item.querySelector(".mark").textContent,
            document.getElementById("step" + i + "Text").textContent];
  }, n);
  assert.deepEqual(await step(1), [false, "\u25cb", running.strings.stepServerRunning]);
  await dashboard.pushState(stateText("server-running"));
  assert.deepEqual(await step(1), [true, "\u2713", running.strings.stepServerRunning]);
  assert.deepEqual(await step(2), [false, "\u25cb", running.strings.stepInstallExtension]);
  assert.deepEqual(await step(3), [false, "\u25cb", running.strings.stepSttReady]);
  assert.deepEqual(await step(4), [false, "\u25cb", running.strings.stepFirstSubtitle]);
  assert.equal(await dashboard.text("h-getting-started"), running.ux.setupGuide);
  assert.equal(await dashboard.hidden("section-getting-started"), false);
  await dashboard.pushState(stateText("settings-on-light-setup-done"));
  assert.equal(await dashboard.hidden("section-getting-started"), true);
  await dashboard.close();
});

test("a reveal opens the panels around its section once a state reached the page", async () => {
  const dashboard = await openDashboard(browser, server, { state: stateText("server-running") });
  await dashboard.reveal("scrollToUpdates");
  assert.equal((await dashboard.element("settingsPanel")).open, false, "held until a state came through the channel");
  await dashboard.pushState(stateText("server-running"));
  assert.equal((await dashboard.element("settingsPanel")).open, true);
  assert.equal((await dashboard.element("helpPanel")).open, false);
  await dashboard.close();
});
