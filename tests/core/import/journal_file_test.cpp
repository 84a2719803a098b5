// The journals on disk: the listing, one journal's read, and the durable replace, with every level that is not
// a real directory refused and nothing behind a link touched.

#include "core/import/journal/dir/journal_file.hpp"

#include <gtest/gtest.h>

#include "core/import/journal/dir/chain.hpp"
#include "tests/core/import/journal_fixtures.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace import_test;
namespace dir = desktop_core::import::journal::dir;
using desktop_core::import::txn::TxnError;
using dir::JournalRead;
using jr::Platform;
using jr::TxnState;

// gtest builds a new fixture object for each test, so root belongs to one test and nothing planted
// there reaches another.
class JournalFiles : public testing::Test {
 protected:
  fs::path journal_path(unsigned id) const { return root / "migration" / migration_text(id) / "journal.json"; }
  // The directory comes from the journal's own id, so text and place agree. It writes past
  // write_journal, so the reading tests do not depend on the writer.
  void plant(const jr::Journal& journal) {
    write_file(root / "migration" / journal.migration_id.text() / "journal.json", *journal.to_json());
  }
  JournalRead::Kind read(unsigned id) const {
    return dir::read_journal(root.path(), migration(id), Platform::win32).kind();
  }

  vq_test::TempDir root;
};

TEST_F(JournalFiles, ADataRootWithoutMigrationListsNothing) {
  const auto listing = dir::list_journals(root.path(), Platform::win32);
  ASSERT_TRUE(listing.has_value());
  EXPECT_TRUE(listing->empty());
  EXPECT_EQ(read(1), JournalRead::Kind::absent);
}

TEST_F(JournalFiles, TheListingReadsOnlyMigrationDirectoriesInNameOrder) {
  // Migration 2 is planted before 1, so the order checked below cannot be the order of creation.
  plant(journal_in(TxnState::committed, 2));
  plant(journal_in(TxnState::reserved, 1));
  fs::create_directories(root / "migration" / migration_text(3));  // no journal.json yet
  write_file(root / "migration" / "lock", "");
  write_file(root / "migration" / "activate-request", "{}");
  fs::create_directories(root / "migration" / "first-install-trash");
  // This is migration 4's text in upper case. If the listing took it for an id, the size below
  // would be 4 rather than 3.
  fs::create_directories(root / "migration" / "5B0C1D2E-3F40-4A51-8B62-738490000004");
  const auto listing = dir::list_journals(root.path(), Platform::win32);
  ASSERT_TRUE(listing.has_value());
  ASSERT_EQ(listing->size(), 3U);
  EXPECT_EQ((*listing)[0].name, migration_text(1));
  EXPECT_EQ((*listing)[0].read.journal()->state, TxnState::reserved);
  EXPECT_EQ((*listing)[1].name, migration_text(2));
  EXPECT_EQ((*listing)[1].read.journal()->state, TxnState::committed);
  EXPECT_EQ((*listing)[2].name, migration_text(3));
  EXPECT_EQ((*listing)[2].read.kind(), JournalRead::Kind::absent);
}

TEST_F(JournalFiles, AFileNamedByAMigrationIdReadsDamaged) {
  // The name is a migration id, so the entry is listed and reported, unlike the file lock, which
  // is skipped for its name.
  write_file(root / "migration" / migration_text(1), "not a directory");
  const auto listing = dir::list_journals(root.path(), Platform::win32);
  ASSERT_TRUE(listing.has_value());
  ASSERT_EQ(listing->size(), 1U);
  EXPECT_EQ((*listing)[0].read.kind(), JournalRead::Kind::damaged);
}

TEST_F(JournalFiles, WhatIsNotAJournalOfItsDirectoryReadsDamaged) {
  fs::create_directories(journal_path(1));  // journal.json a directory
  // 1,048,577 bytes is one more than 1 MiB (1,048,576).
  write_file(journal_path(2), std::string(1'048'577, ' '));
  plant(journal_in(TxnState::committed, 3));
  fs::create_directories(journal_path(4).parent_path());
  // The text stays valid but still says migration 3, while the read expects the id of the
  // directory, 4. The target's parent is made first because a rename does not create it.
  fs::rename(journal_path(3), journal_path(4));  // a journal of migration 3 in migration 4's directory
  write_file(journal_path(5), "{");
  EXPECT_EQ(read(1), JournalRead::Kind::damaged);
  EXPECT_EQ(read(2), JournalRead::Kind::damaged);
  EXPECT_EQ(read(4), JournalRead::Kind::damaged);
  EXPECT_EQ(read(5), JournalRead::Kind::damaged);
  // Nothing was made for 6, so the answer is absent: damaged is kept for something that is there
  // but cannot be accepted.
  EXPECT_EQ(read(6), JournalRead::Kind::absent);
}

