#pragma once

// The checks of the API host's voice answers before anything of them reaches the extension: the ticket, the
// catalogue and the small JSON error answer. Pure functions; none logs. The preview answer has no reader: its
// bytes go on as they came, once the bridge has checked their type and length.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bridge/frames/reply.hpp"
#include "core/json/plain_object.hpp"
#include "core/json/value.hpp"

namespace desktop_core::bridge::voice {

// The checked ticket: a text of 1 to 2048 characters in a wiping buffer of exactly its length, and the two
// instants (1 to 2^53 - 1) as the service sent them.
using VoiceTicket = json::VoiceTicketAnswer;

// The ticket answer, or none when it is refused as a whole. It is a plain answer (json::read_plain_object: a byte
// order mark and white space before "{", no backslash anywhere, no member named twice, nothing after the object),
// read by the one ticket reader the program has (json::parse_plain_object).
std::optional<VoiceTicket> check_ticket(std::string_view answer);

// One JSON value of any kind: every invalid UTF-8 sequence becomes U+FFFD, a leading U+FEFF is dropped, then the
// strict reader (a repeated member keeps its last value); none when it does not parse.
std::optional<json::Value> parse_json_answer(std::string_view answer);

struct CatalogVoice {
  std::string id;
  std::string vendor;
  std::string name;
  frames::VoiceGender gender = frames::VoiceGender::male;
  std::string_view language;  // the code table's own entry
  bool is_default = false;
};

struct VoiceCatalog {
  frames::CatalogAccess access = frames::CatalogAccess::unavailable;
  std::vector<CatalogVoice> voices;  // at most 200, in the answer's order
  frames::TtsSpeedup tts_speedup = frames::TtsSpeedup::unknown;

  // The catalogue as the reply encoder reads it; `voices` holds the views and must outlive the result.
  frames::CatalogView view(std::vector<frames::CatalogVoiceView>& voices) const;
};

inline constexpr std::size_t kMaxCatalogVoices = 200;

// The elements of `voices` kept, in order: every one but an object whose "language" is a text other than the 35
// codes. Stops at the 201st kept element, so that more than 200 can be told without going on.
std::vector<const json::Value*> filter_catalog_languages(const json::Array& voices);

// The catalogue, or none when it is refused as a whole: access "available" or "unavailable"; voices an array
// whose kept elements (at most 200) are each an object with an id of the voice-id form, a vendor and a name of
// 1 to 64 characters, gender "male" or "female", one of the 35 language codes and a boolean default. ttsSpeedup
// "on" or "off", anything else unknown; it never refuses.
std::optional<VoiceCatalog> check_catalog(const json::Value& answer);

// The host's error code: an object whose "error" is 1 to 64 bytes of a-z, 0-9 and "_", beginning with a-z.
std::optional<std::string> read_error_code(std::string_view answer);

}  // namespace desktop_core::bridge::voice
