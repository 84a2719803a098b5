// The transaction context over real data roots: the lock it holds, the launch state it reads, the listing and
// the generation store's checks over it, its pointer operations, and the clean-up's source.

#include "core/import/txn/context.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

#include "core/import/journal/dir/journal_file.hpp"
#include "tests/core/import/journal_fixtures.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/store_fakes.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace import_test;
using namespace std::chrono_literals;
namespace ctx = desktop_core::import::txn::context;
namespace gen = desktop_core::store::generation;
namespace os_vault = desktop_core::store::os_vault;
namespace rt = desktop_core::rt;
using ctx::CleanupSource;
using ctx::TxnContext;
using jr::TxnState;

// The fixed time the context's clock returns; a journal passed through commit_journal must carry
// exactly this value.
constexpr std::uint64_t kNow = 1'700'000'100'000;
constexpr std::string_view kConfig = R"({"schemaVersion":1})";

// The tests write files straight into a temporary data root and then compare what a context, a
// bare listing or the clean-up's lookup makes of them. Those that take the lock must not overlap,
// so contexts are kept in short scopes or used as temporaries.
class Context : public testing::Test {
 protected:
  // Builds a new environment on each call, yet they all share the root and the one fake vault.
  // With a deadline of zero and a virtual clock, a lock that is taken fails at once as busy
  // instead of making the test wait.
  ctx::ImportEnv env() const {
    // A copy of the shared pointer goes into the factory, so the vault does not depend on the
    // fixture's `this`.
    auto store = store_;
    return ctx::ImportEnv{
        .data_root = root.path(),
        .vault = os_vault::VaultProvider(
            "app.velquarin.desktop",
            os_vault::store_factory([store](const desktop_core::store::credential_store::Modifiers&) {
              return std::expected<std::shared_ptr<desktop_core::store::credential_store::CredentialStore>,
                                   desktop_core::store::credential_store::StoreError>(store);
            })),
        .random = std::make_shared<vq_test::CountingRandom>(),
        .clock = [] { return kNow; },
        .lock_deadline = 0s,
        .platform = jr::Platform::win32,
        .lock_clock = std::make_shared<rt::VirtualClock>(),
    };
  }
  // Throws (a failed test) when the lock is not taken.
  TxnContext open() const {
    auto opened = TxnContext::open(env());
    if (!opened) throw std::runtime_error("the context was not opened");
    return std::move(*opened);
  }

  void plant(const jr::Journal& journal) const {
    // Writes the file directly, past the context's listing, and replaces an earlier journal of the
    // same migration. A context that is already open does not learn of it from this call.
    write_file(root / "migration" / journal.migration_id.text() / "journal.json", *journal.to_json());
  }
  // gen/<n> with a config that parses, optionally named by the current pointer.
  void generation_dir(unsigned n, bool current = false) const {
    // The config is the one file planted, enough for the store's checks to accept the generation.
    write_file(root / "gen" / generation_text(n) / "config.json", kConfig);
    if (current) write_file(root / "current", generation_text(n) + "\n");
  }
  void launch_state(std::string_view text) const { write_file(root / "launch-state.json", text); }

  vq_test::TempDir root;
  std::shared_ptr<vq_test::FakeCredentialStore> store_ = std::make_shared<vq_test::FakeCredentialStore>();
};

TEST_F(Context, HoldsTheLockForItsWholeLife) {
  // lock() and open() contend for the same lock, so either one shuts out the other.
  auto first = TxnContext::lock(env());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(TxnContext::open(env()).error(), ctx::TxnContext::LockFailure::busy);
  // With the lock held elsewhere nothing could be read, so the answer is unknown; none would claim
  // that there is no source to clean up.
  EXPECT_EQ(ctx::current_import_generation(env()).kind, CleanupSource::Kind::unknown);
  TxnContext moved = std::move(*first);
  // Still busy after the move: the lock travels with the context, and the moved-from object
  // neither keeps nor releases it.
  EXPECT_EQ(TxnContext::lock(env()).error(), ctx::TxnContext::LockFailure::busy);
  { TxnContext dropped = std::move(moved); }
  // Free again because the block above destroyed the last owner.
  EXPECT_TRUE(TxnContext::lock(env()).has_value());
}

