/*
 * Serialises a tree of version-resource blocks into the UTF-16 layout of a Windows VS_VERSIONINFO
 * resource. version_resource turns a fixture into the tree, append_block writes it recursively,
 * and version_bytes flattens the units to bytes for the file. A spec may override a block's stored
 * lengths, which lets a test write headers that disagree with the content.
 */
#include "tests/support/version_block.hpp"

#include <fstream>

namespace vq_test {

namespace {

// Units are 2 bytes, so an even count means a 4-byte boundary, counted from the start of the whole
// buffer.
void pad(std::vector<char16_t>& out) {
  if (out.size() % 2 != 0) out.push_back(0);
}

void append_block(std::vector<char16_t>& out, const VersionBlockSpec& block) {
  pad(out);
  const std::size_t start = out.size();
  // Text values are measured in 16-bit units with their terminator, binary ones in bytes: "3.0"
  // counts as 4, and the two units of Translation also count as 4.
  const std::size_t value_length =
      block.type == 1 ? block.value.size() : block.value.size() * 2;
  // The length is unknown until the children are written, so a zero holds its place.
  out.push_back(0);
  out.push_back(block.value_length.value_or(static_cast<std::uint16_t>(value_length)));
  out.push_back(block.type);
  out.insert(out.end(), block.key.begin(), block.key.end());
  out.push_back(0);
  pad(out);
  out.insert(out.end(), block.value.begin(), block.value.end());
  for (const auto& child : block.children) append_block(out, child);
  // The length covers header, key, padding, value and children. For Translation that is 3 + 11 + 1
  // units, 1 of padding and 2 of value: 18 units, stored as 36.
  out[start] = block.length.value_or(static_cast<std::uint16_t>((out.size() - start) * 2));
}

}  // namespace

std::vector<char16_t> text_value(std::u16string_view text) {
  std::vector<char16_t> value(text.begin(), text.end());
  value.push_back(0);
  return value;
}

VersionBlockSpec string_entry(std::u16string key, std::u16string_view text) {
  return VersionBlockSpec{std::move(key), 1, text_value(text), std::nullopt, std::nullopt, {}};
}

VersionBlockSpec version_resource(const VersionFixture& f) {
  // VS_FIXEDFILEINFO: 52 bytes, its signature first.
  std::vector<char16_t> fixed(26, 0);
  // The signature 0xFEEF04BD is a 32-bit number, so its low half comes first.
  fixed[0] = 0x04BD;
  fixed[1] = 0xFEEF;
  VersionBlockSpec table{f.table_key, 1, {}, std::nullopt, std::nullopt,
                         {string_entry(u"ProductName", f.product_name),
                          string_entry(u"ProductVersion", f.product_version),
                          string_entry(u"InternalName", f.internal_name)}};
  VersionBlockSpec strings{u"StringFileInfo", 1, {}, std::nullopt, std::nullopt, {std::move(table)}};
  VersionBlockSpec translation{u"Translation", 0, {f.language, f.code_page}, std::nullopt, std::nullopt, {}};
  VersionBlockSpec vars{u"VarFileInfo", 1, {}, std::nullopt, std::nullopt, {std::move(translation)}};
  return VersionBlockSpec{u"VS_VERSION_INFO", 0, std::move(fixed), std::nullopt, std::nullopt,
                          {std::move(strings), std::move(vars)}};
}

std::vector<char16_t> write_version_block(const VersionBlockSpec& block) {
  std::vector<char16_t> out;
  append_block(out, block);
  return out;
}

std::string version_bytes(const std::vector<char16_t>& units) {
  std::string bytes;
  for (const char16_t unit : units) {
    // The low byte goes first whatever the host's byte order, so 0x04BD becomes BD 04.
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  return bytes;
}

void write_versioned_exe(const std::filesystem::path& exe, const VersionBlockSpec& resource) {
  // An existing executable keeps its content; the resource goes into a file beside it, which is
  // replaced on each call.
  if (!std::filesystem::exists(exe)) std::ofstream(exe) << "executable";
  std::ofstream(exe.string() + ".version", std::ios::binary) << version_bytes(write_version_block(resource));
}

}  // namespace vq_test
