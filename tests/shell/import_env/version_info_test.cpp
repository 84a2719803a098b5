// The version resource reader: the block walker's bounds on synthetic blocks, the strings of the first
// translation only, the dotted version, and the "<exe>.version" stand-in the program reads.

#include "shell/import_env/version_info.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "shell/platform/linux/version_standin.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/version_block.hpp"

namespace velquarin_desktop_lib::import_env {
namespace {

namespace fs = std::filesystem;
using vq_test::VersionBlockSpec;
using Answer = std::expected<VersionStrings, VersionInfoError>;

// The size is in bytes and defaults to the whole buffer, two bytes a unit. Passing another one
// lets a test make the reported size disagree with the buffer.
Answer parse(const std::vector<char16_t>& units, std::optional<std::uint32_t> size = std::nullopt) {
  return parse_version_info(units, size.value_or(static_cast<std::uint32_t>(units.size() * 2)));
}

// Child 0 of the root is StringFileInfo and child 1 is VarFileInfo, which holds the translation.
// The reference points into the root's own vectors, so edits change the spec that gets written.
VersionBlockSpec& table_of(VersionBlockSpec& root) { return root.children[0].children[0]; }
VersionBlockSpec& entry_of(VersionBlockSpec& root, std::size_t index) { return table_of(root).children[index]; }

TEST(VersionInfo, TheStringsOfTheFirstTranslationAndNothingElse) {
  const auto units = vq_test::write_version_block(vq_test::version_resource());
  EXPECT_EQ(parse(units), (VersionStrings{"Velquarin", "1.4.2.0", "Velquarin"}));
  const auto two = version_strings(units, static_cast<std::uint32_t>(units.size() * 2));
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->product_name, "Velquarin");
  EXPECT_EQ(two->product_version, "1.4.2.0");

  struct Case {
    const char* what;
    // Edits the spec before it is written. Setting length or value_length puts a false number in
    // the block, which is how the bounds cases are made.
    std::function<void(VersionBlockSpec&)> change;
    Answer answer;
  };
  // Wraps an error in the same type as a successful answer, so both kinds of expectation fit in
  // one table column.
  const auto code = [](VersionInfoError error) { return Answer(std::unexpect, error); };
  // The errors separate three situations: missing means the translation was read but its table or
  // one of the strings was not found, no_translation means there was no usable language and code
  // page pair, and malformed means the blocks or a text could not be decoded. The header is three
  // 16-bit fields, so a length of 6 leaves no room for a key, and 41 is not a whole number of
  // units.
  const Case cases[] = {
      // The translation names 040904b0; the only table is another code page's: no fallback.
      {"a table of another code page", [](auto& r) { table_of(r).key = u"040904E4"; }, code(VersionInfoError::missing)},
      {"the table's key in upper case", [](auto& r) { table_of(r).key = u"040904B0"; },
       VersionStrings{"Velquarin", "1.4.2.0", "Velquarin"}},
      {"the strings' keys in another case", [](auto& r) { entry_of(r, 0).key = u"PRODUCTNAME"; },
       VersionStrings{"Velquarin", "1.4.2.0", "Velquarin"}},
      // Its value range is five units: the text ends there.
      {"a value without its 0", [](auto& r) { entry_of(r, 1).value = {u'1', u'.', u'4', u'.', u'2'}; },
       VersionStrings{"Velquarin", "1.4.2", "Velquarin"}},
      // Units after the value that are not padding are read as a child, and no block fits there.
      {"a value shorter than its units",
       [](auto& r) {
         // Seven units are written but the length covers five, so the text would end at 1.4.2 with
         // two units left inside the block.
         entry_of(r, 1).value = {u'1', u'.', u'4', u'.', u'2', u'.', u'9'};
         entry_of(r, 1).value_length = 5;
       },
       code(VersionInfoError::malformed)},
      {"no InternalName", [](auto& r) { table_of(r).children.pop_back(); }, code(VersionInfoError::missing)},
      {"no StringFileInfo", [](auto& r) { r.children[0].key = u"StringFileInfoX"; }, code(VersionInfoError::missing)},
      {"no VarFileInfo", [](auto& r) { r.children.pop_back(); }, code(VersionInfoError::no_translation)},
      {"a translation of two bytes",
       [](auto& r) {
         // A translation is a pair of units, language then code page; one unit is only half of it.
         r.children[1].children[0].value = {0x0409};
       },
       code(VersionInfoError::no_translation)},
      {"a text that is no UTF-16", [](auto& r) { entry_of(r, 0).value = {u'V', 0xD800, 0}; },
       code(VersionInfoError::malformed)},
      {"a block type of 2", [](auto& r) { entry_of(r, 2).type = 2; }, code(VersionInfoError::malformed)},
      {"an odd block length", [](auto& r) { entry_of(r, 2).length = 41; }, code(VersionInfoError::malformed)},
      {"a block of its header alone", [](auto& r) { entry_of(r, 2).length = 6; }, code(VersionInfoError::malformed)},
      {"a child longer than its parent", [](auto& r) { entry_of(r, 2).length = 4000; },
       code(VersionInfoError::malformed)},
      {"a value past its block", [](auto& r) { entry_of(r, 2).value_length = 400; }, code(VersionInfoError::malformed)},
      {"another root key", [](auto& r) { r.key = u"VS_VERSION_INFX"; }, code(VersionInfoError::malformed)},
      // Four levels below the root are read; five are not.
      {"four levels",
       [](auto& r) { entry_of(r, 0).children = {vq_test::string_entry(u"Deeper", u"x")}; },
       VersionStrings{"Velquarin", "1.4.2.0", "Velquarin"}},
      {"five levels",
       [](auto& r) {
         // Counting below the root, StringFileInfo is level one, the table two, the entry three,
         // Deeper four and Deepest five, one past the limit.
         auto deeper = vq_test::string_entry(u"Deeper", u"x");
         deeper.children = {vq_test::string_entry(u"Deepest", u"y")};
         entry_of(r, 0).children = {deeper};
       },
       code(VersionInfoError::malformed)},
  };
  for (const auto& c : cases) {
    // Built anew for each case, because the change alters it in place.
    auto root = vq_test::version_resource();
    c.change(root);
    EXPECT_EQ(parse(vq_test::write_version_block(root)), c.answer) << c.what;
  }

