// The shipped documents as a whole: the translations in all 35 languages and the window contract generated from
// them. Every key in every language, the placeholders of each key, each language in its own script and really
// translated, the picker's names and order, and the contract's texts equal to the translations' texts. The same
// checks must fail on copies with one fault put in.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/i18n/embedded.hpp"
#include "core/i18n/languages.hpp"
#include "core/json/reader.hpp"

namespace {

namespace i18n = desktop_core::i18n;
namespace json = desktop_core::json;
using testing::HasSubstr;
using testing::IsEmpty;

// The size is written out, so a new key needs a new count: one entry too many does not compile,
// and one too few leaves an empty key at the end that every language then reports as missing. The
// key counts in check_translations and check_contract have to follow.
constexpr std::array<std::string_view, 139> kKeys = {
    "desktop.btn_check", "desktop.btn_copy_url", "desktop.btn_install_now", "desktop.btn_later",
    "desktop.btn_restart", "desktop.btn_restart_update", "desktop.btn_start", "desktop.btn_stop",
    "desktop.cb_auto_start_label", "desktop.cb_start_server_on_launch_label", "desktop.close_keeps_tray",
    "desktop.confirm_install_body", "desktop.confirm_install_body_idle", "desktop.confirm_install_title",
    "desktop.copy_url_success", "desktop.extension_hint", "desktop.extension_install_link", "desktop.link_website",
    "desktop.open_logs", "desktop.port_in_use", "desktop.section_general", "desktop.section_help",
    "desktop.section_status", "desktop.section_updates", "desktop.server_error", "desktop.server_running",
    "desktop.server_stopped", "desktop.step_first_subtitle", "desktop.step_install_extension",
    "desktop.step_server_running", "desktop.step_stt_ready", "desktop.stt_usage_label", "desktop.stt_usage_refresh",
    "desktop.title", "desktop.update_phase_checking", "desktop.update_phase_downloading",
    "desktop.update_phase_error", "desktop.update_phase_idle", "desktop.update_phase_manual",
    "desktop.update_phase_ready", "desktop.update_phase_up_to_date", "desktop.ux.cancel",
    "desktop.ux.closeKeepsMenuBar", "desktop.ux.companion", "desktop.ux.confirmAction", "desktop.ux.confirmBody",
    "desktop.ux.confirmTitle", "desktop.ux.connectionDetails", "desktop.ux.copyDiagnostics",
    "desktop.ux.diagnosticsCopied", "desktop.ux.diagnosticsCopyFailed", "desktop.ux.emailSupport",
    "desktop.ux.errorCrashed", "desktop.ux.errorHint", "desktop.ux.errorPortInUse", "desktop.ux.errorStartFailed",
    "desktop.ux.hideToTray", "desktop.ux.logsError", "desktop.ux.lostHint", "desktop.ux.lowBalance",
    "desktop.ux.offHint", "desktop.ux.openMeet", "desktop.ux.remaining", "desktop.ux.resetNote",
    "desktop.ux.resetsAt", "desktop.ux.retry", "desktop.ux.sessionDemo", "desktop.ux.sessionMulti",
    "desktop.ux.setupGuide", "desktop.ux.statusConnected", "desktop.ux.statusLost", "desktop.ux.statusTranslating",
    "desktop.ux.statusWaiting", "desktop.ux.theme", "desktop.ux.themeDark", "desktop.ux.themeLight",
    "desktop.ux.themeSystem", "desktop.ux.trayNotice", "desktop.ux.updatedAt", "desktop.ux.usageError",
    "desktop.ux.usageLoading", "desktop.ux.usageUnavailable", "desktop.ux.voiceStandardLimit",
    "desktop.ux.voiceStandardNoLang", "desktop.ux.voiceStandardNoVoice", "desktop.ux.voiceStandardUnavailable",
    "desktop.ux.voiceStudio", "desktop.ux.waitingHint", "desktop.tray.download_installer",
    "desktop.tray.download_latest", "desktop.tray.fallback_unreadable_status",
    "desktop.tray.fallback_unreadable_tooltip", "desktop.tray.open_dashboard", "desktop.tray.quit",
    "desktop.tray.restart", "desktop.tray.retry", "desktop.tray.safe_mode_status", "desktop.tray.safe_mode_tooltip",
    "desktop.tray.status_failed", "desktop.tray.status_off", "desktop.tray.status_on",
    "desktop.tray.status_translating", "desktop.tray.tooltip_checking", "desktop.tray.tooltip_downloading",
    "desktop.tray.tooltip_error", "desktop.tray.tooltip_off", "desktop.tray.tooltip_on", "desktop.tray.tooltip_ready",
    "desktop.tray.turn_off", "desktop.tray.turn_on", "desktop.tray.update_menu_checking",
    "desktop.tray.update_menu_downloading", "desktop.tray.update_menu_error", "desktop.tray.update_menu_idle",
    "desktop.tray.update_menu_manual", "desktop.tray.update_menu_ready", "desktop.notification.config_recovered",
    "desktop.notification.store_damaged", "desktop.notification.update_downloaded_review",
    "desktop.notification.update_install_cancelled", "desktop.notification.update_install_failed",
    "desktop.migration.busy", "desktop.migration.cleanupMachineMessage", "desktop.migration.cleanupNotNow",
    "desktop.migration.cleanupRemove", "desktop.migration.cleanupTitle", "desktop.migration.cleanupUserMessage",
    "desktop.migration.reinstall", "desktop.migration.stuck", "desktop.troubleshooting.copy_label",
    "desktop.troubleshooting.intro", "desktop.troubleshooting.lan_hint", "desktop.troubleshooting.manual_path",
    "desktop.troubleshooting.step_firewall", "desktop.troubleshooting.step_same_pc", "desktop.troubleshooting.title",
    "desktop.update.error.generic", "desktop.update.error.init_failed", "desktop.update.error.updater_unavailable",
};

// The placeholders each key's text uses; every key not listed uses none.
const std::map<std::string_view, std::set<std::string>> kPlaceholders = {
    {"desktop.btn_restart_update", {"version"}},
    {"desktop.stt_usage_label", {"used", "limit"}},
    {"desktop.update_phase_downloading", {"percent"}},
    {"desktop.update_phase_manual", {"version"}},
    {"desktop.update_phase_ready", {"version"}},
    {"desktop.ux.remaining", {"time"}},
    {"desktop.ux.resetsAt", {"date", "when"}},
    {"desktop.ux.sessionMulti", {"langs", "target"}},
    {"desktop.ux.updatedAt", {"time"}},
    {"desktop.tray.tooltip_downloading", {"percent"}},
    {"desktop.tray.tooltip_ready", {"version"}},
    {"desktop.tray.update_menu_downloading", {"percent"}},
    {"desktop.tray.update_menu_manual", {"version"}},
    {"desktop.tray.update_menu_ready", {"version"}},
    {"desktop.notification.update_downloaded_review", {"version"}},
};

// Keys whose text may be the same as the English one in every language: the product's name.
const std::set<std::string_view> kSameEverywhere = {"desktop.title"};

// Texts the program's own description gives word for word.
const std::map<std::pair<std::string_view, std::string_view>, std::string_view> kVerbatim = {
    {{"en", "desktop.title"}, "Velquarin"},
    {{"en", "desktop.confirm_install_title"}, "Install update now?"},
    {{"en", "desktop.confirm_install_body"},
     "Translation is on. Installing the update turns it off and restarts Velquarin."},
    {{"en", "desktop.confirm_install_body_idle"}, "Installing the update restarts Velquarin."},
    {{"en", "desktop.btn_later"}, "Later"},
    {{"en", "desktop.btn_install_now"}, "Install now"},
    {{"en", "desktop.tray.download_installer"}, "Download the installer from the website"},
    {{"en", "desktop.ux.voiceStudio"}, "studio voice"},
    {{"en", "desktop.ux.voiceStandardLimit"},
     "standard voice — this month's studio voice limit is used up, it returns on the 1st"},
    {{"en", "desktop.ux.sessionMulti"}, "Auto ({langs}) → {target}"},
    {{"ru", "desktop.ux.sessionMulti"}, "Авто ({langs}) → {target}"},
    {{"es", "desktop.ux.sessionDemo"}, "Conversación de prueba"},
};

// Native names that must match exactly. The other languages' names are checked for script and
// forbidden characters, and for being the same in the picker.
const std::map<std::string_view, std::string_view> kQuotedNames = {
    {"en", "English"}, {"de", "Deutsch"},  {"nb", "Norsk (bokmål)"}, {"id", "Bahasa Indonesia"},
    {"cs", "Čeština"}, {"da", "Dansk"},    {"et", "Eesti"},          {"ru", "Русский"},
};

// The picker shows this same order in every window language. It does not follow the codes: id
// (Bahasa Indonesia) stands before cs (Čeština), da (Dansk) and de (Deutsch).
constexpr std::array<std::string_view, 35> kPickerOrder = {
    "id", "cs", "da", "de", "et", "en", "es", "fr", "hr", "it", "lv", "lt", "hu", "nl", "nb", "pl", "pt", "ro",
    "sk", "sl", "sr", "fi", "sv", "vi", "tr", "el", "bg", "ru", "uk", "he", "ar", "hi", "ko", "zh", "ja"};

// The members each language's dashboard object must have, no more and no fewer. Of the 49, 47 come
// from keys through camel_case, btnDownloadInstaller is tied to a tray key by hand, and
// uiLangLabel has no key in the translations at all.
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

// Kana and han are kept apart so that Japanese may use both while kana in a Chinese text is still
// found. `none` marks characters that count neither for nor against a language.
enum class Script { none, latin, greek, cyrillic, hebrew, arabic, devanagari, hangul, han, kana };

// The script of a letter; punctuation, digits, marks and symbols of every block are none.
Script script_of(char32_t c) {
  auto in = [c](char32_t lo, char32_t hi) { return c >= lo && c <= hi; };
  // The gaps at 0xD7 and 0xF7 are the multiplication and division signs. The last range, 0x1E00 to
  // 0x1EFF, holds the accented letters Vietnamese needs.
  if (in('A', 'Z') || in('a', 'z') || c == 0xAA || c == 0xBA || in(0xC0, 0xD6) || in(0xD8, 0xF6) ||
      in(0xF8, 0x24F) || in(0x1E00, 0x1EFF)) {
    return Script::latin;
  }
  if (in(0x386, 0x3FF) || in(0x1F00, 0x1FFF)) return Script::greek;
  if (in(0x400, 0x52F)) return Script::cyrillic;
  if (in(0x5D0, 0x5EA) || in(0x5F0, 0x5F2)) return Script::hebrew;
  // The ranges step over the vowel marks from 0x64B to 0x65F and the digits from 0x660 to 0x669,
  // so a text made only of digits does not pass as Arabic.
  if (in(0x620, 0x64A) || in(0x66E, 0x6D3) || in(0x6FA, 0x6FF) || in(0xFB50, 0xFDFF) || in(0xFE70, 0xFEFC)) {
    return Script::arabic;
  }
  // Vowel signs, the danda and the digits fall outside these ranges. That is enough, because a
  // Hindi word has base letters that are counted.
  if (in(0x904, 0x939) || in(0x958, 0x961)) return Script::devanagari;
  if (in(0xAC00, 0xD7A3) || in(0x1100, 0x11FF) || in(0x3131, 0x318E)) return Script::hangul;
  if (in(0x4E00, 0x9FFF) || in(0x3400, 0x4DBF) || in(0xF900, 0xFAFF)) return Script::han;
  // 0x30FB, the middle dot, is left out as punctuation, while 0x30FC, the long vowel mark, counts
  // as kana.
  if (in(0x3041, 0x3096) || in(0x30A1, 0x30FA) || in(0x30FC, 0x30FF)) return Script::kana;
  return Script::none;
}

// The scripts a language may call its own; a code that is not in the table is taken as Latin. This
// is why sr has to be written in Latin letters here, and why a new language in another script
// needs an entry: without one its own letters would be reported as foreign.
std::set<Script> scripts_of(std::string_view code) {
  static const std::map<std::string_view, std::set<Script>> kOwn = {
      {"ru", {Script::cyrillic}},   {"uk", {Script::cyrillic}}, {"bg", {Script::cyrillic}},
      {"el", {Script::greek}},      {"he", {Script::hebrew}},   {"ar", {Script::arabic}},
      {"hi", {Script::devanagari}}, {"ko", {Script::hangul}},   {"zh", {Script::han}},
      {"ja", {Script::kana, Script::han}}};
  auto it = kOwn.find(code);
  return it == kOwn.end() ? std::set<Script>{Script::latin} : it->second;
}

// Turns UTF-8 into code points, so that the checks can look at whole letters. The input is
// expected to be well formed, as nothing here reports a bad sequence.
std::u32string decode(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length, and the next line keeps its payload bits. For é, the bytes
    // C3 A9, the length is 2 and the payload 3, and the loop then makes (3 << 6) | 0x29 = 0xE9.
    const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    // The second condition stops a sequence cut off at the end from reading past the text. The
    // mask also removes the sign bits a negative char brings along.
    for (std::size_t k = 1; k < n && i + k < text.size(); ++k) c = (c << 6) | (text[i + k] & 0x3F);
    out.push_back(c);
    i += n;
  }
  return out;
}

