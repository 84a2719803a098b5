/*
 * Turns the text of config.json into a ConfigDocument and back. Loading parses the text into a
 * tree and moves each known member out of the root, so whatever is left over becomes the
 * document's other members and survives the next save. Saving runs one writer template twice,
 * first to count the bytes and then to fill a buffer of that size, so both passes must produce the
 * same output. The auth token takes its own path, from the parsed tree into a secret buffer, with
 * the tree's string wiped straight after. The remaining methods copy, query or edit a loaded
 * document in memory.
 */
#include "core/store/config.hpp"

#include <cstring>

#include <fmt/format.h>

#include "core/json/reader.hpp"
#include "core/log/log.hpp"

namespace desktop_core::store::config {

namespace {

constexpr std::string_view kExpectedInteger = "a non-negative integer";
constexpr std::string_view kExpectedString = "a string";
constexpr std::string_view kExpectedObject = "an object";

ConfigLoadError wrong_type(std::string_view key, std::string_view expected) {
  ConfigLoadError e;
  e.error = ConfigLoadError::Case::WrongType;
  e.key = std::string(key);
  e.expected = std::string(expected);
  return e;
}

ConfigLoadError simple(ConfigLoadError::Case c) {
  ConfigLoadError e;
  e.error = c;
  return e;
}

// The end-of-input flag is tested before the code, so text cut off in the middle of a string
// counts as "unexpected end of input" whatever code came with it.
std::string_view category_of(const json::ParseError& error) {
  if (error.end_of_input) return "unexpected end of input";
  switch (error.code) {
    case json::ParseCode::ill_formed_number:
    case json::ParseCode::ill_formed_string:
    case json::ParseCode::invalid_utf8:
      return "unreadable value";
    default:
      return "syntax error";
  }
}

// Wipes the whole capacity, not just the current length, so bytes left behind by a longer earlier
// content go too.
void wipe_string(std::string& s) {
  if (s.capacity() > 0) util::secret::wipe(s.data(), s.capacity());
  s.clear();
}

// Takes the member out of the object, or none.
std::optional<json::Value> take(json::Object& object, std::string_view key) {
  json::Value* found = object.find(key);
  if (found == nullptr) return std::nullopt;
  // The value has to be moved out before the erase, because found points into the object. A member
  // that is present but null still comes back as a value; only a missing key gives none.
  json::Value value = std::move(*found);
  object.erase(key);
  return value;
}

// Lenient, like the two helpers below: a member of the wrong type is removed and dropped without
// an error. "autoStart": "yes" reads as unset, does not reach the other members and is gone after
// the next save.
std::optional<bool> take_bool(json::Object& object, std::string_view key) {
  auto v = take(object, key);
  if (v && v->if_bool() != nullptr) return *v->if_bool();
  return std::nullopt;
}

std::optional<std::string> take_string(json::Object& object, std::string_view key) {
  auto v = take(object, key);
  if (v && v->if_string() != nullptr) return std::move(*v->if_string());
  return std::nullopt;
}

std::optional<json::Object> take_object(json::Object& object, std::string_view key) {
  auto v = take(object, key);
  if (v && v->if_object() != nullptr) return std::move(*v->if_object());
  return std::nullopt;
}

// Writes into one buffer allocated beforehand; refuses to grow.
class FixedSink {
 public:
  // Borrows the buffer: data must point to at least size writable bytes and outlive the sink.
  FixedSink(std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool write(std::string_view bytes) {
    // used_ never exceeds size_, so the subtraction cannot wrap, whereas adding the lengths could.
    // With size 10 and 8 used, a write of 3 bytes is refused because 3 > 2, and nothing of it is
    // copied.
    if (bytes.size() > size_ - used_) return false;
    std::memcpy(data_ + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
    return true;
  }
  std::size_t used() const { return used_; }

 private:
  std::uint8_t* data_;
  std::size_t size_;
  std::size_t used_ = 0;
};

template <json::Sink S>
json::WriteResult write_document(const ConfigDocument& doc, S& sink) {
  // Chooses between the opening brace and a comma. schemaVersion is written unconditionally, so
  // the brace is open by the time the closing one is written, even for a document with nothing
  // else set.
  bool first = true;
  auto member = [&](std::string_view key, auto&& write_value) -> json::WriteResult {
    if (!sink.write(first ? "{\n  " : ",\n  ")) return std::unexpected(json::WriteError::refused);
    first = false;
    if (auto r = json::write_string(sink, key); !r) return r;
    if (!sink.write(": ")) return std::unexpected(json::WriteError::refused);
    return write_value();
  };
  auto boolean = [&](std::string_view key, const std::optional<bool>& v) -> json::WriteResult {
    if (!v) return {};
    return member(key, [&] { return json::write_raw(sink, *v ? "true" : "false"); });
  };
  auto text = [&](std::string_view key, const std::optional<std::string>& v) -> json::WriteResult {
    if (!v) return {};
    return member(key, [&] { return json::write_string(sink, *v); });
  };
  auto value = [&](std::string_view key, const json::Value& v) -> json::WriteResult {
    // Depth 1, because the value sits inside the root object, whose own braces and line breaks are
    // written by hand here.
    return member(key, [&] { return json::detail::write_pretty_at(sink, v, 1); });
  };
  auto object = [&](std::string_view key, const std::optional<json::Object>& v) -> json::WriteResult {
    if (!v) return {};
    return member(key, [&] {
      if (v->empty()) return json::write_raw(sink, "{}");
      // Nested members are written through a Value; the copy holds no secret.
      return json::detail::write_pretty_at(sink, json::Value(*v), 1);
    });
  };

  // A schema version of 0, which loading accepts, is saved as 1.
  const std::uint32_t schema = doc.schema_version == 0 ? 1 : doc.schema_version;
  if (auto r = member("schemaVersion", [&] { return json::write_u64(sink, schema); }); !r) return r;
  if (auto r = boolean("autoStart", doc.auto_start); !r) return r;
  if (auto r = boolean("startServerOnLaunch", doc.start_server_on_launch); !r) return r;
  if (auto r = boolean("settingsMigratedV1", doc.settings_migrated_v1); !r) return r;
  if (auto r = boolean("dashboardIntroShownV1", doc.dashboard_intro_shown_v1); !r) return r;
  if (auto r = text("uiLang", doc.ui_lang); !r) return r;
  if (auto r = text("theme", doc.theme); !r) return r;
  if (auto r = text("deviceId", doc.device_id); !r) return r;
  if (auto r = object("setupProgress", doc.setup_progress); !r) return r;
  if (auto r = boolean("setupProgressSttReadinessV2", doc.setup_progress_stt_readiness_v2); !r) return r;
  if (auto r = object("migratedFrom", doc.migrated_from); !r) return r;
  if (auto r = text("fingerprintV1", doc.fingerprint_v1); !r) return r;
  if (doc.plaintext.ws_auth_token) {
    auto r = member("wsAuthToken", [&] { return json::write_string(sink, doc.plaintext.ws_auth_token->view()); });
    if (!r) return r;
  }
  // Loading has taken the known keys out of this object. A known key put back in here would be
  // written twice, and the next load, which keeps the last duplicate, would prefer this one.
  for (const json::Member& m : doc.other) {
    if (auto r = value(m.key, m.value); !r) return r;
  }
  return json::write_raw(sink, "\n}\n");
}

}  // namespace

std::string ConfigLoadError::display() const {
  switch (error) {
    case Case::Empty:
      return "config.json is empty";
    case Case::ByteOrderMark:
      return "config.json starts with a UTF-8 byte order mark";
    case Case::NotJson:
      return fmt::format("config.json is not valid JSON ({}) at line {}, column {}", category, line, column);
    case Case::NotObject:
      return "config.json root is not a JSON object";
    case Case::WrongType:
      return fmt::format("config.json field `{}` has the wrong type (expected {})", key, expected);
  }
  return {};
}

std::expected<ConfigDocument, ConfigLoadError> ConfigDocument::from_json(std::span<const std::uint8_t> bytes) {
  return from_json(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::expected<ConfigDocument, ConfigLoadError> ConfigDocument::from_json(std::string_view text) {
  if (text.empty()) return std::unexpected(simple(ConfigLoadError::Case::Empty));
  // The casts matter where char is signed: there the byte 0xEF would compare as -17 and never
  // match.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF && static_cast<unsigned char>(text[1]) == 0xBB &&
      static_cast<unsigned char>(text[2]) == 0xBF) {
    return std::unexpected(simple(ConfigLoadError::Case::ByteOrderMark));
  }
  json::Options options;
  options.max_depth = 127;
  // Of two members with the same key the later wins: a theme of "dark" followed by "light" loads
  // as "light".
  options.duplicates = json::Duplicates::keep_last;
  // Gives the sorted order that the document promises for setup_progress, migrated_from and other.
  options.order = json::MemberOrder::by_key;
  auto parsed = json::parse(text, options);
  if (!parsed) {
    ConfigLoadError e;
    e.error = ConfigLoadError::Case::NotJson;
    e.category = std::string(category_of(parsed.error()));
    const auto at = json::line_column(text, parsed.error().offset);
    e.line = at.line;
    e.column = at.column;
    return std::unexpected(std::move(e));
  }
  // Valid JSON such as [1] gets past the parser and is turned away here.
  json::Object* root = parsed->if_object();
  if (root == nullptr) return std::unexpected(simple(ConfigLoadError::Case::NotObject));

  ConfigDocument doc;
  // The token first: whatever the outcome, its text is wiped in the parsed tree.
  if (json::Value* token = root->find("wsAuthToken")) {
    std::string* s = token->if_string();
    if (s == nullptr) return std::unexpected(wrong_type("wsAuthToken", kExpectedString));
    // Copy, wipe, erase, in this order: s points into the tree, so it must not be used after the
    // erase, and the string is already blank when it is released.
    doc.plaintext.ws_auth_token.emplace(std::string_view(*s));
    wipe_string(*s);
    root->erase("wsAuthToken");
  }
  if (auto v = take(*root, "schemaVersion")) {
    const std::uint64_t* n = v->if_u64();
    // 4294967295 is the largest version accepted; 4294967296 would not fit the 32-bit field and
    // fails the load. A missing member keeps the default of 1.
    if (n == nullptr || *n > 0xFFFFFFFFull) return std::unexpected(wrong_type("schemaVersion", kExpectedInteger));
    doc.schema_version = static_cast<std::uint32_t>(*n);
  }
  // Strict, unlike the settings further down: a deviceId, migratedFrom or fingerprintV1 of the
  // wrong type fails the whole load instead of being dropped.
  if (auto v = take(*root, "deviceId")) {
    if (v->if_string() == nullptr) return std::unexpected(wrong_type("deviceId", kExpectedString));
    doc.device_id = std::move(*v->if_string());
  }
  if (auto v = take(*root, "migratedFrom")) {
    if (v->if_object() == nullptr) return std::unexpected(wrong_type("migratedFrom", kExpectedObject));
    doc.migrated_from = std::move(*v->if_object());
  }
  if (auto v = take(*root, "fingerprintV1")) {
    if (v->if_string() == nullptr) return std::unexpected(wrong_type("fingerprintV1", kExpectedString));
    doc.fingerprint_v1 = std::move(*v->if_string());
  }
  doc.auto_start = take_bool(*root, "autoStart");
  doc.start_server_on_launch = take_bool(*root, "startServerOnLaunch");
  doc.settings_migrated_v1 = take_bool(*root, "settingsMigratedV1");
  doc.dashboard_intro_shown_v1 = take_bool(*root, "dashboardIntroShownV1");
  doc.ui_lang = take_string(*root, "uiLang");
  doc.theme = take_string(*root, "theme");
  doc.setup_progress = take_object(*root, "setupProgress");
  doc.setup_progress_stt_readiness_v2 = take_bool(*root, "setupProgressSttReadinessV2");
  // Must stay last: a known member still in the root at this point would end up in both places.
  doc.other = std::move(*root);
  return doc;
}

std::expected<util::secret::SecretBytes, json::WriteError> ConfigDocument::to_json() const {
  json::CountingSink counter;
  if (auto r = write_document(*this, counter); !r) return std::unexpected(r.error());
  const auto length = static_cast<std::size_t>(counter.count);
  // Allocating once at the measured size means no growth that would leave token text behind in an
  // abandoned buffer. The sink is told of length bytes only, so a second pass that ran longer than
  // the first would be refused, and resize then trims the spare byte.
  util::secret::SecretBytes out(length + 1);
  FixedSink sink(out.data(), length);
  if (auto r = write_document(*this, sink); !r) {
    // A pass that stopped midway may already have written the token.
    out.wipe();
    return std::unexpected(r.error());
  }
  out.resize(sink.used());
  return out;
}

// Copies field by field because the class has no copy constructor. A field added to the class must
// be added here as well, or clones silently lose it.
ConfigDocument ConfigDocument::clone() const {
  ConfigDocument copy;
  copy.schema_version = schema_version;
  copy.auto_start = auto_start;
  copy.start_server_on_launch = start_server_on_launch;
  copy.settings_migrated_v1 = settings_migrated_v1;
  copy.dashboard_intro_shown_v1 = dashboard_intro_shown_v1;
  copy.ui_lang = ui_lang;
  copy.theme = theme;
  copy.device_id = device_id;
  copy.setup_progress = setup_progress;
  copy.setup_progress_stt_readiness_v2 = setup_progress_stt_readiness_v2;
  copy.migrated_from = migrated_from;
  copy.fingerprint_v1 = fingerprint_v1;
  if (plaintext.ws_auth_token) copy.plaintext.ws_auth_token.emplace(plaintext.ws_auth_token->view());
  copy.plaintext.fallback_proof = false;
  copy.other = other;
  return copy;
}

// known_language must hold a callable: an empty std::function throws as soon as a language is
// stored. The log line leaves out the rejected value.
std::optional<std::string> ConfigDocument::checked_ui_lang(
    const std::function<bool(std::string_view)>& known_language) {
  if (!ui_lang) return std::nullopt;
  if (known_language(*ui_lang)) return ui_lang;
  VQ_DEBUG(kLogTarget, "stored uiLang is not a known language; dropped");
  ui_lang.reset();
  return std::nullopt;
}

// Only these three spellings are set here, but a loaded theme can be any string, since loading
// checks the type and not the text.
void ConfigDocument::set_theme(config_store::Theme value) {
  switch (value) {
    case config_store::Theme::System:
      theme = "system";
      break;
    case config_store::Theme::Light:
      theme = "light";
      break;
    case config_store::Theme::Dark:
      theme = "dark";
      break;
  }
}

// wsAuthTokenEnc has no field of its own, so it is looked up among the other members, where its
// mere presence counts whatever its value. Plain settings such as the theme are no sign of use.
bool ConfigDocument::holds_config() const {
  return plaintext.ws_auth_token.has_value() || migrated_from.has_value() || fingerprint_v1.has_value() ||
         other.contains("wsAuthTokenEnc");
}

bool ConfigDocument::first_subtitle_reached() const {
  if (!setup_progress) return false;
  // When present, firstSubtitle decides alone: false there answers false even if meetJoined is
  // true. meetJoined is consulted only when firstSubtitle is missing.
  if (const json::Value* v = setup_progress->find("firstSubtitle")) return *v == json::Value(true);
  if (const json::Value* v = setup_progress->find("meetJoined")) return *v == json::Value(true);
  return false;
}

void ConfigDocument::migrate_stt_readiness() {
  // Both an unset and a false flag go on to the migration.
  if (setup_progress_stt_readiness_v2 == true) return;
  if (setup_progress && (setup_progress->contains("sttConfigured") || setup_progress->contains("deepgramKeyConfigured"))) {
    setup_progress->erase("deepgramKeyConfigured");
    setup_progress->insert_or_assign("sttConfigured", json::Value(false));
    // A newly inserted sttConfigured need not land in its sorted place, so the key order is
    // restored.
    setup_progress->sort_by_key();
  }
  // Set even when there was nothing to reset. Later calls then return at once, so an sttConfigured
  // that becomes true afterwards is not cleared again.
  setup_progress_stt_readiness_v2 = true;
}

// The order of the arguments matters: a token held only by second answers false, and the same pair
// swapped answers true.
bool ConfigDocument::plaintext_secrets_differ(const ConfigDocument& first, const ConfigDocument& second) {
  if (!first.plaintext.ws_auth_token) return false;
  if (!second.plaintext.ws_auth_token) return true;
  return !(*first.plaintext.ws_auth_token == *second.plaintext.ws_auth_token);
}

}  // namespace desktop_core::store::config
