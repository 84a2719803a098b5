#include "core/updater/refusal_mark.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "core/util/whole_file.hpp"
#include "tests/support/case_names.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace desktop_core::updater::refusal_mark {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUnreadable =
    "WARN desktop_core::updater::refusal_mark: updater: the stage refusal mark is not one; it counts as none "
    "code=refusal_mark_unreadable";
constexpr std::string_view kFirstRefusal = R"({"version":"1.4.0","code":"candidate_unbound","count":1})";

void put(const fs::path& path, std::string_view bytes) { ASSERT_TRUE(util::whole_file::write(path, bytes)); }
std::string bytes_of(const fs::path& path) { return util::whole_file::read(path, 1 << 20).value_or("<unreadable>"); }

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

struct Store : testing::Test {
  vq_test::TempDir root;
  fs::path dir = root / "updates";
  fs::path path = mark_file_name(dir);
  std::shared_ptr<RefusalMarkStore> store = file_mark_store(path);
  vq_test::LogCapture logs;

  void SetUp() override { fs::create_directories(dir); }
};

TEST_F(Store, TheMarkIsWrittenInItsExactBytesAndReadBack) {
  EXPECT_EQ(path, dir / "stage-refusal.json");
  store->write({{1, 4, 0}, 1, Place::candidate_unbound});
  EXPECT_EQ(bytes_of(path), kFirstRefusal);
  EXPECT_EQ(store->read(), (RefusalMark{{1, 4, 0}, 1, Place::candidate_unbound}));
  store->write({{12, 0, 7}, 2, Place::sentinel_unbound});
  EXPECT_EQ(bytes_of(path), R"({"version":"12.0.7","code":"sentinel_unbound","count":2})");
  EXPECT_TRUE(logs.lines().empty());

  store->clear();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(store->read(), std::nullopt);
  store->clear();
  EXPECT_TRUE(logs.lines().empty()) << "a missing mark is no mark and clearing it is no failure";
}

struct Body {
  std::string name;
  std::string bytes;
  std::optional<RefusalMark> mark;  // none: not one
};
void PrintTo(const Body& b, std::ostream* os) { *os << b.name; }

class MarkBytes : public testing::TestWithParam<Body> {};

TEST_P(MarkBytes, OnlyTheMarksFormCounts) {
  const Body& b = GetParam();
  vq_test::TempDir root;
  put(root / "stage-refusal.json", b.bytes);
  vq_test::LogCapture logs;
  EXPECT_EQ(file_mark_store(root / "stage-refusal.json")->read(), b.mark);
  EXPECT_EQ(logs.count(kUnreadable), b.mark ? 0u : 1u);
  EXPECT_EQ(logs.lines().size(), b.mark ? 0u : 1u);
}

const RefusalMark kMark{{1, 4, 0}, 1, Place::candidate_unbound};

std::string padded_to(std::size_t size) {
  std::string text(kFirstRefusal);
  return text + std::string(size - text.size(), ' ');
}

INSTANTIATE_TEST_SUITE_P(
    Table, MarkBytes,
    testing::Values(
        Body{"the mark", std::string(kFirstRefusal), kMark},
        Body{"members in another order", R"({"count":2,"code":"candidates_dir_failed","version":"0.0.1"})",
             RefusalMark{{0, 0, 1}, 2, Place::candidates_dir_failed}},
        Body{"a trailing newline", std::string(kFirstRefusal) + "\n", kMark},
        Body{"white space inside", R"({ "version" : "1.4.0",	"code":"candidate_unbound", "count":1 })", kMark},
        Body{"256 bytes", padded_to(256), kMark},
        Body{"257 bytes", padded_to(257), std::nullopt},
        Body{"an array", R"([{"version":"1.4.0","code":"candidate_unbound","count":1}])", std::nullopt},
        Body{"a fourth member", R"({"version":"1.4.0","code":"candidate_unbound","count":1,"x":0})", std::nullopt},
        Body{"a repeated member", R"({"version":"1.4.0","code":"candidate_unbound","count":1,"count":1})",
             std::nullopt},
        Body{"a member missing", R"({"version":"1.4.0","code":"candidate_unbound","x":1})", std::nullopt},
        Body{"count 0", R"({"version":"1.4.0","code":"candidate_unbound","count":0})", std::nullopt},
        Body{"count 3", R"({"version":"1.4.0","code":"candidate_unbound","count":3})", std::nullopt},
        Body{"count 256", R"({"version":"1.4.0","code":"candidate_unbound","count":256})", std::nullopt},
        Body{"count 1.0", R"({"version":"1.4.0","code":"candidate_unbound","count":1.0})", std::nullopt},
        Body{"count a string", R"({"version":"1.4.0","code":"candidate_unbound","count":"1"})", std::nullopt},
        Body{"code changed", R"({"version":"1.4.0","code":"changed","count":1})", std::nullopt},
        Body{"version of two parts", R"({"version":"1.4","code":"candidate_unbound","count":1})", std::nullopt},
        Body{"trailing text", std::string(kFirstRefusal) + "x", std::nullopt},
        Body{"leading white space", " " + std::string(kFirstRefusal), std::nullopt},
        Body{"not UTF-8", R"({"version":"1.4.0","code":"candidate_unbound","count":1,"x":")" "\xff\"}", std::nullopt},
        Body{"empty", "", std::nullopt}),
    [](const auto& info) { return vq_test::row_name(info.index, info.param.name); });