TEST_F(Context, AnUnreadableLaunchStateForbidsTheScanOfGen) {
  // What a first install left: an announced generation and an empty "gen", which only a scan accepts.
  fs::create_directories(root / "gen");
  // Announces generation 3 although "gen" has no such directory.
  write_file(root / "first-install.json", R"({"id":")" + generation_text(3) + R"("})");
  {
    const TxnContext context = open();
    EXPECT_FALSE(context.profile_not_fresh());
    // With no launch state at all, the announced but absent generation is accepted as a first
    // start.
    EXPECT_EQ(context.generation_store().kind, gen::GenerationChoice::Kind::Fresh);
  }
  launch_state("not json");
  {
    vq_test::LogCapture logs;
    const TxnContext context = open();
    EXPECT_TRUE(logs.contains("WARN import: launch state unreadable, read as empty"));
    EXPECT_TRUE(context.launch_state_unreadable());
    // The content is read as empty, so the separate flag is what tells an unreadable file from a
    // missing one.
    EXPECT_EQ(context.launch_state(), desktop_core::store::launch_state::LaunchState{});
    EXPECT_TRUE(context.profile_not_fresh());
    // The same directories gave Fresh above. An unreadable launch state may have named a
    // generation, so treating the profile as new could pass over existing data.
    EXPECT_EQ(context.generation_store().kind, gen::GenerationChoice::Kind::Unresolved);
  }

  launch_state(R"({"startedAt":1700000000000})");
  // A readable launch state with a start time also rules out a fresh profile, even with no copy
  // named in it.
  EXPECT_TRUE(open().profile_not_fresh());
}

TEST_F(Context, OnlyAGenerationIdInCurrentCopyPinsTheStore) {
  // No current pointer is written, so the copy in the launch state is the sole thing that can
  // select generation 4.
  generation_dir(4);
  launch_state(R"({"currentCopy":")" + generation_text(4) + R"("})");
  {
    const TxnContext pinned = open();
    EXPECT_EQ(pinned.current_copy(), generation(4));
    EXPECT_EQ(pinned.generation_store(), (gen::GenerationChoice{gen::GenerationChoice::Kind::Use, generation_text(4)}));
  }

  // Three names that are not accepted as ids: one in upper case, one whose third group starts with
  // 1 where the first has 4, and a plain word.
  for (const std::string& copy : {std::string("0000000A-AAAA-4BBB-8CCC-00000000000A"),
                                 std::string("5b0c1d2e-3f40-1a51-8b62-738490000001"), std::string("yes")}) {
    // The directory exists with a readable config, so the name alone is what turns it down, not
    // missing data.
    fs::create_directories(root / "gen" / copy);
    write_file(root / "gen" / copy / "config.json", kConfig);
    launch_state(R"({"currentCopy":")" + copy + R"("})");
    const TxnContext context = open();
    EXPECT_EQ(context.current_copy(), std::nullopt) << copy;
    // The answer is Unresolved and not Fresh, because something was named and could not be used.
    EXPECT_EQ(context.generation_store().kind, gen::GenerationChoice::Kind::Unresolved) << copy;
  }
}

TEST_F(Context, ADamagedJournalMakesEveryGenerationButTheCurrentInFlightAndAllClaimed) {
  generation_dir(5, true);
  plant(journal_in(TxnState::committed, 1));  // names 10 and 11
  // An object without any of a journal's fields: the file is there but cannot be read as a
  // journal.
  write_file(root / "migration" / migration_text(2) / "journal.json", "{}");
  const TxnContext context = open();
  const ctx::JournalListing& listing = context.listing();
  EXPECT_TRUE(listing.incomplete);
  // The damaged journal is not listed. It shows through the incomplete flag alone, so code that
  // walks the journals has to check that flag as well.
  ASSERT_EQ(listing.journals.size(), 1U);
  EXPECT_EQ(listing.current, generation(5));
  EXPECT_EQ(listing.generation_role(generation(5)), 0);
  // Generation 9 is named by no readable journal and still gets role 5, since the damaged one
  // might name it. The current generation is the exception, with role 0.
  for (const unsigned n : {9U, 10U, 11U}) EXPECT_EQ(listing.generation_role(generation(n)), 5) << n;
  // Claims has no such exception: generation 5 has role 0 and is claimed all the same, so the two
  // answers cannot stand in for each other.
  for (const unsigned n : {5U, 9U, 10U}) EXPECT_TRUE(listing.claims(generation(n))) << n;
  // Journal 1 is the one asked about, so the damaged one is what counts as the other live journal.
  EXPECT_TRUE(listing.has_other_live_journal(migration(1)));
}

