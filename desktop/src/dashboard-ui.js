// The dashboard's renderer: every state from window.vq repaints the whole page, and every click is one window.vq
// call. It holds no words of its own: each label comes from the state's "strings" and "ux" maps, and labels are
// always set as text, never as markup. The two links below are build settings (the core's dashboard link rule
// admits exactly these).
(() => {
  "use strict";

  const SUPPORT_MAIL_LINK = "@VQ_PAGE_SUPPORT_MAIL_LINK@";
  const MEETING_HOME = "@VQ_PAGE_MEETING_HOME_URL@";
  const SUPPORT_ADDRESS = SUPPORT_MAIL_LINK.replace(/^mailto:/, "");

  const ACTION_TIMEOUT_MS = 5000;
  const COPY_FEEDBACK_MS = 1500;
  const COPY_FAILED_MS = 4000;
  const USAGE_THROTTLE_MS = 60000;
  const MINUTE_MS = 60000;
  const RTL_LANGUAGES = new Set(["ar", "he"]);
  const THEMES = ["system", "light", "dark"];

  const vq = window.vq;
  if (typeof vq !== "object" || vq === null) return;

  const $ = (id) => document.getElementById(id);

  // ---- Renderer state (page memory; a reload starts afresh) ----
  let last = null;
  let pending = null;          // "start" | "stop" | "restart" while a server action runs
  let pendingAccepted = false;
  let pendingTimer = null;
  let actionError = null;      // {text, action}: action start | stop | restart | logs | busy
  const copyFeedback = { url: null, diagnostics: null };
  const copyTimers = { url: null, diagnostics: null };
  let lossOpened = false;      // the troubleshooting was opened for the current lost connection
  let sessionTimer = null;
  let helpLogsFailed = false;
  let languagePairs = null;
  const usage = { last: null, fetching: false, queued: false, failed: false, fetchedAt: null, attemptAt: null };

  // ---- Small readers: a missing member never stops a render ----
  const isObject = (v) => typeof v === "object" && v !== null && !Array.isArray(v);
  const obj = (v) => (isObject(v) ? v : {});
  const text = (v) => (typeof v === "string" ? v : "");
  const strings = () => obj(last && last.strings);
  const ux = () => obj(last && last.ux);
  const S = (name) => text(strings()[name]);
  const U = (name) => text(ux()[name]);

  function locale() {
    const code = last && typeof last.locale === "string" && last.locale !== "" ? last.locale : "en";
    return code;
  }
  function formatLocale() {
    const code = locale();
    if (code === "sr") return "sr-Latn";
    if (code === "ar") return "ar-u-nu-latn";
    return code;
  }
  const isRtl = () => RTL_LANGUAGES.has(locale());

  function setText(id, value) {
    const element = $(id);
    const content = text(value);
    if (element.textContent !== content) element.textContent = content;
  }
  function show(id, visible) {
    $(id).classList.toggle("hidden", !visible);
  }

  // ---- Text templates ----
  // "v{version}%" style: a "v" before {version} and a "%" after any name belong to the value; a name without a
  // value leaves only its "v" and "%". Right-to-left languages get each value isolated, so that a version with
  // its v or a percentage with its sign never reorders.
  function format(template, values) {
    if (typeof template !== "string") return "";
    const rtl = isRtl();
    const isolate = (value) => (rtl ? "\u2068" + value + "\u2069" : value);
    return template.replace(/(v?)\{(\w+)\}(%?)/g, (match, v, name, percent) => {
      if (!Object.prototype.hasOwnProperty.call(values, name) || values[name] === undefined ||
          values[name] === null) {
        return v + percent;
      }
      const value = String(values[name]);
      if (name === "version") return isolate(v + value + percent);
      return v + isolate(value + percent);
    });
  }

  function number(value, options) {
    try {
      return new Intl.NumberFormat(formatLocale(), options).format(value);
    } catch (e) {
      return String(value);
    }
  }

  // Whole hours (left out when 0) and the remaining minutes, as short units of the locale.
  function duration(seconds) {
    const whole = Math.max(0, Math.floor(seconds));
    const hours = Math.floor(whole / 3600);
    const minutes = Math.floor((whole % 3600) / 60);
    const unit = (value, name) => number(value, { style: "unit", unit: name, unitDisplay: "short" });
    const parts = [];
    if (hours > 0) parts.push(unit(hours, "hour"));
    parts.push(unit(minutes, "minute"));
    return parts.join(" ");
  }

  function dateTime(ms, options) {
    try {
      return new Intl.DateTimeFormat(formatLocale(), options).format(new Date(ms));
    } catch (e) {
      return "";
    }
  }

  // Under a day away: hours rounded up (at least 1); otherwise whole days, in the locale's own wording.
  function relative(ms, template) {
    const away = ms - Date.now();
    let phrase = "";
    try {
      const words = new Intl.RelativeTimeFormat(formatLocale(), { numeric: "auto" });
      phrase = away < 24 * 3600 * 1000
        ? words.format(Math.max(1, Math.ceil(away / 3600000)), "hour")
        : words.format(Math.round(away / 86400000), "day");
    } catch (e) {
      phrase = "";
    }
    if (typeof template === "string" && !template.startsWith("{when}") && phrase !== "") {
      phrase = phrase.charAt(0).toLocaleLowerCase(formatLocale()) + phrase.slice(1);
    }
    return phrase;
  }

  // ---- Reading the state ----
  const server = (state) => obj(state && state.server);
  const presence = (state) => obj(state && state.presence);
  const setup = (state) => obj(state && state.setupProgress);
  const updates = (state) => obj(state && state.updates);
  const status = (state) => text(server(state).status);
  const activeSessions = (state) => {
    const count = presence(state).activeSessions;
    return typeof count === "number" && count > 0 ? count : 0;
  };
  const sessionOf = (state) => (isObject(state && state.session) ? state.session : null);

  function sessionLine(state) {
    const session = sessionOf(state);
    if (session === null || activeSessions(state) === 0) return "";
    const label = text(session.label);
    const started = typeof session.startedAt === "number" ? session.startedAt : Date.now();
    const seconds = Math.max(0, Math.floor((Date.now() - started) / 1000));
    if (seconds < 60) return label;
    return label + " \u00b7 " + duration(seconds);
  }

  function pendingLabel(action) {
    const name = { start: "btnStart", stop: "btnStop", restart: "btnRestart" }[action];
    return S(name) + "\u2026";
  }

  function statusLabel(state) {
    if (pending !== null) return pendingLabel(pending);
    const current = status(state);
    if (current === "running") return S("serverRunning");
    if (current === "error") return S("serverError");
    return S("serverStopped");
  }

  // The status card: the first branch that matches wins. While a server action is pending (and the caller does
  // not ask to look past it), the branch is shown in the idle tone with the status label as its heading.
  function resolveCard(state, ignorePending) {
    const current = status(state);
    const p = presence(state);
    let card;
    if (current === "error") {
      let code = server(state).errorCode;
      if (code === null && server(state).portInUse === true) code = "port_in_use";
      if (code === "port_in_use") {
        card = { tone: "error", heading: U("errorPortInUse"), hint: S("portInUse"), action: "retry" };
      } else if (code === "crash_loop") {
        card = { tone: "error", heading: U("errorCrashed"), hint: U("errorHint"), action: "retry" };
      } else {
        card = { tone: "error", heading: U("errorStartFailed"), hint: U("errorHint"), action: "retry" };
      }
    } else if (current !== "running") {
      card = { tone: "idle", heading: S("serverStopped"), hint: U("offHint"), action: "start" };
    } else if (activeSessions(state) > 0) {
      card = { tone: "ok", heading: U("statusTranslating"), hint: sessionLine(state), action: null };
    } else if (p.connectionLost === true) {
      card = { tone: "warn", heading: U("statusLost"), hint: U("lostHint"), action: "meet" };
    } else if (p.extensionDetected === true) {
      card = { tone: "ok", heading: U("statusConnected"), hint: S("extensionHint"), action: "meet" };
    } else if (setup(state).extensionConnected === true) {
      card = { tone: "idle", heading: U("statusWaiting"), hint: U("waitingHint"), action: "meet" };
    } else {
      card = { tone: "idle", heading: U("statusWaiting"), hint: U("companion"), action: "extension" };
    }
    if (pending !== null && !ignorePending) {
      card = { tone: "idle", heading: statusLabel(state), hint: card.hint, action: card.action };
    }
    return card;
  }

  function actionLabel(action) {
    const starting = pending === "start" ? "\u2026" : "";
    if (action === "start") return S("btnStart") + starting;
    if (action === "retry") return U("retry") + starting;
    if (action === "extension") return S("extensionInstallLink");
    if (action === "meet") return U("openMeet");
    return "";
  }

  const TONE_CLASS = { ok: "running", idle: "stopped", warn: "warn", error: "error" };

  // ---- Action errors ----
  function actionErrorText(action, detail) {
    if (action === "logs") return U("logsError");
    const base = S("serverError") || "Action failed";
    const label = S({ start: "btnStart", stop: "btnStop", restart: "btnRestart", logs: "openLogs" }[action]);
    const extra = typeof detail === "string" ? detail.trim() : "";
    if (extra !== "" && extra !== base) return base + ": " + label + " \u2014 " + extra;
    return base + ": " + label;
  }
  function setActionError(action, detail) {
    actionError = { text: actionErrorText(action, detail), action };
  }
  function clearPending() {
    pending = null;
    pendingAccepted = false;
    if (pendingTimer !== null) {
      clearTimeout(pendingTimer);
      pendingTimer = null;
    }
  }

  function settle(state) {
    if (pending === null || !pendingAccepted) return;
    const current = status(state);
    if (current === "error") {
      if (actionError === null) setActionError(pending);
      clearPending();
    } else if (((pending === "start" || pending === "restart") && current === "running") ||
               (pending === "stop" && current === "stopped")) {
      clearPending();
    }
  }

  // ---- Rendering ----
  function render(state, options) {
    if (!isObject(state)) return;
    const previous = last;
    last = state;
    const settling = !(options && options.settle === false);

    // 1. The pending action and errors that have since been answered by the state.
    if (settling) settle(state);
    if (actionError !== null) {
      const current = status(state);
      if (((actionError.action === "start" || actionError.action === "restart") && current === "running") ||
          (actionError.action === "stop" && current === "stopped")) {
        actionError = null;
      }
    }
    // 2. The last session ended: the usage has changed.
    const sessionsEnded = previous !== null && activeSessions(previous) > 0 && activeSessions(state) === 0;

    const root = document.documentElement;
    const code = locale();
    if (root.lang !== code) root.lang = code;
    const dir = isRtl() ? "rtl" : "ltr";
    if (root.dir !== dir) root.dir = dir;

    // 3. Theme and the panels' labels.
    const theme = THEMES.includes(state.theme) ? state.theme : "system";
    if (root.dataset.theme !== theme) root.dataset.theme = theme;
    setText("settingsSummary", S("sectionGeneral"));
    setText("helpSummary", S("sectionHelp"));
    setText("connectionDetailsLabel", U("connectionDetails"));
    setText("themeLabel", U("theme"));
    const themeSelect = $("theme");
    const themeNames = { system: U("themeSystem"), light: U("themeLight"), dark: U("themeDark") };
    for (const option of themeSelect.options) setText2(option, themeNames[option.value]);
    if (themeSelect.value !== theme) themeSelect.value = theme;
    show("section-getting-started", setup(state).firstSubtitle !== true);
    const phase = text(updates(state).phase);
    if (phase === "ready") {
      setText("updateNotice", format(S("btnRestartUpdate"), { version: text(updates(state).version) }));
    }
    show("updateNotice", phase === "ready");

    // 4. Header, headings, footer.
    const logo = $("appLogo");
    const logoUrl = text(state.logoUrl);
    if (logo.getAttribute("src") !== logoUrl) logo.setAttribute("src", logoUrl);
    setText("title", S("title"));
    setText("appVersion", format("v{version}", { version: text(state.appVersion) }));
    setText("h-status", S("sectionStatus"));
    setText("h-getting-started", U("setupGuide"));
    setText("h-updates", S("sectionUpdates"));
    setText("footerCopy", state.platform === "darwin" ? U("closeKeepsMenuBar") : S("closeKeepsTray"));

    // 5. The status card.
    const card = resolveCard(state, false);
    const toneClass = TONE_CLASS[card.tone];
    for (const id of ["serverStatusDot", "serverStatusLine"]) {
      const element = $(id);
      for (const name of Object.values(TONE_CLASS)) element.classList.toggle(name, name === toneClass);
    }
    setText("serverStatusLine", card.heading);
    setText("extensionAutoHint", card.hint);
    show("extensionAutoHint", card.hint !== "");
    setText("technicalStatus", statusLabel(state));
    const voices = obj(sessionOf(state) && sessionOf(state).voices);
    const voicesShown = status(state) === "running" && activeSessions(state) > 0;
    for (const [id, name] of [["voiceIncoming", "incoming"], ["voiceOutgoing", "outgoing"]]) {
      const line = voicesShown ? text(voices[name]) : "";
      setText(id, line);
      show(id, line !== "");
    }
    const next = $("btnNext");
    next.dataset.action = card.action || "";
    setText("btnNext", actionLabel(card.action));
    show("btnNext", card.action !== null);
    next.disabled = pending !== null;
    show("errorActions", card.tone === "error");
    setText("btnErrorLogs", S("openLogs"));
    setText("btnEmailSupport", U("emailSupport"));
    paintCopyLabels();

    // 6. A connection just lost opens the troubleshooting, once for each loss.
    const lost = resolveCard(state, true).tone === "warn";
    if (lost && !lossOpened) {
      $("connectionDetails").open = true;
      $("troubleshooting").open = true;
    }
    lossOpened = lost;

    // 7. Troubleshooting.
    for (const name of ["troubleshootingTitle", "troubleshootingIntro", "troubleshootingStepSamePc",
                        "troubleshootingStepFirewall", "troubleshootingManualPath", "troubleshootingCopyLabel",
                        "troubleshootingLanHint"]) {
      setText(name, S(name));
    }
    setText("troubleshootingUrl", text(state.serverWsUrl));

    // 8. Server controls and the action error.
    const running = status(state) === "running";
    show("btnStart", !running);
    show("btnStop", running);
    for (const [id, action] of [["btnStart", "start"], ["btnStop", "stop"], ["btnRestart", "restart"]]) {
      const name = { start: "btnStart", stop: "btnStop", restart: "btnRestart" }[action];
      setText(id, pending === action ? pendingLabel(action) : S(name));
      $(id).disabled = pending !== null;
    }
    setText("serverActionError", actionError !== null ? actionError.text : "");
    show("serverActionError", actionError !== null && actionError.text !== "");

    // 9. Setup steps: a done step shows its check mark and is hidden.
    const steps = [
      ["stepServerRunning", running],
      ["stepInstallExtension", setup(state).extensionConnected === true],
      ["stepSttReady", setup(state).sttConfigured === true],
      ["stepFirstSubtitle", setup(state).firstSubtitle === true],
    ];
    steps.forEach(([name, done], i) => {
      setText("step" + (i + 1) + "Text", S(name));
      const item = $("step-" + (i + 1));
      setText2(item.querySelector(".mark"), done ? "\u2713" : "\u25cb");
      item.classList.toggle("done", done);
      show("step-" + (i + 1), !done);
    });

    // 10. General settings.
    const settings = obj(state.settings);
    $("cbAutoStart").checked = settings.autoStart === true;
    $("cbStartServerOnLaunch").checked = settings.startServerOnLaunch === true;
    setText("lblAutoStart", S("cbAutoStartLabel"));
    setText("lblStartServerOnLaunch", S("cbStartServerOnLaunchLabel"));
    setText("lblUiLang", S("uiLangLabel"));
    renderLanguages(state);

    // 11. Updates.
    renderUpdates(state, phase);

    // 12. Usage.
    renderUsage();

    // 13. Help.
    setText("lnkWebsite", S("linkWebsite"));
    setText("lnkOpenLogs", S("openLogs"));
    setText("lnkEmail", SUPPORT_ADDRESS);
    setText("helpLogsError", U("logsError"));
    show("helpLogsError", helpLogsFailed);

    // 14. The session line's minute.
    armSessionTimer(state);

    if (sessionsEnded) refreshUsage(false);
  }

  function setText2(element, value) {
    const content = text(value);
    if (element.textContent !== content) element.textContent = content;
  }

  function paintCopyLabels() {
    setText("btnCopyUrl", copyFeedback.url !== null ? copyFeedback.url : S("btnCopyUrl") || "Copy");
    setText("btnCopyDiagnostics", copyFeedback.diagnostics !== null ? copyFeedback.diagnostics : U("copyDiagnostics"));
  }

  // The options are rebuilt only when the pairs changed, so an open select keeps its state while states arrive.
  function renderLanguages(state) {
    const select = $("uiLang");
    const options = Array.isArray(state.uiLangOptions) ? state.uiLangOptions.filter(isObject) : [];
    const pairs = options.map((o) => text(o.value) + ":" + text(o.label)).join("\n");
    if (pairs !== languagePairs) {
      languagePairs = pairs;
      const fresh = options.map((o) => {
        const option = document.createElement("option");
        option.value = text(o.value);
        option.textContent = text(o.label);
        return option;
      });
      select.replaceChildren(...fresh);
    }
    const chosen = typeof state.uiLangStored === "string" ? state.uiLangStored : locale();
    if (select.value !== chosen) select.value = chosen;
  }

  function renderUpdates(state, phase) {
    const u = updates(state);
    const supported = typeof state.updatesSupported === "boolean"
      ? state.updatesSupported
      : state.platform === "win32" || state.platform === "darwin";
    show("updatesWin", supported);
    let line = "";
    if (phase === "idle") line = state.updatesChecked === true ? S("updatePhaseUpToDate") : S("updatePhaseIdle");
    else if (phase === "checking") line = S("updatePhaseChecking");
    else if (phase === "downloading") line = format(S("updatePhaseDownloading"), { percent: number(percentOf(u)) });
    else if (phase === "ready") line = format(S("updatePhaseReady"), { version: "v" + text(u.version) });
    else if (phase === "error") line = S("updatePhaseError");
    else if (phase === "manual") line = format(S("updatePhaseManual"), { version: text(u.version) });
    setText("updatePhaseLine", line);

    const button = $("btnUpdatePrimary");
    if (phase === "ready") setText("btnUpdatePrimary", format(S("btnRestartUpdate"), { version: text(u.version) }));
    else if (phase === "manual") setText("btnUpdatePrimary", S("btnDownloadInstaller"));
    else setText("btnUpdatePrimary", S("btnCheck"));
    button.disabled = phase === "checking" || phase === "downloading" ||
                      (phase === "manual" && text(u.installerUrl) === "");

    show("updateProgress", phase === "downloading");
    const percent = Math.min(100, Math.max(0, percentOf(u)));
    $("updateProgressBar").style.width = percent + "%";
    $("updateProgress").setAttribute("aria-valuenow", String(percent));
    setText("updateError", phase === "error" ? text(u.message) : "");
    show("updateError", phase === "error");
  }

  function percentOf(u) {
    return typeof u.percent === "number" && Number.isFinite(u.percent) ? u.percent : 0;
  }

  function firstOfNextUtcMonth(ms) {
    const d = new Date(ms);
    return Date.UTC(d.getUTCFullYear(), d.getUTCMonth() + 1, 1);
  }

  function renderUsage() {
    setText("btnRefreshUsage", S("sttUsageRefresh"));
    $("btnRefreshUsage").disabled = usage.fetching;
    const answer = usage.last;
    const unauthorized = isObject(answer) && answer.status === "unauthorized";
    const available = isObject(answer) && !unauthorized && Number.isFinite(answer.usedSeconds) &&
                      Number.isFinite(answer.limitSeconds);

    if (available) {
      const left = Math.max(0, answer.limitSeconds - answer.usedSeconds);
      setText("remainingLabel", format(U("remaining"), { time: duration(left) }));
    } else {
      setText("remainingLabel", U("usageUnavailable"));
    }
    show("remainingLabel", !unauthorized);

    const feedback = usage.fetching ? U("usageLoading") : usage.failed ? U("usageError") : "";
    setText("usageFeedback", feedback);
    show("usageFeedback", feedback !== "");

    for (const id of ["sttUsageLabel", "sttUsageProgress", "usageReset", "usageResetNote", "usageUpdated",
                      "usageWarning"]) {
      if (!available) show(id, false);
    }
    if (!available) return;

    const percent = answer.limitSeconds > 0
      ? Math.min(100, Math.max(0, (answer.usedSeconds / answer.limitSeconds) * 100))
      : 100;
    const hours = (seconds) => number(seconds / 3600, { maximumFractionDigits: 1 });
    setText("sttUsageLabel", format(S("sttUsageLabel"), {
      used: hours(answer.usedSeconds), limit: hours(answer.limitSeconds),
    }));
    show("sttUsageLabel", true);
    show("sttUsageProgress", true);
    $("sttUsageProgressBar").style.width = percent + "%";
    $("sttUsageProgress").setAttribute("aria-valuenow", String(Math.round(percent)));

    let reset = null;
    let note = false;
    if (answer.legacyPeriod === true) {
      reset = firstOfNextUtcMonth(usage.fetchedAt);
      note = true;
    } else if (typeof answer.periodEndsAt === "number" && Number.isFinite(answer.periodEndsAt) &&
               answer.periodEndsAt >= 0) {
      reset = answer.periodEndsAt;
      note = answer.periodKind !== "transition";
    }
    if (reset !== null && reset <= Date.now()) reset = null;
    if (reset !== null) {
      const template = U("resetsAt");
      setText("usageReset", format(template, {
        date: dateTime(reset, { year: "numeric", month: "short", day: "numeric", hour: "2-digit", minute: "2-digit" }),
        when: relative(reset, template),
      }));
      setText("usageResetNote", U("resetNote"));
    }
    show("usageReset", reset !== null);
    show("usageResetNote", reset !== null && note);
    setText("usageUpdated", format(U("updatedAt"), {
      time: dateTime(usage.fetchedAt, { hour: "2-digit", minute: "2-digit" }),
    }));
    show("usageUpdated", true);
    setText("usageWarning", U("lowBalance"));
    show("usageWarning", percent >= 80);
  }

  function armSessionTimer(state) {
    if (sessionTimer !== null) {
      clearTimeout(sessionTimer);
      sessionTimer = null;
    }
    const session = sessionOf(state);
    if (session === null || activeSessions(state) === 0) return;
    const started = typeof session.startedAt === "number" ? session.startedAt : Date.now();
    const elapsed = Math.max(0, Date.now() - started);
    sessionTimer = setTimeout(() => {
      sessionTimer = null;
      render(last);
    }, MINUTE_MS - (elapsed % MINUTE_MS));
  }

  // ---- Usage ----
  function refreshUsage(throttled) {
    if (throttled && usage.attemptAt !== null && Date.now() - usage.attemptAt < USAGE_THROTTLE_MS) return;
    if (usage.fetching) {
      if (!throttled) usage.queued = true;
      return;
    }
    usage.fetching = true;
    usage.attemptAt = Date.now();
    render(last);
    const done = (answer) => {
      if (isObject(answer)) {
        usage.last = answer;
        usage.fetchedAt = Date.now();
        usage.failed = false;
      } else {
        usage.failed = true;
      }
      usage.fetching = false;
      render(last);
      if (usage.queued) {
        usage.queued = false;
        refreshUsage(false);
      }
    };
    let call;
    try {
      call = Promise.resolve(vq.fetchSttUsage());
    } catch (e) {
      call = Promise.resolve(null);
    }
    call.then(done, () => done(null));
  }

  function firstUsage() {
    if (usage.attemptAt === null) refreshUsage(false);
  }

  // ---- Commands ----
  // A command that throws counts as a failed answer.
  async function ask(method, ...args) {
    try {
      return await vq[method](...args);
    } catch (error) {
      return null;
    }
  }
  const ok = (answer) => isObject(answer) && answer.ok === true;

  // {"ok":false,"busy":true,"error":…} shows its text on the action error banner; any later answer that is not
  // busy clears such a text.
  function readBusy(answer) {
    if (isObject(answer) && answer.ok === false && answer.busy === true && typeof answer.error === "string" &&
        answer.error !== "") {
      actionError = { text: answer.error, action: "busy" };
      render(last);
    } else if (actionError !== null && actionError.action === "busy") {
      actionError = null;
      render(last);
    }
  }

  async function serverAction(action) {
    if (pending !== null || last === null) return;
    const fromError = status(last) === "error";
    pending = action;
    pendingAccepted = false;
    actionError = null;
    render(last, { settle: false });
    let answer;
    try {
      answer = await vq[action + "Server"]();
    } catch (error) {
      setActionError(action, error && typeof error.message === "string" ? error.message : String(error));
      clearPending();
      render(last);
      return;
    }
    if (!ok(answer)) {
      setActionError(action, isObject(answer) ? answer.error : undefined);
      clearPending();
      render(last);
      return;
    }
    if (answer.cancelled === true) {
      clearPending();
      render(isObject(answer.state) ? answer.state : last);
      return;
    }
    pendingAccepted = true;
    const state = isObject(answer.state) ? answer.state : null;
    // A start from the error status whose answer still says error is kept out, so the old error is not shown
    // as the answer.
    if (state !== null && !(action === "start" && fromError && status(state) === "error")) render(state);
    if (pending === action) {
      pendingTimer = setTimeout(() => {
        pendingTimer = null;
        if (pending !== action) return;
        setActionError(action);
        clearPending();
        render(last);
      }, ACTION_TIMEOUT_MS);
    }
  }

  async function changeSetting(key, value) {
    const answer = await ask("setSetting", key, value);
    readBusy(answer);
    if (!ok(answer)) render(last);
  }

  function open(url) {
    if (typeof url === "string" && url !== "") ask("openExternal", url);
  }

  async function onUpdateButton() {
    if (last === null) return;
    const u = updates(last);
    const phase = text(u.phase);
    if (phase === "idle" || phase === "error") readBusy(await ask("checkForUpdates"));
    else if (phase === "ready") readBusy(await ask("installUpdate"));
    else if (phase === "manual" && text(u.installerUrl) !== "") open(u.installerUrl);
  }

  function feedback(which, label, ms) {
    copyFeedback[which] = label;
    if (copyTimers[which] !== null) clearTimeout(copyTimers[which]);
    copyTimers[which] = setTimeout(() => {
      copyTimers[which] = null;
      copyFeedback[which] = null;
      paintCopyLabels();
    }, ms);
    paintCopyLabels();
  }

  async function copyUrl() {
    if (ok(await ask("copyServerUrl"))) feedback("url", S("copyUrlSuccess") || "Copied!", COPY_FEEDBACK_MS);
  }

  async function copyDiagnostics() {
    if (ok(await ask("copyDiagnostics"))) feedback("diagnostics", U("diagnosticsCopied"), COPY_FEEDBACK_MS);
    else feedback("diagnostics", U("diagnosticsCopyFailed"), COPY_FAILED_MS);
  }

  async function errorLogs() {
    if (ok(await ask("openLogs"))) {
      if (actionError !== null && actionError.action === "logs") actionError = null;
    } else {
      setActionError("logs");
    }
    render(last);
  }

  async function helpLogs() {
    helpLogsFailed = !ok(await ask("openLogs"));
    show("helpLogsError", helpLogsFailed);
  }

  function reveal(id) {
    const section = $(id);
    for (let node = section; node !== null; node = node.parentElement) {
      if (node.tagName === "DETAILS") node.open = true;
    }
    const reduced = window.matchMedia("(prefers-reduced-motion: reduce)").matches;
    section.scrollIntoView({ behavior: reduced ? "auto" : "smooth", block: "start" });
  }

  // ---- Wiring, once at load ----
  const onClick = (id, handler) => $(id).addEventListener("click", handler);
  onClick("btnStart", () => serverAction("start"));
  onClick("btnStop", () => serverAction("stop"));
  onClick("btnRestart", () => serverAction("restart"));
  onClick("btnNext", () => {
    const action = $("btnNext").dataset.action;
    if (action === "start" || action === "retry") serverAction("start");
    else if (action === "extension") open(text(last && last.extensionStoreUrl));
    else if (action === "meet") open(MEETING_HOME);
  });
  onClick("step2Text", () => open(text(last && last.extensionStoreUrl)));
  onClick("btnErrorLogs", errorLogs);
  onClick("btnCopyDiagnostics", copyDiagnostics);
  onClick("btnEmailSupport", () => open(SUPPORT_MAIL_LINK));
  onClick("btnCopyUrl", copyUrl);
  onClick("btnRefreshUsage", () => refreshUsage(false));
  onClick("btnUpdatePrimary", onUpdateButton);
  onClick("updateNotice", async () => readBusy(await ask("installUpdate")));
  onClick("lnkWebsite", () => open(text(last && last.websiteUrl)));
  onClick("lnkOpenLogs", helpLogs);
  onClick("lnkEmail", () => open(SUPPORT_MAIL_LINK));
  $("cbAutoStart").addEventListener("change", (e) => changeSetting("autoStart", e.target.checked));
  $("cbStartServerOnLaunch").addEventListener("change",
                                              (e) => changeSetting("startServerOnLaunch", e.target.checked));
  $("uiLang").addEventListener("change", (e) => {
    if (e.target.value !== "") changeSetting("uiLang", e.target.value);
  });
  const themeSelect = $("theme");
  for (const value of THEMES) {
    const option = document.createElement("option");
    option.value = value;
    themeSelect.append(option);
  }
  themeSelect.addEventListener("change", (e) => changeSetting("theme", e.target.value));
  window.addEventListener("focus", () => refreshUsage(true));
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "visible") refreshUsage(true);
  });

  vq.onState((state) => {
    render(state);
    firstUsage();
  });
  vq.onScrollToUpdates(() => reveal("section-updates"));
  vq.onScrollToStatus(() => reveal("section-status"));
  vq.getState().then((state) => {
    if (isObject(state)) {
      render(state);
      firstUsage();
    }
  });
})();
