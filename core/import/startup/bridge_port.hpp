#pragma once

// What the start-up import decision asks of the start about the older build's bridge: the running program's own
// executable, whether a path lies in the running program's own installation, and whether an executable is the
// older build's bridge of the version that the import recorded. The shell implements it (one object per process,
// which also keeps what it confirmed for the hand-back); tests use fakes. The calls block on the file system.

#include <expected>
#include <filesystem>
#include <string_view>

#include "core/util/io.hpp"

namespace desktop_core::import::startup {

class BridgePort {
 public:
  virtual ~BridgePort() = default;

  // The running program's executable path, or the I/O error of the attempt to read it.
  virtual std::expected<std::filesystem::path, util::io::IoError> current_exe() const = 0;
  // Whether the path lies in the running program's own installation; asked only of a journal of another
  // platform's build, so false on this one.
  virtual bool lies_in_own_place(const std::filesystem::path& exe) const = 0;
  // Whether `exe` (the canonical path the import recorded) is the older build's bridge of at least `version`
  // (the bridge version the import recorded); a confirmed executable is recorded for the hand-back, a refused one
  // is logged.
  virtual bool confirm_bridge(const std::filesystem::path& exe, std::string_view version) = 0;
};

}  // namespace desktop_core::import::startup
