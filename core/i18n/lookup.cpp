/*
 * Finds text by key through a chain of fallbacks and fills its placeholders, with a few fixed
 * mappings beside it. The forms without an Export pass export_() to the forms that take one, so
 * the rules live in one place. lookup_and_fill joins the two halves: the template from lookup goes
 * into fill_placeholders, which builds a string of its own. The voice status lines and native
 * names use their own tables of the same Export and end in their own last resort. No state is kept
 * here.
 */
#include "core/i18n/lookup.hpp"

#include "build_settings.hpp"
#include "core/i18n/languages.hpp"

namespace desktop_core::i18n {
namespace {

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A pointer keeps a missing key apart from an empty text: a translation that is present but empty
// is answered as it is, without falling back to English.
const std::string_view* text_of(const Export& texts, std::string_view language, std::string_view key) {
  const KeyTexts* keys = texts.strings.find(language);
  return keys ? keys->find(key) : nullptr;
}

}  // namespace

std::string_view lookup(const Export& texts, std::string_view language, std::string_view key) {
  if (const std::string_view* text = text_of(texts, language, key)) return *text;
  if (const std::string_view* text = text_of(texts, kFallbackLanguage, key)) return *text;
  return key;
}

std::string_view lookup(std::string_view language, std::string_view key) { return lookup(export_(), language, key); }

// One pass from left to right, with `pos` at the first character not yet handled. With name=Ann,
// "Hi {name}{" copies "Hi ", appends "Ann" and then copies the lone brace, giving "Hi Ann{".
std::string fill_placeholders(std::string_view text, std::span<const Placeholder> pairs) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t open = text.find('{', pos);
    if (open == std::string_view::npos) break;
    out.append(text, pos, open - pos);
    std::size_t end = open + 1;
    while (end < text.size() && is_name_char(text[end])) ++end;
    // The size test comes before text[end], so an unclosed "{name" at the end of the text is not
    // read past its last character.
    if (end == open + 1 || end == text.size() || text[end] != '}') {
      // Not a placeholder: the brace alone, and what follows is read again as text.
      out.push_back('{');
      // Only the brace is consumed, so a placeholder right behind it still counts: "{{n}" with n=1
      // gives "{1".
      pos = open + 1;
      continue;
    }
    const std::string_view name = text.substr(open + 1, end - open - 1);
    const Placeholder* found = nullptr;
    for (auto it = pairs.rbegin(); it != pairs.rend() && !found; ++it) {
      if (it->name == name) found = &*it;
    }
    if (found) {
      out.append(found->value);
    } else {
      out.append(text, open, end + 1 - open);
    }
    pos = end + 1;
  }
  if (pos < text.size()) out.append(text, pos);
  return out;
}

std::string fill_placeholders(std::string_view text, std::initializer_list<Placeholder> pairs) {
  // The list's array lives until the caller's full expression ends, so the span stays valid for
  // the whole call.
  return fill_placeholders(text, std::span<const Placeholder>(pairs.begin(), pairs.size()));
}

std::string lookup_and_fill(const Export& texts, std::string_view language, std::string_view key,
                            std::span<const Placeholder> pairs) {
  return fill_placeholders(lookup(texts, language, key), pairs);
}

std::string lookup_and_fill(std::string_view language, std::string_view key, std::initializer_list<Placeholder> pairs) {
  return lookup_and_fill(export_(), language, key, std::span<const Placeholder>(pairs.begin(), pairs.size()));
}

std::string_view voice_status_line(const Export& texts, std::string_view language, VoiceDirection direction) {
  const bool incoming = direction == VoiceDirection::incoming;
  // The fallback works per language entry, not per line: an entry with an empty line answers that
  // empty line.
  for (std::string_view code : {language, kFallbackLanguage}) {
    if (const VoiceLines* lines = texts.voice_status.find(code)) return incoming ? lines->incoming : lines->outgoing;
  }
  return incoming ? "voice_status.line_incoming" : "voice_status.line_outgoing";
}

std::string_view voice_status_line(std::string_view language, VoiceDirection direction) {
  return voice_status_line(export_(), language, direction);
}

std::optional<VoiceLineKind> voice_line_kind(std::string_view voice, std::string_view reason) {
  if (voice == "studio") {
    if (reason == "ok") return VoiceLineKind::Studio;
    return std::nullopt;
  }
  if (voice != "standard") return std::nullopt;
  if (reason == "premium_limit") return VoiceLineKind::StandardLimit;
  if (reason == "no_studio_voice") return VoiceLineKind::StandardNoVoice;
  if (reason == "no_premium_lang") return VoiceLineKind::StandardNoLang;
  // The prefix test must follow the exact "premium_limit" test, because that reason matches the
  // prefix too and would end up as StandardUnavailable.
  if (reason.starts_with("premium_")) return VoiceLineKind::StandardUnavailable;
  return std::nullopt;
}

std::string_view voice_line_key(VoiceLineKind kind) {
  switch (kind) {
    case VoiceLineKind::Studio: return "desktop.ux.voiceStudio";
    case VoiceLineKind::StandardLimit: return "desktop.ux.voiceStandardLimit";
    case VoiceLineKind::StandardUnavailable: return "desktop.ux.voiceStandardUnavailable";
    case VoiceLineKind::StandardNoVoice: return "desktop.ux.voiceStandardNoVoice";
    case VoiceLineKind::StandardNoLang: return "desktop.ux.voiceStandardNoLang";
  }
  return "desktop.ux.voiceStudio";
}

std::string_view native_language_name(const Export& texts, std::string_view code) {
  if (const std::string_view* name = texts.language_names_native.find(code)) return *name;
  return code;
}

std::string_view native_language_name(std::string_view code) { return native_language_name(export_(), code); }

// The code is appended directly, so the base address has to end in "/". For "de" the result is the
// base plus "de/", and download_url adds "download/"; "en" and unsupported codes use the bare
// base.
std::string website_url(std::string_view language) {
  std::string url(build_settings::kWebsiteUrl);
  if (is_supported_language(language) && language != kFallbackLanguage) {
    url.append(language);
    url.push_back('/');
  }
  return url;
}

std::string download_url(std::string_view language) { return website_url(language) + "download/"; }

}  // namespace desktop_core::i18n
