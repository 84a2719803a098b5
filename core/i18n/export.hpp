#pragma once

// The translations document: its typed form, its reader, and the process-wide copy read once from the text
// embedded in the program.

#include <algorithm>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/i18n/export_error.hpp"
#include "core/i18n/sorted_map.hpp"
#include "core/i18n/text_map.hpp"

namespace desktop_core::i18n {

struct VoiceLines {
  std::string incoming;
  std::string outgoing;
  friend bool operator==(const VoiceLines&, const VoiceLines&) = default;
};

using KeyTexts = TextMap;

struct Export {
  std::uint32_t version = 0;
  std::vector<std::string> disabled;            // in document order
  SortedMap<KeyTexts> strings;                  // language code -> key -> text
  SortedMap<VoiceLines> voice_status;           // language code -> the two voice status templates
  TextMap language_names_native;                // language code -> its own name
  friend bool operator==(const Export&, const Export&) = default;
};

// Reads the document: one JSON value with nothing but white space around it; the top-level members "version",
// "disabled", "strings", "voiceStatus" and "languageNamesNative" are required (a missing, repeated or wrongly
// typed one is a Json error naming it; other members are skipped); then a version other than 1 is a Version error.
std::expected<Export, ExportError> parse_export(std::string_view text);

// A document read once, at the first call of get(). Concurrent first callers wait for the one that reads. When
// the text cannot be used, that first call writes one ERROR "desktop i18n export unusable; falling back to keys"
// with the field error, and every call answers an Export that is empty in every member. Thread-safe.
class ExportCell {
 public:
  // `text` must outlive the cell.
  explicit ExportCell(std::string_view text) : text_(text) {}
  ExportCell(const ExportCell&) = delete;
  ExportCell& operator=(const ExportCell&) = delete;

  const Export& get();

 private:
  std::string_view text_;
  std::once_flag once_;
  Export value_;
};

// The process-wide translations, read from the embedded document on first use and never reloaded. (`export`
// itself is a keyword.)
const Export& export_();

}  // namespace desktop_core::i18n
