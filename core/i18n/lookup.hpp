#pragma once

// Turning a key into the text the user sees: the lookup with its fallbacks, the filling of {name}
// placeholders, the voice status lines of a session, the languages' own names and the web site address.
//
// Each operation has a form over a given Export and one over the process-wide export_(). None fails. Texts answered
// as string_view are borrowed from the Export or are the caller's own argument given back: they live as long as
// both do (the process-wide Export lives for the whole process).

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/i18n/export.hpp"

namespace desktop_core::i18n {

// One (name, value) pair of a placeholder list; a name may come more than once, the last pair winning.
struct Placeholder {
  std::string_view name;
  std::string_view value;
};

// The key's text in `language`, else in "en", else the key itself. Per key, byte for byte.
std::string_view lookup(const Export& texts, std::string_view language, std::string_view key);
std::string_view lookup(std::string_view language, std::string_view key);

// The template with each {name} (name: one or more of A-Z a-z 0-9 _) of a listed name replaced by the value of its
// last pair; anything else, unlisted placeholders included, is copied as it is. Values are never scanned.
std::string fill_placeholders(std::string_view text, std::span<const Placeholder> pairs);
std::string fill_placeholders(std::string_view text, std::initializer_list<Placeholder> pairs);

std::string lookup_and_fill(const Export& texts, std::string_view language, std::string_view key,
                            std::span<const Placeholder> pairs);
std::string lookup_and_fill(std::string_view language, std::string_view key, std::initializer_list<Placeholder> pairs);

enum class VoiceDirection : std::uint8_t { incoming, outgoing };

// The direction's template in the language, else in "en", else "voice_status.line_incoming" or
// "voice_status.line_outgoing".
std::string_view voice_status_line(const Export& texts, std::string_view language, VoiceDirection direction);
std::string_view voice_status_line(std::string_view language, VoiceDirection direction);

enum class VoiceLineKind : std::uint8_t { Studio, StandardLimit, StandardUnavailable, StandardNoVoice, StandardNoLang };

// The kind of a direction's voice line, first match: (studio, "ok"); (standard, "premium_limit"),
// (standard, "no_studio_voice"), (standard, "no_premium_lang"), (standard, "premium_..."); else none.
std::optional<VoiceLineKind> voice_line_kind(std::string_view voice, std::string_view reason);
// The key of the kind's status text ("desktop.ux.voiceStudio", ...).
std::string_view voice_line_key(VoiceLineKind kind);

// The language's own name, else the code as given (no English fallback).
std::string_view native_language_name(const Export& texts, std::string_view code);
std::string_view native_language_name(std::string_view code);

// The product web site's base address, followed by the code and "/" for a supported code other than "en".
std::string website_url(std::string_view language);
// The site's download page of the language: the dashboard's download link and the tray's download entry.
std::string download_url(std::string_view language);

}  // namespace desktop_core::i18n
