/*
 * Tests the shortcut code on Linux, with desktop entry files in the place of shell links.
 * ScriptedShell passes calls on to the real implementation but can fail, lie or throw, and records
 * the threads used. The shortcut tests inspect and rewrite this build's own link, which is written
 * under a temporary name, read back and then put in place. Others cover the apartment thread, the
 * mapping of HRESULTs to errors and the lookup of the three folders. The migration tests sweep
 * those folders for links into an old install and rewrite, delete or leave them.
 */
#include "shell/import_env/shortcuts.hpp"

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "core/rt/thread_name.hpp"
#include "shell/import_env/com_thread.hpp"
#include "shell/platform/linux/shortcuts.hpp"
#include "tests/support/desktop_entry/desktop_entry.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace velquarin_desktop_lib::import_env {
namespace {

namespace fs = std::filesystem;
using desktop_core::app::electron_cleanup::ShortcutCounts;
using desktop_core::util::io::ErrorKind;

constexpr const char* kAppId = "app.velquarin.desktop";

// This machine's shell links with a scripted apartment, a write that can lie or fail, a step that can throw, and
// a record of what ran on which thread.
class ScriptedShell final : public ShellLinks {
 public:
  // What enter_apartment answers; a test sets a failing HRESULT here to keep the step from
  // running.
  std::int32_t entry = kSOk;
  // Written in place of the requested target, so that reading the link back finds a different one.
  std::optional<std::string> lie_target;
  bool fail_save = false;
  bool throw_in_load = false;

  // The methods are const and run on another thread than the test, so the counters are mutable and
  // atomic.
  mutable std::atomic<int> entered = 0;
  mutable std::atomic<int> left = 0;
  mutable std::atomic<int> saves = 0;

  std::int32_t enter_apartment() const override {
    note_thread();
    // Counts attempts, including those that entry makes fail.
    ++entered;
    return entry;
  }
  void leave_apartment() const override { ++left; }
  std::expected<std::string, IoError> known_folder(int kind) const override {
    note_thread();
    return real.known_folder(kind);
  }
  std::expected<ShortcutRead, IoError> load_link(const std::string& path) const override {
    note_thread();
    if (throw_in_load) throw std::runtime_error("the shell threw");
    return real.load_link(path);
  }
  std::expected<void, IoError> save_link(const std::string& path, const std::string& target,
                                         const std::string& work_dir,
                                         const std::optional<std::string>& id) const override {
    note_thread();
    // Counted before the scripted failure, so a write that fails is still seen as tried.
    ++saves;
    // Windows error 5 comes out as PermissionDenied, which the failing-write case expects.
    if (fail_save) return std::unexpected(windows_error(5));
    return real.save_link(path, lie_target.value_or(target), work_dir, id);
  }

  std::vector<std::string> thread_names() const {
    std::lock_guard lock(mutex);
    return names;
  }