TEST_F(Store, ADirectoryOrALinkIsNoMark) {
  const fs::path real = root / "elsewhere.json";
  put(real, kFirstRefusal);
  fs::create_symlink(real, path);
  EXPECT_EQ(store->read(), std::nullopt);
  fs::remove(path);
  fs::create_directory(path);
  EXPECT_EQ(store->read(), std::nullopt);
  EXPECT_EQ(logs.count(kUnreadable), 2u);
}

TEST_F(Store, FailedWritesAndRemovalsAreOnlyLogged) {
  // A directory in the mark's place can be neither replaced nor unlinked.
  fs::create_directories(path / "inside");
  store->write(kMark);
  store->clear();
  EXPECT_TRUE(fs::is_directory(path / "inside"));
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              "WARN desktop_core::updater::refusal_mark: updater: the stage refusal mark was not "
                              "written code=refusal_mark_write_failed",
                              "WARN desktop_core::updater::refusal_mark: updater: the stage refusal mark was not "
                              "removed code=refusal_mark_clear_failed",
                          }));
}

TEST(PrepareUpdatesDir, KeepsTheMarkAndTheSubdirectoriesAndRemovesTheRest) {
  vq_test::TempDir root;
  const fs::path dir = root / "data" / "updates";
  ASSERT_TRUE(prepare_updates_dir(dir)) << "missing parents are made";
  EXPECT_TRUE(fs::is_directory(dir));

  const fs::path outside = root / "outside";
  fs::create_directories(outside / "kept");
  put(outside / "kept.txt", "x");
  put(dir / "stage-refusal.json", kFirstRefusal);
  fs::create_directories(dir / "candidates" / "deeper");
  put(dir / "candidates" / "Velquarin_1.3.0_x64-setup.candidate-0f3a9c2e71b4d685-1.exe", "c");
  put(dir / "Velquarin_1.3.0_x64-setup.exe", "old");
  put(dir / "Velquarin_1.4.0_x64-setup.exe.part", "half");
  fs::create_symlink(outside, dir / "to-a-directory");
  fs::create_symlink(outside / "kept.txt", dir / "to-a-file");
  fs::create_symlink(root / "nothing", dir / "dangling");

  ASSERT_TRUE(prepare_updates_dir(dir));
  EXPECT_EQ(names_in(dir), (std::set<std::string>{"candidates", "stage-refusal.json"}));
  EXPECT_EQ(bytes_of(dir / "stage-refusal.json"), kFirstRefusal);
  EXPECT_EQ(names_in(dir / "candidates").size(), 2u);
  EXPECT_EQ(names_in(outside), (std::set<std::string>{"kept", "kept.txt"})) << "nothing is followed through a link";
}

TEST(PrepareUpdatesDir, ALinkInThePlaceOfTheDirectoryIsRefused) {
  vq_test::TempDir root;
  fs::create_directories(root / "real");
  put(root / "real" / "Velquarin_1.3.0_x64-setup.exe", "old");
  fs::create_symlink(root / "real", root / "updates");
  const auto prepared = prepare_updates_dir(root / "updates");
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().kind(), util::io::ErrorKind::InvalidInput);
  EXPECT_TRUE(fs::exists(root / "real" / "Velquarin_1.3.0_x64-setup.exe"));

  put(root / "file", "x");
  EXPECT_FALSE(prepare_updates_dir(root / "file")) << "a file in its place";
}

}  // namespace
}  // namespace desktop_core::updater::refusal_mark
