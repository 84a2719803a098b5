// The start-up decision over real data roots: the decision table row by row (what it answers, what it logs, what
// it leaves on disk), the bridge state's path rules and the device-or-network text test.

#include "core/import/startup/startup.hpp"

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/import/txn/same_path.hpp"
#include "tests/core/import/txn_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using namespace import_test;
namespace su = desktop_core::import::startup;
using desktop_core::util::io::ErrorKind;
using desktop_core::util::io::IoError;
using jr::TxnState;
using Outcome = su::StartupDecision::Outcome;
using vq_test::DataRootBuilder;
using vq_test::JournalBuilder;

const jr::MigrationId kMigration = migration_id(1);
const jr::MigrationId kOther = migration_id(2);
const jr::GenerationId kCommitted = generation_id(1);
const jr::GenerationId kOtherGeneration = generation_id(2);

// Stands in for the parts of the bridge check that depend on the running program. Tests set own
// and confirms before the decision and read asked after it.
class FakeBridge final : public su::BridgePort {
 public:
  std::expected<fs::path, IoError> current_exe() const override {
    // An unset own plays a program that cannot find its own path. The decision then cannot rule
    // out that the bridge is this very program.
    if (!own) return std::unexpected(IoError(ErrorKind::PermissionDenied, "no exe"));
    return *own;
  }
  bool lies_in_own_place(const fs::path&) const override { return false; }
  bool confirm_bridge(const fs::path& exe, std::string_view version) override {
    // Recorded before the answer is given, so a refused confirmation is listed too. The path and
    // the version are joined by one space.
    asked.emplace_back(exe.string() + " " + std::string(version));
    return confirms;
  }

  std::optional<fs::path> own;
  bool confirms = true;
  std::vector<std::string> asked;
};

// Public: the tables' rows plant through it.
class Decide : public TxnTest {
 public:
  using TxnTest::data;
  using TxnTest::root;

  Decide() {
    // The file has to exist, because paths are compared with the program's own one. The unnamed
    // stream closes at the end of its statement, so the content is on disk before a test runs.
    fs::create_directories(place / "self");
    std::ofstream(place / "self" / "velquarin") << "this program";
    bridge.own = place / "self" / "velquarin";
  }

  // The older build installed under place/Old, its executable "OLD.EXE" recorded through place/alias, a link to
  // place/Old, so that its canonical path differs from the recorded one.
  jr::Journal with_bridge(jr::Journal journal, bool installed = true) const {
    // The install directory is created even when the build is not installed. The case is then a
    // missing executable in a directory that is still there.
    fs::create_directories(place / "Old");
    if (installed) std::ofstream(place / "Old" / "OLD.EXE") << "older build";
    // Creating the link throws if it already exists, so this helper can run only once in a test.
    fs::create_directory_symlink(place / "Old", place / "alias");
    journal.bridge = jr::BridgeRecord{(place / "alias" / "OLD.EXE").string(), "2.14.3"};
    // The source names place/Old while the bridge was recorded through place/alias. As text the
    // executable is not under the install directory; it is so only once the link is resolved.
    journal.source = jr::SourceRecord{(place / "Old").string(), jr::InstallScope::user, std::nullopt};
    return journal;
  }
  // A committed import of kCommitted, current and intact, with the older build's bridge.
  void committed(bool installed = true) const {
    // Everything is whole apart from the bridge when installed is false, so a rollback seen in a
    // test comes from the bridge and not from damage to the store.
    data().generation(kCommitted, kMigration, kAttemptFiles).current(kCommitted).launch_state(kCommitted);
    data().journal(with_bridge(JournalBuilder(kMigration, TxnState::committed).committed(kCommitted, kAttemptFiles)
                                   .build(),
                               installed));
    put_token(kCommitted);
  }

  su::StartupDecision decide(std::optional<jr::MigrationId> handoff = std::nullopt) {
    return su::decide(env(), handoff, bridge);
  }

  // Must be declared before place, which is initialised from it: members are built in the order
  // they are declared. The directory lies apart from the data root, so the snapshots of the root
  // do not see the bridge's files.
  vq_test::TempDir other;
  fs::path place = other.path();
  FakeBridge bridge;
  vq_test::LogCapture logs;
};

