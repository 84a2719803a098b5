// The import environment's checks: the version probe's command and output, the local path rules, identities of
// real files and directories, the directory port's lookup and the listing parser on synthetic buffers, and
// whether the old build runs, against real children.

#include "shell/import_env/checks.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "build_settings.hpp"
#include "core/util/unique_fd.hpp"
#include "tests/support/descriptors.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace velquarin_desktop_lib::import_env {
namespace {

namespace fs = std::filesystem;
using desktop_core::util::io::ErrorKind;
using desktop_core::util::UniqueFd;

// Covers three things in turn: parsing the text of ver, building the command that prints it, and
// the parsed result on this machine.
TEST(VersionProbe, TheVerOutputsFirstDottedTriple) {
  using Version = std::optional<OsVersion>;
  // The whitespace-separated pieces are tried from left to right and the first with three readable
  // numeric fields wins, so "10.0" is passed over and "6.1.7601.1" gives 6.1.7601. Leading zeros
  // are plain decimal ("007" is 7), and "1.2." fails because its third field is empty.
  const std::pair<std::string_view, Version> table[] = {
      {"\r\nMicrosoft Windows [Version 10.0.22631.4602]\r\n", OsVersion{10, 0, 22631}},
      {"Version 10.0 and later 6.1.7601.1", OsVersion{6, 1, 7601}},  // one dot is no version
      {"10..0.1 then 7.2.9", OsVersion{7, 2, 9}},                    // an empty field skips the piece
      {"1.2.3..", OsVersion{1, 2, 3}},                               // fields after the third are not read
      {"007.01.2", OsVersion{7, 1, 2}},
      {"18446744073709551616.0.1", std::nullopt},                    // beyond 64 bits
      {"Microsoft Windows", std::nullopt},
      {"", std::nullopt},
      {"1.2.", std::nullopt},
  };
  for (const auto& [text, version] : table) EXPECT_EQ(parse_ver_output(text), version) << text;

  // The command as Windows would run it.
  const std::vector<std::string> args{"/d", "/c", "ver"};
  // Only a root with a drive and a backslash is used. Unset, empty, relative ("Windows") and
  // driveless ("\Windows") roots all fall back to C:\Windows, and "D:\" must not gain a second
  // backslash when System32 is joined on.
  const std::pair<std::optional<std::string_view>, std::string> roots[] = {
      {std::nullopt, "C:\\Windows\\System32\\cmd.exe"},
      {"", "C:\\Windows\\System32\\cmd.exe"},
      {"Windows", "C:\\Windows\\System32\\cmd.exe"},
      {"\\Windows", "C:\\Windows\\System32\\cmd.exe"},
      {"D:\\WinNT", "D:\\WinNT\\System32\\cmd.exe"},
      {"D:\\", "D:\\System32\\cmd.exe"},
  };
  for (const auto& [root, program] : roots) {
    EXPECT_EQ(ver_command(root), (VerCommand{program, args, 0x08000000})) << root.value_or("(unset)");
  }

  // This machine answers the configured Windows version.
  EXPECT_EQ(os_version(), parse_ver_output(build_settings::kWindowsVersion));
  // Needed beside the equality above: if the configured version string did not parse, both sides
  // could be nullopt and still compare equal.
  EXPECT_TRUE(os_version().has_value());
}

TEST(LocalPath, OnlyLocalDrivePathsOfPlainNames) {
  const std::string long_name(255, 'a');
  // 3 characters of root, 254 of name and 2 of "\1" make 259. One more character is refused. The
  // limit is counted after the prefix is removed, so the 263-character verbatim form of the same
  // path still passes.
  const std::string at_limit = "C:\\" + long_name.substr(1) + "\\1";  // 259 characters
  const std::pair<std::string, std::optional<std::string>> table[] = {
      {"\\\\?\\C:\\Users\\A\\x.exe", "C:\\Users\\A\\x.exe"},
      {"C:\\Users\\A", "C:\\Users\\A"},
      {at_limit, at_limit},
      {"\\\\?\\" + at_limit, at_limit},
      {at_limit + "2", std::nullopt},
      {"\\\\?\\UNC\\server\\share\\x", std::nullopt},
      {"\\\\server\\share\\x", std::nullopt},
      {"//server/share/x", std::nullopt},
      {"\\??\\C:\\x", std::nullopt},
      {"/?" "?/C:/x", std::nullopt},
      {"Users\\A", std::nullopt},
      {"\\Users", std::nullopt},
      {"C:\\", std::nullopt},
      {"\\\\?\\C:\\", std::nullopt},
      {"C:", std::nullopt},
      {"C:\\a\\.\\b", std::nullopt},
      {"C:\\a\\..\\b", std::nullopt},
      {"C:\\a\\\\b", std::nullopt},
      {"C:\\a\\", std::nullopt},
      {"C:\\a/b", std::nullopt},  // "/" after the root is no separator, and no name character either
      {"C:\\a\\con", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [path, local] : table) EXPECT_EQ(strip_verbatim_prefix(path), local) << path;

  // 1 + 255 + 3 characters, the same 259 limit as for drive paths, here with a single component of
  // the full 255.
  const std::string posix_limit = "/" + long_name + "/12";  // 259 characters
  // The POSIX form keeps the strictness of the Windows one: no bare root, no empty or "."
  // component, no trailing slash, and no colon, although Linux itself allows a colon in a name.
  const std::pair<std::string, std::optional<std::string>> posix_table[] = {
      {"/home/a/x", "/home/a/x"},
      {posix_limit, posix_limit},
      {posix_limit + "3", std::nullopt},
      {"/", std::nullopt},
      {"//home", std::nullopt},
      {"/home//a", std::nullopt},
      {"/home/", std::nullopt},
      {"/home/./a", std::nullopt},
      {"home/a", std::nullopt},
      {"/home/a:b", std::nullopt},
  };
  for (const auto& [path, local] : posix_table) EXPECT_EQ(posix::strip_verbatim_prefix(path), local) << path;
}

// A failed open is not reported here; the result then holds -1. When it is used as a temporary,
// the descriptor stays open until the end of the full expression, so passing .get() straight to a
// call is fine.
UniqueFd open_fd(const fs::path& path, int flags) { return UniqueFd(::open(path.c_str(), flags | O_CLOEXEC)); }

TEST(Identities, RegularFilesDirectoriesAndLinks) {
  const vq_test::TempDir dir;
  const fs::path file = dir / "file.txt";
  std::ofstream(file) << "12345";
  fs::create_directory(dir / "sub");
  fs::create_symlink(file, dir / "link");
  fs::create_directory_symlink(dir / "sub", dir / "sub-link");
  // Taken after the fixtures exist and before the inner block, so that once the block has closed
  // its descriptors, whatever is still open was leaked by the code under test.
  const vq_test::DescriptorBaseline baseline;
  {
    const UniqueFd held = open_fd(file, O_RDONLY);
    struct stat info {};
    ASSERT_EQ(::fstat(held.get(), &info), 0);
    // Kept apart because info is filled again for the directory further down, while the file's
    // inode is still needed at the end.
    const auto file_inode = info.st_ino;
    const auto stamp = file_identity(held.get());
    ASSERT_TRUE(stamp.has_value());
    EXPECT_EQ(stamp->size, 5u);
    EXPECT_EQ(stamp->file_index, info.st_ino);
    EXPECT_EQ(stamp->volume_serial, info.st_dev);
    // Seconds are shifted by 11644473600 and scaled to 100-nanosecond units, and the nanoseconds
    // are divided with truncation. A modification time of 0 s and 250 ns gives 116444736000000002.
    EXPECT_EQ(stamp->last_write_time,
              (static_cast<std::uint64_t>(info.st_mtim.tv_sec) + 11644473600u) * 10'000'000u +
                  static_cast<std::uint64_t>(info.st_mtim.tv_nsec) / 100);
    // The stamp belongs to the file and not to the descriptor, so a second open must give an equal
    // one.
    EXPECT_EQ(file_identity(open_fd(file, O_RDONLY).get()), stamp);
    // The append takes the size from 5 to 6, so the stamp changes even if the clock is too coarse
    // to move the modification time.
    std::ofstream(file, std::ios::app) << "6";
    EXPECT_NE(file_identity(held.get()), stamp);  // the same file, changed
    EXPECT_EQ(file_identity(open_fd(dir / "sub", O_RDONLY).get()), std::nullopt);
    // O_PATH with O_NOFOLLOW yields a descriptor for the link itself; a plain open would follow it
    // to file.txt and get a stamp.
    EXPECT_EQ(file_identity(open_fd(dir / "link", O_PATH | O_NOFOLLOW).get()), std::nullopt);
    EXPECT_EQ(file_identity(-1), std::nullopt);

    EXPECT_EQ(link_count(held.get()), 1u);
    // A hard link is a second name for the same inode, so the count seen through the descriptor
    // already held goes from 1 to 2.
    fs::create_hard_link(file, dir / "second");
    EXPECT_EQ(link_count(held.get()), 2u);
    EXPECT_EQ(link_count(-1), std::nullopt);

    const UniqueFd sub = open_fd(dir / "sub", O_RDONLY | O_DIRECTORY);
    const auto identity = dir_identity(sub.get());
    ASSERT_TRUE(identity.has_value());
    ASSERT_EQ(::fstat(sub.get(), &info), 0);
    EXPECT_EQ(identity->volume_serial, info.st_dev);
    EXPECT_EQ(identity->file_id, inode_file_id(info.st_ino));
    // A descriptor of the wrong type is InvalidInput, decided by the check itself, while a bad
    // descriptor further down carries the system's own EBADF.
    EXPECT_EQ(dir_identity(held.get()).error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(dir_identity(open_fd(dir / "sub-link", O_PATH | O_NOFOLLOW).get()).error().kind(),
              ErrorKind::InvalidInput);
    EXPECT_EQ(dir_identity(-1).error().os_code(), EBADF);
    // Unlike dir_identity, file_id accepts a regular file.
    EXPECT_EQ(file_id(held.get())->file_id, inode_file_id(file_inode));

    // The inode number goes in with its lowest byte first, and the upper 8 of the 16 bytes stay
    // zero.
    EXPECT_EQ(inode_file_id(0x0102030405060708),
              (FileId{0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}));
  }
  EXPECT_TRUE(baseline.opened().empty());
}

TEST(FinalPath, TheLocalPathOfAnOpenFileOrInvalidInput) {
  const vq_test::TempDir dir;
  std::ofstream(dir / "a.txt") << "a";
  // The expected path is built from the canonical directory because the temporary directory may
  // itself be reached through a link, which an open file's path would show resolved.
  const auto canonical = fs::canonical(dir.path());
  EXPECT_EQ(final_path(open_fd(dir / "a.txt", O_RDONLY).get()), (canonical / "a.txt").string());

  // Longer than 264 units, or a component that is no plain name: refused, not cut.
  fs::path deep = canonical;
  while (deep.string().size() <= 264) deep /= std::string(60, 'd');
  // Each round adds 61 characters, a separator and 60 letters, so the total passes 264 while every
  // added component stays short enough to create.
  fs::create_directories(deep);
  EXPECT_EQ(final_path(open_fd(deep, O_RDONLY | O_DIRECTORY).get()).error().kind(), ErrorKind::InvalidInput);
  // An ordinary name on Linux but a reserved device name on Windows; the path rules refuse it here
  // just as they do in "C:\a\con".
  fs::create_directory(dir / "con");
  EXPECT_EQ(final_path(open_fd(dir / "con", O_RDONLY | O_DIRECTORY).get()).error().kind(), ErrorKind::InvalidInput);
  // Only the presence of a system error code is required, not a particular one.
  EXPECT_TRUE(final_path(-1).error().os_code().has_value());
}

TEST(ReadableFile, OpensAndReadsAsARegularFile) {
  const vq_test::TempDir dir;
  std::ofstream(dir / "file") << "content";
  std::ofstream(dir / "empty");
  fs::create_directory(dir / "dir");
  // Opening a fifo for reading normally blocks until a writer appears. Nothing here ever writes,
  // so a blocking open would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir / "file", dir / "link");
  EXPECT_TRUE(open_regular_file((dir / "file").string()));
  EXPECT_TRUE(open_regular_file((dir / "empty").string()));
  // Links are followed here, in contrast to DirPort::open, which opens the link itself.
  EXPECT_TRUE(open_regular_file((dir / "link").string()));
  EXPECT_FALSE(open_regular_file((dir / "dir").string()));
  EXPECT_FALSE(open_regular_file((dir / "fifo").string()));  // and it does not wait for a writer
  EXPECT_FALSE(open_regular_file((dir / "missing").string()));
  // The explicit length keeps the embedded NUL in the string. Passed on as a C string it would be
  // cut to "a" and name another file.
  EXPECT_FALSE(open_regular_file(std::string("a\0b", 3)));
}

TEST(InstallRoots, TheSixVariablesInOrderThenThisMachinesOwn) {
  // Each way a variable can drop out is present: APPDATA is empty, ProgramFiles(x86) is not UTF-8
  // and USERPROFILE is unset.
  const vq_test::ScopedEnv env({{"LOCALAPPDATA", "C:\\Users\\A\\AppData\\Local"},
                                {"APPDATA", ""},
                                {"ProgramFiles", "C:\\Program Files"},
                                {"ProgramFiles(x86)", "\xff"},
                                {"ProgramW6432", "/programs"},
                                {"HOME", "/home/a"},
                                {"XDG_DATA_HOME", "/data"}},
                               {"USERPROFILE", "XDG_CONFIG_HOME"});
  // Of the six Windows variables three survive, in order. With XDG_CONFIG_HOME unset its place is
  // taken by .config under HOME, and the fixed system directories come last.
  EXPECT_EQ(install_roots(),
            (std::vector<std::string>{"C:\\Users\\A\\AppData\\Local", "C:\\Program Files", "/programs", "/home/a",
                                      "/data", "/home/a/.config", "/usr", "/usr/local", "/opt"}));
}

// A FILE_ID_EXTD_DIR_INFO record: its fields at their offsets, the name after them.
std::vector<std::uint8_t> record(std::u16string_view name, std::uint8_t id, std::uint32_t attributes,
                                 std::optional<std::uint32_t> next = std::nullopt,
                                 std::optional<std::uint32_t> name_bytes = std::nullopt) {
  // 88 bytes of fixed fields, then two bytes per UTF-16 unit. The optional arguments let a test
  // write a next offset or a name length that disagrees with the real contents.
  std::vector<std::uint8_t> out(88 + name.size() * 2, 0);
  // Writes the value low byte first, whatever the byte order of the host.
  const auto put = [&](std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
  };
  // A next offset of 0 marks the last record, which is why a lone record needs no other value.
  put(0, next.value_or(0));
  put(56, attributes);
  put(60, name_bytes.value_or(static_cast<std::uint32_t>(name.size() * 2)));
  out[72] = id;
  for (std::size_t i = 0; i < name.size(); ++i) {
    out[88 + 2 * i] = static_cast<std::uint8_t>(name[i] & 0xFF);
    out[89 + 2 * i] = static_cast<std::uint8_t>(name[i] >> 8);
  }
  return out;
}

// Takes the records by value because it writes next offsets into them. The last one is left alone,
// keeping its 0 offset and getting no padding.
std::vector<std::uint8_t> chain(std::vector<std::vector<std::uint8_t>> records) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < records.size(); ++i) {
    auto& r = records[i];
    if (i + 1 < records.size()) {
      // Rounds up to a multiple of 8, and the outer remainder keeps an aligned record from gaining
      // 8 more bytes. "config.json" takes 88 + 22 = 110 bytes, so 2 are added and the next offset
      // is 112.
      const auto size = static_cast<std::uint32_t>(r.size() + (8 - r.size() % 8) % 8);
      for (int b = 0; b < 4; ++b) r[b] = static_cast<std::uint8_t>(size >> (8 * b));
      r.resize(size);
    }
    out.insert(out.end(), r.begin(), r.end());
  }
  return out;
}

TEST(DirEntries, TheListingBuffersRecordsOrInvalidData) {
  std::vector<DirEntry> entries;
  ASSERT_TRUE(parse_dir_entries(chain({record(u"config.json", 7, 0x20), record(u"Local State", 8, 0x10)}), entries));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, u"config.json");
  EXPECT_EQ(entries[0].file_id[0], 7);
  EXPECT_EQ(entries[0].attributes, 0x20u);
  EXPECT_EQ(entries[1].name, u"Local State");
  // A second buffer appends to the same list.
  ASSERT_TRUE(parse_dir_entries(record(u"x", 9, 0), entries));
  EXPECT_EQ(entries.size(), 3u);

