/*
 * Tests how a data directory finds, installs and clears its generations, which are directories
 * under gen/ named by a UUID. The file current points to the one in use, and first-install.json
 * names one whose installation has begun but is not finished. The first tests call the pointer,
 * choice and move functions directly with faked checks. The later ones run the whole first install
 * and its sweep over a fake transaction with a real launch-state store. Failures are made with
 * real files, mostly by putting a non-empty directory where a file has to be written.
 */
#include "core/store/generation.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/store/generation/first_install.hpp"
#include "core/store/launch_state.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/store_fakes.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace gen = desktop_core::store::generation;
namespace fi = desktop_core::store::generation::first_install;
namespace ls = desktop_core::store::launch_state;
namespace fs = std::filesystem;
using Kind = gen::CurrentState::Kind;
using Choice = gen::GenerationChoice::Kind;

// Both ids are lower-case version 4 UUIDs: the third group starts with 4 and the fourth with 8 or
// 9. The pointer reader accepts no other version or case.
constexpr const char* kId = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr const char* kOther = "1a1b2c3d-4e5f-4a6b-9c7d-9e0f1a2b3c4d";

// Creates missing parents, which some tests use on purpose: writing current/keep turns current
// into a directory that a file cannot replace.
void write_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << content;
}

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(GenerationPointer, ReadTable) {
  struct Case {
    const char* name;
    std::optional<std::string> content;
    gen::CurrentState expected;
  };
  // The only accepted content is the id, with at most one line feed after it. An empty file is
  // Unusable and not Absent, so a damaged pointer is never mistaken for a new data directory.
  const std::vector<Case> cases = {
      {"absent", std::nullopt, {Kind::Absent, {}}},
      {"line_feed", std::string(kId) + "\n", {Kind::Current, kId}},
      {"no_line_feed", std::string(kId), {Kind::Current, kId}},
      {"crlf", std::string(kId) + "\r\n", {Kind::Unusable, {}}},
      {"two_line_feeds", std::string(kId) + "\n\n", {Kind::Unusable, {}}},
      {"upper_case", "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D\n", {Kind::Unusable, {}}},
      {"version_1", "0a1b2c3d-4e5f-1a6b-8c7d-9e0f1a2b3c4d\n", {Kind::Unusable, {}}},
      {"over_cap", std::string(65, 'a'), {Kind::Unusable, {}}},
      {"empty", "", {Kind::Unusable, {}}},
  };
  for (const Case& c : cases) {
    vq_test::TempDir dir;
    if (c.content) write_file(dir / "current", *c.content);
    EXPECT_EQ(gen::read_current(dir.path()), c.expected) << c.name;
  }
  vq_test::TempDir dir;
  fs::create_directory(dir / "current");
  EXPECT_EQ(gen::read_current(dir.path()).kind, Kind::Unusable);
  // The removal is for unusable files; a directory of that name is reported and left in place.
  EXPECT_EQ(gen::remove_unusable_current(dir.path()).error().display(), "current is a directory");
}

TEST(GenerationPointer, WriteIsTheIdAndOneLineFeed) {
  vq_test::TempDir dir;
  // The data directory does not exist yet, so the write has to create it.
  ASSERT_TRUE(gen::write_current(dir / "data", kId).written());
  EXPECT_EQ(read_file(dir / "data" / "current"), std::string(kId) + "\n");
  // The pointer is removed only if it names the given id. A mismatch gives false and leaves it, so
  // the next line can still remove it.
  EXPECT_EQ(*gen::remove_current_if(dir / "data", kOther), false);
  EXPECT_EQ(*gen::remove_current_if(dir / "data", kId), true);
  EXPECT_FALSE(fs::exists(dir / "data" / "current"));
}

// The initial answers raise no objection, and a test changes the one it is about. The ids passed
// in are ignored.
struct FakeChecks final : gen::GenerationChecks {
  std::uint8_t verdict = 0;
  bool parses = true;
  bool named = false;
  std::uint8_t journal_verdict(std::string_view) override { return verdict; }
  bool config_parses(std::string_view) override { return parses; }
  bool named_by_journal(std::string_view) override { return named; }
};

// An empty config makes the directory alone, without a config.json.
void make_generation(const fs::path& data, std::string_view id, std::string_view config = "{}") {
  fs::create_directories(gen::generation_dir(data, id));
  if (!config.empty()) write_file(gen::generation_dir(data, id) / "config.json", config);
}

