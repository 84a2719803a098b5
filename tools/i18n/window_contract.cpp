// Build-time generator: the window contract document made from the translations document, and the C++ source that
// embeds both as text. The contract repeats the translations' texts under the page's names, so it is generated,
// never written by hand, and the two cannot drift apart.
//
//   window_contract <translations.json> <ui-lang-labels.json> <contract out> <embedded .cpp out>
//
// Per language the contract holds "dashboard" (the page's labels: each named as the camelCase of its key after
// "desktop.", plus "btnDownloadInstaller" from "desktop.tray.download_installer" and "uiLangLabel" from the labels
// file), "ux" (the keys "desktop.ux.*" without their prefix, but for the "voice*" ones only the core reads) and
// "uiLangOptions" (every language's own name, in the picker's order). A missing text stops the build with its name.

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "core/json/reader.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"

namespace {

namespace json = desktop_core::json;

// The dashboard page's labels.
constexpr std::array<std::string_view, 49> kDashboardNames = {
    "btnCheck", "btnCopyUrl", "btnDownloadInstaller", "btnInstallNow", "btnLater", "btnRestart", "btnRestartUpdate",
    "btnStart", "btnStop", "cbAutoStartLabel", "cbStartServerOnLaunchLabel", "closeKeepsTray", "confirmInstallBody",
    "confirmInstallTitle", "copyUrlSuccess", "extensionHint", "extensionInstallLink", "linkWebsite", "openLogs",
    "portInUse", "sectionGeneral", "sectionHelp", "sectionStatus", "sectionUpdates", "serverError",
    "serverRunning", "serverStopped", "stepFirstSubtitle", "stepInstallExtension", "stepServerRunning",
    "stepSttReady", "sttUsageLabel", "sttUsageRefresh", "title", "troubleshootingCopyLabel",
    "troubleshootingIntro", "troubleshootingLanHint", "troubleshootingManualPath", "troubleshootingStepFirewall",
    "troubleshootingStepSamePc", "troubleshootingTitle", "uiLangLabel", "updatePhaseChecking",
    "updatePhaseDownloading", "updatePhaseError", "updatePhaseIdle", "updatePhaseManual", "updatePhaseReady",
    "updatePhaseUpToDate"};

// The language picker's order: Latin-script names alphabetically with accents disregarded, then Greek, Cyrillic,
// Hebrew, Arabic, Devanagari, Hangul, Chinese and Japanese.
constexpr std::array<std::string_view, 35> kPickerOrder = {
    "id", "cs", "da", "de", "et", "en", "es", "fr", "hr", "it", "lv", "lt", "hu", "nl", "nb", "pl", "pt", "ro",
    "sk", "sl", "sr", "fi", "sv", "vi", "tr", "el", "bg", "ru", "uk", "he", "ar", "hi", "ko", "zh", "ja"};

constexpr std::string_view kPrefix = "desktop.";
constexpr std::string_view kUxPrefix = "desktop.ux.";

struct Failure {
  std::string text;
};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure{"cannot read " + path};
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, std::string_view text) {
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) throw Failure{"cannot write " + temporary};
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) throw Failure{"cannot replace " + path};
}

json::Value read_document(const std::string& path) {
  const std::string text = read_file(path);
  json::Options options;
  options.duplicates = json::Duplicates::refuse;
  options.order = json::MemberOrder::as_read;
  auto parsed = json::parse(text, options);
  if (!parsed) {
    const auto at = json::line_column(text, parsed.error().offset);
    throw Failure{path + ": " + std::string(json::as_str(parsed.error().code)) + " at line " +
                  std::to_string(at.line) + " column " + std::to_string(at.column)};
  }
  if (!parsed->if_object()) throw Failure{path + ": not an object"};
  return std::move(*parsed);
}

const json::Object& object_at(const json::Value& value, std::string_view name, const std::string& where) {
  const json::Value* member = value.find(name);
  const json::Object* object = member ? member->if_object() : nullptr;
  if (!object) throw Failure{where + ": no object \"" + std::string(name) + "\""};
  return *object;
}

const std::string& text_at(const json::Object& object, std::string_view name, const std::string& where) {
  const json::Value* member = object.find(name);
  const std::string* text = member ? member->if_string() : nullptr;
  if (!text) throw Failure{where + ": no text \"" + std::string(name) + "\""};
  return *text;
}

