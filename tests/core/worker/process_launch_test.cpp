/*
 * Checks the rules a worker launch must meet before it is started: which command paths are
 * accepted, how the worker is found beside the running executable, and which file has to exist.
 * The command check works on the paths alone. The search goes through a file system port, tested
 * first with an in-memory map that isolates each rule and then with real files, directories and
 * links.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <fstream>
#include <string>

#include <unistd.h>

#include "core/worker/process.hpp"

namespace {

using desktop_core::worker::process::check_worker_command;
using desktop_core::worker::process::CommandCheck;
using desktop_core::worker::process::FileSystemPort;
using desktop_core::worker::process::locate_worker;
using desktop_core::worker::process::WorkerLaunch;
namespace fs = std::filesystem;

// One launch and its verdict; an empty entry means that the program runs without a script.
struct CommandCase {
  const char* program;
  std::optional<const char*> entry;
  const char* cwd;
  CommandCheck expected;
};

TEST(CheckWorkerCommand, RefusesRelativePathsStreamsAndScriptNames) {
  // Only the last extension counts, compared without regard to case and after trailing dots and
  // spaces are dropped: "worker.CMD. " is refused as .cmd, while "worker.bat.exe" ends in .exe and
  // ".batch" is not .bat. A colon in the file name is refused wherever it stands. Program, working
  // directory and entry must each be absolute, and "/" fails because it names no file.
  const CommandCase cases[] = {
      {"/opt/app/velquarin-worker.exe", std::nullopt, "/opt/app", CommandCheck::accepted},
      {"/opt/app/worker.BAT  ", std::nullopt, "/opt/app", CommandCheck::refused},
      {"/opt/app/worker.CMD. ", std::nullopt, "/opt/app", CommandCheck::refused},
      {"/opt/app/worker.bat", std::nullopt, "/opt/app", CommandCheck::refused},
      {"/opt/app/worker.bat.exe", std::nullopt, "/opt/app", CommandCheck::accepted},
      {"/opt/app/worker.cmd.exe", std::nullopt, "/opt/app", CommandCheck::accepted},
      {"/opt/app/worker.batch", std::nullopt, "/opt/app", CommandCheck::accepted},
      {"/opt/app/worker", std::nullopt, "/opt/app", CommandCheck::accepted},
      {"/opt/app/worker.exe:stream", std::nullopt, "/opt/app", CommandCheck::refused},
      {"/opt/app/a:b.exe", std::nullopt, "/opt/app", CommandCheck::refused},
      {"worker.exe", std::nullopt, "/opt/app", CommandCheck::refused},
      {"/opt/app/worker.exe", std::nullopt, "relative/dir", CommandCheck::refused},
      {"/opt/app/worker.exe", "entry.js", "/opt/app", CommandCheck::refused},
      {"/opt/app/worker.exe", "/opt/app/entry.js", "/opt/app", CommandCheck::accepted},
      {"/", std::nullopt, "/opt/app", CommandCheck::refused},
  };
  for (const auto& c : cases) {
    WorkerLaunch launch{c.program, std::nullopt, {}, c.cwd};
    if (c.entry) launch.entry = *c.entry;
    EXPECT_EQ(check_worker_command(launch), c.expected) << c.program << " cwd " << c.cwd;
  }
}

// Answers from two tables instead of the disk. A path that is not listed cannot be resolved and is
// not a plain file, so each test states everything that exists.
class MapFileSystem final : public FileSystemPort {
 public:
  std::map<fs::path, fs::path> resolved;
  std::set<fs::path> plain_files;
  std::optional<fs::path> resolve(const fs::path& path) override {
    auto it = resolved.find(path);
    if (it == resolved.end()) return std::nullopt;
    return it->second;
  }
  bool is_plain_file(const fs::path& path) override { return plain_files.contains(path); }
};

TEST(LocateWorker, FindsThePlainFileBesideAnExecutableThatResolvesToItself) {
  struct Case {
    const char* name;
    std::optional<fs::path> resolves_to;
    bool worker_is_plain;
    bool found;
  };
  const Case cases[] = {
      {"resolves to itself", fs::path("/opt/app/velquarin"), true, true},
      {"cannot be resolved", std::nullopt, true, false},
      {"resolves elsewhere (a link)", fs::path("/other/velquarin"), true, false},
      {"worker missing or not a plain file", fs::path("/opt/app/velquarin"), false, false},
  };
  for (const auto& c : cases) {
    MapFileSystem fs;
    if (c.resolves_to) fs.resolved["/opt/app/velquarin"] = *c.resolves_to;
    if (c.worker_is_plain) {
      // The worker is listed beside both executables. In the link case it would therefore be found
      // in either folder, and only the executable resolving elsewhere can explain the refusal.
      fs.plain_files.insert("/opt/app/velquarin-worker.exe");
      fs.plain_files.insert("/other/velquarin-worker.exe");
    }
    const auto launch = locate_worker("/opt/app/velquarin", "velquarin-worker.exe", fs);
    ASSERT_EQ(launch.has_value(), c.found) << c.name;
    if (launch) {
      // Compares the whole launch: no entry, no arguments, and the executable's folder as working
      // directory.
      EXPECT_EQ(*launch, (WorkerLaunch{"/opt/app/velquarin-worker.exe", std::nullopt, {}, "/opt/app"}));
    }
  }
  MapFileSystem relative;
  // The name resolves to itself and the worker is present, so nothing but the missing absolute
  // parent can cause the refusal.
  relative.resolved["velquarin"] = "velquarin";
  relative.plain_files.insert("velquarin-worker.exe");
  EXPECT_FALSE(locate_worker("velquarin", "velquarin-worker.exe", relative)) << "a parent that is not absolute";
}

TEST(LocateWorker, RealFileSystemRefusesADirectoryOrLinkInPlaceOfTheWorker) {
  auto& real = desktop_core::worker::process::real_file_system();
  // The temporary directory is resolved first because an executable reached through a link is
  // refused, which would make the last check fail for the wrong reason. The process id keeps
  // parallel runs apart, and remove_all clears what an earlier run may have left.
  const fs::path dir = fs::canonical(fs::temp_directory_path()) / ("vq-locate-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "velquarin-worker.exe");
  // The temporary stream closes at the end of the statement, so the file is on disk before the
  // search looks at it.
  std::ofstream(dir / "app").put('x');
  EXPECT_FALSE(locate_worker(dir / "app", "velquarin-worker.exe", real)) << "a directory";
  fs::remove(dir / "velquarin-worker.exe");
  std::ofstream(dir / "target").put('x');
  // The link points to an ordinary file, so being a link is the only thing wrong with it.
  fs::create_symlink(dir / "target", dir / "velquarin-worker.exe");
  EXPECT_FALSE(locate_worker(dir / "app", "velquarin-worker.exe", real)) << "a link";
  fs::remove(dir / "velquarin-worker.exe");
  std::ofstream(dir / "velquarin-worker.exe").put('x');
  // The same name and folder now succeed with a plain file, which shows that the two refusals came
  // from the kind of file.
  EXPECT_TRUE(locate_worker(dir / "app", "velquarin-worker.exe", real));
  fs::remove_all(dir);
}

// When a launch names an entry, only the entry is looked at: an absent program with a present
// entry still counts as existing, and the reverse does not. Without an entry the program itself
// decides.
TEST(EntryExists, TheEntryOrWithoutOneTheProgram) {
  using desktop_core::worker::process::entry_exists;
  const fs::path dir = fs::canonical(fs::temp_directory_path());
  const fs::path present = "/bin/sh";
  const fs::path absent = dir / "vq-no-such-entry.js";
  EXPECT_TRUE(entry_exists(WorkerLaunch{present, std::nullopt, {}, dir}));
  EXPECT_FALSE(entry_exists(WorkerLaunch{absent, std::nullopt, {}, dir}));
  EXPECT_TRUE(entry_exists(WorkerLaunch{absent, present, {}, dir})) << "the entry decides";
  EXPECT_FALSE(entry_exists(WorkerLaunch{present, absent, {}, dir}));
}

}  // namespace
