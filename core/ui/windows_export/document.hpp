#pragma once

// The window contract: each language's window strings (the dashboard page's labels, its further "ux" labels and
// the language picker's entries), read once from the document generated from the translations at build time.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/i18n/export.hpp"

namespace desktop_core::ui::windows_export {

inline constexpr std::string_view kLogTarget = "desktop_core::ui::windows_export";

struct UiLangOption {
  std::string value;  // the language code
  std::string label;  // the language's own name
  friend bool operator==(const UiLangOption&, const UiLangOption&) = default;
};

struct WindowStrings {
  i18n::TextMap dashboard;
  i18n::TextMap ux;
  std::vector<UiLangOption> ui_lang_options;  // in the picker's order
  friend bool operator==(const WindowStrings&, const WindowStrings&) = default;
};

struct WindowsExport {
  std::uint32_t version = 1;
  i18n::SortedMap<WindowStrings> strings;  // language code -> window strings
  friend bool operator==(const WindowsExport&, const WindowsExport&) = default;
};

// Never fails: a document that is not JSON of the expected shape (a missing, repeated or wrongly typed member
// anywhere), or whose version is not 1, is written as one ERROR "desktop windows export unusable; window tables are
// empty" and answered as version 1 with no strings. Members other than "version" and "strings" are skipped.
WindowsExport parse_windows_export(std::string_view text);

// The process-wide contract, read from the embedded document on the first call (concurrent first callers wait) and
// never reloaded.
const WindowsExport& windows_export();

// The one shared empty window strings (no names, no picker entries), built on first use.
const WindowStrings& empty_window_strings();

// The language's window strings, else those of "en", else the shared empty value. Whole entries: a language
// whose entry lacks a name does not fall back to English for it.
const WindowStrings& select_strings(const WindowsExport& document, std::string_view language);
const WindowStrings& select_strings(std::string_view language);

}  // namespace desktop_core::ui::windows_export
