// The GTK cases' entry. GTK, WebKit and GIO bind a process to its first display and its first session bus for the
// process's life, so two cases in one process would share what each case sets up for itself. A run of more than
// one case therefore runs each case in a process of its own (this program again, with one case), in the order
// and as often as the usual flags ask (--gtest_filter, --gtest_repeat, --gtest_shuffle, --gtest_random_seed); a
// run of one case, as CTest makes it, runs in this process.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

extern char** environ;

namespace {

// Runs this program with `args`; its exit status (-1 when it could not start or did not exit normally).
int run_self(const std::vector<std::string>& args, std::string* out) {
  std::vector<char*> argv;
  std::string self = "/proc/self/exe";
  argv.push_back(self.data());
  std::vector<std::string> copies = args;
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  int pipe_fds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out != nullptr) {
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  }
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (out != nullptr) {
    ::close(pipe_fds[1]);
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) out->append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
  }
  if (spawned != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The full names of the cases the filter selects, in their registered order.
std::vector<std::string> selected_cases() {
  std::string listing;
  run_self({"--gtest_list_tests", "--gtest_filter=" + GTEST_FLAG_GET(filter)}, &listing);
  std::vector<std::string> names;
  std::string suite;
  std::size_t at = 0;
  while (at < listing.size()) {
    const std::size_t end = std::min(listing.find('\n', at), listing.size());
    std::string line = listing.substr(at, end - at);
    at = end + 1;
    if (const auto hash = line.find("  #"); hash != std::string::npos) line.resize(hash);
    if (line.empty()) continue;
    if (line.front() != ' ') {
      suite = line;
    } else {
      names.push_back(suite + line.substr(line.find_first_not_of(' ')));
    }
  }
  return names;
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  if (GTEST_FLAG_GET(list_tests) || std::getenv("VQ_GTK_ONE_CASE") != nullptr) return RUN_ALL_TESTS();
  std::vector<std::string> cases = selected_cases();
  const int repeat = GTEST_FLAG_GET(repeat);
  if (cases.size() <= 1 && (repeat == 1 || repeat == 0)) return RUN_ALL_TESTS();

  ::setenv("VQ_GTK_ONE_CASE", "1", 1);
  std::mt19937 order(static_cast<unsigned>(GTEST_FLAG_GET(random_seed) != 0 ? GTEST_FLAG_GET(random_seed) : 1));
  std::vector<std::string> failed;
  for (int round = 0; repeat < 0 || round < repeat; ++round) {
    if (GTEST_FLAG_GET(shuffle)) std::shuffle(cases.begin(), cases.end(), order);
    std::size_t passed = 0;
    for (const std::string& name : cases) {
      const int code = run_self({"--gtest_filter=" + name}, nullptr);
      if (code == 0) {
        ++passed;
      } else {
        failed.push_back(name);
      }
    }
    std::printf("[==========] %zu tests ran, each in a process of its own (round %d).\n", cases.size(), round + 1);
    if (passed == cases.size()) std::printf("[  PASSED  ] %zu tests.\n", passed);
    std::fflush(stdout);
    if (repeat < 0 && !failed.empty()) break;
  }
  for (const std::string& name : failed) std::printf("[  FAILED  ] %s\n", name.c_str());
  return failed.empty() ? 0 : 1;
}
