#pragma once

// The tray's view of the updater: what the update entry of the tray menu shows.

#include <cstdint>
#include <string>

namespace desktop_core::i18n {

struct TrayUpdateState {
  enum class Tag : std::uint8_t { idle = 0, checking = 1, downloading = 2, ready = 3, error = 4, manual = 5 };
  Tag tag = Tag::idle;
  std::uint8_t percent = 0;  // downloading only, 0-100
  std::string version;       // ready and manual: "major.minor.patch"
  friend bool operator==(const TrayUpdateState&, const TrayUpdateState&) = default;
};

}  // namespace desktop_core::i18n
