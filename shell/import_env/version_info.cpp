/*
 * Turns a version resource, held as UTF-16 units, into a tree of blocks and reads named strings
 * out of it. Both string readers go through strings_of, which checks the root, parses the whole
 * tree, builds a table key from the first translation and looks up each wanted name in that table.
 * Blocks hold offsets rather than text, so every lookup needs the same units the tree was parsed
 * from. One malformed block fails the whole parse. The dotted-version parser at the end stands
 * apart and works on plain text.
 */
#include "shell/import_env/version_info.hpp"

#include <algorithm>
#include <charconv>

#include "core/util/utf16.hpp"
#include "shell/platform/linux/version_standin.hpp"

namespace velquarin_desktop_lib::import_env {

namespace {

// Bounds the recursion of parse_version_block, whatever nesting the data declares. The wanted
// strings lie at depth 3: root 0, StringFileInfo 1, table 2, string 3.
constexpr unsigned kMaxDepth = 4;
constexpr std::u16string_view kRootKey = u"VS_VERSION_INFO";

// Rounds up to a 32-bit boundary counted from the buffer's start: 19 becomes 20, 20 stays.
std::size_t to_even(std::size_t unit) { return unit + (unit & 1); }
char16_t fold(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

std::unexpected<VersionInfoError> fail(VersionInfoError error) { return std::unexpected(error); }

// The value's text: up to its first 0 unit or the end of its range; malformed for text that is not UTF-16.
std::expected<std::string, VersionInfoError> value_text(std::span<const char16_t> units, const VersionBlock& block) {
  // subspan does not check its range, so the offsets are checked against this span first.
  if (block.value_end > units.size() || block.value_begin > block.value_end) return fail(VersionInfoError::malformed);
  const auto value = units.subspan(block.value_begin, block.value_end - block.value_begin);
  const auto stop = std::find(value.begin(), value.end(), u'\0');
  auto text = desktop_core::util::utf16::to_utf8(std::u16string_view(value.data(), static_cast<std::size_t>(stop - value.begin())));
  if (!text) return fail(VersionInfoError::malformed);
  return *text;
}

// The mask lets callers pass a shifted unit with higher bits still set: 0x0409 >> 4 is 0x40, which
// gives '0'.
char hex_digit(unsigned nibble) { return "0123456789abcdef"[nibble & 0xF]; }

// The tree's root parsed, and the string table of the first translation in it; then each wanted string.
std::expected<std::vector<std::string>, VersionInfoError> strings_of(std::span<const char16_t> units,
                                                                     std::uint32_t size,
                                                                     std::span<const std::string_view> names) {
  // Must come first: it refuses a span too short for the read of units[0] below.
  if (const auto root_ok = check_version_root(units, size); !root_ok) return fail(root_ok.error());
  // The root's length is in bytes, hence the halving. An odd length passes the root check but is
  // refused by the parser.
  const auto root = parse_version_block(units, 0, units[0] / 2, 0);
  if (!root) return fail(root.error());
  const VersionBlock* var_info = find_version_child(units, *root, "VarFileInfo");
  const VersionBlock* translation = var_info ? find_version_child(units, *var_info, "Translation") : nullptr;
  if (!translation) return fail(VersionInfoError::no_translation);
  if (translation->value_end > units.size()) return fail(VersionInfoError::malformed);
  // A text block counts its value in 16-bit units, a binary one in bytes. The 4 bytes needed are
  // the two units of the first translation.
  const std::uint32_t declared_bytes = translation->type == 1 ? 2u * translation->value_length : translation->value_length;
  if (declared_bytes < 4) return fail(VersionInfoError::no_translation);
  if (translation->value_end - translation->value_begin < 2) return fail(VersionInfoError::malformed);
  std::string key;
  // The units 0x0409 and 0x04B0 give the key "040904b0"; an upper-case key in the resource still
  // matches, as the lookup folds case.
  for (const char16_t part : {units[translation->value_begin], units[translation->value_begin + 1]}) {
    for (int shift = 12; shift >= 0; shift -= 4) key.push_back(hex_digit(static_cast<unsigned>(part) >> shift));
  }
  const VersionBlock* string_info = find_version_child(units, *root, "StringFileInfo");
  const VersionBlock* table = string_info ? find_version_child(units, *string_info, key) : nullptr;
  if (!table) return fail(VersionInfoError::missing);
  std::vector<std::string> texts;
  // The texts keep the order of `names`, on which the callers' indexes rest. One missing string
  // fails the whole call.
  for (const auto name : names) {
    const VersionBlock* entry = find_version_child(units, *table, name);
    if (!entry) return fail(VersionInfoError::missing);
    auto text = value_text(units, *entry);
    if (!text) return fail(text.error());
    texts.push_back(std::move(*text));
  }
  return texts;
}

}  // namespace

std::string_view display(VersionInfoError error) {
  switch (error) {
    case VersionInfoError::nul_in_path: return "the path holds a 0 character";
    case VersionInfoError::no_resource: return "the file has no version resource";
    case VersionInfoError::unreadable: return "the version resource cannot be read";
    case VersionInfoError::too_large: return "the version resource is larger than 1 MiB";
    case VersionInfoError::no_translation: return "the version resource has no usable translation";
    case VersionInfoError::missing: return "a version string is missing";
    case VersionInfoError::malformed: return "the version resource is malformed";
  }
  return "the version resource is malformed";
}

std::expected<void, VersionInfoError> check_version_root(std::span<const char16_t> units, std::uint32_t size) {
  if (units.size() < 3) return fail(VersionInfoError::malformed);
  const std::size_t length = units[0];
  // 38 bytes are 19 units: 3 of header, 15 of key and the 0 unit, so the key reads below stay in
  // range. The test against `size` matters for an odd size: 39 bytes arrive as 20 units, and a
  // length of 40 would take in the filler byte.
  if (length < 38 || length > 2 * units.size() || length > size || units[2] > 1) return fail(VersionInfoError::malformed);
  // 38 bytes reach past the key and its 0 unit.
  const std::u16string_view key(units.data() + 3, kRootKey.size());
  if (key != kRootKey || units[3 + kRootKey.size()] != u'\0') return fail(VersionInfoError::malformed);
  return {};
}

std::expected<VersionBlock, VersionInfoError> parse_version_block(std::span<const char16_t> units,
                                                                  std::size_t position, std::size_t parent_end,
                                                                  unsigned depth) {
  const auto malformed = fail(VersionInfoError::malformed);
  const std::size_t limit = std::min(parent_end, units.size());
  // `position > limit` is tested before the subtraction, which would otherwise wrap around.
  if (depth > kMaxDepth || position > limit || limit - position < 3) return malformed;
  const std::uint16_t length = units[position];
  VersionBlock block;
  block.value_length = units[position + 1];
  block.type = units[position + 2];
  // Six bytes are the header alone, leaving no room for a key.
  if (length % 2 != 0 || length <= 6 || block.type > 1) return malformed;
  block.end = position + length / 2;
  if (block.end > limit) return malformed;
  block.key_begin = position + 3;
  // The search stops at the block's end, so a key without its 0 unit cannot run on into the next
  // block.
  const auto key_stop = std::find(units.begin() + static_cast<std::ptrdiff_t>(block.key_begin),
                                  units.begin() + static_cast<std::ptrdiff_t>(block.end), u'\0');
  if (key_stop == units.begin() + static_cast<std::ptrdiff_t>(block.end)) return malformed;
  block.key_end = static_cast<std::size_t>(key_stop - units.begin());
  const std::size_t value_start = to_even(block.key_end + 1);
  // Text lengths are in units; binary lengths are in bytes and round up, so 5 bytes take 3 units.
  const std::size_t value_units = block.type == 1 ? block.value_length : (block.value_length + 1u) / 2;
  std::size_t children;
  if (value_units > 0) {
    if (value_start > block.end || block.end - value_start < value_units) return malformed;
    block.value_begin = value_start;
    block.value_end = value_start + value_units;
    children = to_even(block.value_end);
  } else {
    // Rounding can step past a block that ends right after its key: with the 0 at unit 18 and the
    // end at 19, value_start is 20 and is pulled back to 19. The empty range reads as an empty
    // string, not as an error.
    block.value_begin = block.value_end = std::min(value_start, block.end);
    children = block.value_begin;
  }
  while (children < block.end) {
    const std::size_t left = block.end - children;
    // Fewer than three units cannot hold a header. If any of them is not 0, the parse below
    // reports malformed.
    if (left < 3 && std::all_of(units.begin() + static_cast<std::ptrdiff_t>(children),
                                units.begin() + static_cast<std::ptrdiff_t>(block.end),
                                [](char16_t unit) { return unit == 0; })) {
      break;  // padding after the last child
    }
    // The child is confined to this block's end. A parsed child spans at least 4 units, so the
    // loop always advances.
    auto child = parse_version_block(units, children, block.end, depth + 1);
    if (!child) return fail(child.error());
    children = to_even(child->end);
    block.children.push_back(std::move(*child));
  }
  return block;
}

// The pointer points into block.children and is valid only while that tree lives unchanged; null
// when no child matches.
const VersionBlock* find_version_child(std::span<const char16_t> units, const VersionBlock& block,
                                       std::string_view name) {
  for (const auto& child : block.children) {
    if (child.key_end - child.key_begin != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) {
      // The cast through unsigned char keeps a byte above 0x7F from being sign-extended.
      same = fold(units[child.key_begin + i]) == fold(static_cast<char16_t>(static_cast<unsigned char>(name[i])));
    }
    if (same) return &child;
  }
  return nullptr;
}

std::expected<VersionStrings, VersionInfoError> parse_version_info(std::span<const char16_t> units,
                                                                   std::uint32_t size) {
  constexpr std::string_view kNames[] = {"ProductName", "ProductVersion", "InternalName"};
  auto texts = strings_of(units, size, kNames);
  if (!texts) return fail(texts.error());
  // The indexes follow kNames and the member order of VersionStrings; change them together.
  return VersionStrings{std::move((*texts)[0]), std::move((*texts)[1]), std::move((*texts)[2])};
}

std::expected<desktop_core::updater::VersionStrings, VersionInfoError> version_strings(std::span<const char16_t> units,
                                                                                        std::uint32_t size) {
  // InternalName is not asked for, so a resource without it still succeeds here, while
  // parse_version_info answers missing.
  constexpr std::string_view kNames[] = {"ProductName", "ProductVersion"};
  auto texts = strings_of(units, size, kNames);
  if (!texts) return fail(texts.error());
  return desktop_core::updater::VersionStrings{std::move((*texts)[0]), std::move((*texts)[1])};
}

std::expected<VersionStrings, VersionInfoError> read_version_info(const std::string& path) {
  const auto resource = platform::linux_ports::load_version_resource(path);
  if (!resource) return fail(resource.error());
  return parse_version_info(resource->units, resource->size);
}

std::optional<std::array<std::uint64_t, 3>> parse_dotted_version(std::string_view text) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() == 4 && parts[3] == "0") parts.pop_back();
  if (parts.size() != 3) return std::nullopt;
  std::array<std::uint64_t, 3> numbers{};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto part = parts[i];
    if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), numbers[i]);
    // With digits only, what fails here is a number over 64 bits, such as 18446744073709551616.
    // Leading zeros are accepted: "01" reads as 1.
    if (error != std::errc() || end != part.data() + part.size()) return std::nullopt;
  }
  return numbers;
}

}  // namespace velquarin_desktop_lib::import_env
