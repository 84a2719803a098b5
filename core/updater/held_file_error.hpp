#pragma once

// The payload of the I/O error answered when the file held open is not the one that was written (the
// installer candidate's identity check).

#include <cstdint>
#include <string_view>

namespace desktop_core::updater::held_file {

enum class HeldFileError : std::uint8_t { not_written_one };

constexpr std::string_view display(HeldFileError) { return "the held object is not the written one"; }

}  // namespace desktop_core::updater::held_file
