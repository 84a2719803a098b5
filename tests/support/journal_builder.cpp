/*
 * Builds import journals for tests. The constructor fills in the records that go with a
 * transaction state, the chained setters then replace or remove single parts without checking them
 * against that state, and build() or text() gives the result. Because nothing is checked,
 * contradictory journals can be made too, which damaged_journal_texts() uses.
 */
#include "tests/support/journal_builder.hpp"

#include <fmt/format.h>

namespace vq_test {

namespace jr = desktop_core::import::journal;
using desktop_core::import::txn::rollback::RollbackBy;
using jr::TxnState;

// For n = 0x1234 this gives 00001234-0000-4000-8000-00000000a234. The remainder keeps the last
// group at twelve digits, while the first group keeps ids distinct. The parse result is
// dereferenced unchecked, so the format must stay one that parse() accepts.
jr::GenerationId generation_id(unsigned n) {
  return *jr::GenerationId::parse(fmt::format("{:08x}-0000-4000-8000-00000000a{:03x}", n, n % 0x1000));
}

// Same scheme with other fixed groups, so a migration id and a generation id for the same n differ
// in their text.
jr::MigrationId migration_id(unsigned n) {
  return *jr::MigrationId::parse(fmt::format("{:08x}-1111-4111-9111-00000000b{:03x}", n, n % 0x1000));
}

JournalBuilder::JournalBuilder(jr::MigrationId migration, TxnState state)
    : journal_{std::move(migration), state, jr::Platform::win32, {}, {}, {}, {}, {}, {}, {},
               kJournalCreatedAt, kJournalUpdatedAt} {
  switch (state.code()) {
    case TxnState::reserved: break;
    // The pending generation is 2, while the states below commit generation 1. The prior state
    // given here is a placeholder that build() overwrites.
    case TxnState::prepared: journal_.pending = jr::PendingRecord{generation_id(2), {}, TxnState::reserved}; break;
    case TxnState::committed:
    case TxnState::handoff_approved:
    case TxnState::activated: journal_.committed = jr::CommittedRecord{generation_id(1), {}}; break;
    case TxnState::rolling_back:
      journal_.committed = jr::CommittedRecord{generation_id(1), {}};
      journal_.rollback = jr::RollbackRecord{RollbackBy::bridge, false, false};
      break;
    // Unlike rolling_back, this has no committed record and marks the data as removed.
    case TxnState::rolled_back: journal_.rollback = jr::RollbackRecord{RollbackBy::bridge, false, true}; break;
  }
}

// Leaves the transaction state alone: a prepared journal given a committed record stays prepared.
JournalBuilder& JournalBuilder::committed(GenerationId generation, std::vector<FileRecord> files) {
  journal_.committed = jr::CommittedRecord{std::move(generation), std::move(files)};
  return *this;
}

JournalBuilder& JournalBuilder::no_committed() {
  journal_.committed.reset();
  return *this;
}

JournalBuilder& JournalBuilder::pending(GenerationId generation, std::vector<FileRecord> files) {
  journal_.pending = jr::PendingRecord{std::move(generation), std::move(files), TxnState::reserved};
  return *this;
}

// Kept beside the journal rather than in the pending record, so it may be called before or after
// pending().
JournalBuilder& JournalBuilder::prior(TxnState state) {
  prior_ = state;
  return *this;
}

JournalBuilder& JournalBuilder::no_pending() {
  journal_.pending.reset();
  return *this;
}

JournalBuilder& JournalBuilder::abandoned(std::vector<GenerationId> generations) {
  journal_.abandoned = std::move(generations);
  return *this;
}

JournalBuilder& JournalBuilder::rollback(RollbackBy by, bool awaits_bridge_uninstall, bool data_removed) {
  journal_.rollback = jr::RollbackRecord{by, awaits_bridge_uninstall, data_removed};
  return *this;
}

JournalBuilder& JournalBuilder::bridge_and_source() {
  journal_.bridge = jr::BridgeRecord{R"(C:\Users\u\AppData\Local\Programs\Velquarin\Velquarin.exe)", "2.14.3"};
  journal_.source = jr::SourceRecord{R"(C:\Users\u\AppData\Local\Programs\Velquarin)", jr::InstallScope::user,
                                     R"(C:\Users\u\AppData\Local\Programs\Velquarin\Uninstall Velquarin.exe)"};
  return *this;
}

JournalBuilder& JournalBuilder::receipt(jr::ReceiptRecord receipt) {
  journal_.receipt = std::move(receipt);
  return *this;
}

JournalBuilder& JournalBuilder::platform(jr::Platform platform) {
  journal_.platform = platform;
  return *this;
}

JournalBuilder& JournalBuilder::times(std::uint64_t created_at, std::uint64_t updated_at) {
  journal_.created_at = created_at;
  journal_.updated_at = updated_at;
  return *this;
}

jr::Journal JournalBuilder::build() const {
  // Works on a copy, so the builder can be changed further and built again.
  jr::Journal journal = journal_;
  if (journal.pending) {
    // An explicit prior() wins. Otherwise a prepared journal gets reserved, and one that also has
    // a committed record gets committed. Without a pending record, prior() has no effect.
    journal.pending->prior_state = prior_.value_or(journal.committed ? TxnState::committed : TxnState::reserved);
  }
  return journal;
}

std::string JournalBuilder::text() const { return *build().to_json(); }

std::vector<std::string> damaged_journal_texts(const jr::MigrationId& migration) {
  // Must differ from the given id, so 98 steps in when the caller already uses 99.
  const jr::MigrationId other = migration == migration_id(99) ? migration_id(98) : migration_id(99);
  // The prepared state already has generation 2 pending; committing 2 as well makes one generation
  // both pending and committed.
  jr::Journal same = JournalBuilder(migration, TxnState::prepared).committed(generation_id(2)).build();
  return {
      "not a journal",
      "{}",
      JournalBuilder(other, TxnState::committed).text(),
      *same.to_json(),
  };
}

}  // namespace vq_test
