// The final import over real data roots: the admission table, the stage's refusals before anything changes, a
// first import and a re-import that replaces the committed generation, the draw of the attempt id, a failed build
// taken back without a trace, and the pointer write's failures before and after the commit point.

#include "core/import/txn/final_import.hpp"

#include <atomic>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/import/generation_writer.hpp"
#include "core/import/txn/status.hpp"
#include "core/util/crash_point.hpp"
#include "tests/core/import/txn_fixture.hpp"
#include "tests/support/fault_layer.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/package_builder.hpp"

namespace {

using namespace import_test;
namespace fi = desktop_core::import::txn::final_import;
namespace gen = desktop_core::store::generation;
namespace cp = desktop_core::util::crash_point;
namespace pk = desktop_core::import::package;
using desktop_core::import::cli::AnswerCode;
using desktop_core::import::txn::StageResult;
using desktop_core::import::txn::StageState;
using desktop_core::import::txn::TxnError;
using desktop_core::store::credential_store::StoreErrorCase;
using desktop_core::util::io::ErrorKind;
using fi::Admission;
using fi::AdmitMode;
using jr::TxnState;
using vq_test::JournalBuilder;
using vq_test::PackageBuilder;

// The ids are fixed, so a failing case names the same generations on each run. kCommitted is the
// generation an earlier import left behind and kAttempt the one a pending import would use. No
// journal planted in these tests ever records kForeign, which is why finding it current must stop
// an import.
const jr::MigrationId kMigration = migration_id(1);
const jr::GenerationId kCommitted = generation_id(1);
const jr::GenerationId kAttempt = generation_id(2);
const jr::GenerationId kForeign = generation_id(9);

// The file list a final import records for PackageBuilder's package.
const std::vector<jr::FileRecord> kPackageFiles = {{AnalyticsKind::outbox, 6},
                                                   {AnalyticsKind::buffer, 0},
                                                   {AnalyticsKind::buffer_lease, 5},
                                                   {AnalyticsKind::buffer_health_meta, 6}};

// Nothing but the state is set here, so the rest of the journal is the builder's default. Two
// admission rows differ only in whether kCommitted or kForeign is current, and they can only come
// out differently if that default journal records kCommitted as its committed generation.
jr::Journal journal_of(TxnState state) { return JournalBuilder(kMigration, state).build(); }

// Rows that break several rules at once prove the order of the rules: an unreadable journal, then
// a damaged store, then the states that settle the matter by themselves, then another migration's
// live journal, and last whatever is current. A rule moved up or down in admit changes the answer
// of at least one such row.
TEST(FinalAdmission, TheFirstRuleThatAppliesDecides) {
  using Choice = gen::GenerationChoice;
  // Only a choice of kind Use carries a generation's text. Fresh and Unresolved have none, yet
  // they must not be treated alike: with nothing else in the way Fresh lets an import proceed,
  // while Unresolved is refused as already initialized.
  const Choice fresh{Choice::Kind::Fresh, {}};
  const Choice unusable{Choice::Kind::Unresolved, {}};
  const Choice committed{Choice::Kind::Use, kCommitted.text()};
  const Choice attempt{Choice::Kind::Use, kAttempt.text()};
  const Choice foreign{Choice::Kind::Use, kForeign.text()};
  const jr::dir::JournalRead none = jr::dir::JournalRead::absent();
  auto in = [](TxnState state) { return jr::dir::JournalRead::present(journal_of(state)); };
  // none() is a definite answer, that the migration has no journal. unset() in the rows below
  // means that no state can be reported, as with a journal that cannot be read. The expected
  // values keep the two apart, so swapping them fails the test.
  const StageState no_state = StageState::none();
  constexpr bool T = true;
  constexpr bool F = false;
  struct Case {
    const char* name;
    AdmitMode mode;
    jr::dir::JournalRead journal;
    // The rows fill these three by position, as T or F in this order. own_pending alone separates
    // the last two rows: the journal is prepared and the attempt is current in both, but only the
    // attempt known to be the migration's own may proceed.
    bool store_damaged, other_live, own_pending;
    Choice current;
    Admission expected;
  };
  // As an example of precedence, the row "store damaged" also has another live journal and a
  // committed generation that is current. By the later rules it would be already_initialized, and
  // without the live journal it would proceed; the damaged store is looked at first, so
  // store_damaged is expected.
  const Case cases[] = {
      {"damaged", AdmitMode::final, jr::dir::JournalRead::damaged(), T, T, F, fresh,
       Admission::refuse(StageState::unset(), AnswerCode::journal_damaged)},
      {"damaged, preflight", AdmitMode::preflight, jr::dir::JournalRead::damaged(), F, F, F, fresh,
       Admission::refuse(StageState::unset(), AnswerCode::journal_damaged)},
      {"store damaged", AdmitMode::final, in(TxnState::committed), T, T, F, committed,
       Admission::refuse(TxnState::committed, AnswerCode::store_damaged)},
      {"store damaged, no journal", AdmitMode::final, none, T, T, F, fresh,
       Admission::refuse(no_state, AnswerCode::store_damaged)},
      {"preflight, approved", AdmitMode::preflight, in(TxnState::handoff_approved), F, F, F, committed,
       Admission::refuse(TxnState::handoff_approved, AnswerCode::wrong_state)},
      {"preflight, activated", AdmitMode::preflight, in(TxnState::activated), F, F, F, committed,
       Admission::refuse(TxnState::activated, AnswerCode::wrong_state)},
      {"preflight, rolling back", AdmitMode::preflight, in(TxnState::rolling_back), F, F, F, fresh,
       Admission::refuse(TxnState::rolling_back, AnswerCode::wrong_state)},
      {"preflight, rolled back", AdmitMode::preflight, in(TxnState::rolled_back), F, F, F, fresh,
       Admission::refuse(TxnState::rolled_back, AnswerCode::wrong_state)},
      {"final, approved, before another live journal", AdmitMode::final, in(TxnState::handoff_approved), F, T, F,
       committed, Admission::answer_ok(TxnState::handoff_approved)},
      {"final, activated, whatever is current", AdmitMode::final, in(TxnState::activated), F, F, F, foreign,
       Admission::answer_ok(TxnState::activated)},
      {"final, rolling back", AdmitMode::final, in(TxnState::rolling_back), F, F, F, fresh,
       Admission::refuse(TxnState::rolling_back, AnswerCode::wrong_state)},
      {"final, rolled back", AdmitMode::final, in(TxnState::rolled_back), F, F, F, fresh,
       Admission::refuse(TxnState::rolled_back, AnswerCode::wrong_state)},
      {"another live journal", AdmitMode::final, in(TxnState::committed), F, T, F, committed,
       Admission::refuse(TxnState::committed, AnswerCode::already_initialized)},
      {"another live journal, none here", AdmitMode::preflight, none, F, T, F, fresh,
       Admission::refuse(no_state, AnswerCode::already_initialized)},
      {"nothing anywhere", AdmitMode::final, none, F, F, F, fresh, Admission::proceed(no_state)},
      {"the committed generation current", AdmitMode::final, in(TxnState::committed), F, F, F, committed,
       Admission::proceed(TxnState::committed)},
      {"another generation current", AdmitMode::final, in(TxnState::committed), F, F, F, foreign,
       Admission::refuse(TxnState::committed, AnswerCode::already_initialized)},
      {"a current no journal owns", AdmitMode::final, none, F, F, F, foreign,
       Admission::refuse(no_state, AnswerCode::already_initialized)},
      {"an unusable store", AdmitMode::preflight, in(TxnState::reserved), F, F, F, unusable,
       Admission::refuse(TxnState::reserved, AnswerCode::already_initialized)},
      {"the own pending attempt current", AdmitMode::final, in(TxnState::prepared), F, F, T, attempt,
       Admission::proceed(TxnState::prepared)},
      {"a foreign directory at the pending attempt's name", AdmitMode::final, in(TxnState::prepared), F, F, F,
       attempt, Admission::refuse(TxnState::prepared, AnswerCode::already_initialized)},
  };
  // admit is given values only and reads no data root, so the whole table runs without the
  // fixture. The row's name is the only hint at which of them failed.
  for (const Case& c : cases) {
    EXPECT_EQ(fi::admit(c.mode, c.journal, c.store_damaged, c.other_live, c.own_pending, c.current), c.expected)
        << c.name;
  }
}

// Drives final_import against a temporary data root and a fake vault. A test plants a starting
// state, calls run, and then compares the disk, the vault's calls and the log with what the answer
// claims.
class FinalImport : public TxnTest {
 protected:
  // A package that does not parse is a broken fixture and not a result to test, so this throws
  // with the offending member's path. The function returns a value, which rules out gtest's ASSERT
  // macros here.
  static pk::ImportPackage package(const PackageBuilder& builder = PackageBuilder(kMigration.text())) {
    auto parsed = builder.parse();
    if (!parsed) throw std::runtime_error("the package does not parse: " + parsed.error().path);
    return std::move(*parsed);
  }
  // Each call opens its own context and gives it up on return. What a test checks afterwards is
  // therefore what reached the disk, and a second run or a later open() starts as a new
  // transaction would.
  StageResult run(const pk::ImportPackage& p = package()) {
    ctx::TxnContext context = open();
    return fi::final_import(context, p);
  }