// One row holds the planting, the start's argument and what is expected. The last two expectations
// are checked only when set: unchanged as false does not demand a change, and an empty
// journal_after leaves the journal unread.
struct Row {
  const char* name;
  std::function<void(Decide&)> plant;
  std::optional<unsigned> handoff;  // the migration_id number the start hands off
  Outcome outcome;
  su::Refusal reason;                        // refused
  const char* event;                         // the last WARN on "import", or none at all
  bool hands_context;
  bool unchanged;                            // every file is left as it was
  std::optional<TxnState> journal_after;     // kMigration's journal on disk afterwards
};
// Found by GoogleTest through the argument's type. Without it a failing row would be printed as
// raw bytes.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class DecideTable : public Decide, public testing::WithParamInterface<Row> {};

TEST_P(DecideTable, AnswersLogsAndLeavesTheRootAsTheTableSays) {
  const Row& row = GetParam();
  row.plant(*this);
  // The lock's directory comes with the first lock; it is no change the decision makes.
  const auto files = [this] {
    auto all = snapshot();
    all.erase("migration/");
    return all;
  };
  // Taken after planting and before the decision, so recovery and rollback inside the decision
  // count as changes too.
  const auto before = files();
  std::optional<jr::MigrationId> handoff;
  if (row.handoff) handoff = migration_id(*row.handoff);

  // Not const, because the context it may carry is released further down.
  su::StartupDecision decision = decide(handoff);
  EXPECT_EQ(decision.outcome, row.outcome);
  // Rows with another outcome leave the reason at its default value, which would mean nothing in a
  // comparison.
  if (row.outcome == Outcome::refused) {
    EXPECT_EQ(decision.reason, row.reason);
  }
  EXPECT_EQ(decision.context.has_value(), row.hands_context);
  std::vector<std::string> warnings;
  // Other levels are dropped here: a row without an event forbids warnings but not lines of
  // another level.
  for (const auto& line : logs.lines("import")) {
    if (line.starts_with("WARN ")) warnings.push_back(line);
  }
  if (row.event) {
    // The decision's own event comes last; recovery may have said why before it.
    ASSERT_FALSE(warnings.empty());
    EXPECT_EQ(warnings.back(), std::string("WARN decide: import: ") + row.event);
  } else {
    EXPECT_THAT(warnings, testing::IsEmpty());
  }
  if (row.unchanged) {
    EXPECT_EQ(files(), before);
  }
  if (row.journal_after) {
    EXPECT_EQ(on_disk(kMigration).state, *row.journal_after);
  }
  // A context handed back still holds the lock: another one cannot be taken until it goes.
  if (decision.context) {
    // A caller can thus go on working with the store after the decision without another process
    // getting in between.
    EXPECT_FALSE(ctx::TxnContext::lock(env()).has_value());
    decision.context.reset();
  }
  // Checked for each row, so an outcome that hands back no context must have released the lock by
  // itself.
  EXPECT_TRUE(ctx::TxnContext::lock(env()).has_value());
}