  struct Case {
    const char* what;
    std::vector<std::uint8_t> buffer;
  };
  auto cut = record(u"name", 1, 0);
  // The name length occupies bytes 60 to 63, so 63 bytes are one too few to read it.
  cut.resize(63);
  auto short_name = record(u"name", 1, 0);
  // The record still claims 8 bytes of name but now holds only 7.
  short_name.pop_back();
  // Each buffer breaks one rule. The record for "name" is 96 bytes long, so offset 90 lands inside
  // it and 4096 beyond the buffer. The odd length 3 fits within the 4 bytes present, so only its
  // oddness can be the reason for refusal.
  const Case refused[] = {
      {"under 64 bytes", cut},
      {"a name of 0 bytes", record(u"", 1, 0)},
      {"an odd name length", record(u"ab", 1, 0, std::nullopt, 3)},
      {"a name past the buffer", short_name},
      {"a next offset inside its record", record(u"name", 1, 0, 90)},
      {"a next offset past the buffer", record(u"name", 1, 0, 4096)},
      {"a next offset that overflows", record(u"name", 1, 0, 0xFFFFFFFF)},
  };
  for (const auto& c : refused) {
    std::vector<DirEntry> into;
    const auto parsed = parse_dir_entries(c.buffer, into);
    ASSERT_FALSE(parsed) << c.what;
    EXPECT_EQ(parsed.error().kind(), ErrorKind::InvalidData) << c.what;
  }