TEST_F(Context, AFileNamedByAMigrationIdMakesTheListingIncomplete) {
  plant(journal_in(TxnState::committed, 1));
  // The complete listing comes first, to show that the file planted next is what changes the
  // answer. take() reads the root without a context.
  EXPECT_FALSE(ctx::JournalListing::take(root.path(), jr::Platform::win32).incomplete);
  // A journal's place is a directory with this name; a plain file there is treated as something
  // unreadable and not skipped.
  write_file(root / "migration" / migration_text(7), "");
  const ctx::JournalListing listing = ctx::JournalListing::take(root.path(), jr::Platform::win32);
  EXPECT_TRUE(listing.incomplete);
  EXPECT_EQ(listing.journals.size(), 1U);

  fs::remove(root / "migration" / migration_text(7));
  fs::create_directories(root / "elsewhere");
  // The same journals remain reachable through the link, but a linked "migration" is not accepted
  // as the real directory, so the listing is incomplete.
  fs::rename(root / "migration", root / "elsewhere" / "migration");
  fs::create_directory_symlink(root / "elsewhere" / "migration", root / "migration");
  EXPECT_TRUE(ctx::JournalListing::take(root.path(), jr::Platform::win32).incomplete);
}

TEST_F(Context, TheListingsRolesComeFromEveryJournalThatNamesAGeneration) {
  plant(journal_in(TxnState::activated, 1));  // 10 activated, 11 abandoned
  jr::Journal other = journal_in(TxnState::committed, 2);
  // Makes the two journals disagree on purpose: 11 is abandoned by journal 1 and committed by
  // journal 2, while 9 is abandoned by journal 2 alone.
  other.committed->generation = generation(11);
  other.abandoned = {generation(9)};
  plant(other);
  plant(journal_in(TxnState::rolled_back, 3));
  const ctx::JournalListing listing = ctx::JournalListing::take(root.path(), jr::Platform::win32);
  EXPECT_FALSE(listing.incomplete);
  EXPECT_EQ(listing.current, std::nullopt);
  EXPECT_EQ(listing.generation_role(generation(10)), 3);
  EXPECT_EQ(listing.generation_role(generation(9)), 4);
  // Conflicting claims give the same role as an in-flight generation instead of letting one
  // journal win. Taking the abandoned role would expose a committed generation to cleaning.
  EXPECT_EQ(listing.generation_role(generation(11)), 5);  // abandoned by one, committed by the other
  EXPECT_EQ(listing.generation_role(generation(12)), 0);
  // In a complete listing a generation that nobody names is unclaimed, unlike generation 9 in the
  // damaged case above.
  EXPECT_FALSE(listing.claims(generation(12)));
  EXPECT_TRUE(listing.has_other_live_journal(migration(1)));
  // Journal 3 is rolled back and not live itself, but the question is about the others, and
  // journals 1 and 2 are live.
  EXPECT_TRUE(listing.has_other_live_journal(migration(3)));
  EXPECT_EQ(listing.live_journals().size(), 2U);

  const ctx::JournalListing only_one = [&] {
    fs::remove_all(root / "migration" / migration_text(2));
    return ctx::JournalListing::take(root.path(), jr::Platform::win32);
  }();
  // Journals 1 and 3 are left, and a rolled-back journal does not count as live, so migration 1
  // now stands alone.
  EXPECT_FALSE(only_one.has_other_live_journal(migration(1)));
}

