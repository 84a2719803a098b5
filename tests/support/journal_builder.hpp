#pragma once

// Import journals by code, for the transactions' tests: a consistent journal of each state with what that state
// needs, changed record by record, and a few byte strings that no reader takes.
//
//   const jr::Journal journal = vq_test::JournalBuilder(migration_id(1), jr::TxnState::committed)
//                                   .committed(generation_id(1), {{AnalyticsFileKind::outbox, 12}})
//                                   .abandoned({generation_id(3)})
//                                   .build();

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/import/journal/ids.hpp"
#include "core/import/journal/journal.hpp"

namespace vq_test {

// Distinct valid ids by number (n below 2^32).
desktop_core::import::journal::GenerationId generation_id(unsigned n);
desktop_core::import::journal::MigrationId migration_id(unsigned n);

inline constexpr std::uint64_t kJournalCreatedAt = 1'700'000'000'000;
inline constexpr std::uint64_t kJournalUpdatedAt = 1'700'000'000'500;

class JournalBuilder {
 public:
  using Journal = desktop_core::import::journal::Journal;
  using GenerationId = desktop_core::import::journal::GenerationId;
  using FileRecord = desktop_core::import::journal::FileRecord;
  using TxnState = desktop_core::import::journal::TxnState;

  // A win32 journal of the migration in `state`: reserved alone; prepared with the pending attempt generation_id(2)
  // and no committed generation; committed, handoff-approved and activated with the committed generation_id(1);
  // rolling-back with the committed generation_id(1) and a rollback by the bridge whose data is still there;
  // rolled-back with its finished rollback. Created at kJournalCreatedAt, updated at kJournalUpdatedAt.
  JournalBuilder(desktop_core::import::journal::MigrationId migration, TxnState state);

  JournalBuilder& committed(GenerationId generation, std::vector<FileRecord> files = {});
  JournalBuilder& no_committed();
  // The pending attempt; its prior state is committed when the journal has a committed generation, else reserved,
  // unless prior() says otherwise.
  JournalBuilder& pending(GenerationId generation, std::vector<FileRecord> files = {});
  JournalBuilder& prior(TxnState state);
  JournalBuilder& no_pending();
  JournalBuilder& abandoned(std::vector<GenerationId> generations);
  JournalBuilder& rollback(desktop_core::import::txn::rollback::RollbackBy by, bool awaits_bridge_uninstall,
                           bool data_removed);
  // The older build as the package names it: "C:\Users\u\AppData\Local\Programs\Velquarin\Velquarin.exe",
  // version "2.14.3", installed for the user in "C:\Users\u\AppData\Local\Programs\Velquarin" with its
  // uninstaller beside it.
  JournalBuilder& bridge_and_source();
  JournalBuilder& receipt(desktop_core::import::journal::ReceiptRecord receipt);
  JournalBuilder& platform(desktop_core::import::journal::Platform platform);
  JournalBuilder& times(std::uint64_t created_at, std::uint64_t updated_at);

  // The journal as built; a test asserts is_consistent() where it means to write it.
  Journal build() const;
  // Its JSON text.
  std::string text() const;

 private:
  Journal journal_;
  std::optional<TxnState> prior_;
};

// Texts that read as a damaged journal of the migration: not JSON, an object without its keys, the journal of
// another migration, and a prepared journal whose pending generation is also its committed one.
std::vector<std::string> damaged_journal_texts(const desktop_core::import::journal::MigrationId& migration);

}  // namespace vq_test