  // At most 4096 entries across the buffers.
  std::vector<DirEntry> full(kMaxDirEntries - 1);
  // The list starts at 4095 entries: this record brings it to exactly the limit and is accepted,
  // and the next would be number 4097.
  EXPECT_TRUE(parse_dir_entries(record(u"last", 1, 0), full));
  EXPECT_EQ(parse_dir_entries(record(u"one more", 1, 0), full).error().kind(), ErrorKind::InvalidData);
}

TEST(DirEntries, ALookupFoldsASCIIOnlyAndRefusesTwoMatches) {
  const auto entry = [](std::u16string name, std::uint8_t id, std::uint32_t attributes = 0) {
    DirEntry e;
    e.name = std::move(name);
    e.file_id[0] = id;
    e.attributes = attributes;
    return e;
  };
  // Attribute 0x10 is what makes an entry a directory in the answers below.
  const std::vector<DirEntry> entries{entry(u".", 1, 0x10), entry(u"Config.JSON", 2), entry(u"\u00c9t\u00e9", 3),
                                      entry(u"Profile", 4, 0x10)};
  const auto found = [&](std::string_view name) { return find_dir_entry(entries, name); };
  EXPECT_EQ(found("config.json").value(), (FoundEntry{entries[1].file_id, false}));
  EXPECT_EQ(found("PROFILE").value(), (FoundEntry{entries[3].file_id, true}));
  // Two layers: value() unwraps a successful lookup, and the nullopt inside says the listing was
  // sound but holds no such name. A failure would be an error instead.
  EXPECT_EQ(found("\xc3\xa9t\xc3\xa9").value(), std::nullopt);  // no folding beyond ASCII
  EXPECT_EQ(found("\xc3\x89t\xc3\xa9").value(), (FoundEntry{entries[2].file_id, false}));
  EXPECT_EQ(found("config.jso").value(), std::nullopt);
  EXPECT_EQ(found("\xff").error().kind(), ErrorKind::InvalidInput);

  auto twice = entries;
  twice.push_back(entry(u"config.json", 5));
  EXPECT_EQ(find_dir_entry(twice, "CONFIG.json").error().kind(), ErrorKind::InvalidData);
  // An empty listing is bad data and not an absent name, since even an empty directory lists its
  // dot entries.
  EXPECT_EQ(find_dir_entry({}, "config.json").error().kind(), ErrorKind::InvalidData);
  // The name matches, but an identifier of sixteen zero bytes is refused, and so is one of sixteen
  // 0xFF bytes below.
  EXPECT_EQ(find_dir_entry(std::vector<DirEntry>{entry(u"a", 0)}, "a").error().kind(), ErrorKind::InvalidData);
  auto ones = entry(u"a", 0xFF);
  ones.file_id.fill(0xFF);
  EXPECT_EQ(find_dir_entry(std::vector<DirEntry>{ones}, "a").error().kind(), ErrorKind::InvalidData);
}