const Row kRows[] = {
    {"two_live_journals_refused_before_recovery",
     [](Decide& t) {
       // The second journal offers recovery plain work: an attempt to undo and a file in "stage"
       // to clear. Both are still there afterwards, so the refusal came before any repair.
       t.data()
           .generation(kCommitted, kMigration, kAttemptFiles)
           .current(kCommitted)
           .launch_state(kCommitted)
           .journal(JournalBuilder(kMigration, TxnState::committed).committed(kCommitted, kAttemptFiles).build())
           .journal(JournalBuilder(kOther, TxnState::prepared).pending(generation_id(3)).build())
           .working_file(kOther, "stage", "left.json", "x");
     },
     std::nullopt, Outcome::refused, su::Refusal::journals_unusable,
     "unreadable or several live import journals at startup", false, true, TxnState::committed},
    {"one_live_and_rolled_back_journals_go_on",
     [](Decide& t) {
       // Two rolled-back journals lie beside the activated one. They do not count as live, so the
       // start goes on as if the activated journal were alone.
       t.data()
           .generation(kCommitted, kMigration, kAttemptFiles)
           .current(kCommitted)
           .launch_state(kCommitted)
           .journal(JournalBuilder(kMigration, TxnState::activated).committed(kCommitted, kAttemptFiles).build())
           .journal(JournalBuilder(kOther, TxnState::rolled_back).build())
           .journal(JournalBuilder(migration_id(3), TxnState::rolled_back).build());
     },
     std::nullopt, Outcome::start, {}, nullptr, true, true, TxnState::activated},
    {"damaged_journal_of_another_migration_refused",
     [](Decide& t) {
       // The activated migration is whole and would start on its own. The cut-off JSON beside it
       // might have held a live journal, so the start is refused all the same.
       t.data()
           .generation(kCommitted, kMigration, kAttemptFiles)
           .current(kCommitted)
           .launch_state(kCommitted)
           .journal(JournalBuilder(kMigration, TxnState::activated).committed(kCommitted, kAttemptFiles).build())
           .journal_bytes(kOther, "{\"schema\":");
     },
     std::nullopt, Outcome::refused, su::Refusal::journals_unusable,
     "unreadable or several live import journals at startup", false, true, TxnState::activated},
    {"hand_off_naming_a_rolled_back_migration",
     [](Decide& t) {
       // The hand-off gets an answer of its own instead of first_install, although no store is
       // left. No context goes with it.
       t.data().journal(JournalBuilder(kMigration, TxnState::rolled_back).build());
     },
     1, Outcome::hand_off_rolled_back, {}, nullptr, false, true, TxnState::rolled_back},
    {"hand_off_naming_a_committed_migration_is_a_normal_start",
     [](Decide& t) { t.committed(); }, 1, Outcome::hand_back, {}, nullptr, true, true, TxnState::committed},
    {"activated_with_another_selected_generation",
     [](Decide& t) {
       // The pointer and its copy agree with each other and both directories exist, but the
       // journal's committed generation is not the one selected. The refusal still hands over the
       // context, so the caller keeps the lock.
       t.data()
           .generation(kCommitted, kMigration, kAttemptFiles)
           .generation(kOtherGeneration, std::nullopt)
           .current(kOtherGeneration)
           .launch_state(kOtherGeneration)
           .journal(JournalBuilder(kMigration, TxnState::activated).committed(kCommitted, kAttemptFiles).build());
     },
     std::nullopt, Outcome::refused, su::Refusal::activated_store_damaged, "activated import store damaged", true,
     true, TxnState::activated},
    {"handoff_approved_is_activated",
     [](Decide& t) {
       // The start itself takes the last step from handoff_approved to activated. That journal
       // write is the reason why this row does not expect an unchanged root.
       t.data()
           .generation(kCommitted, kMigration, kAttemptFiles)
           .current(kCommitted)
           .launch_state(kCommitted)
           .journal(JournalBuilder(kMigration, TxnState::handoff_approved).committed(kCommitted, kAttemptFiles)
                        .build());
     },
     1, Outcome::start, {}, nullptr, true, false, TxnState::activated},
    {"handoff_approved_over_a_lost_file_refused",
     [](Decide& t) {
       // The directory holds only the outbox, while the journal also records the buffer. The
       // journal must stay handoff_approved: activating here would accept a store with a file
       // missing.
       t.data()
           .generation(kCommitted, kMigration, {{AnalyticsKind::outbox, 12}})
           .current(kCommitted)
           .launch_state(kCommitted)
           .journal(JournalBuilder(kMigration, TxnState::handoff_approved).committed(kCommitted, kAttemptFiles)
                        .build());
     },
     std::nullopt, Outcome::refused, su::Refusal::store_unusable, "approved import store damaged", true, true,
     TxnState::handoff_approved},
    {"committed_with_its_bridge_installed_hands_back",
     [](Decide& t) { t.committed(); }, std::nullopt, Outcome::hand_back, {}, nullptr, true, true,
     TxnState::committed},
    {"committed_with_its_bridge_gone_is_rolled_back",
     [](Decide& t) { t.committed(false); }, std::nullopt, Outcome::first_install, {}, nullptr, true, false,
     TxnState::rolled_back},
    {"bridge_on_a_network_share_is_absent",
     [](Decide& t) {
       // Planted without with_bridge(), since the recorded path must not lead to a real file. The
       // share counts as absent, so the result is the same as for an uninstalled bridge: rollback
       // and a first install.
       t.data().generation(kCommitted, kMigration, kAttemptFiles).current(kCommitted).launch_state(kCommitted);
       jr::Journal journal = JournalBuilder(kMigration, TxnState::committed).committed(kCommitted, kAttemptFiles)
                                 .build();
       journal.bridge = jr::BridgeRecord{"//server/share/a.exe", "2.14.3"};
       t.data().journal(journal);
     },
     std::nullopt, Outcome::first_install, {}, nullptr, true, false, TxnState::rolled_back},
    {"own_executable_unreadable_refused",
     [](Decide& t) {
       // Store and bridge are both intact. Failing to learn the program's own path makes the
       // bridge's state unknown, which refuses the start and keeps the import.
       t.committed();
       t.bridge.own.reset();
     },
     std::nullopt, Outcome::refused, su::Refusal::store_unusable, "bridge state unknown at startup", true, true,
     TxnState::committed},
    // A bridge that is there but not confirmed is not taken for gone: nothing is rolled back.
    {"bridge_not_confirmed_refused",
     [](Decide& t) {
       t.committed();
       t.bridge.confirms = false;
     },
     std::nullopt, Outcome::refused, su::Refusal::store_unusable, "bridge state unknown at startup", true, true,
     TxnState::committed},
    {"rolling_back_not_awaiting_the_uninstall_refused",
     [](Decide& t) {
       // A journal whose rollback cannot go on: the data steps need the vault, whose generation record is there,
       // but "gen" is a file.
       t.data().journal(JournalBuilder(kMigration, TxnState::rolling_back).build());
       // With a file in that place the generations cannot be handled as directories. The row
       // leaves the journal's final state open and only demands the refusal, with the context
       // handed over.
       std::ofstream(t.root / "gen") << "not a directory";
     },
     std::nullopt, Outcome::refused, su::Refusal::store_unusable, "import rollback did not end at startup", true,
     false, std::nullopt},
    {"nothing_at_all_is_a_first_install",
     [](Decide&) {}, std::nullopt, Outcome::first_install, {}, nullptr, true, true, std::nullopt},
    {"a_current_pointer_that_is_garbage_refused",
     [](Decide& t) { t.data().current_bytes("garbage"); }, std::nullopt, Outcome::refused,
     su::Refusal::store_unusable, "store damaged at startup", true, true, std::nullopt},
};