// Records the generation a first install has begun with; while this file exists, that install
// counts as unfinished.
void write_intent(const fs::path& data, std::string_view id) {
  write_file(data / "first-install.json", "{\"id\":\"" + std::string(id) + "\"}");
}

TEST(GenerationChoice, Table) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&, FakeChecks&)> setup;
    std::optional<std::string> candidate;
    bool scan_forbidden;
    gen::GenerationChoice expected;
  };
  // The pointer decides first, then a candidate that the checks do not dispute. Without either,
  // the directory is Fresh only if it is empty or its one generation is provably a first install's
  // unused leftover. In doubt the answer is Unresolved, so existing data is not taken for a new
  // start.
  const std::vector<Case> cases = {
      {"empty", [](auto&, auto&) {}, std::nullopt, false, {Choice::Fresh, {}}},
      {"pointer", [](const fs::path& d, auto&) { make_generation(d, kId); write_file(d / "current", std::string(kId) + "\n"); },
       std::nullopt, false, {Choice::Use, kId}},
      {"pointer_to_link",
       [](const fs::path& d, auto&) {
         make_generation(d, kOther);
         // The link leads to a real generation, but the pointer's own directory must not be a
         // link, so the result stays Unresolved.
         fs::create_directory_symlink(gen::generation_dir(d, kOther), gen::generation_dir(d, kId));
         write_file(d / "current", std::string(kId) + "\n");
       },
       std::nullopt, false, {Choice::Unresolved, {}}},
      {"candidate", [](const fs::path& d, auto&) { make_generation(d, kId); write_file(d / "current", "junk"); },
       kId, false, {Choice::Use, kId}},
      {"candidate_disputed",
       [](const fs::path& d, FakeChecks& c) { make_generation(d, kId); c.verdict = 5; }, kId, false, {Choice::Unresolved, {}}},
      {"candidate_unparsable",
       [](const fs::path& d, FakeChecks& c) { make_generation(d, kId); c.parses = false; }, kId, false, {Choice::Unresolved, {}}},
      {"leftover_fresh", [](const fs::path& d, auto&) { make_generation(d, kId); write_intent(d, kId); }, std::nullopt, false,
       {Choice::Fresh, {}}},
      {"leftover_not_made_yet", [](const fs::path& d, auto&) { fs::create_directories(d / "gen"); write_intent(d, kId); },
       std::nullopt, false, {Choice::Fresh, {}}},
      {"leftover_quarantine",
       [](const fs::path& d, auto&) {
         make_generation(d, kId);
         // A quarantine copy is a sign that the generation was used, so it no longer counts as an
         // abandoned leftover even though its config is empty.
         write_file(gen::generation_dir(d, kId) / "config.corrupt-1.json", "x");
         write_intent(d, kId);
       },
       std::nullopt, false, {Choice::Unresolved, {}}},
      {"leftover_used", [](const fs::path& d, auto&) { make_generation(d, kId, R"({"fingerprintV1": "f"})"); write_intent(d, kId); },
       std::nullopt, false, {Choice::Unresolved, {}}},
      {"leftover_beside_another",
       [](const fs::path& d, auto&) { make_generation(d, kId); make_generation(d, kOther); write_intent(d, kId); },
       std::nullopt, false, {Choice::Unresolved, {}}},
      {"leftover_in_journal",
       [](const fs::path& d, FakeChecks& c) { make_generation(d, kId); write_intent(d, kId); c.named = true; }, std::nullopt,
       false, {Choice::Unresolved, {}}},
      {"leftover_scan_forbidden", [](const fs::path& d, auto&) { make_generation(d, kId); write_intent(d, kId); },
       std::nullopt, true, {Choice::Unresolved, {}}},
      {"gen_without_intent", [](const fs::path& d, auto&) { make_generation(d, kId); }, std::nullopt, false,
       {Choice::Unresolved, {}}},
  };
  for (const Case& c : cases) {
    vq_test::TempDir dir;
    FakeChecks checks;
    c.setup(dir.path(), checks);
    // The view points into the table row, which outlives the call.
    const auto candidate = c.candidate ? std::optional<std::string_view>(*c.candidate) : std::nullopt;
    EXPECT_EQ(gen::select_generation(dir.path(), candidate, c.scan_forbidden, checks), c.expected) << c.name;
  }
}

