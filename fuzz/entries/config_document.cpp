// config.json as the store reads it: a refusal says where; a document read keeps the text's schemaVersion and
// writes a text that reads back to the same document and writes the same text again.

#include <fmt/format.h>

#include "core/json/reader.hpp"
#include "core/store/config.hpp"
#include "fuzz/entries.hpp"

namespace vq_fuzz {

namespace config = desktop_core::store::config;
namespace json = desktop_core::json;

Broken config_document(std::string_view input) {
  auto doc = config::ConfigDocument::from_json(input);
  if (!doc) {
    const config::ConfigLoadError& e = doc.error();
    if (e.display().empty()) return "a refusal without a text";
    // A line or column of 0 counts as a missing place, so both have to start from 1.
    if (e.error == config::ConfigLoadError::Case::NotJson && (e.line == 0 || e.column == 0 || e.category.empty())) {
      return "a JSON refusal without its place";
    }
    if (e.error == config::ConfigLoadError::Case::WrongType && (e.key.empty() || e.expected.empty())) {
      return "a wrong type refusal without its member";
    }
    return std::nullopt;
  }
  // Dereferenced without a test: this relies on json::parse taking every text that from_json has
  // just accepted.
  const json::Value root = *json::parse(input);
  // A text without schemaVersion passes here. The comparison is between doubles, so 1 and 1.0 are
  // the same version.
  if (const json::Value* version = root.find("schemaVersion");
      version != nullptr && version->to_f64() != static_cast<double>(doc->schema_version)) {
    return "schemaVersion kept with another value than the text's";
  }
  auto text = doc->to_json();
  if (!text) return fmt::format("a read document could not be written ({})", json::display(text.error()));
  auto again = config::ConfigDocument::from_json(text->view());
  if (!again) return fmt::format("a written document does not read back: {}", again.error().display());
  // Writing raises version 0 to 1 and keeps the others: 0 reads back as 1, 3 as 3.
  if (again->schema_version != (doc->schema_version == 0 ? 1 : doc->schema_version)) {
    return "schemaVersion changed through a write";
  }
  // Asked in both directions, so a difference counts even if the comparison notices it from one
  // side only.
  if (config::ConfigDocument::plaintext_secrets_differ(*doc, *again) ||
      config::ConfigDocument::plaintext_secrets_differ(*again, *doc)) {
    return "the token changed through a write";
  }
  // The second text is compared with the first written one, not with the input, whose spacing or
  // version 0 may rightly differ.
  auto text_again = again->to_json();
  if (!text_again || text_again->view() != text->view()) return "a document read back writes another text";
  return std::nullopt;
}

}  // namespace vq_fuzz
