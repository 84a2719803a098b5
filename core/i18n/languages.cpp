/*
 * Reduces a stored preference, a disabled list and a system locale to one code of the language
 * table. The locale starts in the override slot or the environment, becomes a hyphenated tag in
 * system_locale_from, and a caller hands it on to pick_language, which normalises it only when the
 * stored choice does not serve. The override slot is the one piece of mutable state, read and
 * written under its mutex.
 */
#include "core/i18n/languages.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "core/i18n/export.hpp"
#include "core/store/config.hpp"

namespace desktop_core::i18n {
namespace {

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string_view(value) : std::string_view();
}

bool disabled_in(std::span<const std::string> disabled, std::string_view code) {
  return std::find(disabled.begin(), disabled.end(), code) != disabled.end();
}

struct LocaleOverride {
  std::mutex mutex;
  std::optional<std::string> tag;  // guarded by mutex
};
// A function-local static is built on first use, with initialisation that is safe across threads.
LocaleOverride& locale_override() {
  static LocaleOverride slot;
  return slot;
}

}  // namespace

std::optional<std::string_view> supported_language(std::string_view text) {
  for (std::string_view code : SUPPORTED_LANGUAGES) {
    // Answers the table's element, not `text`: normalize_language_tag passes a view of a local
    // array, which would dangle if it came back.
    if (code == text) return code;
  }
  return std::nullopt;
}

std::optional<std::string_view> known_language(std::string_view text) { return supported_language(text); }

bool is_supported_language(std::string_view text) { return supported_language(text).has_value(); }

std::string_view normalize_language_tag(std::string_view tag) {
  const std::string_view primary = tag.substr(0, tag.find('-'));
  // No code of the table is longer than two letters; a longer subtag never matches, so it is not copied.
  if (primary.size() != 2) return kFallbackLanguage;
  char code[2] = {lower_ascii(primary[0]), lower_ascii(primary[1])};
  std::string_view lowered(code, 2);
  // The aliases are applied before the table lookup, since none of them is in the table and each
  // would otherwise become "en". "nn-NO" is cut to "nn" and turned into "nb".
  if (lowered == "no" || lowered == "nn") lowered = "nb";
  if (lowered == "in") lowered = "id";
  if (lowered == "iw") lowered = "he";
  return supported_language(lowered).value_or(kFallbackLanguage);
}

std::string_view pick_language(std::span<const std::string> disabled, std::optional<std::string_view> stored,
                               std::string_view system_locale) {
  // A disabled preference falls through to the system locale, not straight to "en": stored "de",
  // with "de" disabled and locale "fr-FR", gives "fr".
  if (stored && !stored->empty()) {
    if (auto code = supported_language(*stored); code && !disabled_in(disabled, *code)) return *code;
  }
  const std::string_view code = normalize_language_tag(system_locale);
  return disabled_in(disabled, code) ? kFallbackLanguage : code;
}

std::string_view resolve_language(std::optional<std::string_view> stored, std::string_view system_locale) {
  return pick_language(export_().disabled, stored, system_locale);
}

std::string_view resolve_language_for_document(store::config::ConfigDocument& document,
                                               std::string_view system_locale) {
  const std::optional<std::string> stored = document.checked_ui_lang(is_supported_language);
  return resolve_language(stored ? std::optional<std::string_view>(*stored) : std::nullopt, system_locale);
}

std::string system_locale_from(std::string_view lc_all, std::string_view lc_messages, std::string_view lang) {
  for (std::string_view value : {lc_all, lc_messages, lang}) {
    // An empty variable counts as unset and the search goes on, whereas "C" ends it: LC_ALL "C"
    // with LANG "de_DE" gives empty text.
    if (value.empty()) continue;
    if (value == "C" || value == "POSIX" || value.starts_with("C.") || value.starts_with("POSIX.")) return {};
    // "pt_BR.UTF-8@euro": the code set and modifier go, the underscore becomes the tag's hyphen.
    std::string tag;
    for (char c : value) {
      if (c == '.' || c == '@') break;
      tag.push_back(c == '_' ? '-' : c);
    }
    return tag;
  }
  return {};
}

std::string system_locale() {
  {
    // The tag is copied out under the lock, and the block's end releases the lock before the
    // environment is read.
    LocaleOverride& slot = locale_override();
    std::lock_guard guard(slot.mutex);
    if (slot.tag) return *slot.tag;
  }
  return system_locale_from(env_or_empty("LC_ALL"), env_or_empty("LC_MESSAGES"), env_or_empty("LANG"));
}

ScopedSystemLocale::ScopedSystemLocale(std::string tag) {
  LocaleOverride& slot = locale_override();
  std::lock_guard guard(slot.mutex);
  slot.tag = std::move(tag);
}

ScopedSystemLocale::~ScopedSystemLocale() {
  LocaleOverride& slot = locale_override();
  std::lock_guard guard(slot.mutex);
  slot.tag.reset();
}

}  // namespace desktop_core::i18n