TEST_F(Context, JournalsAreStoredThroughTheListingAndReadBackFromDisk) {
  TxnContext context = open();
  EXPECT_EQ(context.journal_state(migration(1)), desktop_core::import::txn::StageState::none());
  const jr::Journal prepared = journal_in(TxnState::prepared);
  ASSERT_TRUE(context.store_journal(prepared).has_value());
  EXPECT_EQ(context.find_journal(migration(1)), prepared);
  EXPECT_EQ(context.journal_state(migration(1)), desktop_core::import::txn::StageState(TxnState::prepared));

  // The returned journal carries the clock's time, while find_journal goes on answering the
  // earlier one; a caller has to work with the return value.
  const auto committed = context.commit_journal(prepared);
  ASSERT_TRUE(committed.has_value());
  EXPECT_EQ(committed->updated_at, kNow);
  EXPECT_EQ(context.find_journal(migration(1)), prepared);  // not stored by the commit itself

  // A refused write still refreshes the listing: the damaged journal is seen at once.
  write_file(root / "migration" / migration_text(1) / "journal.json", "{");
  // The write is refused when the file on disk is damaged, even though the context had read a good
  // journal there before, so the damaged file is not replaced.
  EXPECT_EQ(context.store_journal(*committed).error(),
            desktop_core::import::txn::TxnError::of(desktop_core::import::txn::TxnError::Kind::damaged));
  EXPECT_TRUE(context.listing().incomplete);
  EXPECT_EQ(context.find_journal(migration(1)), std::nullopt);
  // Unset and not none, as in the status answers: the journal's file exists but its state cannot
  // be told.
  EXPECT_EQ(context.journal_state(migration(1)), desktop_core::import::txn::StageState::unset());
}

TEST_F(Context, PointerOperationsRefreshTheListing) {
  generation_dir(5, true);
  TxnContext context = open();
  EXPECT_EQ(context.listing().current, generation(5));
  // Succeeds without removing anything, because the pointer names 5 and not 6. The comparison
  // keeps a caller from clearing a pointer that belongs to another generation.
  ASSERT_TRUE(context.clear_current_if(generation(6)).has_value());
  EXPECT_TRUE(fs::exists(root / "current"));
  ASSERT_TRUE(context.clear_current_if(generation(5)).has_value());
  EXPECT_FALSE(fs::exists(root / "current"));
  // The same context sees the removal, so later role and claim checks do not go by the old
  // pointer.
  EXPECT_EQ(context.listing().current, std::nullopt);

  // A pointer that is not a generation id is removed by reset; a valid one stays.
  write_file(root / "current", "not an id\n");
  ASSERT_TRUE(context.reset_current().has_value());
  EXPECT_FALSE(fs::exists(root / "current"));
  write_file(root / "current", generation_text(5) + "\n");
  ASSERT_TRUE(context.reset_current().has_value());
  EXPECT_TRUE(fs::exists(root / "current"));
  EXPECT_EQ(context.listing().current, generation(5));
}

TEST_F(Context, StoreDamagedSetsAreReplacedWhole) {
  TxnContext context = open();
  EXPECT_FALSE(context.is_store_damaged(migration(1)));
  context.set_store_damaged({migration(1)}, {migration(2)});
  EXPECT_TRUE(context.is_store_damaged(migration(1)));
  EXPECT_TRUE(context.is_store_damaged(migration(2)));
  // A migration left out of both sets loses its mark: migration 1 was in the first set before and
  // is in neither now. Callers must pass the complete sets each time.
  context.set_store_damaged({}, {migration(2)});
  EXPECT_FALSE(context.is_store_damaged(migration(1)));
}

TEST_F(Context, OpensTheVaultThroughTheEnvsOpener) {
  const TxnContext context = open();
  const auto vault = context.open_vault("probe-1");
  ASSERT_TRUE(vault.has_value());
  // The service name is the one given to the provider in env(), not the argument of open_vault.
  EXPECT_EQ(vault->service(), "app.velquarin.desktop");
}

