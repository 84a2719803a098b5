/*
 * Tells an unusable file id by its bytes: all 0x00 or all 0xFF; one differing byte makes it
 * usable.
 */
#include "core/import/dir_port.hpp"

#include <algorithm>

namespace desktop_core::import::dir_port {

bool is_unusable_id(const FileId& id) {
  const auto all = [&](std::uint8_t byte) { return std::all_of(id.begin(), id.end(), [&](auto b) { return b == byte; }); };
  return all(0x00) || all(0xFF);
}

}  // namespace desktop_core::import::dir_port
