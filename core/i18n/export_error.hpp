#pragma once

// Why the embedded translations document cannot be used.

#include <cstdint>
#include <string>

namespace desktop_core::i18n {

// The only version of the document this build reads.
inline constexpr std::uint64_t kSupportedExportVersion = 1;

struct ExportError {
  enum class Case : std::uint8_t { Json, Version };
  Case error = Case::Json;
  std::uint64_t version = 0;  // the version read, for Case::Version
  std::string reader_error;   // the reader's error text, for Case::Json

  std::string display() const {
    if (error == Case::Version) {
      return "desktop i18n export has version " + std::to_string(version) + ", expected " +
             std::to_string(kSupportedExportVersion);
    }
    return "desktop i18n export is not valid JSON of the expected shape: " + reader_error;
  }

  friend bool operator==(const ExportError&, const ExportError&) = default;
};

}  // namespace desktop_core::i18n