  // kCommitted committed by an earlier final import, current and copied, with its vault record.
  void committed_and_current(TxnState state = TxnState::committed) const {
    // The directory, the pointer, its copy, the journal and the vault record all have to name
    // kCommitted with the same file list. If one of them disagrees, recovery or the admission
    // answers differently and the test no longer exercises the case it is named for. The state can
    // be raised to handoff_approved or activated over the same disk.
    data()
        .generation(kCommitted, kMigration, kPackageFiles)
        .current(kCommitted)
        .launch_state(kCommitted)
        .journal(JournalBuilder(kMigration, state).committed(kCommitted, kPackageFiles).bridge_and_source().build());
    put_token(kCommitted);
  }

  // The generation the journal on disk committed, which must be current and copied, with its vault record, and
  // the working directories empty.
  jr::GenerationId expect_committed_and_current() const {
    // The journal is read back from disk, and the generation it names is the yardstick for the
    // pointer, the copy, the directory and the vault record below. A journal that is consistent in
    // itself but disagrees with the store still fails.
    const jr::Journal journal = on_disk(kMigration);
    EXPECT_EQ(journal.state, TxnState::committed);
    EXPECT_FALSE(journal.pending);
    EXPECT_TRUE(journal.abandoned.empty());
    // The next line dereferences the record, so going on without one is not possible. The throw
    // ends the test where an EXPECT would carry on.
    if (!journal.committed) throw std::runtime_error("no committed generation");
    const jr::GenerationId committed = journal.committed->generation;
    EXPECT_EQ(journal.committed->files, kPackageFiles);
    EXPECT_EQ(vq_test::current_pointer(root.path()), committed.text());
    EXPECT_EQ(vq_test::current_copy(root.path()), committed.text());
    // The list must hold exactly one name. This also proves that a replaced generation's directory
    // is gone, which a mere check for the new one would not show.
    EXPECT_EQ(gen_names(), std::vector<std::string>{committed.text()});
    EXPECT_TRUE(has_token(committed));
    // Both working directories have to be there and be empty: no attempt is left in stage, and
    // nothing that was moved aside still waits in trash.
    EXPECT_EQ(vq_test::entry_names(working(kMigration, "stage")), std::vector<std::string>{});
    EXPECT_EQ(vq_test::entry_names(working(kMigration, "trash")), std::vector<std::string>{});
    return committed;
  }
};

TEST_F(FinalImport, AFirstImportCommitsANewGenerationAndMakesItCurrent) {
  vq_test::LogCapture logs;
  EXPECT_EQ(run(), StageResult::ok(TxnState::committed));
  const jr::GenerationId committed = expect_committed_and_current();
  EXPECT_EQ(read_file(root / "current").size(), 37u);
  // The config inside the generation has to name the migration, because that is how a later run
  // tells its own generation directory from a foreign one.
  EXPECT_TRUE(desktop_core::import::generation_writer::config_names_migration(
      root / "gen" / committed.text() / "config.json", kMigration));
  const jr::Journal journal = on_disk(kMigration);
  EXPECT_EQ(journal.bridge, (jr::BridgeRecord{"C:\\Users\\u\\AppData\\Local\\Programs\\Velquarin\\Velquarin.exe",
                                              "2.14.3"}));
  EXPECT_EQ(journal.source->install_dir, "C:\\Users\\u\\AppData\\Local\\Programs\\Velquarin");
  // With no journal to start from, the import creates it and stamps it with the fixture's clock.
  // The re-import test expects the opposite: there the planted journal's creation time has to
  // survive.
  EXPECT_EQ(journal.created_at, vq_test::kImportNow);
  // The failure tests below recognise trouble by its WARN lines, so an import that goes well must
  // not log one.
  EXPECT_THAT(logs.lines_at_least(desktop_core::log::Level::WARN), testing::IsEmpty());
}

// The starting point is a finished import, which the admission lets proceed because the current
// generation is the one this journal committed. The new import must move all records to a new id
// and then clear away the old directory together with its vault record.
TEST_F(FinalImport, ASecondImportReplacesTheCommittedGenerationAndRemovesIt) {
  committed_and_current();
  EXPECT_EQ(run(), StageResult::ok(TxnState::committed));
  const jr::GenerationId committed = expect_committed_and_current();
  // The new generation may not reuse the old id. Since the helper has already found only one
  // directory, a different id here means that the old directory was removed and not overwritten.
  EXPECT_NE(committed, kCommitted);
  EXPECT_FALSE(has_token(kCommitted));
  // The records the first import made stay.
  EXPECT_EQ(on_disk(kMigration).created_at, vq_test::kJournalCreatedAt);
}

TEST_F(FinalImport, PackagesOfAnotherStageOrPlatformAreRefusedWithoutAState) {
  struct Case {
    const char* name;
    PackageBuilder package;
    AnswerCode code;
  };
  // Both packages parse, since package() would throw otherwise, so it is the import that refuses
  // them. The darwin package sets its install scope and uninstaller path to null along with the
  // platform.
  Case cases[] = {
      {"preflight", PackageBuilder(kMigration.text()).set("stage", R"("preflight")"), AnswerCode::bad_arguments},
      {"darwin",
       PackageBuilder(kMigration.text())
           .set("source.platform", R"("darwin")")
           .set("source.install.scope", "null")
           .set("source.install.uninstallerPath", "null"),
       AnswerCode::unsupported_state},
  };
  // A committed journal is planted so that there would be a state to report. The answers still
  // carry unset(), which shows that the package is judged without the journal's state entering the
  // answer.
  committed_and_current();
  const auto before = snapshot();
  for (const Case& c : cases) {
    EXPECT_EQ(run(package(c.package)), StageResult::refused(StageState::unset(), c.code)) << c.name;
    EXPECT_EQ(snapshot(), before) << c.name;
  }
}

// An answer of ok can also mean that there was nothing to do: an approved or activated migration
// is answered with its state and no new generation is built. Each row, whether ok or refused, must
// leave the data root exactly as it was planted.
TEST_F(FinalImport, RefusalsAndAnswersOfTheAdmissionChangeNothing) {
  struct Case {
    const char* name;
    // Planting is deferred to a function because the loop empties the data root before each row.
    // State written while the table is being built would be lost, or would leak into other rows.
    std::function<void()> plant;
    StageResult expected;
  };
  const Case cases[] = {
      {"approved", [this] { committed_and_current(TxnState::handoff_approved); },
       StageResult::ok(TxnState::handoff_approved)},
      {"activated", [this] { committed_and_current(TxnState::activated); },
       StageResult::ok(TxnState::activated)},
      {"a current generation of this build's own first start",
       [this] { data().generation(kForeign, std::nullopt).current(kForeign).launch_state(kForeign); },
       StageResult::refused(StageState::none(), AnswerCode::already_initialized)},
      {"another migration's live journal",
       [this] {
         // Two journals are planted in different states so that the answer shows whose state it
         // reports: reserved belongs to this migration, prepared to the other one that blocks it.
         data().journal(JournalBuilder(kMigration, TxnState::reserved).build());
         data().journal(JournalBuilder(migration_id(2), TxnState::prepared).no_pending().build());
       },
       StageResult::refused(TxnState::reserved, AnswerCode::already_initialized)},
      {"64 abandoned generations",
       [this] {
         std::vector<jr::GenerationId> abandoned;
         // The loop runs from 100 to 163, which gives 64 ids, all clear of the 1, 2 and 9 used
         // elsewhere. With that many abandoned generations on record the import is refused with
         // io_error before it adds another.
         for (unsigned n = 100; n < 164; ++n) abandoned.push_back(generation_id(n));
         // No currentCopy: the pointers disagree, so no cleaning shortens the list.
         data()
             .generation(kCommitted, kMigration, kPackageFiles)
             .current(kCommitted)
             .journal(JournalBuilder(kMigration, TxnState::committed)
                          .committed(kCommitted, kPackageFiles)
                          .abandoned(abandoned)
                          .build());
       },
       StageResult::refused(TxnState::committed, AnswerCode::io_error)},
  };
  for (const Case& c : cases) {
    for (const auto& entry : fs::directory_iterator(root.path())) fs::remove_all(entry.path());
    // The vault is replaced along with the disk, so records and calls of the row before do not
    // count. vault_port has to be pointed at the new fake as well, or the import would use one
    // store while the test inspects another.
    vault = std::make_shared<vq_test::FakeCredentialStore>();
    vault_port = vault;
    c.plant();
    // The lock's directory, which every context makes.
    fs::create_directories(root / "migration");
    // Taken after the lock's directory exists, since opening a context creates it and the
    // comparison would otherwise fail on that alone.
    const auto before = snapshot();
    EXPECT_EQ(run(), c.expected) << c.name;
    EXPECT_EQ(snapshot(), before) << c.name;
    // Looking a record up is allowed, changing one is not: a call beginning with "set " or "remove
    // " fails the row even if its effect was undone later.
    for (const std::string& call : vault->calls()) EXPECT_TRUE(call.starts_with("get ")) << c.name << ": " << call;
  }
}

// A random source that counts its draws.
class CountedDraws final : public desktop_core::util::ids::RandomSource {
 public:
  // Counts each request before passing it on, so a request counts whatever the inner source
  // answers. The method is const by its interface, which is why the counter is mutable.
  std::optional<std::uint32_t> fill(std::span<std::uint8_t> buffer) const override {
    ++draws;
    return inner.fill(buffer);
  }
  mutable std::atomic<unsigned> draws = 0;
  vq_test::CountingRandom inner;
};

TEST_F(FinalImport, AnIncompleteListingRejectsEveryDrawOfTheAttemptId) {
  // Bytes that do not parse as a journal make the listing incomplete. Nobody can tell which
  // generations that journal records, so no drawn id can be shown to be free.
  data().journal_bytes(migration_id(2), "not a journal");
  ctx::ImportEnv env = this->env();
  // The test keeps its own shared pointer because the environment is moved into the context, and
  // the count is read after the draws.
  const auto random = std::make_shared<CountedDraws>();
  env.random = random;
  ctx::TxnContext context = std::move(*ctx::TxnContext::open(std::move(env)));
  ASSERT_TRUE(context.listing().incomplete);

  const auto drawn = fi::choose_attempt_id(context, kMigration);
  ASSERT_FALSE(drawn);
  EXPECT_EQ(drawn.error(), TxnError::file(ErrorKind::AlreadyExists));
  EXPECT_EQ(drawn.error().answer_code(), AnswerCode::io_error);
  // The number of tries is bounded. With each draw rejected, the choice stops after eight requests
  // and reports AlreadyExists instead of looping for ever.
  EXPECT_EQ(random->draws, 8u);
}

TEST_F(FinalImport, ADrawIsRejectedWhileAnythingHoldsItsName) {
  // The counting source makes the same ids in every env: the first draw of a fresh context.
  const jr::GenerationId first = [this] {
    // This probe runs on an empty root and its context ends with the lambda, so the id is known
    // but nothing on disk holds it yet.
    ctx::TxnContext probe = open();
    return *fi::choose_attempt_id(probe, kMigration);
  }();
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  // Each row puts the id in exactly one place, so a place that choose_attempt_id forgets to look
  // at fails under its own name.
  const Case cases[] = {
      {"current", [&] { data().current(first); }},
      {"currentCopy", [&] { data().launch_state(first); }},
      {"a journal's abandoned generation",
       [&] {
         data().journal(JournalBuilder(migration_id(2), TxnState::committed).abandoned({first}).build());
       }},
      {"gen/<id> a file", [&] { write_file(root / "gen" / first.text(), "x"); }},
      {"this migration's stage/<id>",
       [&] { data().working_file(kMigration, "stage", first.text(), "x"); }},
      {"another listed migration's stage/<id>",
       [&] {
         // The rolled back journal is what makes migration 3 a listed one. The nested file on the
         // next line then makes its stage entry a directory, where the row before uses a plain
         // file.
         data().journal(JournalBuilder(migration_id(3), TxnState::rolled_back).build());
         data().working_file(migration_id(3), "stage", first.text() + "/x", "x");
       }},
  };
  for (const Case& c : cases) {
    for (const auto& entry : fs::directory_iterator(root.path())) fs::remove_all(entry.path());
    c.plant();
    ctx::TxnContext context = open();
    const auto drawn = fi::choose_attempt_id(context, kMigration);
    ASSERT_TRUE(drawn) << c.name;
    // The random source starts over with each context and would offer the same id first. Getting a
    // different one is the proof that the first draw was turned down and the next accepted.
    EXPECT_NE(*drawn, first) << c.name;
  }
}

// The build can fail at its first file or at the vault record. In both cases the earlier import
// must remain fully usable: same journal state and committed record, same pointers, and neither a
// directory nor a vault record of the attempt.
TEST_F(FinalImport, AFailedBuildIsTakenBackWithoutATrace) {
  struct Case {
    const char* name;
    bool vault_fails;
    AnswerCode code;
    const char* error;
  };
  const Case cases[] = {
      {"the vault record", true, AnswerCode::vault_unavailable, "import vault operation failed: platform failure"},
      {"an analytics file", false, AnswerCode::io_error, "import file operation failed: no storage space"},
  };
  for (const Case& c : cases) {
    for (const auto& entry : fs::directory_iterator(root.path())) fs::remove_all(entry.path());
    vault = std::make_shared<vq_test::FakeCredentialStore>();
    vault_port = vault;
    committed_and_current();
    // Kept for comparison, since the import writes its pending attempt to the journal before
    // building and has to take that entry out again.
    const jr::Journal prior = on_disk(kMigration);
    vq_test::FaultLayer faults;
    if (c.vault_fails) vault->fail_next_set(StoreErrorCase::PlatformFailure, "Windows error code 5");
    // The first file the build creates is an analytics file's temporary file.
    struct Observing {
      cp::Observer previous;
      // Puts the former observer back at the end of each row. The object is declared after faults
      // and so is destroyed before it, which matters because the observer holds a reference to
      // faults.
      ~Observing() { cp::set_observer(std::move(previous)); }
    } observing{cp::set_observer([&](std::string_view point) {
      // Arming only at build.begin lets the writes that lead up to the build succeed. Armed
      // earlier, the fault would hit one of those and the test would not reach the build at all.
      if (!c.vault_fails && point == "build.begin") faults.fail_at(1);
    })};
    vq_test::LogCapture logs;

    // The state in the answer is committed and not prepared, because by then the attempt has been
    // taken back and the earlier import counts again.
    EXPECT_EQ(run(), StageResult::refused(TxnState::committed, c.code)) << c.name;
    EXPECT_THAT(logs.lines("import"),
                testing::Contains(std::string("WARN final_import: import: import attempt failed before its commit; "
                                              "taking it back error=") +
                                  c.error))
        << c.name;
    const jr::Journal after = on_disk(kMigration);
    EXPECT_EQ(after.state, prior.state) << c.name;
    EXPECT_EQ(after.committed, prior.committed) << c.name;
    EXPECT_FALSE(after.pending) << c.name;
    EXPECT_EQ(gen_names(), std::vector<std::string>{kCommitted.text()}) << c.name;
    EXPECT_EQ(vq_test::entry_names(working(kMigration, "stage")), std::vector<std::string>{}) << c.name;
    // rfind with position 0 only matches at the start, so this asks whether the last vault call
    // was a removal. That holds for the analytics row too, where the build stopped before it
    // stored a record: the cleanup does not rely on how far the build came.
    EXPECT_EQ(vault->calls().back().rfind("remove ", 0), 0u) << c.name;
    for (const std::string& call : vault->calls()) {
      if (call.starts_with("set ")) {
        // Cutting four characters takes "set " off the logged call and leaves the record's target,
        // which must hold no value any more.
        EXPECT_FALSE(vault->value_of(call.substr(4))) << c.name << ": " << call;
      }
    }
    EXPECT_EQ(vq_test::current_pointer(root.path()), kCommitted.text()) << c.name;
    EXPECT_EQ(vq_test::current_copy(root.path()), kCommitted.text()) << c.name;
  }
}

// Once the pointer has been renamed into place the new generation is current, so a failed
// directory sync can no longer turn the import into a failure. It costs one warning, and the
// remaining steps run as usual.
TEST_F(FinalImport, AFailedDirectorySyncAfterThePointerWriteStillCommits) {
  vq_test::FaultLayer faults;
  struct Observing {
    cp::Observer previous;
    ~Observing() { cp::set_observer(std::move(previous)); }
  } observing{cp::set_observer([&](std::string_view point) {
    // The very next file operation after this point is meant to fail. The check of faults.failed()
    // below confirms that it was the directory sync and not some other step.
    if (point == "current.renamed") faults.fail_at(1);
  })};
  vq_test::LogCapture logs;

  EXPECT_EQ(run(), StageResult::ok(TxnState::committed));
  EXPECT_EQ(faults.failed(), vq_test::FaultLayer::Op::dir_sync);
  EXPECT_THAT(logs.lines("import"),
              testing::ElementsAre("WARN final_import: import: import pointer written, directory sync failed "
                                   "error=Input/output error (os error 5)"));
  expect_committed_and_current();
}

// Past the commit point the import answers a failed write's error, and the next transaction's recovery finishes
// the commit all the same.
TEST_F(FinalImport, AFailedWriteAfterTheCommitIsAnsweredAndTheNextRecoveryFinishesIt) {
  struct Case {
    const char* name;
    const char* after_point;  // the write whose rename fails starts after this point
    const char* line;
  };
  // The order of the writes is pointer, copy of the pointer, journal. The point after one write's
  // rename therefore selects the next write as the one to fail: current.renamed leads to the copy,
  // current_copy.renamed to the journal.
  const Case cases[] = {
      {"currentCopy", "current.renamed",
       "WARN final_import: import: copy of current not written after the commit "
       "error=import file operation failed: permission denied"},
      {"journal", "current_copy.renamed",
       "WARN final_import: import: commit not recorded in the journal "
       "error=import file operation failed: permission denied"},
  };
  for (const Case& c : cases) {
    for (const auto& entry : fs::directory_iterator(root.path())) fs::remove_all(entry.path());
    {
      // The inner block limits the fault and the observer to the failing import. Both are gone
      // before the recovery below, which has to be able to write.
      vq_test::FaultLayer faults;
      bool armed = false;
      struct Observing {
        cp::Observer previous;
        ~Observing() { cp::set_observer(std::move(previous)); }
      } observing{cp::set_observer([&](std::string_view point) {
        // The dir sync of the write before, then the next write's create, write and sync: its rename fails.
        if (point == c.after_point) armed = true;
        // Two steps are needed because other file operations lie between the chosen point and the
        // rename to fail. The first ".closed" after arming belongs to the next write's temporary
        // file, and the operation after it is the rename. Disarming keeps later writes from being
        // hit.
        if (armed && point.ends_with(".closed")) {
          faults.fail_at(1);
          armed = false;
        }
      })};
      vq_test::LogCapture logs;
      // The answer still says prepared, as the journal has not recorded the commit, although the
      // pointer already names the new generation. A caller must not take this refusal as proof
      // that nothing was committed.
      EXPECT_EQ(run(), StageResult::refused(TxnState::prepared, AnswerCode::io_error)) << c.name;
      EXPECT_EQ(faults.failed(), vq_test::FaultLayer::Op::rename) << c.name;
      EXPECT_THAT(logs.lines("import"), testing::Contains(c.line)) << c.name;
    }
    ctx::TxnContext context = open();
    EXPECT_EQ(desktop_core::import::txn::status::status(context, kMigration), StageResult::ok(TxnState::committed))
        << c.name;
    // A good status answer alone would not show that the copy, the journal and the working
    // directories were put right, so the full check follows.
    expect_committed_and_current();
  }
}

// The same question is asked twice, once by a quick look without the lock and once inside a
// context. Both agree on the plain cases, with proceed turning into ok, but they may give
// different reasons for a refusal.
TEST_F(FinalImport, ThePreflightAdmissionWithAndWithoutTheLock) {
  struct Case {
    const char* name;
    std::function<void()> plant;
    Admission locked;
    StageResult unlocked;
  };
  const Case cases[] = {
      {"nothing yet", [] {}, Admission::proceed(StageState::none()), StageResult::ok(StageState::none())},
      {"committed", [this] { committed_and_current(); }, Admission::proceed(TxnState::committed),
       StageResult::ok(TxnState::committed)},
      {"approved", [this] { committed_and_current(TxnState::handoff_approved); },
       Admission::refuse(TxnState::handoff_approved, AnswerCode::wrong_state),
       StageResult::refused(TxnState::handoff_approved, AnswerCode::wrong_state)},
      // The unlocked look runs no recovery, so it never finds the store damaged.
      {"committed, another generation current",
       [this] {
         committed_and_current();
         // Only the pointer is moved to the foreign generation. The copy and the journal still
         // name kCommitted, and this disagreement is what the locked path reports as a damaged
         // store.
         data().generation(kForeign, std::nullopt).current(kForeign);
       },
       Admission::refuse(TxnState::committed, AnswerCode::store_damaged),
       StageResult::refused(TxnState::committed, AnswerCode::already_initialized)},
  };
  for (const Case& c : cases) {
    for (const auto& entry : fs::directory_iterator(root.path())) fs::remove_all(entry.path());
    c.plant();
    // The unlocked look has to come first, on the state as planted. Opening a context creates the
    // lock's directory and runs recovery, after which it would no longer be the same question.
    EXPECT_EQ(fi::admit_preflight_unlocked(env(), kMigration), c.unlocked) << c.name;
    ctx::TxnContext context = open();
    EXPECT_EQ(fi::admit_preflight(context, kMigration), c.locked) << c.name;
  }
}

}  // namespace