// The {name} placeholders of a text with their counts.
std::map<std::string, int> placeholders(std::string_view text) {
  // Only braces closed around ASCII letters, digits and underscores count: "{a} {a} {b c}" gives a
  // = 2 and nothing for the last, since the scan stops at the space instead of a closing brace. An
  // empty {} is not counted either.
  std::map<std::string, int> found;
  // The search goes on right after the opening brace and not after the name, so in "{{name}" the
  // second brace is still tried and finds the name.
  for (std::size_t open = text.find('{'); open != std::string_view::npos; open = text.find('{', open + 1)) {
    std::size_t end = open + 1;
    while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_')) ++end;
    if (end > open + 1 && end < text.size() && text[end] == '}') ++found[std::string(text.substr(open + 1, end - open - 1))];
  }
  return found;
}

// Drops the counts, because a translation may repeat a placeholder if its grammar asks for it. The
// voice status lines, where the number matters, compare the counted map instead.
std::set<std::string> names_of(const std::map<std::string, int>& found) {
  std::set<std::string> names;
  for (const auto& [name, count] : found) names.insert(name);
  return names;
}

// What a shown text must not hold: controls (C0, C1, bidirectional and zero-width marks) and markup.
std::string_view forbidden_in(std::string_view text) {
  // This pass works on code points because most of the banned marks take several bytes in UTF-8.
  // Line breaks and tabs lie below 0x20 and are refused as well.
  for (char32_t c : decode(text)) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x61C || (c >= 0x200B && c <= 0x200F) ||
        (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2069) || c == 0xFEFF) {
      return "a control character";
    }
  }
  // Markup is plain ASCII, so bytes are enough here. The condition is written as i + 1 < size
  // because size - 1 would wrap around for an empty text.
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    const char next = text[i + 1];
    // A sign that stands alone is allowed: "a < b" passes and "<b>" does not. The next line works
    // the same way, so "Q & A" passes while "Q&A" is reported as an entity.
    if (text[i] == '<' && (std::isalpha(static_cast<unsigned char>(next)) || next == '/' || next == '!')) return "markup";
    if (text[i] == '&' && (std::isalpha(static_cast<unsigned char>(next)) || next == '#')) return "an entity";
  }
  // An empty view means that nothing was found, and Checker::text tests for exactly that.
  return {};
}

