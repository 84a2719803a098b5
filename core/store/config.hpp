#pragma once

// config.json as a typed document: the known settings, every other member kept as read, and the plaintext
// secret record (the protected fallback copy of the worker's auth token). Pure functions, no files, no locks.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "core/util/secret.hpp"

namespace desktop_core::store::config_store {
// The dashboard theme as readers see it.
enum class Theme : std::uint8_t { System, Light, Dark };
}  // namespace desktop_core::store::config_store

namespace desktop_core::store::config {

inline constexpr std::string_view kLogTarget = "desktop_core::store::config";

// The members that hold a secret, and the proof that lets an update set or change them. The proof never
// reaches a file; a read or a clone leaves it false.
struct PlaintextSecrets {
  std::optional<util::secret::SecretBytes> ws_auth_token;
  bool fallback_proof = false;
};

struct ConfigLoadError {
  enum class Case : std::uint8_t { Empty, ByteOrderMark, NotJson, NotObject, WrongType };
  Case error = Case::Empty;
  std::string category;   // NotJson: "unexpected end of input", "unreadable value" or "syntax error"
  std::size_t line = 0;   // NotJson
  std::size_t column = 0; // NotJson
  std::string key;        // WrongType
  std::string expected;   // WrongType: "a non-negative integer", "a string", "an object"

  std::string display() const;
};

class ConfigDocument {
 public:
  ConfigDocument() = default;
  ConfigDocument(ConfigDocument&&) noexcept = default;
  ConfigDocument& operator=(ConfigDocument&&) noexcept = default;
  // Copies go through clone(), which clears the proof.
  ConfigDocument(const ConfigDocument&) = delete;
  ConfigDocument& operator=(const ConfigDocument&) = delete;

  std::uint32_t schema_version = 1;
  std::optional<bool> auto_start;
  std::optional<bool> start_server_on_launch;
  std::optional<bool> settings_migrated_v1;
  std::optional<bool> dashboard_intro_shown_v1;
  std::optional<std::string> ui_lang;
  std::optional<std::string> theme;
  std::optional<std::string> device_id;
  std::optional<json::Object> setup_progress;  // members sorted by key
  std::optional<bool> setup_progress_stt_readiness_v2;
  std::optional<json::Object> migrated_from;   // members sorted by key
  std::optional<std::string> fingerprint_v1;
  PlaintextSecrets plaintext;
  json::Object other;  // every other member, sorted by key

  // The bytes of config.json; the caller wipes them.
  static std::expected<ConfigDocument, ConfigLoadError> from_json(std::span<const std::uint8_t> bytes);
  static std::expected<ConfigDocument, ConfigLoadError> from_json(std::string_view text);
  // The indented encoding with one final line break, measured first and written into one buffer.
  std::expected<util::secret::SecretBytes, json::WriteError> to_json() const;
  // A deep copy with the fallback proof cleared.
  ConfigDocument clone() const;

  // The stored uiLang when known_language accepts it; otherwise removes uiLang from this document (DEBUG
  // "stored uiLang is not a known language; dropped") and answers none. Callers pass a copy.
  std::optional<std::string> checked_ui_lang(const std::function<bool(std::string_view)>& known_language);
  void set_theme(config_store::Theme theme);
  // A sign of use: a token, migratedFrom, fingerprintV1, or wsAuthTokenEnc among the other members.
  bool holds_config() const;
  bool first_subtitle_reached() const;
  void migrate_stt_readiness();

  // The first document holds a wsAuthToken that the second lacks or holds with other bytes.
  static bool plaintext_secrets_differ(const ConfigDocument& first, const ConfigDocument& second);
};

}  // namespace desktop_core::store::config