TEST(GenerationMoves, InstallMoveAndPrune) {
  vq_test::TempDir dir;
  const fs::path data = dir / "data";
  fs::create_directories(dir / "staged");
  EXPECT_EQ(*gen::install_generation_dir(data, dir / "staged", kId), gen::InstallAnswer::installed);
  fs::create_directories(dir / "staged2");
  // A taken id is an answer and not an error. The staged directory stays where it was, which is
  // why it can be installed under the other id further down.
  EXPECT_EQ(*gen::install_generation_dir(data, dir / "staged2", kId), gen::InstallAnswer::taken);
  EXPECT_TRUE(fs::exists(dir / "staged2"));
  write_file(dir / "file", "x");
  EXPECT_EQ(*gen::install_generation_dir(data, dir / "file", kOther), gen::InstallAnswer::not_real_directory);

  fs::create_directories(dir / "trash");
  EXPECT_EQ(*gen::move_generation_out(data, kId, dir / "trash"), true);
  // Moving out a generation that is no longer there gives false, so the call may be repeated.
  EXPECT_EQ(*gen::move_generation_out(data, kId, dir / "trash"), false);
  ASSERT_EQ(*gen::install_generation_dir(data, dir / "staged2", kOther), gen::InstallAnswer::installed);
  EXPECT_EQ(gen::move_generation_out(data, kOther, dir / "file").error().display(),
            "generation directory is not a real directory");
  // The failed move above left the generation in place, so the same move now succeeds with a real
  // trash directory.
  ASSERT_EQ(*gen::move_generation_out(data, kOther, dir / "trash"), true);
  write_file(data / "gen" / "stray", "x");
  // Something unknown under gen/ keeps it from being removed; the call answers false instead of
  // failing.
  EXPECT_EQ(*gen::remove_empty_gen_dir(data), false);
  fs::remove(data / "gen" / "stray");
  EXPECT_EQ(*gen::remove_empty_gen_dir(data), true);
  EXPECT_FALSE(fs::exists(data / "gen"));
}

TEST(GenerationFallbackOrigin, ExactlyTheTwoMembers) {
  struct Case {
    std::string content;
    bool ok;
  };
  const std::string id = kId;
  // Only the first row is accepted. The others have a wrong schema, an extra member, the id of
  // another generation, a repeated key, and 200 trailing spaces, which are valid JSON but too long
  // for this file.
  for (const Case& c : {Case{R"({"schema": 1, "generation": ")" + id + "\"}", true},
                        Case{R"({"schema": 2, "generation": ")" + id + "\"}", false},
                        Case{R"({"schema": 1, "generation": ")" + id + R"(", "x": 0})", false},
                        Case{R"({"schema": 1, "generation": ")" + std::string(kOther) + "\"}", false},
                        Case{R"({"schema": 1, "schema": 1, "generation": ")" + id + "\"}", false},
                        Case{R"({"schema": 1, "generation": ")" + id + "\"}" + std::string(200, ' '), false}}) {
    vq_test::TempDir dir;
    make_generation(dir.path(), kId);
    write_file(gen::generation_dir(dir.path(), kId) / "electron-fallback-origin.json", c.content);
    EXPECT_EQ(gen::read_fallback_origin(dir.path(), kId), c.ok) << c.content;
  }
}

// The import transaction as the first install uses it, over a real launch-state store.
class FakeTxn final : public fi::ImportTxn {
 public:
  // The path is moved into dir_ first and the store is opened from dir_, so dir_ must stay
  // declared before store_: members are initialised in the order of their declaration.
  explicit FakeTxn(fs::path dir) : dir_(std::move(dir)), store_(ls::LaunchStateStore::open(dir_).store) {}
  const fs::path& data_dir() const override { return dir_; }
  // The store is already open from the constructor, so there is nothing left to load.
  void load_launch_state() override {}
  bool launch_recorded() const override { return store_->snapshot().started_at.has_value(); }
  ls::LaunchStateStore& launch_state() override { return *store_; }
  gen::GenerationChecks& checks() override { return checks_; }
  fi::ScanDecision scan_journals() override { return decision; }

  fi::ScanDecision decision;
  FakeChecks checks_;

 private:
  fs::path dir_;
  std::shared_ptr<ls::LaunchStateStore> store_;
};

struct Install {
  vq_test::TempDir dir;
  vq_test::CountingRandom random;
  std::optional<fi::LockFailure> lock_failure;
  fi::ScanDecision decision;
  bool named_by_journal = false;