// Gathers problems instead of stopping at the first, so one run shows all that is wrong in a
// document. The tests look for parts of these messages, so a change of wording here has to be made
// there too.
class Checker {
 public:
  std::vector<std::string> problems;

  void fail(std::string text) { problems.push_back(std::move(text)); }

  // The text of `key` in `code`: present, not empty, clean and in the language's script.
  void text(std::string_view code, std::string_view key, const std::string& value, bool script_needed) {
    const std::string where = std::string(code) + " " + std::string(key);
    // The checks go on after an empty value, so where script_needed is set it is reported a second
    // time for having no letter of its script.
    if (value.empty()) fail(where + ": empty");
    if (auto bad = forbidden_in(value); !bad.empty()) fail(where + ": holds " + std::string(bad));
    const std::set<Script> own = scripts_of(code);
    bool has_own = false;
    // A problem is added for each foreign letter and not once per text: 終了する in zh gives two, for
    // す and る, while the two han letters are fine.
    for (char32_t c : decode(value)) {
      const Script s = script_of(c);
      if (s == Script::none) continue;
      has_own = has_own || own.contains(s);
      // Latin letters may appear in any language (the product's and other brands' names); no other foreign ones.
      if (!own.contains(s) && s != Script::latin) fail(where + ": a letter of another script in \"" + value + "\"");
    }
    // Finds what the loop lets through: a Russian entry left wholly in Latin letters holds nothing
    // foreign, yet has no Cyrillic letter. script_needed is false for keys in kSameEverywhere,
    // whose text is allowed to stay Latin.
    if (script_needed && !has_own) fail(where + ": no letter of the language's script in \"" + value + "\"");
  }
};