TEST(DirPortOnFiles, FindsOneEntryOfARealDirectory) {
  const vq_test::TempDir dir;
  const fs::path profile = dir / "profile";
  fs::create_directories(profile / "Cache");
  std::ofstream(profile / "config.json") << "{}";
  fs::create_directory_symlink(profile, dir / "junction");
  const DirPort port;
  const vq_test::DescriptorBaseline baseline;
  {
    const auto opened = port.open(profile);
    ASSERT_TRUE(opened.has_value());
    const auto identity = port.identity(opened->get());
    ASSERT_TRUE(identity.has_value());
    struct stat info {};
    ASSERT_EQ(::stat(profile.c_str(), &info), 0);
    EXPECT_EQ(*identity, (DirIdentity{info.st_dev, inode_file_id(info.st_ino)}));

    ASSERT_EQ(::stat((profile / "config.json").c_str(), &info), 0);
    EXPECT_EQ(port.find(opened->get(), "Config.Json").value(), (FoundEntry{inode_file_id(info.st_ino), false}));
    // The entry on disk is "Cache"; the outer value() is the lookup's success and the arrow
    // reaches into the optional entry.
    EXPECT_TRUE(port.find(opened->get(), "cache").value()->is_directory);
    EXPECT_EQ(port.find(opened->get(), "Local State").value(), std::nullopt);
    const UniqueFd file = open_fd(profile / "config.json", O_RDONLY);
    EXPECT_EQ(port.file_id(file.get())->file_id, inode_file_id(info.st_ino));

    // Two names that differ only in ASCII case make either lookup invalid.
    std::ofstream(profile / "CONFIG.json") << "{}";
    // The clashing file was created after the descriptor was opened and already searched, so each
    // lookup has to read the listing again from its start.
    EXPECT_EQ(port.find(opened->get(), "config.json").error().kind(), ErrorKind::InvalidData);
    EXPECT_EQ(port.find(opened->get(), "CONFIG.JSON").error().kind(), ErrorKind::InvalidData);

    // A link is opened itself, and is no directory.
    const auto link = port.open(dir / "junction");
    ASSERT_TRUE(link.has_value());
    // Opening a link succeeds; it is identity that refuses it, so a caller has to ask for the
    // identity before treating the descriptor as a directory.
    EXPECT_EQ(port.identity(link->get()).error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(port.open(dir / "missing").error().kind(), ErrorKind::NotFound);
    // An empty directory still lists "." and "..".
    fs::create_directory(dir / "empty");
    EXPECT_EQ(port.find(port.open(dir / "empty")->get(), "config.json").value(), std::nullopt);
    // Has to run inside the block, while the port's descriptors are still open.
    EXPECT_TRUE(baseline.inheritable().empty());
  }
  EXPECT_TRUE(baseline.opened().empty());
}

TEST(OldBuildRunning, ACannotBeExaminedOldNameIsUnknownAnImageInsideIsRunning) {
  const std::string dir = "/apps/Velquarin";
  struct Case {
    const char* what;
    // In order: whether the process has the old build's name, whether it is in this session, and
    // its image path. An empty optional means that the fact could not be read.
    ProcessView process;
    ProcessVerdict verdict;
  };
  // An image inside the directory decides by itself, whatever the process is called. An unreadable
  // fact gives unknown only under the old name, as otherwise any unreadable process would block
  // the answer. The match ignores ASCII case and ends at a component boundary, so /apps/Velquarin2
  // is outside.
  const Case cases[] = {
      {"the old build inside", {true, true, "/apps/Velquarin/Velquarin.exe"}, ProcessVerdict::inside},
      {"another name inside", {false, true, "/apps/Velquarin/resources/helper"}, ProcessVerdict::inside},
      {"inside in another case", {false, true, "/Apps/velquarin/Velquarin.exe"}, ProcessVerdict::inside},
      {"the old name elsewhere", {true, true, "/opt/Velquarin.exe"}, ProcessVerdict::not_it},
      {"a directory of a longer name", {true, true, "/apps/Velquarin2/Velquarin.exe"}, ProcessVerdict::not_it},
      {"another session", {true, false, std::nullopt}, ProcessVerdict::not_it},
      {"the old name, session unread", {true, std::nullopt, std::nullopt}, ProcessVerdict::unknown},
      {"the old name, image unread", {true, true, std::nullopt}, ProcessVerdict::unknown},
      {"the old name, image not UTF-8", {true, true, "/apps/\xff/Velquarin.exe"}, ProcessVerdict::unknown},
      {"the old name, image not normalised", {true, true, "relative/Velquarin.exe"}, ProcessVerdict::unknown},
      {"another name, image unread", {false, true, std::nullopt}, ProcessVerdict::not_it},
      {"another name, session unread", {false, std::nullopt, std::nullopt}, ProcessVerdict::not_it},
  };
  for (const auto& c : cases) EXPECT_EQ(judge_process(dir, c.process), c.verdict) << c.what;
  // The answers are 0 for not running, 1 for running and 2 for unknown. A directory that fails the
  // path rules, here a relative one and one ending in a dot, gives 2 and never 0.
  EXPECT_EQ(old_build_running("relative/dir"), 2);
  EXPECT_EQ(old_build_running("/apps/bad."), 2);
}

// A copy of /bin/sleep at `exe`, started and seen to have run its exec; killed and reaped when dropped.
class SleepingCopy {
 public:
  explicit SleepingCopy(const fs::path& exe) {
    fs::create_directories(exe.parent_path());
    fs::copy_file("/bin/sleep", exe, fs::copy_options::overwrite_existing);
    // Both ends are close-on-exec, so the child's write end disappears when the copy starts. The
    // parent has to close its own write end before reading, or the read would never reach end of
    // file.
    int exec_seen[2];
    if (::pipe2(exec_seen, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    // The child does nothing but exec or _exit; a normal exit would run the test program's exit
    // handlers and flush its copied buffers a second time.
    if (pid_ == 0) {
      ::execl(exe.c_str(), exe.c_str(), "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(exec_seen[1]);
    char byte = 0;
    // The write end closes at the exec: end of file says the child runs the copy.
    [[maybe_unused]] const ssize_t got = ::read(exec_seen[0], &byte, 1);
    ::close(exec_seen[0]);
  }
  // Waiting after the kill removes the process from the process table, so a check made right after
  // the scope ends cannot still find it.
  ~SleepingCopy() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // A copy would kill and reap the same pid twice, and by then the number could belong to another
  // process.
  SleepingCopy(const SleepingCopy&) = delete;
  SleepingCopy& operator=(const SleepingCopy&) = delete;

 private:
  pid_t pid_ = -1;
};

TEST(OldBuildRunning, RealProcessesOfThisUser) {
  const vq_test::TempDir dir;
  const fs::path install = dir / "apps" / "Velquarin";
  fs::create_directories(install);
  EXPECT_EQ(old_build_running(install.string()), 0);
  {
    // The old build's name, running from another directory: not the install.
    const SleepingCopy elsewhere(dir / "elsewhere" / "Velquarin.exe");
    EXPECT_EQ(old_build_running(install.string()), 0);
  }
  {
    // Another name, running from inside the install (its letter case aside): the old build runs.
    const SleepingCopy inside(install / "resources" / "crashpad_handler");
    EXPECT_EQ(old_build_running(install.string()), 1);
    std::string upper = install.string();
    // Replaces the last 9 characters, the length of "Velquarin". No directory of that spelling
    // need exist, so the match has to come from comparing the paths as text.
    upper.replace(upper.size() - 9, 9, "VELQUARIN");
    EXPECT_EQ(old_build_running(upper), 1);
  }
  // Relies on SleepingCopy having reaped its child at the end of the block above.
  EXPECT_EQ(old_build_running(install.string()), 0);
}

}  // namespace
}  // namespace velquarin_desktop_lib::import_env
