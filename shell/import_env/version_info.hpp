#pragma once

// The strings an executable declares in its version resource, read from the resource block (VS_VERSION_INFO) as
// UTF-16 units: the block tree walked with strict bounds (the root and at most four levels below it), the strings
// of the first translation only, no fallback to another table. And the dotted-version parser for ProductVersion.
// Nothing here logs; a damaged or unusual resource is a code and the callers decide.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/updater/fs_port.hpp"

namespace velquarin_desktop_lib::import_env {

enum class VersionInfoError : std::uint8_t {
  nul_in_path = 0,     // the path holds a 0 character
  no_resource = 1,     // the file opens and reads but has no version resource
  unreadable = 2,      // the resource cannot be read, or the file does not open and read
  too_large = 3,       // the resource is over kMaxVersionResource bytes
  no_translation = 4,  // VarFileInfo or its Translation is missing, or the Translation value is under 4 bytes
  missing = 5,         // StringFileInfo, the first translation's table or a wanted string is missing
  malformed = 6,       // the block tree is malformed
};
std::string_view display(VersionInfoError error);

inline constexpr std::uint32_t kMaxVersionResource = 1048576;

// The resource as the system hands it over: ceil(size / 2) units, zero-filled past the size, and the size in bytes
// that the system reported.
struct VersionResource {
  std::vector<char16_t> units;
  std::uint32_t size = 0;
};

// ProductName, ProductVersion and InternalName.
struct VersionStrings {
  std::string product_name;
  std::string product_version;
  std::string internal_name;
  friend bool operator==(const VersionStrings&, const VersionStrings&) = default;
};

// One parsed block: offsets in units from the buffer's start.
struct VersionBlock {
  std::size_t key_begin = 0, key_end = 0;  // the key without its 0 unit
  std::size_t value_begin = 0, value_end = 0;
  std::uint16_t type = 0;                  // 0 binary, 1 text
  std::uint16_t value_length = 0;          // wValueLength as written
  std::size_t end = 0;
  std::vector<VersionBlock> children;
};

// The root's bounds and its key "VS_VERSION_INFO"; malformed otherwise.
std::expected<void, VersionInfoError> check_version_root(std::span<const char16_t> units, std::uint32_t size);
// The block at `position` inside [.., parent_end) at `depth` (the root is depth 0), with its children.
std::expected<VersionBlock, VersionInfoError> parse_version_block(std::span<const char16_t> units,
                                                                  std::size_t position, std::size_t parent_end,
                                                                  unsigned depth);
// The first child whose key equals `name` with A to Z folded to a to z on both sides.
const VersionBlock* find_version_child(std::span<const char16_t> units, const VersionBlock& block,
                                       std::string_view name);

std::expected<VersionStrings, VersionInfoError> parse_version_info(std::span<const char16_t> units,
                                                                   std::uint32_t size);
// ProductName and ProductVersion only.
std::expected<desktop_core::updater::VersionStrings, VersionInfoError> version_strings(std::span<const char16_t> units,
                                                                                        std::uint32_t size);
// Loads the file's resource (the stand-in beside it on this machine) and parses it.
std::expected<VersionStrings, VersionInfoError> read_version_info(const std::string& path);

// Three dot-separated numbers of 64 bits, or four whose fourth is exactly "0"; ASCII digits only, none empty.
std::optional<std::array<std::uint64_t, 3>> parse_dotted_version(std::string_view text);

}  // namespace velquarin_desktop_lib::import_env