// A language's texts by key (non-texts are left out, so they read as missing).
std::map<std::string_view, const std::string*> texts_by_key(const json::Value& language) {
  // The views and pointers refer into `language`, which must therefore outlive the map and stay
  // unchanged. It must also be an object, which check_translations makes sure of before it calls
  // this.
  std::map<std::string_view, const std::string*> texts;
  for (const json::Member& m : *language.if_object()) {
    if (const std::string* text = m.value.if_string()) texts.emplace(m.key, text);
  }
  return texts;
}

// Returns the problems found, an empty list meaning that the document passed. It goes through the
// languages one by one and takes the English texts as the measure of whether a text was
// translated.
std::vector<std::string> check_translations(const json::Value& doc) {
  Checker check;
  const json::Value* version = doc.find("version");
  if (!version || !version->if_u64() || *version->if_u64() != 1) check.fail("version is not 1");
  const json::Value* disabled = doc.find("disabled");
  if (!disabled || !disabled->if_array() || !disabled->if_array()->empty()) check.fail("disabled is not empty");
  const json::Value* strings = doc.find("strings");
  const json::Value* voices = doc.find("voiceStatus");
  const json::Value* names = doc.find("languageNamesNative");
  const json::Value* english = strings ? strings->find("en") : nullptr;
  if (!english || !english->if_object() || !voices || !names) {
    check.fail("a top-level member is missing");
    // Ends early because everything below dereferences these members. Later problems are only
    // noted, and the checks go on.
    return check.problems;
  }
  for (const json::Value* table : {strings, voices, names}) {
    // Together with the lookup of each supported code in the loop below, an equal size shows that
    // a table holds these languages and no others.
    if (!table->if_object() || table->if_object()->size() != i18n::SUPPORTED_LANGUAGES.size()) {
      check.fail("a top-level table does not have exactly the 35 languages");
    }
  }

  const std::map<std::string_view, const std::string*> en_texts = texts_by_key(*english);
  for (std::string_view code : i18n::SUPPORTED_LANGUAGES) {
    const std::string lang(code);
    const json::Value* language = strings->find(lang);
    if (!language || !language->if_object()) {
      check.fail(lang + ": no strings");
      // Skips the voice lines and the native name of this language too, so those are not reported
      // until its strings are back.
      continue;
    }
    const std::map<std::string_view, const std::string*> texts = texts_by_key(*language);
    // An unknown extra key shows up only in this count, without its name. If one key is missing
    // and a wrong one stands in its place the count still fits, but the loop below then reports
    // the missing key.
    if (language->if_object()->size() != kKeys.size()) check.fail(lang + ": not exactly the 139 keys");
    for (std::string_view key : kKeys) {
      auto found = texts.find(key);
      // Null stands for an absent key and also for a value that is not a text, since texts_by_key
      // leaves those out.
      const std::string* text = found == texts.end() ? nullptr : found->second;
      const std::string where = lang + " " + std::string(key);
      if (!text) {
        check.fail(where + ": missing");
        continue;
      }
      check.text(code, key, *text, !kSameEverywhere.contains(key));
      auto en_found = en_texts.find(key);
      // Null if English itself lacks the key. The comparison below is then skipped, and the gap is
      // reported once, under en.
      const std::string* en = en_found == en_texts.end() ? nullptr : en_found->second;
      auto listed = kPlaceholders.find(key);
      const std::set<std::string> expected = listed == kPlaceholders.end() ? std::set<std::string>{} : listed->second;
      // Compares sets of names, so a translation may move or repeat placeholders but not drop, add
      // or rename one. A key without an entry in kPlaceholders is expected to have none.
      if (names_of(placeholders(*text)) != expected) check.fail(where + ": placeholders differ from the key's");
      // The script check cannot see an untranslated text in a language that uses Latin letters,
      // such as de or fr; comparing it with the English text does. Only an exact match counts.
      if (code != "en" && en && *en == *text && !kSameEverywhere.contains(key)) {
        check.fail(where + ": the English text");
      }
      if (auto verbatim = kVerbatim.find({code, key}); verbatim != kVerbatim.end() && *text != verbatim->second) {
        check.fail(where + ": not the text given word for word");
      }
    }

    const json::Value* lines = voices->find(lang);
    const json::Value* en_lines = voices->find("en");
    for (const char* direction : {"incoming", "outgoing"}) {
      const json::Value* line = lines ? lines->find(direction) : nullptr;
      const std::string* text = line ? line->if_string() : nullptr;
      const std::string where = lang + " voiceStatus." + direction;
      if (!text) {
        check.fail(where + ": missing");
        continue;
      }
      check.text(code, direction, *text, true);
      // The counted map is compared here: "{status} {status}" gives status = 2 and fails, and so
      // does a line with any further placeholder.
      if (placeholders(*text) != std::map<std::string, int>{{"status", 1}}) check.fail(where + ": not {status} once");
      const json::Value* en_line = en_lines ? en_lines->find(direction) : nullptr;
      if (code != "en" && en_line && en_line->if_string() && *en_line->if_string() == *text) {
        check.fail(where + ": the English text");
      }
    }

    const json::Value* name = names->find(lang);
    const std::string* own_name = name ? name->if_string() : nullptr;
    if (!own_name) {
      check.fail(lang + ": no native name");
      continue;
    }
    check.text(code, "native name", *own_name, true);
    if (auto quoted = kQuotedNames.find(code); quoted != kQuotedNames.end() && *own_name != quoted->second) {
      check.fail(lang + ": native name is not " + std::string(quoted->second));
    }
  }
  // This text is fixed for English alone, so it is checked once, after the loop over the
  // languages.
  const json::Value* en_incoming = voices->find("en") ? voices->find("en")->find("incoming") : nullptr;
  if (!en_incoming || !en_incoming->if_string() || *en_incoming->if_string() != "Translation for you: {status}") {
    check.fail("en voiceStatus.incoming: not the text given word for word");
  }
  return check.problems;
}