// The activated migration of this machine's one live journal, with its source.
jr::Journal activated_with_source() {
  jr::Journal journal = journal_in(TxnState::activated, 1);
  // The source record is what the clean-up hands on, namely the install directory, its scope and
  // the uninstaller; without it an activated journal gives no answer.
  journal.source = jr::SourceRecord{"C:\\Old", jr::InstallScope::user, "C:\\Old\\Uninstall.exe"};
  return journal;
}

TEST_F(Context, TheCleanUpFollowsTheOneActivatedMigration) {
  // Generation 10 is the one journal 1 activated, so the pointer and the journal agree.
  generation_dir(10, true);
  plant(activated_with_source());
  // The lookup takes the lock itself, so no context may be open at this point; otherwise the
  // answer would be unknown.
  const CleanupSource bridge = ctx::current_import_generation(env());
  EXPECT_EQ(bridge.kind, CleanupSource::Kind::bridge);
  EXPECT_EQ(bridge.id, migration_text(1));
  EXPECT_EQ(bridge.install_dir, "C:\\Old");
  EXPECT_EQ(bridge.uninstaller_path, "C:\\Old\\Uninstall.exe");
  EXPECT_EQ(bridge.install_scope, jr::InstallScope::user);

  // The activated store must check out: its generation current, its configuration readable.
  fs::remove(root / "gen" / generation_text(10) / "config.json");
  // None and not unknown: the lock was taken and the root was read, but the activated generation
  // did not pass its check.
  EXPECT_EQ(ctx::current_import_generation(env()).kind, CleanupSource::Kind::none);
}

TEST_F(Context, TheCleanUpFindsNothingWithoutASingleUsableJournal) {
  generation_dir(10, true);
  jr::Journal journal = activated_with_source();
  // Each step below changes one thing in the arrangement that gave an answer in the test before,
  // starting with the missing source.
  journal.source.reset();
  plant(journal);
  EXPECT_EQ(ctx::current_import_generation(env()).kind, CleanupSource::Kind::none);

  jr::Journal approved = activated_with_source();
  // The source is present again, so the state alone decides: an approved migration is not yet
  // activated.
  approved.state = TxnState::handoff_approved;
  plant(approved);
  EXPECT_EQ(ctx::current_import_generation(env()).kind, CleanupSource::Kind::none);

  plant(activated_with_source());
  // Migration 1 is usable once more, but a second journal that is merely reserved already counts
  // as live, and the clean-up does not choose between two.
  plant(journal_in(TxnState::reserved, 2));
  EXPECT_EQ(ctx::current_import_generation(env()).kind, CleanupSource::Kind::none);

  write_file(root / "migration" / migration_text(2) / "journal.json", "damaged");
  EXPECT_EQ(ctx::current_import_generation(env()).kind, CleanupSource::Kind::none);
}

TEST_F(Context, WithoutALiveJournalTheCleanUpFollowsTheCurrentFallbackGeneration) {
  generation_dir(5, true);
  // A rolled-back journal is not live, so it does not block the fallback; the answer is none
  // because the generation has no origin file yet.
  plant(journal_in(TxnState::rolled_back, 1));
  EXPECT_EQ(ctx::current_import_generation(env()).kind, CleanupSource::Kind::none);

  // The origin names the generation it lies in, which ties the file to this directory.
  const std::string origin = R"({"schema":1,"generation":")" + generation_text(5) + R"("})";
  write_file(root / "gen" / generation_text(5) / "electron-fallback-origin.json", origin);
  // The id of a fallback source is the generation's, whereas a bridge source carries the
  // migration's.
  EXPECT_EQ(ctx::current_import_generation(env()), CleanupSource::of(CleanupSource::Kind::fallback, generation_text(5)));

  // The store resolves to the pinned copy only when there is no usable pointer; a pin is not the current one.
  fs::remove(root / "current");
  launch_state(R"({"currentCopy":")" + generation_text(5) + R"("})");
  EXPECT_EQ(ctx::current_import_generation(env()).kind, CleanupSource::Kind::none);
}

}  // namespace
