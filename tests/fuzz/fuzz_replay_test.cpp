// Every input kept for a fuzz target (its seeds and the crashes found) runs through the target's entry here,
// so a fault the fuzzer once found stays fixed without a fuzz run.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "fuzz/entries.hpp"

namespace vq_fuzz {
// Names the target in test output.
void PrintTo(const Entry& entry, std::ostream* out) { *out << entry.name; }
}  // namespace vq_fuzz

namespace {

namespace fs = std::filesystem;

const fs::path kFuzzDir = VQ_FUZZ_DIR;

std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir, error)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class FuzzReplay : public testing::TestWithParam<vq_fuzz::Entry> {};

TEST_P(FuzzReplay, SeedsAndKeptCrashesHold) {
  const vq_fuzz::Entry& entry = GetParam();
  const std::string name(entry.name);
  EXPECT_TRUE(fs::exists(kFuzzDir / ("fuzz_" + name + ".cpp"))) << "no target for the entry " << name;
  const auto seeds = files_in(kFuzzDir / "corpus" / name);
  EXPECT_FALSE(seeds.empty()) << "no seeds for " << name;
  auto inputs = seeds;
  const auto kept = files_in(kFuzzDir / "regressions" / name);
  inputs.insert(inputs.end(), kept.begin(), kept.end());
  for (const fs::path& input : inputs) {
    const vq_fuzz::Broken broken = entry.run(read_file(input));
    EXPECT_FALSE(broken) << input << ": " << broken.value_or("");
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, testing::ValuesIn(vq_fuzz::kEntries),
                         [](const testing::TestParamInfo<vq_fuzz::Entry>& info) {
                           return std::string(info.param.name);
                         });

// Every seed folder and every kept-crash folder belongs to an entry, so none is silently never replayed.
TEST(FuzzReplayFolders, EachFolderHasAnEntry) {
  std::set<std::string> names;
  for (const auto& entry : vq_fuzz::kEntries) names.emplace(entry.name);
  for (const char* kind : {"corpus", "regressions"}) {
    std::error_code error;
    for (const auto& folder : fs::directory_iterator(kFuzzDir / kind, error)) {
      if (folder.is_directory()) {
        EXPECT_TRUE(names.contains(folder.path().filename().string())) << folder.path();
      }
    }
  }
}

}  // namespace
