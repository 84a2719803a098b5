/*
 * Turns the translations text into an Export and keeps one process-wide copy. parse_export parses
 * the JSON, finds the required members, and passes each to a reader that either fills its part or
 * returns an error naming the member's dotted path. The first error ends the work and the
 * half-filled Export is dropped, so callers get a whole document or none. ExportCell runs this
 * once and falls back to an empty Export, and export_ holds the cell for the embedded text.
 */
#include "core/i18n/export.hpp"

#include <atomic>
#include <limits>

#include "core/i18n/embedded.hpp"
#include "core/i18n/languages.hpp"
#include "core/json/reader.hpp"
#include "core/log/log.hpp"

namespace desktop_core::i18n {
namespace {

using Fail = std::unexpected<std::string>;
using Step = std::expected<void, std::string>;

// Members come sorted by key, which is the order the maps keep; a repeated member is refused by the reader.
json::Options reader_options() {
  json::Options options;
  options.duplicates = json::Duplicates::refuse;
  options.order = json::MemberOrder::by_key;
  return options;
}

std::string at_text(std::string_view text, std::size_t offset) {
  const json::LineColumn at = json::line_column(text, offset);
  return " at line " + std::to_string(at.line) + " column " + std::to_string(at.column);
}

// The key written at `offset` (the opening quote of a repeated member's key), decoded.
std::string key_at(std::string_view text, std::size_t offset) {
  // Scans for the closing quote, stepping two characters over a backslash so that an escaped quote
  // does not end the key. For "a\"b" the index goes 1, 2, 4, 5 and stops at the last quote. An
  // unterminated key runs past the end and gives an empty name.
  std::size_t end = offset + 1;
  while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
  if (end >= text.size()) return {};
  // Parsing the quoted slice as a JSON text of its own resolves the escapes, so the error shows
  // the key as it reads, not as it was written.
  auto key = json::parse(text.substr(offset, end + 1 - offset));
  const std::string* decoded = key ? key->if_string() : nullptr;
  return decoded ? *decoded : std::string();
}

std::string reader_error(std::string_view text, const json::ParseError& error) {
  if (error.code == json::ParseCode::repeated_key) {
    return "repeated member `" + key_at(text, error.offset) + "`" + at_text(text, error.offset);
  }
  return std::string(json::as_str(error.code)) + at_text(text, error.offset);
}

// Builds the dotted paths used in errors: "strings" and "en" give "strings.en".
std::string join(std::string_view path, std::string_view name) {
  std::string out(path);
  out.push_back('.');
  out.append(name);
  return out;
}

// Returns the bare unexpected value, which converts to the result type of whichever reader returns
// it, be it a Step or a map.
Fail missing(std::string_view path) { return Fail("missing member `" + std::string(path) + "`"); }
Fail wrong(std::string_view path, std::string_view expected) {
  return Fail("member `" + std::string(path) + "` is not " + std::string(expected));
}

// An object's text members as a sorted map; members arrive sorted and unique.
std::expected<TextMap, std::string> texts_of(json::Value& value, std::string_view path) {
  json::Object* object = value.if_object();
  if (!object) return wrong(path, "an object");
  std::vector<TextMap::Entry> entries;
  entries.reserve(object->size());
  for (json::Member& m : *object) {
    std::string* text = m.value.if_string();
    if (!text) return wrong(join(path, m.key), "a text");
    entries.emplace_back(m.key, *text);
  }
  return TextMap(entries);
}

Step read_version(const json::Value& value, std::uint32_t& out) {
  const std::uint64_t* n = value.if_u64();
  // Without the range check 4294967296 would narrow to 0 and be reported as a version the document
  // does not have.
  if (!n || *n > std::numeric_limits<std::uint32_t>::max()) return wrong("version", "an unsigned 32-bit integer");
  out = static_cast<std::uint32_t>(*n);
  return {};
}

Step read_disabled(json::Value& value, std::vector<std::string>& out) {
  json::Array* array = value.if_array();
  if (!array) return wrong("disabled", "an array of texts");
  out.reserve(array->size());
  for (std::size_t i = 0; i < array->size(); ++i) {
    std::string* text = (*array)[i].if_string();
    // The error names the element by its zero-based index, so a bad third entry is "disabled.2".
    if (!text) return wrong("disabled." + std::to_string(i), "a text");
    out.push_back(std::move(*text));
  }
  return {};
}

Step read_strings(json::Value& value, SortedMap<KeyTexts>& out) {
  json::Object* languages = value.if_object();
  if (!languages) return wrong("strings", "an object");
  std::vector<SortedMap<KeyTexts>::Entry> entries;
  entries.reserve(languages->size());
  for (json::Member& language : *languages) {
    auto texts = texts_of(language.value, join("strings", language.key));
    if (!texts) return Fail(std::move(texts.error()));
    // The key is moved out only now, after join has read it for the path; moving it earlier would
    // blank the name in errors.
    entries.emplace_back(std::move(language.key), std::move(*texts));
  }
  out = SortedMap<KeyTexts>(std::move(entries));
  return {};
}

Step read_voice_status(json::Value& value, SortedMap<VoiceLines>& out) {
  json::Object* languages = value.if_object();
  if (!languages) return wrong("voiceStatus", "an object");
  std::vector<SortedMap<VoiceLines>::Entry> entries;
  entries.reserve(languages->size());
  for (json::Member& language : *languages) {
    const std::string path = join("voiceStatus", language.key);
    json::Object* lines = language.value.if_object();
    if (!lines) return wrong(path, "an object");
    VoiceLines voice;
    // Ties each member name to the field it fills, so both lines pass the same checks. Both are
    // required, and a missing one is reported as, say, "voiceStatus.en.outgoing"; other members
    // are ignored.
    for (auto [name, slot] : {std::pair<std::string_view, std::string*>{"incoming", &voice.incoming},
                              std::pair<std::string_view, std::string*>{"outgoing", &voice.outgoing}}) {
      json::Value* member = lines->find(name);
      if (!member) return missing(join(path, name));
      std::string* text = member->if_string();
      if (!text) return wrong(join(path, name), "a text");
      *slot = std::move(*text);
    }
    entries.emplace_back(std::move(language.key), std::move(voice));
  }
  out = SortedMap<VoiceLines>(std::move(entries));
  return {};
}

}  // namespace

std::expected<Export, ExportError> parse_export(std::string_view text) {
  auto json_error = [](std::string reason) {
    return std::unexpected(ExportError{ExportError::Case::Json, 0, std::move(reason)});
  };
  auto parsed = json::parse(text, reader_options());
  if (!parsed) return json_error(reader_error(text, parsed.error()));
  json::Object* root = parsed->if_object();
  if (!root) return json_error("the document is not an object");

  // Pointers into the parsed document, in the order of kNames; the reads below rely on those
  // positions. All five are looked up before any is read, so a missing member is reported ahead of
  // a wrongly typed one.
  json::Value* members[5] = {};
  constexpr std::string_view kNames[5] = {"version", "disabled", "strings", "voiceStatus", "languageNamesNative"};
  for (std::size_t i = 0; i < 5; ++i) {
    members[i] = root->find(kNames[i]);
    if (!members[i]) return json_error(missing(kNames[i]).error());
  }

  Export out;
  // Each later read runs only while step still holds success, so the error kept is the first in
  // this order.
  Step step = read_version(*members[0], out.version);
  if (step) step = read_disabled(*members[1], out.disabled);
  if (step) step = read_strings(*members[2], out.strings);
  if (step) step = read_voice_status(*members[3], out.voice_status);
  if (step) {
    auto names = texts_of(*members[4], "languageNamesNative");
    if (names) {
      out.language_names_native = std::move(*names);
    } else {
      step = Fail(std::move(names.error()));
    }
  }
  if (!step) return json_error(std::move(step.error()));
  // Checked after the shape, so a document of another version that also lacks a required member is
  // a Json error, not a Version error.
  if (out.version != kSupportedExportVersion) {
    return std::unexpected(ExportError{ExportError::Case::Version, out.version, {}});
  }
  return out;
}

const Export& ExportCell::get() {
  std::optional<std::string> failure;
  bool first = false;
  // Only the thread that runs this section sets its own first, which keeps the log line to one. On
  // failure value_ stays default-built, and nothing writes it afterwards, so the returned
  // reference can be read without a lock.
  std::call_once(once_, [&] {
    first = true;
    auto parsed = parse_export(text_);
    if (parsed) {
      value_ = std::move(*parsed);
    } else {
      failure = parsed.error().display();
    }
  });
  // Logged after the once section, which concurrent first callers wait on: no lock is held across the log call.
  if (first && failure) VQ_ERROR(kLogTarget, "desktop i18n export unusable; falling back to keys", {"error", *failure});
  return value_;
}

const Export& export_() {
  // A function-local static is initialised once even under concurrent first calls, and the
  // embedded text lives as long as the process, as the cell requires.
  static ExportCell cell(embedded::translations());
  return cell.get();
}

}  // namespace desktop_core::i18n
