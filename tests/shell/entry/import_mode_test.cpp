#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "shell/core_context.hpp"
#include "shell/entry.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace velquarin_desktop_lib {
namespace {

TEST(ImportMode, MapsTheStagesCodeAndGuardsAgainstItsPanic) {
  vq_test::LogCapture logs;
  vq_test::TempDir tmp;
  vq_test::ScopedEnv env({{"APPDATA", tmp.path().string()}});
  const ArgList args = {"x", "--import-electron", "--handoff", "0f8fad5b-d9cb-469f-a165-70867728950e"};
  ArgList seen;
  std::filesystem::path data_dir;
  auto answering = [&](std::uint32_t code) -> ImportStage {
    return [&, code](const ArgList& a, desktop_core::rt::Runtime&, const desktop_core::import::cli::ImportModeEnv& env) {
      seen = a;
      data_dir = env.import.data_root;
      return code;
    };
  };
  EXPECT_EQ(run_import_mode(args, answering(0)), 0);
  EXPECT_EQ(seen, args);  // the stage sees every argument
  EXPECT_EQ(data_dir, tmp / "app.velquarin.desktop");  // the release identifier, whatever the flavour
  EXPECT_EQ(run_import_mode(args, answering(255)), 255);
  EXPECT_EQ(run_import_mode(args, answering(256)), 70);
  EXPECT_EQ(run_import_mode(args, answering(300)), 70);

  ImportStage panicking = [](const ArgList&, desktop_core::rt::Runtime&,
                             const desktop_core::import::cli::ImportModeEnv&) -> std::uint32_t {
    throw std::runtime_error("stage blew up");
  };
  EXPECT_EQ(run_import_mode(args, panicking), 70);
  EXPECT_TRUE(logs.contains("ERROR velquarin_desktop_lib: import mode: a panic before the stage; no answer written"));

  // Neither a Windows root nor an XDG data folder (nor a HOME to find one under).
  env.set("APPDATA", "relative");
  env.set("XDG_DATA_HOME", std::nullopt);
  env.set("HOME", std::nullopt);
  seen.clear();
  EXPECT_EQ(run_import_mode(args, answering(0)), 70);
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(logs.contains(
      "ERROR velquarin_desktop_lib: import mode: no data root (HOME or APPDATA is not an absolute path)"));
}

// In a child of its own, since the test's own standard streams must stay: closes `closed`, fills them, and opens
// a file. Answers 0 when no closed number went to the file and each closed one is /dev/null in its mode.
int closed_streams_child(const std::vector<int>& closed, const std::string& file) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (int fd : closed) ::close(fd);
    fill_closed_standard_fds();
    const int opened = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (opened <= 2) ::_exit(1);
    constexpr int kMode[] = {O_WRONLY, O_RDONLY, O_WRONLY};
    for (int fd : closed) {
      const int flags = ::fcntl(fd, F_GETFL);
      if (flags == -1 || (flags & O_ACCMODE) != kMode[fd]) ::_exit(2);
    }
    ::_exit(0);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(ImportMode, AClosedStandardStreamIsTakenByDevNullThatRefusesItsOwnUse) {
  vq_test::TempDir tmp;
  for (const std::vector<int>& closed : std::vector<std::vector<int>>{{0}, {1}, {2}, {0, 1}, {1, 2}, {0, 1, 2}}) {
    EXPECT_EQ(closed_streams_child(closed, (tmp / "lock").string()), 0) << "closed " << closed.size() << " from "
                                                                         << closed.front();
  }
}

}  // namespace
}  // namespace velquarin_desktop_lib