TEST_F(JournalFiles, LinksAnywhereOnTheWayAreNeverFollowed) {
  // A real journal outside, reachable only through links.
  const fs::path outside = root / "outside";
  // The outside journal is valid for migration 1, so a read that followed a link would answer
  // present instead of damaged.
  write_file(outside / migration_text(1) / "journal.json", *journal_in(TxnState::committed, 1).to_json());
  const std::string outside_text = read_file(outside / migration_text(1) / "journal.json");

  // "migration" a link: the listing is unreadable, reads damaged, writes chain_not_real.
  const fs::path data = root / "data";
  fs::create_directories(data);
  fs::create_directory_symlink(outside, data / "migration");
  EXPECT_EQ(dir::list_journals(data, Platform::win32).error(), dir::ListingError::unreadable);
  EXPECT_EQ(dir::read_journal(data, migration(1), Platform::win32).kind(), JournalRead::Kind::damaged);
  // The write carries activated while the outside file says committed, so a write through the link
  // would change the text compared at the end.
  EXPECT_EQ(dir::write_journal(data, journal_in(TxnState::activated, 1)).error(),
            TxnError::of(TxnError::Kind::chain_not_real));

  // A migration directory a link.
  fs::remove(data / "migration");
  fs::create_directories(data / "migration");
  fs::create_directory_symlink(outside / migration_text(1), data / "migration" / migration_text(1));
  EXPECT_EQ(dir::read_journal(data, migration(1), Platform::win32).kind(), JournalRead::Kind::damaged);
  EXPECT_EQ(dir::write_journal(data, journal_in(TxnState::activated, 1)).error(),
            TxnError::of(TxnError::Kind::chain_not_real));

  // journal.json itself a link.
  fs::create_directories(data / "migration" / migration_text(2));
  fs::create_symlink(outside / migration_text(1) / "journal.json",
                     data / "migration" / migration_text(2) / "journal.json");
  EXPECT_EQ(dir::read_journal(data, migration(2), Platform::win32).kind(), JournalRead::Kind::damaged);
  // chain_not_real, not damaged: the write refuses the link as such, whatever journal it leads to.
  EXPECT_EQ(dir::write_journal(data, journal_in(TxnState::activated, 2)).error(),
            TxnError::of(TxnError::Kind::chain_not_real));

  // "stage" a link: emptied never, removed as a link.
  fs::create_directory_symlink(outside, data / "migration" / migration_text(2) / "stage");
  EXPECT_EQ(dir::empty_real_dir(data / "migration" / migration_text(2) / "stage").error(), dir::DirStatus::not_real());
  EXPECT_EQ(dir::checked_dir_path(data, {"migration", migration_text(2), "stage"}).error(), dir::DirStatus::not_real());

  EXPECT_EQ(read_file(outside / migration_text(1) / "journal.json"), outside_text);
  // One entry on each level means that no temporary file and no new migration directory was made
  // behind the links.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(outside / migration_text(1)), fs::directory_iterator()), 1);
}

TEST_F(JournalFiles, AWriteCreatesTheChainAndReplacesTheJournal) {
  const jr::Journal first = journal_in(TxnState::prepared);
  ASSERT_TRUE(dir::write_journal(root.path(), first).has_value());
  EXPECT_EQ(read_file(journal_path(1)), *first.to_json());
  // commit answers a new journal with pending generation 12 as the committed one, so the second
  // write differs from the first in state, records and time.
  const jr::Journal second = *first.commit(1'700'000'001'000);
  ASSERT_TRUE(dir::write_journal(root.path(), second).has_value());
  const JournalRead read = dir::read_journal(root.path(), migration(1), Platform::win32);
  ASSERT_EQ(read.kind(), JournalRead::Kind::present);
  EXPECT_EQ(*read.journal(), second);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(journal_path(1).parent_path()), fs::directory_iterator()), 1);
}

TEST_F(JournalFiles, ADamagedJournalIsNeverOverwritten) {
  // This parses as JSON but has no key except schema, so the write finds a damaged journal and
  // must leave its bytes alone.
  write_file(journal_path(1), R"({"schema":"velquarin.import-journal/v1"})");
  EXPECT_EQ(dir::write_journal(root.path(), journal_in(TxnState::reserved)).error(),
            TxnError::of(TxnError::Kind::damaged));
  EXPECT_EQ(read_file(journal_path(1)), R"({"schema":"velquarin.import-journal/v1"})");

  fs::create_directories(root / "migration" / migration_text(2) / "journal.json");
  EXPECT_EQ(dir::write_journal(root.path(), journal_in(TxnState::reserved, 2)).error(),
            TxnError::of(TxnError::Kind::chain_not_real));
}

TEST_F(JournalFiles, ARefusedJournalTouchesNothing) {
  jr::Journal inconsistent = journal_in(TxnState::reserved);
  // A reserved journal may not hold an abandoned generation. to_json would still encode it, so
  // write_journal has to check the rules itself.
  inconsistent.abandoned = {generation(3)};
  EXPECT_EQ(dir::write_journal(root.path(), inconsistent).error(), TxnError::of(TxnError::Kind::unsupported));
  // The bridge's version form has no length of its own: one that makes the text 1,048,577 bytes.
  jr::Journal large = journal_in(TxnState::reserved);
  large.bridge = jr::BridgeRecord{"C:\\Old.exe", "2.0.0-"};
  // Each 'a' adds one byte with no escape, so a text of N bytes with the short version grows by
  // 1,048,577 - N to exactly one past the cap.
  large.bridge->version += std::string(1'048'577 - large.to_json()->size(), 'a');
  ASSERT_TRUE(large.is_consistent());
  ASSERT_EQ(large.to_json()->size(), 1'048'577U);
  EXPECT_EQ(dir::write_journal(root.path(), large).error(), TxnError::of(TxnError::Kind::too_large));
  // Both refusals come before the chain is made, so not even the migration directory appears.
  EXPECT_FALSE(fs::exists(root / "migration"));
  // One byte less gives 1,048,576, which is accepted: the cap is inclusive.
  large.bridge->version.pop_back();
  EXPECT_TRUE(dir::write_journal(root.path(), large).has_value());
}

}  // namespace
