#pragma once

// Writes version resource blocks (the VS_VERSION_INFO layout) for the fixtures of the version reader and of the
// "<exe>.version" stand-in: a block tree as UTF-16 units, the lengths filled in, every block starting on a 4-byte
// boundary. A field given explicitly is written as given, so that a test can break it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vq_test {

struct VersionBlockSpec {
  std::u16string key;
  std::uint16_t type = 1;              // 1 text, 0 binary
  std::vector<char16_t> value;         // written as it is, after the key's padding
  std::optional<std::uint16_t> value_length;  // default: the units (text) or bytes (binary) of `value`
  std::optional<std::uint16_t> length;        // default: the block's bytes up to its last child's end
  std::vector<VersionBlockSpec> children;
};

// A text value with its 0 unit.
std::vector<char16_t> text_value(std::u16string_view text);
// A string block of a string table.
VersionBlockSpec string_entry(std::u16string key, std::u16string_view text);

struct VersionFixture {
  std::u16string product_name = u"Velquarin";
  std::u16string product_version = u"1.4.2.0";
  std::u16string internal_name = u"Velquarin";
  std::uint16_t language = 0x0409;
  std::uint16_t code_page = 0x04b0;
  std::u16string table_key = u"040904b0";
};
// A resource as a linker writes one: VS_VERSION_INFO with a fixed-info value, StringFileInfo with one table of
// the three strings, VarFileInfo with one translation.
VersionBlockSpec version_resource(const VersionFixture& fixture = {});

std::vector<char16_t> write_version_block(const VersionBlockSpec& block);
// The units as the little-endian bytes of a "<exe>.version" stand-in.
std::string version_bytes(const std::vector<char16_t>& units);
// Writes `exe` (a regular file) and its stand-in holding the resource.
void write_versioned_exe(const std::filesystem::path& exe, const VersionBlockSpec& resource);

}  // namespace vq_test
