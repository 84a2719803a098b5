#pragma once

// The updater's report for the tray, and the update state the tray shows: what the update entry of the tray
// menu and the tooltip say.

#include <cstdint>
#include <string>

#include "core/util/version.hpp"

namespace desktop_core::i18n {

// As the updater reports it, with the flag of whether this build updates itself beside it.
struct UpdaterTrayStatus {
  enum class Tag : std::uint8_t { idle, checking, downloading, ready, manual, error };
  Tag tag = Tag::idle;
  std::uint8_t percent = 0;        // downloading
  util::version::Version version;  // ready and manual
  friend bool operator==(const UpdaterTrayStatus&, const UpdaterTrayStatus&) = default;
};

// The codes are the tray's own, Error before Manual.
struct TrayUpdateState {
  enum class Tag : std::uint8_t { idle = 0, checking = 1, downloading = 2, ready = 3, error = 4, manual = 5 };
  Tag tag = Tag::idle;
  std::uint8_t percent = 0;  // downloading only, 0-100
  std::string version;       // ready and manual: "major.minor.patch"
  friend bool operator==(const TrayUpdateState&, const TrayUpdateState&) = default;
};

}  // namespace desktop_core::i18n