 private:
  // Calls come from the apartment's thread while the test may read the names from its own, hence
  // the lock here and in thread_names.
  void note_thread() const {
    std::lock_guard lock(mutex);
    names.push_back(desktop_core::rt::current_thread_name());
  }
  platform::linux_ports::DesktopEntryLinks real;
  mutable std::mutex mutex;
  mutable std::vector<std::string> names;
};

void write_text(const fs::path& path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; }

void make_program(const fs::path& path) {
  fs::create_directories(path.parent_path());
  write_text(path, "#!/bin/sh\n");
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// Gives 0 when there is no such file. A link put in place by a rename has another inode, so an
// unchanged number shows that the file was not replaced.
std::uint64_t inode_of(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// A temporary HOME with its XDG folders, and this build's installed executable.
class ShortcutTest : public testing::Test {
 protected:
  void SetUp() override {
    make_program(exe);
    fs::create_directories(programs);
  }

  // A link as a user's tools would have left it.
  void link(const fs::path& at, const std::string& target, std::optional<std::string> id = kAppId) {
    ASSERT_TRUE(real.save_link(at.string(), target, "/", id).has_value());
  }
  // value() throws when the link cannot be read, which fails the test at that point.
  ShortcutRead read(const fs::path& at) { return real.load_link(at.string()).value(); }
  // That GLib takes the link for this build's program, started in its directory with this build's id.
  void expect_opens_this_build(const fs::path& at) {
    // Read through a second, independent reader, so that a mistake shared by save_link and
    // load_link would still show.
    const auto loaded = vq_test::load_desktop_entry(at.string());
    ASSERT_TRUE(loaded.has_value()) << at;
    EXPECT_EQ(loaded->executable, exe.string());
    EXPECT_EQ(loaded->path, (dir / "install").string());
    EXPECT_EQ(loaded->startup_wm_class, kAppId);
  }

  vq_test::TempDir dir;
  // The shell links look at the environment at each call, so these values lead them into the
  // temporary directory for the whole test.
  vq_test::ScopedEnv env{{{"HOME", (dir / "home").string()},
                          {"XDG_DATA_HOME", (dir / "data").string()},
                          {"XDG_CONFIG_HOME", (dir / "config").string()}}};
  fs::path exe = dir / "install" / "VelquarinDesktop.exe";
  fs::path programs = dir / "data" / "applications";
  fs::path shortcut = programs / "Velquarin.lnk";
  // The name a rewrite uses before it replaces the link. The tests put obstacles here and check
  // that nothing is left behind.
  fs::path temp = programs / "Velquarin.lnk.velquarin-tmp";
  ScriptedShell shell;
  // Used for arranging and checking, so that the counters and thread names of shell show only what
  // the tested code did.
  platform::linux_ports::DesktopEntryLinks real;
};

TEST_F(ShortcutTest, AMissingLinkIsNotInOrderAndIsMadeThroughItsTemporaryName) {
  ASSERT_EQ(shortcut_folder(shell, 0), programs.string());
  // A missing link is an answer, false, and not an error.
  EXPECT_EQ(inspect_shortcut(shell, programs.string(), exe.string(), kAppId), false);
  ASSERT_TRUE(rewrite_shortcut(shell, programs.string(), exe.string(), kAppId).has_value());
  EXPECT_EQ(shell.saves, 1);
  expect_opens_this_build(shortcut);
  EXPECT_EQ(vq_test::load_desktop_entry(shortcut.string())->name, "Velquarin");
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(inspect_shortcut(shell, programs.string(), exe.string(), kAppId), true);
  // No recorded call ran on the test's own thread.
  for (const auto& name : shell.thread_names()) EXPECT_EQ(name, "shortcuts-com");
  // Each successful entry into the apartment has to be matched by one leave.
  EXPECT_EQ(shell.entered, shell.left);
}

TEST_F(ShortcutTest, ALinkInOrderThroughASymlinkedDirectoryIsNotRewritten) {
  fs::create_directory_symlink(dir / "install", dir / "alias");
  // The text of the target differs from exe, but both lead to the same file. The link's working
  // directory is also not the one a rewrite would set, so neither makes it out of order.
  link(shortcut, (dir / "alias" / "VelquarinDesktop.exe").string());
  const auto inode = inode_of(shortcut);
  EXPECT_EQ(inspect_shortcut(shell, programs.string(), exe.string(), kAppId), true);
  ASSERT_TRUE(rewrite_shortcut(shell, programs.string(), exe.string(), kAppId).has_value());
  EXPECT_EQ(shell.saves, 0);
  EXPECT_EQ(inode_of(shortcut), inode);
  // The user's spelling of the path is kept, since nothing was written.
  EXPECT_EQ(read(shortcut).target, (dir / "alias" / "VelquarinDesktop.exe").string());
}

TEST_F(ShortcutTest, AnotherIdNoIdAnotherTargetOrNoLinkAtAllIsRewritten) {
  const std::string head = "[Desktop Entry]\nType=Application\nName=Velquarin\n";
  struct Case {
    std::string what;
    std::function<void()> arrange;
  };
  // The rows that write the file by hand make entries save_link would not produce. The row with
  // raw bytes gives their length, because the text holds NUL characters and would otherwise end at
  // the first.
  const Case cases[] = {
      {"no id", [&] { link(shortcut, exe.string(), std::nullopt); }},
      {"another id", [&] { link(shortcut, exe.string(), "other.app"); }},
      {"an unusable id", [&] { link(shortcut, exe.string(), ""); }},
      {"another target", [&] { link(shortcut, "/opt/other/VelquarinDesktop.exe"); }},
      {"the id in other case", [&] { link(shortcut, exe.string(), "App.Velquarin.Desktop"); }},
      {"no key file", [&] { write_text(shortcut, std::string("L\0\0\0\x01\x14\x02\0", 8)); }},
      {"no Exec", [&] { write_text(shortcut, head + "StartupWMClass=app.velquarin.desktop\n"); }},
      {"a relative target", [&] { write_text(shortcut, head + "Exec=install/VelquarinDesktop.exe\n"); }},
      {"a directory as target", [&] { link(shortcut, (dir / "install").string()); }},
  };
  for (const auto& c : cases) {
    c.arrange();
    // The counter runs on over the rows, so it is reset to see one write for each.
    shell.saves = 0;
    EXPECT_EQ(inspect_shortcut(shell, programs.string(), exe.string(), kAppId), false) << c.what;
    ASSERT_TRUE(rewrite_shortcut(shell, programs.string(), exe.string(), kAppId).has_value()) << c.what;
    EXPECT_EQ(shell.saves, 1) << c.what;
    expect_opens_this_build(shortcut);
    EXPECT_FALSE(fs::exists(temp));
  }
}

TEST_F(ShortcutTest, RefusedInputsTouchNoFile) {
  // A rewrite clears this name before it writes. That the file survives shows that refused input
  // stops the work earlier.
  write_text(temp, "an earlier crash's leftover");
  link(shortcut, "/opt/old/Velquarin.exe");
  // Too long by one unit, empty, with a NUL inside, and not valid UTF-8. The third needs its
  // length given, or it would end at the NUL.
  const std::string ids[] = {std::string(129, 'a'), std::string(), std::string("a\0b", 3), "\xff"};
  for (const auto& id : ids) {
    EXPECT_EQ(inspect_shortcut(shell, programs.string(), exe.string(), id).error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(rewrite_shortcut(shell, programs.string(), exe.string(), id).error().kind(), ErrorKind::InvalidInput);
  }
  // A relative path, one with "..", one with a colon in a component, one of 260 characters (the
  // slash and 259 more), and the root.
  const std::string targets[] = {"install/VelquarinDesktop.exe", (dir / "x" / ".." / "install" / "VelquarinDesktop.exe").string(),
                                 (dir / "a:b" / "VelquarinDesktop.exe").string(), "/" + std::string(259, 'a'), "/"};
  for (const auto& target : targets) {
    EXPECT_EQ(rewrite_shortcut(shell, programs.string(), target, kAppId).error().kind(), ErrorKind::InvalidInput)
        << target;
  }
  // The inputs are judged before the apartment is entered.
  EXPECT_EQ(shell.entered, 0);
  EXPECT_TRUE(fs::exists(temp));
  EXPECT_EQ(read(shortcut).target, "/opt/old/Velquarin.exe");

  // 128 UTF-16 units is the longest id.
  const std::string longest = std::string(126, 'a') + "\xF0\x9F\x98\x80";
  ASSERT_TRUE(rewrite_shortcut(shell, programs.string(), exe.string(), longest).has_value());
  EXPECT_EQ(read(shortcut).id, AppIdState::of_text(longest));
  EXPECT_FALSE(fs::exists(temp));
}

TEST_F(ShortcutTest, TheTemporaryNameIsClearedOrTheWriteFails) {
  // An empty directory under the temporary name can be removed, so the write goes on.
  fs::create_directory(temp);
  ASSERT_TRUE(rewrite_shortcut(shell, programs.string(), exe.string(), kAppId).has_value());
  expect_opens_this_build(shortcut);
  EXPECT_FALSE(fs::exists(temp));

  fs::remove(shortcut);
  // This makes the directory non-empty. Clearing does not delete recursively, so the rewrite fails
  // before it touches the shortcut, and the contents stay.
  fs::create_directories(temp / "full");
  const auto blocked = rewrite_shortcut(shell, programs.string(), exe.string(), kAppId);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().kind(), ErrorKind::DirectoryNotEmpty);
  EXPECT_FALSE(fs::exists(shortcut));
  EXPECT_TRUE(fs::exists(temp / "full"));

  // A link at the name goes, never what it points at.
  fs::remove_all(temp);
  fs::create_directory_symlink(dir / "install", temp);
  EXPECT_TRUE(clear_temp_name(temp.string()).has_value());
  EXPECT_FALSE(fs::is_symlink(temp));
  EXPECT_TRUE(fs::exists(exe));
  // With nothing under the name there is nothing to clear, and that is success.
  EXPECT_TRUE(clear_temp_name(temp.string()).has_value());
}

TEST_F(ShortcutTest, AFailedWriteOrReadBackDeletesTheTemporaryFileAndKeepsTheLink) {
  link(shortcut, "/opt/old/Velquarin.exe");
  struct Case {
    std::string what;
    std::function<void()> arrange;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"a link that reads back another target", [&] { shell.lie_target = "/opt/wrong/VelquarinDesktop.exe"; },
       ErrorKind::InvalidData},
      {"a write that fails", [&] { shell.fail_save = true; }, ErrorKind::PermissionDenied},
  };
  for (const auto& c : cases) {
    // The script outlives a row. Without the reset the second row would still lie about the
    // target.
    shell.lie_target.reset();
    shell.fail_save = false;
    c.arrange();
    const auto answer = rewrite_shortcut(shell, programs.string(), exe.string(), kAppId);
    ASSERT_FALSE(answer.has_value()) << c.what;
    EXPECT_EQ(answer.error().kind(), c.kind) << c.what;
    // The temporary file goes on both paths, and the old link is replaced only after the new one
    // has been read back correctly.
    EXPECT_FALSE(fs::exists(temp)) << c.what;
    EXPECT_EQ(read(shortcut).target, "/opt/old/Velquarin.exe") << c.what;
  }
}

TEST(HresultError, TheWin32FacilityGivesItsCodeAnyOtherAGeneralError) {
  struct Case {
    std::uint32_t hr;
    std::optional<std::uint32_t> code;
    ErrorKind kind;
  };
  // An HRESULT with the failure bit and facility 7 carries a Win32 code in its low 16 bits:
  // 0x800700B7 gives 0xB7, which is 183. 0x80004003 has another facility and 0x00070005 lacks the
  // failure bit, so neither yields a code, although the latter ends in 5.
  const Case cases[] = {
      {0x80070005u, 5, ErrorKind::PermissionDenied},  {0x80070002u, 2, ErrorKind::NotFound},
      {0x80070003u, 3, ErrorKind::NotFound},          {0x800700B7u, 183, ErrorKind::AlreadyExists},
      {0x80070091u, 145, ErrorKind::DirectoryNotEmpty}, {0x80070020u, 32, ErrorKind::Uncategorized},
      {0x80004003u, std::nullopt, ErrorKind::Other},  {0x80004005u, std::nullopt, ErrorKind::Other},
      {0x80010106u, std::nullopt, ErrorKind::Other},  {0x8007FFFFu, 0xFFFF, ErrorKind::Uncategorized},
      {0x00070005u, std::nullopt, ErrorKind::Other},
  };
  for (const auto& c : cases) {
    const IoError error = hresult_error(static_cast<std::int32_t>(c.hr));
    EXPECT_EQ(error.kind(), c.kind) << std::hex << c.hr;
    // Only an error made from a Win32 code carries this payload; for the others the pointer is
    // null.
    const auto* code = error.payload_as<WindowsError>();
    EXPECT_EQ(code ? std::optional(code->code) : std::nullopt, c.code) << std::hex << c.hr;
  }
  EXPECT_EQ(hresult_error(static_cast<std::int32_t>(0x80070005u)).display(), "Windows error 5");
  EXPECT_EQ(hresult_error(kEPointer).display(), "the shell call failed with HRESULT 0x80004003");
}

TEST(ComThread, TheApartmentEntryDecidesWhetherTheStepRunsAndTheApartmentIsLeft) {
  struct Case {
    std::uint32_t entry;
    bool runs;
    bool leaves;
    std::optional<std::uint32_t> code;
    std::optional<ErrorKind> error;
  };
  // 0 and 1 are the two successes, S_OK and S_FALSE, and COM wants each balanced by a leave.
  // 0x80010106 says that the thread already has an apartment of another kind: the step can run,
  // but this call entered nothing, so it must not leave. Other failures keep the step from
  // running.
  const Case cases[] = {
      {0x00000000u, true, true, std::nullopt, std::nullopt},
      {0x00000001u, true, true, std::nullopt, std::nullopt},
      {0x80010106u, true, false, std::nullopt, std::nullopt},
      {0x80070005u, false, false, 5, ErrorKind::PermissionDenied},
      {0x80004003u, false, false, std::nullopt, ErrorKind::Other},
      {0x8000FFFFu, false, false, std::nullopt, ErrorKind::Other},
  };
  for (const auto& c : cases) {
    ScriptedShell shell;
    shell.entry = static_cast<std::int32_t>(c.entry);
    std::string ran_on;
    // The lambda writes to local variables by reference, which works because the call returns only
    // after the step has finished on its thread.
    const auto answer = run_on_com_thread<int>(shell, [&] {
      ran_on = desktop_core::rt::current_thread_name();
      return 7;
    });
    // ran_on stays empty when the step was never called.
    EXPECT_EQ(ran_on.empty(), !c.runs) << std::hex << c.entry;
    EXPECT_EQ(shell.left, c.leaves ? 1 : 0) << std::hex << c.entry;
    if (c.error) {
      ASSERT_FALSE(answer.has_value()) << std::hex << c.entry;
      EXPECT_EQ(answer.error().kind(), *c.error);
      const auto* code = answer.error().payload_as<WindowsError>();
      EXPECT_EQ(code ? std::optional(code->code) : std::nullopt, c.code);
    } else {
      EXPECT_EQ(answer, 7) << std::hex << c.entry;
      EXPECT_EQ(ran_on, "shortcuts-com");
    }
  }
}

TEST_F(ShortcutTest, AThrowOrAFailedApartmentOnTheThreadIsAnErrorOfTheOperation) {
  const auto thrown = run_on_com_thread<int>(shell, []() -> int { throw std::runtime_error("boom"); });
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error().kind(), ErrorKind::Other);
  EXPECT_EQ(thrown.error().display(), "a shortcut thread panicked");
  // The apartment is left even though the step threw.
  EXPECT_EQ(shell.left, 1);

  // Not "not in order": the link was never looked at, so nothing is written either.
  shell.throw_in_load = true;
  // An exception from the shell comes back as an error, so a caller cannot mistake it for a link
  // that needs rewriting.
  EXPECT_EQ(inspect_shortcut(shell, programs.string(), exe.string(), kAppId).error().kind(), ErrorKind::Other);
  EXPECT_FALSE(rewrite_shortcut(shell, programs.string(), exe.string(), kAppId).has_value());
  shell.throw_in_load = false;
  shell.entry = static_cast<std::int32_t>(0x80070005u);
  EXPECT_EQ(rewrite_shortcut(shell, programs.string(), exe.string(), kAppId).error().kind(),
            ErrorKind::PermissionDenied);
  EXPECT_EQ(shortcut_folder(shell, 0).error().kind(), ErrorKind::PermissionDenied);
  // Neither the throwing load nor the refused apartment got as far as a write.
  EXPECT_EQ(shell.saves, 0);
  EXPECT_FALSE(fs::exists(shortcut));
}

TEST(ShortcutFolders, EachKindFromTheEnvironmentAtEachCall) {
  vq_test::TempDir dir;
  const std::string home = (dir / "home").string();
  const std::string config = (dir / "config").string();
  fs::create_directories(dir / "config");
  fs::create_directories(dir / "home" / ".config");
  const std::string unresolved = "the folder cannot be resolved";
  struct Case {
    std::string what;
    std::map<std::string, std::string> set;
    std::vector<std::string> unset;
    std::optional<std::string> user_dirs;  // written to <config>/user-dirs.dirs
    // Indexed by kind: 0 the programs folder, 1 the desktop, 2 the pinned items.
    std::array<std::string, 3> folders;    // a path, or the error's text
  };
  // The third row shows that the last XDG_DESKTOP_DIR line wins and that its escaped quote is
  // undone. In the fifth, $HOME cannot be filled in, so only the desktop fails while the folders
  // below XDG_DATA_HOME resolve. An unquoted entry is ignored, which leaves the default Desktop.
  const Case cases[] = {
      {"HOME alone",
       {{"HOME", home}},
       {"XDG_DATA_HOME", "XDG_CONFIG_HOME"},
       std::nullopt,
       {home + "/.local/share/applications", home + "/Desktop",
        home + "/.local/share/app.velquarin.desktop/UserPinned/TaskBar"}},
      {"the XDG homes and a desktop under the home",
       {{"HOME", home}, {"XDG_DATA_HOME", "/srv/data"}, {"XDG_CONFIG_HOME", config}},
       {},
       "# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n  XDG_DESKTOP_DIR = \"$HOME/Schreib tisch\"\n",
       {"/srv/data/applications", home + "/Schreib tisch", "/srv/data/app.velquarin.desktop/UserPinned/TaskBar"}},
      {"an absolute desktop needs no home",
       {{"XDG_DATA_HOME", "/srv/data"}, {"XDG_CONFIG_HOME", config}},
       {"HOME"},
       "XDG_DESKTOP_DIR=\"/srv/old\"\nXDG_DESKTOP_DIR=\"/srv/de\\\"sk\"\n",
       {"/srv/data/applications", "/srv/de\"sk", "/srv/data/app.velquarin.desktop/UserPinned/TaskBar"}},
      {"relative XDG homes count as unset, and an unusable entry as none",
       {{"HOME", home}, {"XDG_DATA_HOME", "data"}, {"XDG_CONFIG_HOME", "config"}},
       {},
       std::nullopt,
       {home + "/.local/share/applications", home + "/Desktop",
        home + "/.local/share/app.velquarin.desktop/UserPinned/TaskBar"}},
      {"a desktop under the home without one",
       {{"XDG_DATA_HOME", "/srv/data"}, {"XDG_CONFIG_HOME", config}},
       {"HOME"},
       "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n",
       {"/srv/data/applications", unresolved, "/srv/data/app.velquarin.desktop/UserPinned/TaskBar"}},
      {"no home", {}, {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}, std::nullopt, {unresolved, unresolved, unresolved}},
      {"a relative home", {{"HOME", "home"}}, {"XDG_DATA_HOME", "XDG_CONFIG_HOME"}, std::nullopt,
       {unresolved, unresolved, unresolved}},
  };
  platform::linux_ports::DesktopEntryLinks links;
  for (const auto& c : cases) {
    // Lives for one row and then puts the variables back, so no row inherits settings from the one
    // before.
    vq_test::ScopedEnv env(c.set, c.unset);
    // The file an earlier row wrote would otherwise decide this row's desktop.
    fs::remove(dir / "config" / "user-dirs.dirs");
    if (c.user_dirs) write_text(dir / "config" / "user-dirs.dirs", *c.user_dirs);
    // The home's own config folder holds an entry too, read only when XDG_CONFIG_HOME is not usable.
    write_text(dir / "home" / ".config" / "user-dirs.dirs", "XDG_DESKTOP_DIR=unquoted\n");
    const auto folders = shortcut_folders(links);
    ASSERT_EQ(folders.size(), 3u);
    for (std::size_t kind = 0; kind < 3; ++kind) {
      // A path and an error's text share one column, so a row states either in the same way.
      EXPECT_EQ(folders[kind] ? *folders[kind] : folders[kind].error().display(), c.folders[kind])
          << c.what << " kind " << kind;
    }
  }
  // XDG_DATA_HOME is unset so that HOME is needed. A home that is not valid UTF-8 is InvalidData,
  // a different error from having no home.
  vq_test::ScopedEnv env({{"HOME", "/home/\xff"}}, {"XDG_DATA_HOME"});
  EXPECT_EQ(shortcut_folder(links, 0).error().kind(), ErrorKind::InvalidData);
}

// An old install that is gone but for one file, and the three folders of this machine.
class MigrationTest : public ShortcutTest {
 protected:
  // The old directory still exists, but its executable does not. old-alias is a second way into
  // it, for links that name the old install by another path.
  void SetUp() override {
    ShortcutTest::SetUp();
    fs::create_directories(old_dir);
    write_text(old_dir / "kept.txt", "still there");
    fs::create_directory_symlink(old_dir, dir / "old-alias");
    for (const auto& folder : shortcut_folders(shell)) fs::create_directories(folder.value());
    old.folders = shortcut_folders(shell);
    old.dir_text = old_dir.string();
    old.dir_physical = old_dir.string();
    // home is a root here, while old_dir lies beside it, so the default setup is not too wide.
    old.roots = {"/usr", (dir / "home").string()};
    old.target = exe.string();
    old.id = kAppId;
    // Asked again during the migration, before links are deleted. It counts the questions and
    // answers with gone, which a test can turn to false.
    old.still_gone = [this] {
      ++rechecks;
      return gone;
    };
  }

