#pragma once

// Why the embedded translations document cannot be used.

#include <cstdint>
#include <string>

namespace desktop_core::i18n {

// The only version of the document this build reads.
inline constexpr std::uint64_t kSupportedExportVersion = 1;

struct ExportError {
  enum class Case : std::uint8_t { wrong_version, unreadable };
  Case error = Case::unreadable;
  std::uint64_t version = 0;  // the version found, for Case::wrong_version
  std::string reader_error;   // the JSON reader's error text, for Case::unreadable

  std::string display() const {
    if (error == Case::wrong_version) {
      return "desktop i18n export has version " + std::to_string(version) + ", expected " +
             std::to_string(kSupportedExportVersion);
    }
    return "desktop i18n export is not valid JSON of the expected shape: " + reader_error;
  }

  friend bool operator==(const ExportError&, const ExportError&) = default;
};

}  // namespace desktop_core::i18n