// The row's name becomes part of the test's name. GoogleTest accepts only letters, digits and
// underscores there, and the names must be unique within the table.
INSTANTIATE_TEST_SUITE_P(Decisions, DecideTable, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

TEST_F(Decide, AHandBackNamesTheCanonicalPathItConfirmed) {
  committed();
  const su::StartupDecision decision = decide();
  ASSERT_EQ(decision.outcome, Outcome::hand_back);
  // The record says place/alias/OLD.EXE and the answer says place/Old/OLD.EXE. Handing back the
  // resolved path means that the caller starts the file that was confirmed, even if the link
  // changes later.
  EXPECT_EQ(decision.bridge_exe, place / "Old" / "OLD.EXE");
  EXPECT_THAT(bridge.asked, testing::ElementsAre((place / "Old" / "OLD.EXE").string() + " 2.14.3"));
  EXPECT_TRUE(has_token(kCommitted));
}

TEST_F(Decide, AGoneBridgeTakesTheImportBackOutOfTheStore) {
  committed(false);
  const su::StartupDecision decision = decide();
  ASSERT_EQ(decision.outcome, Outcome::first_install);
  // The table shows only the journal of this case. Here the generation, the pointer and the vault
  // token are checked as well, since a first install must not find any of them.
  EXPECT_THAT(gen_names(), testing::IsEmpty());
  EXPECT_FALSE(vq_test::current_pointer(root.path()).has_value());
  EXPECT_FALSE(has_token(kCommitted));
  // A missing executable settles the matter before any confirmation; there is no file to ask
  // about.
  EXPECT_THAT(bridge.asked, testing::IsEmpty());
}

TEST_F(Decide, ABusyLockAnswersImportBusyWithoutAnEvent) {
  committed();
  // Held until the end of the test, so the decision meets a lock that does not become free while
  // it runs.
  auto held = ctx::TxnContext::lock(env());
  ASSERT_TRUE(held.has_value());
  const su::StartupDecision decision = decide();
  EXPECT_EQ(decision.outcome, Outcome::import_busy);
  EXPECT_FALSE(decision.context.has_value());
  // A busy lock is an ordinary answer when two programs start together, so it leaves no line on
  // "import" at any level.
  EXPECT_THAT(logs.lines("import"), testing::IsEmpty());
}

// The bridge's path rules, each on a committed journal whose bridge is otherwise confirmed.
struct PathRow {
  // The change may edit the journal, the files under place or the fake bridge. It runs after the
  // good state is built, so each row departs from the same starting point.
  const char* name;
  std::function<void(Decide&, jr::Journal&)> change;
  su::BridgeState::Kind kind;
};
void PrintTo(const PathRow& row, std::ostream* os) { *os << row.name; }

class BridgePaths : public Decide, public testing::WithParamInterface<PathRow> {};

TEST_P(BridgePaths, JudgeTheRecordedExecutable) {
  // Nothing is written to the data root and no lock is taken: the rules need only the journal, the
  // files it points to and the bridge port.
  jr::Journal journal = with_bridge(JournalBuilder(kMigration, TxnState::committed).committed(kCommitted).build());
  GetParam().change(*this, journal);
  // The platform is passed in as win32, so the rules for letter case apply on whatever system runs
  // the test.
  EXPECT_EQ(su::bridge_state(journal, jr::Platform::win32, bridge).kind, GetParam().kind);
}

// Absent lets a start roll the import back, while unknown only refuses it. Rows expecting unknown
// therefore have an executable that exists but fails a check. Without a source record there is no
// install directory to compare with, and the bridge is still present.
const PathRow kPaths[] = {
    {"as_recorded", [](Decide&, jr::Journal&) {}, su::BridgeState::Kind::present},
    {"no_bridge_record", [](Decide&, jr::Journal& j) { j.bridge.reset(); }, su::BridgeState::Kind::absent},
    {"no_source_record", [](Decide&, jr::Journal& j) { j.source.reset(); }, su::BridgeState::Kind::present},
    {"relative", [](Decide&, jr::Journal& j) { j.bridge->exe_path = "Old/OLD.EXE"; }, su::BridgeState::Kind::absent},
    {"network_share", [](Decide&, jr::Journal& j) { j.bridge->exe_path = "//server/share/a.exe"; },
     su::BridgeState::Kind::absent},
    {"install_dir_on_a_network_share", [](Decide&, jr::Journal& j) { j.source->install_dir = "\\\\srv\\old"; },
     su::BridgeState::Kind::absent},
    {"a_directory", [](Decide& t, jr::Journal& j) {
       // The path exists and ends in .exe, but it is not a regular file, so no executable is
       // there.
       fs::create_directories(t.place / "Old" / "dir.exe");
       j.bridge->exe_path = (t.place / "Old" / "dir.exe").string();
     }, su::BridgeState::Kind::absent},
    {"a_link", [](Decide& t, jr::Journal& j) {
       // A link as the last component is refused even though its target is the real executable. A
       // link higher up, such as place/alias in the unchanged row, is accepted.
       fs::create_symlink(t.place / "Old" / "OLD.EXE", t.place / "Old" / "link.exe");
       j.bridge->exe_path = (t.place / "Old" / "link.exe").string();
     }, su::BridgeState::Kind::absent},
    {"this_program_in_other_case", [](Decide& t, jr::Journal& j) {
       // The record names this very program, which can never be the older build. The two spellings
       // differ only in letter case, and the link gives the upper-case name a file where the file
       // system tells the cases apart.
       j.bridge->exe_path = (t.place / "self" / "velquarin").string();
       t.bridge.own = t.place / "self" / "VELQUARIN";
       fs::create_symlink(t.place / "self" / "velquarin", t.place / "self" / "VELQUARIN");
     }, su::BridgeState::Kind::absent},
    {"install_dir_gone", [](Decide&, jr::Journal& j) { j.source->install_dir += "-gone"; },
     su::BridgeState::Kind::absent},
    // There, but not shown to be the older build: unknown, so that nothing is rolled back over it.
    {"not_an_exe", [](Decide& t, jr::Journal& j) {
       // The file exists inside the install directory and the fake would confirm it; the ending
       // alone stops it.
       std::ofstream(t.place / "Old" / "old.bin") << "x";
       j.bridge->exe_path = (t.place / "Old" / "old.bin").string();
     }, su::BridgeState::Kind::unknown},
    {"outside_the_install_dir", [](Decide& t, jr::Journal& j) {
       // The file lies directly in place, one level above place/Old, so the containment check
       // fails although name and type are right.
       std::ofstream(t.place / "elsewhere.exe") << "x";
       j.bridge->exe_path = (t.place / "elsewhere.exe").string();
     }, su::BridgeState::Kind::unknown},
    {"the_install_dir_itself", [](Decide& t, jr::Journal& j) {
       // The executable and the install directory resolve to the same path. Containment asks for a
       // path below the directory, so equality does not pass.
       j.source->install_dir = (t.place / "Old" / "OLD.EXE").string();
     }, su::BridgeState::Kind::unknown},
    {"install_dir_in_other_case", [](Decide& t, jr::Journal& j) {
       // OLD-LINK resolves to place/Old, so the install directory is resolved before the
       // comparison, just like the executable's path.
       fs::create_directory_symlink(t.place / "Old", t.place / "OLD-LINK");
       j.source->install_dir = (t.place / "OLD-LINK").string();
     }, su::BridgeState::Kind::present},
    {"relative_install_dir", [](Decide&, jr::Journal& j) { j.source->install_dir = "Old"; },
     su::BridgeState::Kind::unknown},
};

INSTANTIATE_TEST_SUITE_P(Rules, BridgePaths, testing::ValuesIn(kPaths),
                         [](const testing::TestParamInfo<PathRow>& info) { return std::string(info.param.name); });

TEST(DeviceOrNetworkPath, TheTextTest) {
  const std::pair<std::string_view, bool> cases[] = {
      {"//server/share/a.exe", true}, {"\\\\server\\share\\a.exe", true}, {"\\/mixed", true},
      {"\\?\?\\C:\\x.exe", true},     {"/?\?/C:/x.exe", true},             {"\\\\.\\pipe\\x", true},
      {"\\\\?\\C:\\x.exe", false},    {"\\\\?\\UNC\\srv\\x", true},       {"\\\\?\\1:\\x", true},
      {"/home/u/x.exe", false},       {"C:\\x.exe", false},               {"/", false},
      {"", false},                    {"x", false},                       {"\xff/x", true},
      {"/\xc3", true},
  };
  for (const auto& [path, device] : cases) {
    // PrintToString shows bytes that cannot be printed as escapes, so the rows with broken text
    // can still be told apart in a failure.
    EXPECT_EQ(su::is_device_or_network_path(path), device) << testing::PrintToString(std::string(path));
  }
}

TEST(SamePath, ComponentsOrFoldedTextOnWin32) {
  namespace txn = desktop_core::import::txn;
  // The platform is an argument and the paths are plain text, so both sets of rules can be checked
  // on one system without creating files.
  EXPECT_TRUE(txn::same_path("/opt/Old/a.exe", "/opt/Old/a.exe", jr::Platform::darwin));
  // The doubled slash disappears when the path is split into components, so the two are equal
  // although their text differs.
  EXPECT_TRUE(txn::same_path("/opt//Old/a.exe", "/opt/Old/a.exe", jr::Platform::darwin));
  EXPECT_FALSE(txn::same_path("/opt/OLD/a.exe", "/opt/Old/a.exe", jr::Platform::darwin));
  // On win32 the letter case is folded in the whole path, directories included; the same kind of
  // difference on darwin, one line above, makes two paths.
  EXPECT_TRUE(txn::same_path("/opt/OLD/A.EXE", "/opt/old/a.exe", jr::Platform::win32));
  // Folding must not go too far: a.exe and b.exe remain different files.
  EXPECT_FALSE(txn::same_path("/opt/old/b.exe", "/opt/old/a.exe", jr::Platform::win32));
}

}  // namespace