  fs::path old_dir = dir / "apps" / "Velquarin";
  fs::path desktop = dir / "home" / "Desktop";
  fs::path pinned = dir / "data" / "app.velquarin.desktop" / "UserPinned" / "TaskBar";
  OldShortcuts old;
  int rechecks = 0;
  bool gone = true;
};

TEST_F(MigrationTest, OldLinksPointAtThisBuildAndDanglingOnesInsideTheOldDirectoryGo) {
  fs::create_directories(dir / "apps" / "sub");
  fs::create_directories(dir / "other" / "deep");
  // With this link, old_dir/x/../Velquarin.exe leads to other/Velquarin.exe. Shortening the text
  // would put it inside the old directory, which is the trap below.
  fs::create_directory_symlink(dir / "other" / "deep", old_dir / "x");
  link(programs / "Velquarin.lnk", (old_dir / "Velquarin.exe").string());
  // Three differences in one link: it reaches the old directory through the alias, its suffix is
  // in capitals, and it has no id. It is still rewritten.
  link(desktop / "Velquarin (alias).LNK", (dir / "old-alias" / "Velquarin.exe").string(), std::nullopt);
  link(pinned / "My meetings.lnk", (old_dir / "Velquarin.exe").string(), "old.id");
  // The target is inside the old directory and missing, and it is not the old executable: such a
  // link is deleted. The next one points at a file that still exists and stays.
  link(pinned / "manual.lnk", (old_dir / "docs" / "manual.pdf").string());
  link(pinned / "kept.lnk", (old_dir / "kept.txt").string());
  // This target is missing too, but it lies outside the old directory, so the link is not touched.
  link(pinned / "outside.lnk", (dir / "gone" / "x.exe").string());
  link(pinned / "this build.lnk", exe.string());
  // Through "..": only where the file system takes it counts, never the text.
  link(pinned / "up.lnk", dir.path().string() + "/apps/sub/../Velquarin/Velquarin.exe");
  link(pinned / "trap.lnk", old_dir.string() + "/x/../Velquarin.exe");
  write_text(pinned / "broken.lnk", "not a link");
  write_text(pinned / "notes.txt", "x");
  // Neither a directory nor a symbolic link is handled as a shortcut, even with the right suffix,
  // and neither counts as a failure.
  fs::create_directory(pinned / "folder.lnk");
  fs::create_symlink(pinned / "manual.lnk", pinned / "symlink.lnk");
  const auto this_build = inode_of(pinned / "this build.lnk");

  // Four rewritten: the programs link, the alias, "My meetings" and "up". One deleted: "manual".
  // One failed: "broken", which cannot be read.
  EXPECT_EQ(migrate_old_shortcuts(shell, old), (ShortcutCounts{4, 1, 1}));
  for (const auto& rewritten : {programs / "Velquarin.lnk", desktop / "Velquarin (alias).LNK",
                                pinned / "My meetings.lnk", pinned / "up.lnk"}) {
    expect_opens_this_build(rewritten);
  }
  // The entry's name follows the link's file name, so a link the user renamed keeps its name.
  EXPECT_EQ(vq_test::load_desktop_entry((pinned / "My meetings.lnk").string())->name, "My meetings");
  EXPECT_FALSE(fs::exists(pinned / "manual.lnk"));
  // is_symlink looks at the link itself, so this holds although manual.lnk, its target, has been
  // deleted.
  EXPECT_TRUE(fs::is_symlink(pinned / "symlink.lnk"));
  EXPECT_EQ(read(pinned / "kept.lnk").target, (old_dir / "kept.txt").string());
  EXPECT_EQ(read(pinned / "outside.lnk").target, (dir / "gone" / "x.exe").string());
  EXPECT_EQ(read(pinned / "trap.lnk").target, old_dir.string() + "/x/../Velquarin.exe");
  // A link that already opens this build is not written again.
  EXPECT_EQ(inode_of(pinned / "this build.lnk"), this_build);
  EXPECT_TRUE(fs::exists(pinned / "broken.lnk"));
  EXPECT_TRUE(fs::is_directory(pinned / "folder.lnk"));
  EXPECT_EQ(rechecks, 1);
  for (const auto& folder : {programs, desktop, pinned}) {
    for (const auto& entry : fs::directory_iterator(folder)) {
      EXPECT_FALSE(entry.path().string().ends_with(".velquarin-tmp")) << entry.path();
    }
  }
}

TEST_F(MigrationTest, DirectoriesThatAreTooWideAndRefusedInputsDoNothing) {
  struct Case {
    std::string dir_text;
    std::string dir_physical;
    std::vector<std::string> roots;
    std::string id;
    ShortcutCounts counts;
  };
  const std::string home = (dir / "home").string();
  // One failure for each of the three folders, since none of them is swept.
  const ShortcutCounts refused{0, 0, 3};
  const ShortcutCounts migrated{0, 1, 0};
  const Case cases[] = {
      {old_dir.string(), old_dir.string(), {home}, kAppId, migrated},
      // A per-user install lies inside a root: that is normal, not an overlap.
      {old_dir.string(), old_dir.string(), {dir.path().string()}, kAppId, migrated},
      {"/", old_dir.string(), {home}, kAppId, refused},
      {old_dir.string(), "/", {home}, kAppId, refused},
      {old_dir.string(), old_dir.string(), {old_dir.string()}, kAppId, refused},
      {(dir / "apps").string(), old_dir.string(), {old_dir.string() + "/data"}, kAppId, refused},
      {"apps/Velquarin", old_dir.string(), {home}, kAppId, refused},
      {old_dir.string(), old_dir.string(), {home}, std::string(129, 'a'), refused},
      {old_dir.string(), old_dir.string(), {home}, "", refused},
  };
  for (const auto& c : cases) {
    // Made anew for each row, because the rows that migrate delete it. In the refused rows it is
    // there to be deleted, so a count of 0 shows that it was left alone.
    link(pinned / "manual.lnk", (old_dir / "docs" / "manual.pdf").string());
    old.dir_text = c.dir_text;
    old.dir_physical = c.dir_physical;
    old.roots = c.roots;
    old.id = c.id;
    EXPECT_EQ(migrate_old_shortcuts(shell, old), c.counts) << c.dir_text << " " << c.dir_physical;
  }
  old.id = kAppId;
  old.dir_text = old_dir.string();
  old.dir_physical = old_dir.string();
  old.target = "install/VelquarinDesktop.exe";
  EXPECT_EQ(migrate_old_shortcuts(shell, old), refused);
}

TEST_F(MigrationTest, NothingIsDeletedWhenTheRecordNoLongerSaysTheInstallIsGone) {
  link(pinned / "manual.lnk", (old_dir / "docs" / "manual.pdf").string());
  gone = false;
  // The dangling link would be deleted, but the repeated question says the install is back, so it
  // stays and counts as a failure.
  EXPECT_EQ(migrate_old_shortcuts(shell, old), (ShortcutCounts{0, 0, 1}));
  EXPECT_TRUE(fs::exists(pinned / "manual.lnk"));
  EXPECT_EQ(rechecks, 1);
}

TEST_F(MigrationTest, AtMost4096EntriesOfAFolderAndEachFolderCountsItsOwnFailures) {
  // Written as text with one fixed content. Each file dangles inside the old directory and so
  // would be deleted.
  const std::string entry = "[Desktop Entry]\nType=Application\nName=x\nExec=\"" + (old_dir / "gone.exe").string() + "\"\n";
  for (int i = 0; i < 5000; ++i) write_text(pinned / ("link " + std::to_string(i) + ".lnk"), entry);
  old.folders = {pinned.string()};
  // The sweep stops after 4096 entries, and reaching the limit counts as one failure. That leaves
  // 5000 - 4096 = 904 files.
  EXPECT_EQ(migrate_old_shortcuts(shell, old), (ShortcutCounts{0, 4096, 1}));
  EXPECT_EQ(std::distance(fs::directory_iterator(pinned), fs::directory_iterator()), 5000 - 4096);

  old.folders = {(dir / "missing").string()};
  // A folder that does not exist holds no links, so it is no failure.
  EXPECT_EQ(migrate_old_shortcuts(shell, old), (ShortcutCounts{0, 0, 0}));
  old.folders = {std::unexpected(IoError(ErrorKind::NotFound, "the folder cannot be resolved")),
                 exe.string()};
  // One failure for the folder that could not be resolved and one for the file given as a folder;
  // the first does not stop the second from being tried.
  EXPECT_EQ(migrate_old_shortcuts(shell, old), (ShortcutCounts{0, 0, 2}));
}

}  // namespace
}  // namespace velquarin_desktop_lib::import_env
