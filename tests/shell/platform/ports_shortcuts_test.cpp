/*
 * Checks desktop entries used as shortcut links, from the quoting of a single Exec argument up to
 * whole files on disk. The first tests run tables through quote_exec_argument and split_exec,
 * where splitting has to undo quoting. The fixture tests save links into a temporary directory and
 * read them back both through load_link and through the test support's GLib loader, so the two
 * readers have to agree on the program. The last ones feed in malformed files and unusable
 * arguments and check how each is refused.
 */
#include "shell/platform/linux/shortcuts.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "shell/import_env/com_thread.hpp"
#include "tests/support/desktop_entry/desktop_entry.hpp"
#include "tests/support/temp_dir.hpp"

namespace velquarin_desktop_lib::platform::linux_ports {
namespace {

namespace fs = std::filesystem;
using desktop_core::util::io::ErrorKind;
using import_env::AppIdState;

using Args = std::vector<std::string>;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_text(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// An executable file, so that GLib takes a link to it for an application.
void make_program(const fs::path& path) {
  fs::create_directories(path.parent_path());
  write_text(path, "#!/bin/sh\n");
  // This replaces the whole mode with 0744; owner_all brings the execute bit that a newly written
  // file does not have.
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

TEST(ExecQuoting, OneQuotedArgumentEscapedByTheDesktopEntryRules) {
  struct Case {
    std::string target;
    std::string quoted;
  };
  // A backslash goes before a double quote, a dollar sign, a backtick and a backslash, while a
  // percent sign is doubled. Spaces, semicolons and apostrophes need nothing beyond the
  // surrounding quotes.
  const Case cases[] = {
      {"/opt/v/VelquarinDesktop.exe", R"("/opt/v/VelquarinDesktop.exe")"},
      {"/a b/x", R"("/a b/x")"},
      {R"(/a"b)", R"("/a\"b")"},
      {"/a$b`c", R"("/a\$b\`c")"},
      {R"(/a\b)", R"("/a\\b")"},
      {"/100%/x", R"("/100%%/x")"},
      {"/it's;here|(x)", R"q("/it's;here|(x)")q"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote_exec_argument(c.target), c.quoted);
    // Splitting has to give exactly one argument equal to the raw target, so "/100%%/x" comes back
    // as /100%/x.
    EXPECT_EQ(split_exec(c.quoted), Args{c.target}) << c.quoted;
  }
}

TEST(ExecQuoting, SplitsOnlyWhatTheRulesAllow) {
  struct Case {
    std::string exec;
    std::optional<Args> args;
  };
  // nullopt means that the whole line is refused, not that a part of it is kept. An empty line has
  // no argument and is refused, yet a quoted empty string is one empty argument. Field codes are
  // refused inside and outside quotes, as are an unclosed quote, text glued to a closing quote and
  // reserved characters left bare.
  const Case cases[] = {
      {"/usr/bin/x", Args{"/usr/bin/x"}},
      {R"(  "/a b"   --flag x  )", Args{"/a b", "--flag", "x"}},
      {"/a%%b", Args{"/a%b"}},
      {R"("")", Args{""}},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"/usr/bin/x %U", std::nullopt},
      {R"("/a %f")", std::nullopt},
      {R"("/a b)", std::nullopt},
      {R"("/a"b)", std::nullopt},
      {R"("/a\q")", std::nullopt},
      {R"("/a$b")", std::nullopt},
      {"/a$b", std::nullopt},
      {"/a'b", std::nullopt},
      {R"(/a\ b)", std::nullopt},
      {"/a\tb", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(split_exec(c.exec), c.args) << c.exec;
}

class DesktopEntryTest : public testing::Test {
 protected:
  DesktopEntryLinks links;
  vq_test::TempDir dir;
};

TEST_F(DesktopEntryTest, WritesTheEntryThatGlibLoadsAndReadsItBack) {
  const fs::path exe = dir / "opt" / "v" / "VelquarinDesktop.exe";
  make_program(exe);
  const std::string link = (dir / "Velquarin.lnk").string();
  ASSERT_TRUE(links.save_link(link, exe.string(), exe.parent_path().string(), "app.velquarin.desktop").has_value());
  // The whole file is compared, so the order of the keys and the final newline are fixed too. Name
  // is the link's file name without .lnk, and Path is the working directory argument.
  EXPECT_EQ(read_text(link), "[Desktop Entry]\nType=Application\nName=Velquarin\nExec=\"" + exe.string() +
                                 "\"\nPath=" + exe.parent_path().string() +
                                 "\nStartupWMClass=app.velquarin.desktop\n");
  const auto loaded = vq_test::load_desktop_entry(link);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->name, "Velquarin");
  EXPECT_EQ(loaded->executable, exe.string());
  EXPECT_EQ(loaded->path, exe.parent_path().string());
  EXPECT_EQ(loaded->startup_wm_class, "app.velquarin.desktop");
  const auto read = links.load_link(link);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->target, exe.string());
  EXPECT_EQ(read->id, AppIdState::of_text("app.velquarin.desktop"));

  // No id: no key, so it reads as absent. Written under the temporary name, it is named as the link it becomes.
  const std::string temp = (dir / "My Velquarin.LNK.velquarin-tmp").string();
  ASSERT_TRUE(links.save_link(temp, exe.string(), "/", std::nullopt).has_value());
  EXPECT_EQ(read_text(temp).find("StartupWMClass"), std::string::npos);
  EXPECT_EQ(links.load_link(temp)->id, AppIdState::absent());
  // The temporary suffix goes first and then .LNK, here in capitals, so the extension has to be
  // matched regardless of case.
  EXPECT_EQ(vq_test::load_desktop_entry(temp)->name, "My Velquarin");
  EXPECT_EQ(links.enter_apartment(), import_env::kSOk);
}

TEST_F(DesktopEntryTest, AwkwardTargetsRoundTripAndGlibStartsTheSameProgram) {
  // Each name serves as the program's directory, the link's file name, the working directory and
  // the id. The escaping is thus tried in the quoted Exec value and in plain key values, where a
  // leading space or a backslash would not survive being written as it is.
  const std::string names[] = {"a b", R"(q"uote)", "d$ollar", "back`tick", R"(back\slash)", "semi;colon(1)",
                               "x=y #z", " lead"};
  for (const auto& name : names) {
    const fs::path exe = dir / name / "VelquarinDesktop.exe";
    make_program(exe);
    const std::string link = (dir / (name + ".lnk")).string();
    ASSERT_TRUE(links.save_link(link, exe.string(), (dir / name).string(), name).has_value()) << name;
    const auto read = links.load_link(link);
    ASSERT_TRUE(read.has_value()) << name;
    EXPECT_EQ(read->target, exe.string());
    EXPECT_EQ(read->id, AppIdState::of_text(name));
    const auto loaded = vq_test::load_desktop_entry(link);
    ASSERT_TRUE(loaded.has_value()) << name;
    EXPECT_EQ(loaded->executable, exe.string());
    EXPECT_EQ(loaded->path, (dir / name).string());
  }
  // A '%' is written "%%", which GLib's loader does not undo when it looks for the program; the link reads back.
  const std::string percent = (dir / "100%.lnk").string();
  ASSERT_TRUE(links.save_link(percent, "/opt/100%/x.exe", "/opt/100%", std::nullopt).has_value());
  EXPECT_EQ(links.load_link(percent)->target, "/opt/100%/x.exe");
}

TEST_F(DesktopEntryTest, AFileThatIsNoLinkDoesNotRead) {
  // A sound start that lacks only Exec, so the cases built on it are refused for the Exec or id
  // line that follows.
  const std::string head = "[Desktop Entry]\nType=Application\nName=x\n";
  struct Case {
    std::string what;
    std::string bytes;
  };
  const Case cases[] = {
      {"not a key file", "VQLINK 1\ntarget=/opt/v/x.exe\n"},
      {"binary", std::string("L\0\0\0\x01\x14\x02\0", 8)},
      {"another group", "[Desktop Action x]\nType=Application\nExec=/opt/x\n"},
      {"no type", "[Desktop Entry]\nExec=/opt/x\n"},
      {"a link entry", "[Desktop Entry]\nType=Link\nURL=file:///opt/x\nExec=/opt/x\n"},
      {"no Exec", head},
      {"an empty Exec", head + "Exec=\n"},
      {"a relative target", head + "Exec=opt/x.exe\n"},
      {"a program by name", head + "Exec=\"VelquarinDesktop.exe\"\n"},
      {"a field code", head + "Exec=/opt/x %U\n"},
      {"a broken quote", head + "Exec=\"/opt/x\n"},
      {"a bad escape", head + "Exec=/opt/\\qx\n"},
      {"a target too long", head + "Exec=/" + std::string(32767, 'a') + "\n"},
      {"an id that is no UTF-8", head + "Exec=/opt/x\nStartupWMClass=\xff\n"},
  };
  for (const auto& c : cases) {
    write_text(dir / "x.lnk", c.bytes);
    const auto read = links.load_link((dir / "x.lnk").string());
    ASSERT_FALSE(read.has_value()) << c.what;
    EXPECT_EQ(read.error().kind(), ErrorKind::InvalidData) << c.what;
  }

  // What does read: the first argument is the target; an empty id is unusable.
  write_text(dir / "x.lnk", head + "Exec=/opt/x --flag\nStartupWMClass=\n");
  const auto read = links.load_link((dir / "x.lnk").string());
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->target, "/opt/x");
  EXPECT_EQ(read->id, AppIdState::unusable());
  // The slash and 32766 letters make a target of 32767 bytes, which is still accepted; the case in
  // the table is one byte longer and is refused.
  write_text(dir / "x.lnk", head + "Exec=/" + std::string(32766, 'a') + "\n");
  EXPECT_TRUE(links.load_link((dir / "x.lnk").string()).has_value());

  EXPECT_EQ(links.load_link((dir / "missing.lnk").string()).error().kind(), ErrorKind::NotFound);
  // The explicit length keeps the NUL inside the string; without it the path would end at /x and
  // test something else.
  EXPECT_EQ(links.load_link(std::string("/x\0y", 4)).error().kind(), ErrorKind::InvalidInput);
  write_text(dir / "big.lnk", head + "Exec=/opt/x\n" + std::string((1 << 20) + 1, '#'));
  EXPECT_EQ(links.load_link((dir / "big.lnk").string()).error().kind(), ErrorKind::FileTooLarge);
}

TEST_F(DesktopEntryTest, AWriteRefusesNulAndNeverFollowsALinkAtItsName) {
  const std::string link = (dir / "x.lnk").string();
  // NUL is tried in the target and in the id, and a byte that is not UTF-8 in the working
  // directory. No file may appear at the link's name after these refusals.
  EXPECT_EQ(links.save_link(link, std::string("/a\0b", 4), "/", std::nullopt).error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(links.save_link(link, "/a", "/", std::string("i\0d", 3)).error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(links.save_link(link, "/a", "/\xff", std::nullopt).error().kind(), ErrorKind::InvalidInput);
  EXPECT_FALSE(fs::exists(link));

  write_text(dir / "elsewhere", "kept");
  fs::create_symlink(dir / "elsewhere", link);
  // The name is now taken by a symbolic link to a file with content, so the save has to fail
  // rather than write through it.
  EXPECT_FALSE(links.save_link(link, "/a", "/", std::nullopt).has_value());
  EXPECT_EQ(read_text(dir / "elsewhere"), "kept");
}

}  // namespace
}  // namespace velquarin_desktop_lib::platform::linux_ports
