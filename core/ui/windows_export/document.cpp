/*
 * Turns the JSON text of the window strings into typed tables and picks the entry for a language.
 * One small reader handles each level of the document and answers nothing at the first wrong
 * shape; `read` passes that on, so a document is taken whole or not at all. `parse_windows_export`
 * reads a text it is given, while `windows_export` reads the embedded one once and keeps the
 * result for the process.
 */
#include "core/ui/windows_export/document.hpp"

#include <limits>
#include <mutex>
#include <optional>

#include "core/i18n/embedded.hpp"
#include "core/json/reader.hpp"
#include "core/log/log.hpp"

namespace desktop_core::ui::windows_export {
namespace {

using Texts = i18n::TextMap;

std::optional<Texts> texts_of(json::Value* value) {
  // A missing member arrives as null and ends the same way as one of the wrong type.
  json::Object* object = value ? value->if_object() : nullptr;
  if (!object) return std::nullopt;
  std::vector<Texts::Entry> entries;
  entries.reserve(object->size());
  for (json::Member& m : *object) {
    std::string* text = m.value.if_string();
    if (!text) return std::nullopt;
    entries.emplace_back(m.key, *text);
  }
  return Texts(entries);
}

std::optional<std::vector<UiLangOption>> options_of(json::Value* value) {
  json::Array* array = value ? value->if_array() : nullptr;
  if (!array) return std::nullopt;
  std::vector<UiLangOption> options;
  options.reserve(array->size());
  for (json::Value& entry : *array) {
    json::Value* code = entry.find("value");
    json::Value* label = entry.find("label");
    std::string* code_text = code ? code->if_string() : nullptr;
    std::string* label_text = label ? label->if_string() : nullptr;
    if (!code_text || !label_text) return std::nullopt;
    // The texts are moved out of the parsed tree, which is why the readers take mutable values:
    // the tree is not read again afterwards.
    options.push_back(UiLangOption{std::move(*code_text), std::move(*label_text)});
  }
  return options;
}

std::optional<WindowStrings> window_strings_of(json::Value& value) {
  if (!value.if_object()) return std::nullopt;
  auto dashboard = texts_of(value.find("dashboard"));
  auto ux = texts_of(value.find("ux"));
  auto options = options_of(value.find("uiLangOptions"));
  // All three parts are required, but each may be empty: {} and [] pass, an absent "ux" does not.
  if (!dashboard || !ux || !options) return std::nullopt;
  return WindowStrings{std::move(*dashboard), std::move(*ux), std::move(*options)};
}

std::optional<WindowsExport> read(std::string_view text) {
  json::Options options;
  options.duplicates = json::Duplicates::refuse;
  // The order by key concerns object members; the picker's entries are an array and keep the order
  // of the document.
  options.order = json::MemberOrder::by_key;
  auto parsed = json::parse(text, options);
  if (!parsed || !parsed->if_object()) return std::nullopt;
  const json::Value* version = parsed->find("version");
  const std::uint64_t* number = version ? version->if_u64() : nullptr;
  json::Value* strings = parsed->find("strings");
  json::Object* languages = strings ? strings->if_object() : nullptr;
  if (!number || *number > std::numeric_limits<std::uint32_t>::max() || !languages) return std::nullopt;

  std::vector<i18n::SortedMap<WindowStrings>::Entry> entries;
  entries.reserve(languages->size());
  for (json::Member& language : *languages) {
    auto window = window_strings_of(language.value);
    // One bad language discards the whole document, the languages already read included.
    if (!window) return std::nullopt;
    entries.emplace_back(std::move(language.key), std::move(*window));
  }
  // Version 2 is refused even when all its strings read well. An empty "strings" object with
  // version 1 is accepted and gives no entries, without an error.
  if (*number != 1) return std::nullopt;
  return WindowsExport{1, i18n::SortedMap<WindowStrings>(std::move(entries))};
}

void report_unusable() { VQ_ERROR(kLogTarget, "desktop windows export unusable; window tables are empty"); }

}  // namespace

WindowsExport parse_windows_export(std::string_view text) {
  if (auto document = read(text)) return std::move(*document);
  report_unusable();
  return WindowsExport{};
}

const WindowsExport& windows_export() {
  static std::once_flag once;
  static WindowsExport document;
  // Local to the call, so it turns true only for the caller that ran the once section, and the
  // error is written once however many callers waited. On failure `document` keeps its defaults.
  bool unusable = false;
  std::call_once(once, [&] {
    auto read_once = read(i18n::embedded::windows_export());
    unusable = !read_once;
    if (read_once) document = std::move(*read_once);
  });
  // Written after the once section that concurrent first callers wait on, so no lock is held across it.
  if (unusable) report_unusable();
  return document;
}

const WindowStrings& empty_window_strings() {
  static const WindowStrings empty;
  return empty;
}

const WindowStrings& select_strings(const WindowsExport& document, std::string_view language) {
  // With only "en" and "de" present, "fr" gets the English entry. The reference points into
  // `document`, so a temporary must not be passed if the result is kept.
  if (const WindowStrings* strings = document.strings.find(language)) return *strings;
  if (const WindowStrings* strings = document.strings.find("en")) return *strings;
  return empty_window_strings();
}

const WindowStrings& select_strings(std::string_view language) { return select_strings(windows_export(), language); }

}  // namespace desktop_core::ui::windows_export