  // The returned function keeps a pointer to this object and reads the fields at each call.
  // Changes made before a run or sweep therefore take effect, and the object must outlive the
  // opener.
  fi::TxnOpener opener() {
    return [this]() -> std::expected<std::unique_ptr<fi::ImportTxn>, fi::LockFailure> {
      if (lock_failure) return std::unexpected(*lock_failure);
      auto txn = std::make_unique<FakeTxn>(dir.path());
      txn->decision = decision;
      txn->checks_.named = named_by_journal;
      return txn;
    };
  }
  static std::expected<void, std::string> default_config(const fs::path& g) {
    write_file(g / "config.json", "{\n  \"schemaVersion\": 1\n}\n");
    return {};
  }
  std::expected<std::string, fi::FirstInstallError> run(const fi::BuildStep& build = default_config) {
    // The directory is passed twice, as the one to install into and as the root the dependencies
    // belong to. The two must agree, and one test below passes them apart.
    return fi::write_first_install(dir.path(), random, dir.path(), opener(), build);
  }
  std::expected<bool, fi::FirstInstallError> sweep() { return fi::sweep_at_start(dir.path(), dir.path(), opener()); }
};

// Sorted because directory iteration has no fixed order. A directory that cannot be read gives an
// empty list, since the error code is not looked at.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) names.push_back(fs::relative(e.path(), dir).string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FirstInstall, AnEmptyDataDirectoryGetsItsFirstGeneration) {
  Install f;
  auto id = f.run();
  ASSERT_TRUE(id) << id.error().display();
  EXPECT_TRUE(gen::is_generation_id(*id));
  EXPECT_EQ(read_file(f.dir / "current"), *id + "\n");
  EXPECT_EQ(read_file(gen::generation_dir(f.dir.path(), *id) / "config.json"), "{\n  \"schemaVersion\": 1\n}\n");
  // The id is kept twice, in the pointer and in the launch state. The intent is removed only after
  // both are written.
  EXPECT_EQ(ls::read_at(f.dir.path()), *id);
  EXPECT_FALSE(fs::exists(f.dir / "first-install.json"));
  // A second one finds gen/ in use.
  EXPECT_EQ(f.run().error().display(), "a first install's leftover is not provably its own");
}

TEST(FirstInstall, RefusalsBeforeAnythingIsWritten) {
  {
    Install f;
    f.random.failure = 65538;
    auto e = f.run();
    // The id is drawn before anything is created, so a failing generator leaves the directory
    // empty.
    EXPECT_EQ(e.error().error, fi::FirstInstallError::Case::RandomUnavailable);
    EXPECT_EQ(e.error().random_code, 65538u);
    EXPECT_EQ(entries(f.dir.path()), std::vector<std::string>{});
  }
  {
    Install f;
    f.lock_failure = fi::LockFailure::busy;
    EXPECT_EQ(f.run().error().display(), "import lock busy");
  }
  {
    Install f;
    // Something pending in the journals means that the profile may hold data, so the install is
    // refused even though the directory is empty.
    f.decision.nothing_pending = false;
    EXPECT_EQ(f.run().error().display(), "the profile is no longer fresh");
  }
  {
    Install f;
    vq_test::CountingRandom random;
    auto e = fi::write_first_install(f.dir.path(), random, f.dir / "elsewhere", f.opener(), Install::default_config);
    EXPECT_EQ(e.error().display(), "dependencies of another data root");
  }
}

TEST(FirstInstall, AFailedStepIsUndone) {
  {
    Install f;
    auto e = f.run([](const fs::path&) -> std::expected<void, std::string> { return std::unexpected("disk full"); });
    EXPECT_EQ(e.error().display(), "the generation could not be built");
    // The undo moves the half-built generation through the trash and empties it, so only the two
    // bare directories remain.
    EXPECT_EQ(entries(f.dir.path()), (std::vector<std::string>{"migration", "migration/first-install-trash"}));
  }
  {
    Install f;
    write_file(f.dir / "first-install.json" / "keep", "x");  // the intent cannot be written
    auto e = f.run();
    EXPECT_EQ(e.error().display(), "first install file operation failed");
    EXPECT_FALSE(fs::exists(f.dir / "gen"));
    EXPECT_FALSE(fs::exists(f.dir / "current"));
  }
  {
    Install f;
    write_file(f.dir / "current" / "keep", "x");  // the pointer cannot be replaced
    // At this point the generation and the intent already exist; both have to be taken back when
    // the pointer fails.
    auto e = f.run();
    EXPECT_EQ(e.error().display(), "first install file operation failed");
    EXPECT_FALSE(fs::exists(f.dir / "gen"));
    EXPECT_FALSE(fs::exists(f.dir / "first-install.json"));
  }
}

