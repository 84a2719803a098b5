#pragma once

// The languages the program speaks and the choice of the UI language: the one table of the 35 codes, the
// normalisation of a locale tag, the choice from the stored preference, the system locale and the translations'
// disabled list, and the system locale itself.
//
// Every code answered here is the table's own static text: callers may keep it for the life of the process.

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace desktop_core::store::config {
class ConfigDocument;
}

namespace desktop_core::i18n {

inline constexpr std::string_view kLogTarget = "desktop_core::i18n";

// The fallback language everywhere.
inline constexpr std::string_view kFallbackLanguage = "en";

// The only source of the supported set, in its fixed order.
inline constexpr std::array<std::string_view, 35> SUPPORTED_LANGUAGES = {
    "en", "de", "ru", "uk", "es", "pt", "fr", "it", "pl", "nl", "tr", "ja", "ko", "cs", "sk", "hu", "ro", "bg",
    "el", "sv", "nb", "fi", "da", "hi", "zh", "vi", "hr", "sr", "sl", "lt", "lv", "et", "id", "ar", "he"};

// The table's code equal to `text` (exact, case-sensitive), or none. The two names are one lookup.
std::optional<std::string_view> supported_language(std::string_view text);
std::optional<std::string_view> known_language(std::string_view text);
bool is_supported_language(std::string_view text);

// A supported code for a locale tag, never failing: cut at the first "-" (an underscore does not separate),
// lower-cased, the aliases no/nn -> nb, in -> id, iw -> he; "en" when that is not a supported code.
std::string_view normalize_language_tag(std::string_view tag);

// The stored preference when it is exactly a supported code and not disabled; else the normalised system locale,
// or "en" when that one is disabled. "en" is answered even when it is itself disabled.
std::string_view pick_language(std::span<const std::string> disabled, std::optional<std::string_view> stored,
                               std::string_view system_locale);

// pick_language with the disabled list of the process-wide translations (empty when they are unusable).
std::string_view resolve_language(std::optional<std::string_view> stored, std::string_view system_locale);

// The UI language for a configuration document: its stored uiLang through the document's stored-language check
// (which removes an unsupported code from `document`; callers pass a copy), then as resolve_language.
std::string_view resolve_language_for_document(store::config::ConfigDocument& document,
                                               std::string_view system_locale);

// The user's preferred UI language as a tag ("de-DE"), or empty text. On this system it comes from the first of
// LC_ALL, LC_MESSAGES and LANG that is set, in the hyphen form normalize_language_tag reads ("pt_BR.UTF-8" gives
// "pt-BR"); "C" and "POSIX" (with or without a code set) give empty text. A ScopedSystemLocale replaces it.
std::string system_locale();
// The rule above over the three values.
std::string system_locale_from(std::string_view lc_all, std::string_view lc_messages, std::string_view lang);

// For tests: while one lives, system_locale answers its tag in every thread. Not nested.
class ScopedSystemLocale {
 public:
  explicit ScopedSystemLocale(std::string tag);
  ~ScopedSystemLocale();
  ScopedSystemLocale(const ScopedSystemLocale&) = delete;
  ScopedSystemLocale& operator=(const ScopedSystemLocale&) = delete;
};

}  // namespace desktop_core::i18n