// "btn_restart_update" -> "btnRestartUpdate", "troubleshooting.step_same_pc" -> "troubleshootingStepSamePc".
std::string camel_case(std::string_view words) {
  std::string out;
  bool upper = false;
  for (char c : words) {
    if (c == '_' || c == '.') {
      upper = true;
      continue;
    }
    out.push_back(upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    upper = false;
  }
  return out;
}

json::Value window_strings(std::string_view language, const json::Object& texts, const std::string& picker_label,
                           const json::Array& picker) {
  const std::string where = "translations, language " + std::string(language);
  json::Object dashboard;
  json::Object ux;
  const std::set<std::string_view> dashboard_names(kDashboardNames.begin(), kDashboardNames.end());
  for (const json::Member& m : texts) {
    const std::string* text = m.value.if_string();
    if (!text) throw Failure{where + ": \"" + m.key + "\" is not a text"};
    const std::string_view key = m.key;
    if (!key.starts_with(kPrefix)) continue;
    if (key.starts_with(kUxPrefix)) {
      const std::string_view name = key.substr(kUxPrefix.size());
      if (!name.starts_with("voice")) ux.push_back(std::string(name), *text);
      continue;
    }
    if (key == "desktop.tray.download_installer") {
      dashboard.push_back("btnDownloadInstaller", *text);
      continue;
    }
    const std::string name = camel_case(key.substr(kPrefix.size()));
    if (dashboard_names.contains(name)) dashboard.push_back(name, *text);
  }
  dashboard.push_back("uiLangLabel", picker_label);
  for (std::string_view name : kDashboardNames) {
    if (!dashboard.contains(name)) throw Failure{where + ": no text for the page's \"" + std::string(name) + "\""};
  }
  if (dashboard.size() != kDashboardNames.size()) throw Failure{where + ": a page label comes twice"};
  dashboard.sort_by_key();
  ux.sort_by_key();
  json::Object strings;
  strings.push_back("dashboard", json::Value(std::move(dashboard)));
  strings.push_back("uiLangOptions", json::Value(picker));
  strings.push_back("ux", json::Value(std::move(ux)));
  return json::Value(std::move(strings));
}

std::string contract(const json::Value& translations, const json::Value& labels) {
  const json::Object& all = object_at(translations, "strings", "translations");
  const json::Object& names = object_at(translations, "languageNamesNative", "translations");
  const json::Object* label_texts = labels.if_object();

  json::Array picker;
  for (std::string_view code : kPickerOrder) {
    json::Object option;
    option.push_back("label", text_at(names, code, "translations, languageNamesNative"));
    option.push_back("value", std::string(code));
    picker.emplace_back(std::move(option));
  }

  json::Object languages;
  for (const json::Member& language : all) {
    const json::Object* texts = language.value.if_object();
    if (!texts) throw Failure{"translations: \"strings\" of " + language.key + " is not an object"};
    const std::string& label = text_at(*label_texts, language.key, "ui-lang-labels");
    languages.push_back(language.key, window_strings(language.key, *texts, label, picker));
  }
  // Members in byte order, as the reader keeps them.
  json::Object root;
  root.push_back("strings", json::Value(std::move(languages)));
  root.push_back("version", json::Value(1));
  auto text = json::to_compact(json::Value(std::move(root)));
  if (!text) throw Failure{"the contract cannot be written: " + std::string(json::display(text.error()))};
  return std::move(*text);
}

// A C++ string literal of `text`, one literal per line of it (cut at long lines, never inside a UTF-8 sequence).
std::string literal(std::string_view text) {
  std::string out = "\"";
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (run >= 160 && (c & 0xC0) != 0x80) {
      out += "\"\n    \"";
      run = 0;
    }
    if (c == '"' || c == '\\' || c == '?') {  // '?' too: no trigraph warning can come from a text
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out += "\\n\"\n    \"";
      run = 0;
      continue;
    } else if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\%03o", c);
      out += escaped;
    } else {
      out.push_back(static_cast<char>(c));
    }
    ++run;
  }
  out += "\"";
  return out;
}

std::string embedding(std::string_view translations, std::string_view contract_text) {
  std::ostringstream out;
  out << "// Generated at build time from resources/i18n; do not edit.\n"
         "#include \"core/i18n/embedded.hpp\"\n\n"
         "namespace desktop_core::i18n::embedded {\n"
         "namespace {\n\n"
         "constexpr char kTranslations[] =\n    "
      << literal(translations)
      << ";\n\n"
         "constexpr char kWindowsExport[] =\n    "
      << literal(contract_text)
      << ";\n\n"
         "}  // namespace\n\n"
         "std::string_view translations() { return {kTranslations, sizeof kTranslations - 1}; }\n"
         "std::string_view windows_export() { return {kWindowsExport, sizeof kWindowsExport - 1}; }\n\n"
         "}  // namespace desktop_core::i18n::embedded\n";
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: window_contract <translations.json> <ui-lang-labels.json> <contract out> <.cpp out>\n";
    return 2;
  }
  try {
    const std::string translations_text = read_file(argv[1]);
    const json::Value translations = read_document(argv[1]);
    const json::Value labels = read_document(argv[2]);
    const std::string contract_text = contract(translations, labels);
    write_file(argv[3], contract_text);
    write_file(argv[4], embedding(translations_text, contract_text));
  } catch (const Failure& failure) {
    std::cerr << "window_contract: " << failure.text << "\n";
    return 1;
  }
  return 0;
}