TEST(FirstInstall, ACopyThatCannotBeWrittenIsFinishedByTheNextSweep) {
  Install f;
  write_file(f.dir / "launch-state.json" / "keep", "x");
  vq_test::LogCapture logs;
  auto id = f.run();
  // Once the pointer is written the install counts as done, so a failure in the launch-state copy
  // is only logged. The intent stays behind to tell the next sweep what is missing.
  ASSERT_TRUE(id);
  EXPECT_TRUE(logs.find("first install copy not written; finished by the next sweep"));
  EXPECT_TRUE(fs::exists(f.dir / "first-install.json"));
  fs::remove_all(f.dir / "launch-state.json");
  // false means that no leftover was cleared: the sweep wrote the missing copy and then removed
  // the intent.
  EXPECT_EQ(*f.sweep(), false);
  EXPECT_EQ(ls::read_at(f.dir.path()), *id);
  EXPECT_FALSE(fs::exists(f.dir / "first-install.json"));
}

TEST(FirstInstall, ALeftoverBeforeThePointerIsClearedAndTheNextInstallProceeds) {
  Install f;
  write_intent(f.dir.path(), kId);
  make_generation(f.dir.path(), kId, "{\n  \"schemaVersion\": 1\n}\n");
  // true means that a leftover was cleared. Without a pointer this generation was never in use, so
  // it is removed, including its copy in the trash, and a new install can start.
  EXPECT_EQ(*f.sweep(), true);
  EXPECT_FALSE(fs::exists(f.dir / "gen"));
  EXPECT_FALSE(fs::exists(f.dir / "migration" / "first-install-trash" / kId));
  EXPECT_FALSE(fs::exists(f.dir / "first-install.json"));
  EXPECT_TRUE(f.run());
}

TEST(FirstInstall, LeftoversThatAreNotProvablyOwnStay) {
  struct Case {
    const char* name;
    std::function<void(Install&)> setup;
    const char* warning;
  };
  const std::vector<Case> cases = {
      {"holds_a_token", [](Install& f) { make_generation(f.dir.path(), kId, R"({"wsAuthToken": "t"})"); },
       "first install leftover not proven abandoned; nothing swept"},
      {"beside_another",
       [](Install& f) {
         make_generation(f.dir.path(), kId);
         make_generation(f.dir.path(), kOther);
       },
       "first install leftover not proven abandoned; nothing swept"},
      {"named_by_journal",
       [](Install& f) {
         make_generation(f.dir.path(), kId);
         f.named_by_journal = true;
       },
       "first install leftover named by an import journal; nothing swept"},
  };
  for (const Case& c : cases) {
    Install f;
    write_intent(f.dir.path(), kId);
    c.setup(f);
    // Taken after the setup, so it lists just what the sweep must leave alone. Only names are
    // compared, not contents.
    const auto before = entries(f.dir.path());
    vq_test::LogCapture logs;
    auto swept = f.sweep();
    ASSERT_FALSE(swept) << c.name;
    // The caller gets an error and not false, so it can tell a leftover in dispute from having
    // nothing to clear.
    EXPECT_EQ(swept.error().error, fi::FirstInstallError::Case::LeftoverNotOwn) << c.name;
    EXPECT_TRUE(logs.find(c.warning)) << c.name;
    EXPECT_EQ(entries(f.dir.path()), before) << c.name;
  }
}

TEST(FirstInstall, ALeftoverAfterThePointerIsFinished) {
  Install f;
  write_intent(f.dir.path(), kId);
  make_generation(f.dir.path(), kId);
  write_file(f.dir / "current", std::string(kId) + "\n");
  // The pointer already names the generation, so the sweep completes the install instead of
  // clearing it: the copy is written, the intent goes and the generation stays.
  EXPECT_EQ(*f.sweep(), false);
  EXPECT_EQ(ls::read_at(f.dir.path()), kId);
  EXPECT_FALSE(fs::exists(f.dir / "first-install.json"));
  EXPECT_TRUE(fs::exists(gen::generation_dir(f.dir.path(), kId)));
}

TEST(FirstInstall, AnUnreadableIntentSweepsNothing) {
  // The first content is nothing but spaces; the second is valid JSON whose id is in upper case,
  // which is not accepted as a generation id.
  for (std::string content : {std::string(257, ' '), std::string("{\"id\":\"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D\"}")}) {
    Install f;
    write_file(f.dir / "first-install.json", content);
    vq_test::LogCapture logs;
    // An intent that cannot be read gives no id to act on. The sweep warns and answers false,
    // which is not an error.
    EXPECT_EQ(*f.sweep(), false);
    EXPECT_TRUE(logs.contains(
        "WARN desktop_core::store::generation::first_install: first install intent unreadable; nothing swept"));
  }
}

}  // namespace