// "btn_restart_update" -> "btnRestartUpdate": the page's name of a key after "desktop.".
std::string camel_case(std::string_view words) {
  std::string out;
  bool upper = false;
  for (char c : words) {
    // A separator is dropped and raises the next letter. The dot counts as one too, so
    // "troubleshooting.step_same_pc" becomes "troubleshootingStepSamePc".
    if (c == '_' || c == '.') {
      upper = true;
      continue;
    }
    out.push_back(upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
    upper = false;
  }
  return out;
}

// Checks the window contract against the translations: it rebuilds which key stands behind each
// name on the page, then compares every language's texts, label and picker. `translations` must
// have its languageNamesNative member, which the picker check reads directly.
std::vector<std::string> check_contract(const json::Value& contract, const json::Value& translations) {
  Checker check;
  const json::Value* version = contract.find("version");
  if (!version || !version->if_u64() || *version->if_u64() != 1) check.fail("contract version is not 1");
  if (contract.find("cases")) check.fail("the contract carries cases");
  const json::Value* all = contract.find("strings");
  if (!all || !all->if_object() || all->if_object()->size() != i18n::SUPPORTED_LANGUAGES.size()) {
    check.fail("the contract does not have exactly the 35 languages");
    return check.problems;
  }
  // The page's name of each key it shows, and the key of each ux name.
  std::map<std::string, std::string> dashboard_keys{{"btnDownloadInstaller", "desktop.tray.download_installer"}};
  std::map<std::string, std::string> ux_keys;
  // Sorts the keys by their form. Those under desktop.ux. keep their own names, those with a
  // single dot or under troubleshooting get camel-case names, and the rest, such as tray and
  // migration keys, are not on the page. The tray key of btnDownloadInstaller would be passed over
  // as well, which is why it is put in beforehand.
  for (std::string_view key : kKeys) {
    if (key.starts_with("desktop.ux.")) {
      // 11 is the length of "desktop.ux.". The five voice texts are left out because the
      // contract's ux object does not carry them.
      if (!key.substr(11).starts_with("voice")) ux_keys[std::string(key.substr(11))] = std::string(key);
    } else if (std::count(key.begin(), key.end(), '.') == 1 || key.starts_with("desktop.troubleshooting.")) {
      // 8 is the length of "desktop.", so desktop.btn_copy_url is cut to btn_copy_url and becomes
      // btnCopyUrl.
      const std::string name = camel_case(key.substr(8));
      // Not every key of this form is shown: desktop.confirm_install_body_idle becomes
      // confirmInstallBodyIdle, which is not in the list, and is passed over.
      if (std::find(kDashboardNames.begin(), kDashboardNames.end(), name) != kDashboardNames.end()) {
        dashboard_keys[name] = std::string(key);
      }
    }
  }
  // Guards the mapping itself, since a name without a key would otherwise never be compared. The
  // dashboard needs 49 - 1 = 48 keys, uiLangLabel having none, and ux needs the 47 desktop.ux.
  // keys less the five voice ones, which is 42.
  if (dashboard_keys.size() != kDashboardNames.size() - 1 || ux_keys.size() != 42) {
    check.fail("the page's names do not cover the keys");
  }
  // Stays null if English has no label, and the comparison further down is then skipped.
  const json::Value* en_label = all->find("en") ? all->find("en")->find("dashboard") : nullptr;
  en_label = en_label ? en_label->find("uiLangLabel") : nullptr;
  for (std::string_view code : i18n::SUPPORTED_LANGUAGES) {
    const std::string lang(code);
    const json::Value* window = all->find(lang);
    const json::Value* texts = translations.find("strings") ? translations.find("strings")->find(lang) : nullptr;
    const json::Value* dashboard = window ? window->find("dashboard") : nullptr;
    const json::Value* ux = window ? window->find("ux") : nullptr;
    const json::Value* options = window ? window->find("uiLangOptions") : nullptr;
    if (!texts || !dashboard || !dashboard->if_object() || !ux || !ux->if_object() || !options || !options->if_array()) {
      check.fail(lang + ": an incomplete window strings entry");
      continue;
    }
    // The sizes catch names that do not belong; `same` and the label check below catch those that
    // are missing.
    if (dashboard->if_object()->size() != kDashboardNames.size() || ux->if_object()->size() != ux_keys.size()) {
      check.fail(lang + ": not exactly the page's names");
    }
    // Defined inside the loop because it uses this language's `texts` and `lang`. A name missing
    // on either side is reported just like a text that differs.
    auto same = [&](const json::Value* names, const std::map<std::string, std::string>& keys) {
      for (const auto& [name, key] : keys) {
        const json::Value* shown = names->find(name);
        const json::Value* text = texts->find(key);
        if (!shown || !text || *shown != *text) check.fail(lang + " " + name + ": not the text of " + key);
      }
    };
    same(dashboard, dashboard_keys);
    same(ux, ux_keys);
    // The label exists in the contract alone, so there is no text to compare it with. It gets the
    // general text checks and must differ from the English one.
    const json::Value* label = dashboard->find("uiLangLabel");
    if (!label || !label->if_string()) {
      check.fail(lang + ": no uiLangLabel");
    } else {
      check.text(code, "uiLangLabel", *label->if_string(), true);
      if (code != "en" && en_label && *en_label == *label) check.fail(lang + " uiLangLabel: the English text");
    }
    const json::Array& picker = *options->if_array();
    if (picker.size() != kPickerOrder.size()) check.fail(lang + ": not 35 picker entries");
    // Runs over the shorter of the two lengths, so a picker of the wrong size, already reported
    // above, is still compared as far as it goes without reading past its end.
    for (std::size_t i = 0; i < std::min(picker.size(), kPickerOrder.size()); ++i) {
      const std::string picked(kPickerOrder[i]);
      const json::Value* value = picker[i].find("value");
      const json::Value* shown = picker[i].find("label");
      // Each entry shows a language's name in that language itself, so the labels are the same
      // whichever language the window uses.
      const json::Value* name = translations.find("languageNamesNative")->find(picked);
      if (!value || *value != json::Value(picked)) check.fail(lang + ": picker entry " + std::to_string(i) + " is not " + picked);
      if (!shown || !name || *shown != *name) check.fail(lang + ": picker label of " + picked + " is not its native name");
    }
  }
  return check.problems;
}

json::Value read(std::string_view text) {
  json::Options options;
  // Refusing repeated members is what lets the checks take an object's size and a lookup of each
  // key as proof that it has exactly those keys.
  options.duplicates = json::Duplicates::refuse;
  options.order = json::MemberOrder::as_read;
  auto parsed = json::parse(text, options);
  // EXPECT is used because ASSERT cannot stand in a function that returns a value. After a failed
  // parse the test goes on with a default value.
  EXPECT_TRUE(parsed) << "the document is not JSON without repeated members";
  return parsed ? std::move(*parsed) : json::Value();
}

// Gives access to the document itself, so that a case can change it in place. Nothing is checked
// on the way, so `code` must be a language the document has.
json::Value& texts_of(json::Value& doc, std::string_view code) { return *doc.find("strings")->find(code); }

// Comparing the whole list with an empty one makes a failure print every problem at once.
TEST(ShippedDocuments, PassEveryCheck) {
  const json::Value translations = read(i18n::embedded::translations());
  const json::Value contract = read(i18n::embedded::windows_export());
  EXPECT_THAT(check_translations(translations), IsEmpty());
  EXPECT_THAT(check_contract(contract, translations), IsEmpty());
}

// Shows that the checks can fail at all: each case puts one fault into a good document and names
// the problem it must lead to.
TEST(ShippedDocuments, ChecksCatchACopyWithOneFault) {
  const json::Value shipped = read(i18n::embedded::translations());
  struct Case {
    const char* name;
    // A plain function pointer, which the lambdas below convert to because they capture nothing.
    void (*put_fault)(json::Value&);
    const char* problem;
  };
  for (const Case& c : {
           Case{"one key missing in one language",
                [](json::Value& doc) { texts_of(doc, "fr").if_object()->erase("desktop.tray.quit"); },
                "fr desktop.tray.quit: missing"},
           Case{"one placeholder dropped",
                [](json::Value& doc) {
                  *texts_of(doc, "de").find("desktop.update_phase_ready")->if_string() = "Update bereit.";
                },
                "de desktop.update_phase_ready: placeholders differ from the key's"},
           Case{"English in ja",
                [](json::Value& doc) {
                  *texts_of(doc, "ja").find("desktop.btn_start") = *texts_of(doc, "en").find("desktop.btn_start");
                },
                "ja desktop.btn_start: the English text"},
           Case{"Cyrillic in sr",
                [](json::Value& doc) { *texts_of(doc, "sr").find("desktop.tray.quit") = json::Value("Изађи"); },
                "sr desktop.tray.quit: a letter of another script"},
           Case{"kana in zh",
                [](json::Value& doc) { *texts_of(doc, "zh").find("desktop.tray.quit") = json::Value("終了する"); },
                "zh desktop.tray.quit: a letter of another script"},
           Case{"a right-to-left mark in he",
                [](json::Value& doc) {
                  *texts_of(doc, "he").find("desktop.tray.quit") = json::Value("\u200F" "יציאה");
                },
                "he desktop.tray.quit: holds a control character"},
           Case{"markup in it",
                [](json::Value& doc) { *texts_of(doc, "it").find("desktop.tray.quit") = json::Value("<b>Esci</b>"); },
                "it desktop.tray.quit: holds markup"},
           Case{"{status} twice",
                [](json::Value& doc) {
                  *doc.find("voiceStatus")->find("pl")->find("incoming") = json::Value("{status} {status}");
                },
                "pl voiceStatus.incoming: not {status} once"},
       }) {
    // A fresh copy for each case, so that one fault cannot cause or hide the problem another case
    // waits for.
    json::Value copy = shipped;
    c.put_fault(copy);
    // Looks for one matching problem among possibly several: removing a key from fr also makes its
    // count 138 instead of 139. Part of the message is enough, as some messages end by quoting the
    // text.
    EXPECT_THAT(check_translations(copy), testing::Contains(HasSubstr(c.problem))) << c.name;
  }
}

TEST(ShippedDocuments, ContractChecksCatchADriftedText) {
  const json::Value translations = read(i18n::embedded::translations());
  // Only the contract is changed, while the translations stay as shipped. "Los" is an ordinary
  // Latin text that the general checks would accept, so the drift can be seen only by comparing
  // the two documents.
  json::Value contract = read(i18n::embedded::windows_export());
  *contract.find("strings")->find("de")->find("dashboard")->find("btnStart") = json::Value("Los");
  EXPECT_THAT(check_contract(contract, translations),
              testing::Contains(HasSubstr("de btnStart: not the text of desktop.btn_start")));
}

}  // namespace