  // The first translation counts, even when a second one would name the table there is.
  auto two_translations = vq_test::version_resource({.table_key = u"040904e4"});
  // The second pair, 0x0409 and 0x04e4, spells the key of the only table, yet the answer is still
  // missing because the first pair asks for 040904b0.
  two_translations.children[1].children[0].value = {0x0409, 0x04b0, 0x0409, 0x04e4};
  EXPECT_EQ(parse(vq_test::write_version_block(two_translations)), code(VersionInfoError::missing));
}

TEST(VersionInfo, TheRootIsBoundedByTheBufferAndTheReportedSize) {
  const auto units = vq_test::write_version_block(vq_test::version_resource());
  const auto bytes = static_cast<std::uint32_t>(units.size() * 2);
  // Trailing zero units (the loader's rounding and padding) after the root are not looked at.
  auto padded = units;
  // Three units add six bytes while the size passed grows by five, so the reported size may also
  // be odd and smaller than the buffer.
  padded.insert(padded.end(), 3, u'\0');
  EXPECT_TRUE(parse(padded, bytes + 5).has_value());

  // The buffer is complete here, but the size is one unit short of the root's own length.
  EXPECT_EQ(parse(units, bytes - 2), Answer(std::unexpect, VersionInfoError::malformed));  // longer than reported
  // The reverse: the size is right and the last four units are gone. Checking the root against the
  // size alone would read past the buffer.
  EXPECT_EQ(parse(std::vector<char16_t>(units.begin(), units.end() - 4), bytes),
            Answer(std::unexpect, VersionInfoError::malformed));  // longer than the buffer
  EXPECT_EQ(parse({}, 0), Answer(std::unexpect, VersionInfoError::malformed));
  // A complete header of three units that claims 36 bytes where only 6 exist.
  EXPECT_EQ(parse({36, 0, 0}, 6), Answer(std::unexpect, VersionInfoError::malformed));

  // A text root's value counts in units, a binary one's in bytes rounded up.
  VersionBlockSpec root = vq_test::version_resource();
  root.type = 1;
  root.value = {u'a', u'b', u'c'};
  const auto text_root = vq_test::write_version_block(root);
  // The first unit of a block is its length in bytes, so half of it is the end position in units.
  // The walk starts at unit 0 and depth 0.
  const auto tree = parse_version_block(text_root, 0, text_root[0] / 2, 0);
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ(tree->value_end - tree->value_begin, 3u);
  // Both children are still found after the longer value, so the walker has to skip the value and
  // its padding correctly.
  EXPECT_EQ(tree->children.size(), 2u);
  root.type = 0;
  // Five bytes take (5 + 1) / 2 = 3 units, the same range as the text root although the stored
  // length differs.
  root.value_length = 5;
  const auto binary_root = vq_test::write_version_block(root);
  const auto binary = parse_version_block(binary_root, 0, binary_root[0] / 2, 0);
  ASSERT_TRUE(binary.has_value());
  EXPECT_EQ(binary->value_end - binary->value_begin, 3u);
}

TEST(DottedVersion, ThreeNumbersOrFourEndingInZero) {
  using Numbers = std::optional<std::array<std::uint64_t, 3>>;
  // A fourth number is accepted only as a single 0 and is dropped from the result; 00 and 4 are
  // refused. Each number must fit 64 bits: 18446744073709551615 is the largest that does, and one
  // more gives nullopt instead of wrapping. Signs, spaces and empty parts are refused too.
  const std::pair<std::string_view, Numbers> table[] = {
      {"2.1.3", Numbers{{2, 1, 3}}},
      {"2.1.3.0", Numbers{{2, 1, 3}}},
      {"18446744073709551615.0.1", Numbers{{18446744073709551615u, 0, 1}}},
      {"2.1.3.4", std::nullopt},
      {"2.1", std::nullopt},
      {"2.1.x", std::nullopt},
      {"+2.1.3", std::nullopt},
      {"2..3", std::nullopt},
      {"2.1.3.00", std::nullopt},
      {"2.1.3.", std::nullopt},
      {"18446744073709551616.0.1", std::nullopt},
      {" 2.1.3", std::nullopt},
  };
  for (const auto& [text, numbers] : table) EXPECT_EQ(parse_dotted_version(text), numbers) << text;
}

TEST(VersionStandin, TheBlockBesideTheExecutableOrWhyItCannotBeRead) {
  const vq_test::TempDir dir;
  const auto exe = dir / "Velquarin.exe";
  using Loaded = std::optional<VersionInfoError>;
  // Returns the error, or an empty optional when loading succeeded, so success is compared with
  // nullopt. The steps below reuse one executable path and depend on their order, since each
  // changes what lies beside it.
  const auto loaded = [](const fs::path& path) -> Loaded {
    const auto resource = platform::linux_ports::load_version_resource(path.string());
    return resource ? Loaded() : Loaded(resource.error());
  };

  EXPECT_EQ(loaded(exe), VersionInfoError::unreadable);  // no executable: not "no resource"
  std::ofstream(exe) << "exe";
  EXPECT_EQ(loaded(exe), VersionInfoError::no_resource);
  // Creates an empty file, which counts the same as having none.
  std::ofstream(exe.string() + ".version");
  EXPECT_EQ(loaded(exe), VersionInfoError::no_resource);
  // The explicit length keeps the zero inside the string; built from the literal alone, it would
  // end after the a.
  EXPECT_EQ(platform::linux_ports::load_version_resource(std::string("a\0b", 3)).error(), VersionInfoError::nul_in_path);
  fs::create_directory(dir / "folder.exe");
  EXPECT_EQ(loaded(dir / "folder.exe"), VersionInfoError::unreadable);

  // 1 MiB is read, a byte more is not.
  std::ofstream(exe.string() + ".version", std::ios::binary) << std::string(kMaxVersionResource, '\0');
  // The content is all zeros and still loads: loading judges the size and leaves the block
  // structure to the parser.
  EXPECT_EQ(loaded(exe), std::nullopt);
  // Opening without append truncates the earlier file, so the size is exactly one byte over the
  // limit.
  std::ofstream(exe.string() + ".version", std::ios::binary) << std::string(kMaxVersionResource + 1, '\0');
  EXPECT_EQ(loaded(exe), VersionInfoError::too_large);
  // The file has to go first, or the directory could not take its name. A directory there is
  // unreadable rather than no_resource, because something exists but cannot be read as a file.
  fs::remove(exe.string() + ".version");
  fs::create_directory(exe.string() + ".version");
  EXPECT_EQ(loaded(exe), VersionInfoError::unreadable);
  // Clears the name again so the versioned executable below can write a regular file there.
  fs::remove(exe.string() + ".version");

  // An odd size is rounded up to whole units, zero-filled; the reported size stays odd.
  vq_test::write_versioned_exe(exe, vq_test::version_resource({.product_version = u"3.0.2"}));
  // Appends one byte to a block of whole units, which makes the file size odd.
  std::ofstream(exe.string() + ".version", std::ios::binary | std::ios::app) << 'x';
  const auto resource = platform::linux_ports::load_version_resource(exe.string());
  ASSERT_TRUE(resource.has_value());
  EXPECT_EQ(resource->size % 2, 1u);
  // With a block of 100 bytes, for example, the file has 101 and needs (101 + 1) / 2 = 51 units.
  EXPECT_EQ(resource->units.size(), (resource->size + 1) / 2);
  // The appended byte is the low half of the last unit and the zero fill the high half, so the
  // unit equals the plain character.
  EXPECT_EQ(resource->units.back(), u'x');
  // Goes from path to strings, loading and parsing in one call. The extra unit lies after the root
  // block, so the strings are unaffected.
  EXPECT_EQ(read_version_info(exe.string()), (VersionStrings{"Velquarin", "3.0.2", "Velquarin"}));
}

}  // namespace
}  // namespace velquarin_desktop_lib::import_env
