// Where the page's tests find what the build made: the page files as built, the state texts the core's view
// wrote, the link rules' shared cases, and this build's link settings. CTest hands these in by environment.

import fs from "node:fs";
import path from "node:path";

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set; run the page tests through ctest`);
  return value;
}

export const pageDir = () => required("VQ_PAGE_DIR");

export function adapterSource() {
  return fs.readFileSync(path.join(required("VQ_PAGE_SOURCE_DIR"), "page-adapter.js"), "utf8");
}

export function builtAdapter() {
  return fs.readFileSync(path.join(pageDir(), "page-adapter.js"), "utf8");
}

// The link values as the link rules' case file names them.
export function buildLinkValues() {
  return {
    siteHost: required("VQ_SITE_HOST"),
    supportMailLink: required("VQ_SUPPORT_MAIL_LINK"),
    storePage: required("VQ_EXTENSION_STORE_URL"),
    meetingHome: required("VQ_MEETING_HOME_URL"),
  };
}

// What the build does to a page script: each link setting put into its placeholder, escaped for a string.
export function configureScript(text, values) {
  const escape = (value) => value.replaceAll("\\", "\\\\").replaceAll('"', '\\"');
  return text
    .replaceAll("@VQ_PAGE_SITE_HOST@", escape(values.siteHost))
    .replaceAll("@VQ_PAGE_SUPPORT_MAIL_LINK@", escape(values.supportMailLink))
    .replaceAll("@VQ_PAGE_EXTENSION_STORE_URL@", escape(values.storePage))
    .replaceAll("@VQ_PAGE_MEETING_HOME_URL@", escape(values.meetingHome));
}

export function linkCases() {
  return JSON.parse(fs.readFileSync(required("VQ_LINK_RULE_CASES"), "utf8"));
}

// The dashboard state texts of the core's view, by id (index.json lists them).
export function stateTexts() {
  const dir = required("VQ_DASHBOARD_STATE_TEXTS");
  const ids = JSON.parse(fs.readFileSync(path.join(dir, "index.json"), "utf8"));
  const texts = new Map();
  for (const id of ids) texts.set(id, fs.readFileSync(path.join(dir, id + ".json"), "utf8"));
  return texts;
}
