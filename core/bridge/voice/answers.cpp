/*
 * Turns the voice answers of the API host into checked values, or into none when a rule is broken.
 * A catalogue is first filtered by language and then checked voice by voice, so an unknown
 * language costs one entry while another fault in a kept entry refuses the whole answer. Error
 * answers are parsed leniently as to UTF-8 and then reduced to a short code. The checks keep no
 * state between calls.
 */
#include "core/bridge/voice/answers.hpp"

#include "core/ipc/wire/readers.hpp"
#include "core/json/reader.hpp"
#include "core/util/utf8.hpp"

namespace desktop_core::bridge::voice {

namespace {

constexpr std::size_t kMaxNameChars = 64;
constexpr std::size_t kMaxErrorCodeBytes = 64;

// Valid UTF-8 (the reader checked it): every byte but a continuation byte starts a character.
std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  // Continuation bytes have the form 10xxxxxx. For "é", bytes C3 A9, C3 counts and A9 does not,
  // which gives one character.
  for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return count;
}

// Null both for a missing member and for one that is not a string. The pointer leads into the
// object and is valid only as long as that is.
const std::string* text_of(const json::Object& object, std::string_view name) {
  const json::Value* value = object.find(name);
  return value != nullptr ? value->if_string() : nullptr;
}

std::optional<std::string> short_text(const json::Object& object, std::string_view name) {
  const std::string* text = text_of(object, name);
  // The limit is in characters, not bytes: 64 two-byte letters take 128 bytes and still pass.
  if (text == nullptr || text->empty() || char_count(*text) > kMaxNameChars) return std::nullopt;
  return *text;
}

// All or nothing: the first field that fails its check ends the reading, so a half-filled voice is
// never returned.
std::optional<CatalogVoice> check_voice(const json::Value& element) {
  const json::Object* object = element.if_object();
  if (object == nullptr) return std::nullopt;
  CatalogVoice voice;
  auto id = ipc::wire::read_voice_id_field(*object, "id");
  if (!id) return std::nullopt;
  voice.id = std::string(*id);
  auto vendor = short_text(*object, "vendor");
  if (!vendor) return std::nullopt;
  voice.vendor = std::move(*vendor);
  auto name = short_text(*object, "name");
  if (!name) return std::nullopt;
  voice.name = std::move(*name);
  const std::string* gender = text_of(*object, "gender");
  if (gender == nullptr || (*gender != "male" && *gender != "female")) return std::nullopt;
  voice.gender = *gender == "male" ? frames::VoiceGender::male : frames::VoiceGender::female;
  auto language = ipc::wire::read_language_field(*object);
  if (!language) return std::nullopt;
  voice.language = *language;
  auto is_default = ipc::wire::read_bool(*object, "default");
  if (!is_default) return std::nullopt;
  voice.is_default = *is_default;
  return voice;
}

}  // namespace

std::optional<VoiceTicket> check_ticket(std::string_view answer) { return json::parse_plain_object(answer); }

std::optional<json::Value> parse_json_answer(std::string_view answer) {
  // Kept in a local because the view below points into it until parsing is done.
  std::string text = util::utf8::lossy(answer);
  std::string_view rest = text;
  if (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
  auto parsed = json::parse(rest);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

frames::CatalogView VoiceCatalog::view(std::vector<frames::CatalogVoiceView>& out) const {
  // Emptied first so that a caller can reuse the vector; a view made from it earlier must no
  // longer be used.
  out.clear();
  out.reserve(voices.size());
  for (const CatalogVoice& voice : voices) {
    out.push_back({voice.id, voice.vendor, voice.name, voice.gender, voice.language, voice.is_default});
  }
  return {access, out, tts_speedup};
}

std::vector<const json::Value*> filter_catalog_languages(const json::Array& voices) {
  std::vector<const json::Value*> kept;
  for (const json::Value& element : voices) {
    if (const json::Object* object = element.if_object()) {
      const std::string* language = text_of(*object, "language");
      // Only a text that is no known code is skipped. A missing or non-string language is kept on
      // purpose, so that check_voice refuses the catalogue for it.
      if (language != nullptr && !ipc::wire::read_language_field(*object)) continue;
    }
    kept.push_back(&element);
    if (kept.size() > kMaxCatalogVoices) break;
  }
  return kept;
}

std::optional<VoiceCatalog> check_catalog(const json::Value& answer) {
  const json::Object* object = answer.if_object();
  if (object == nullptr) return std::nullopt;
  VoiceCatalog catalog;
  const std::string* access = text_of(*object, "access");
  if (access == nullptr || (*access != "available" && *access != "unavailable")) return std::nullopt;
  catalog.access = *access == "available" ? frames::CatalogAccess::available : frames::CatalogAccess::unavailable;
  const json::Value* voices = object->find("voices");
  const json::Array* array = voices != nullptr ? voices->if_array() : nullptr;
  if (array == nullptr) return std::nullopt;
  const std::vector<const json::Value*> kept = filter_catalog_languages(*array);
  // The limit counts kept entries: 230 elements of which 40 have an unknown language leave 190 and
  // pass.
  if (kept.size() > kMaxCatalogVoices) return std::nullopt;
  catalog.voices.reserve(kept.size());
  for (const json::Value* element : kept) {
    auto voice = check_voice(*element);
    if (!voice) return std::nullopt;
    catalog.voices.push_back(std::move(*voice));
  }
  // Any other text, or no text at all, leaves the default, unknown.
  if (const std::string* speedup = text_of(*object, "ttsSpeedup")) {
    if (*speedup == "on") catalog.tts_speedup = frames::TtsSpeedup::on;
    if (*speedup == "off") catalog.tts_speedup = frames::TtsSpeedup::off;
  }
  return catalog;
}

std::optional<std::string> read_error_code(std::string_view answer) {
  const std::optional<json::Value> parsed = parse_json_answer(answer);
  const json::Object* object = parsed ? parsed->if_object() : nullptr;
  const std::string* code = object != nullptr ? text_of(*object, "error") : nullptr;
  // The empty case must be ruled out before front() is called below.
  if (code == nullptr || code->empty() || code->size() > kMaxErrorCodeBytes) return std::nullopt;
  // A digit or "_" may follow but not lead: "http_403" passes, "403_http" does not.
  if (code->front() < 'a' || code->front() > 'z') return std::nullopt;
  for (char c : *code) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return std::nullopt;
  }
  return *code;
}

}  // namespace desktop_core::bridge::voice
