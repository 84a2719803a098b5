#pragma once

// Journals and data roots for the import's tests: ids by number, a journal in each state, and files planted
// under a data root.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/import/journal/journal.hpp"

namespace import_test {

namespace fs = std::filesystem;
namespace jr = desktop_core::import::journal;

// Version 4 texts, distinct by n.
inline std::string generation_text(unsigned n) { return fmt::format("0000000{:x}-aaaa-4bbb-8ccc-00000000000{:x}", n, n); }
inline jr::GenerationId generation(unsigned n) { return *jr::GenerationId::parse(generation_text(n)); }
// Version 1 to 8 texts, distinct by n.
inline std::string migration_text(unsigned n) { return fmt::format("5b0c1d2e-3f40-4a51-8b62-73849{:07x}", n); }
inline jr::MigrationId migration(unsigned n) { return *jr::MigrationId::parse(migration_text(n)); }

// A consistent journal of migration 1 in `state`: committed generation 10 with abandoned 11 from committed on,
// a pending generation 12 while prepared, a rollback record while rolling back or rolled back.
inline jr::Journal journal_in(jr::TxnState state, unsigned id = 1) {
  jr::Journal journal{migration(id), jr::TxnState::reserved, jr::Platform::win32, {}, {}, {}, {}, {}, {}, {}, 0, 0};
  journal.state = state;
  journal.created_at = 1'700'000'000'000;
  journal.updated_at = 1'700'000'000'500;
  using S = jr::TxnState;
  switch (state.code()) {
    case S::reserved: break;
    case S::prepared:
      journal.pending = jr::PendingRecord{generation(12), {{desktop_core::import::package::AnalyticsFileKind::outbox, 812}},
                                          S::reserved};
      break;
    case S::committed:
    case S::handoff_approved:
    case S::activated:
      journal.committed = jr::CommittedRecord{generation(10), {}};
      journal.abandoned = {generation(11)};
      break;
    case S::rolling_back:
      journal.committed = jr::CommittedRecord{generation(10), {}};
      journal.rollback = jr::RollbackRecord{};
      break;
    case S::rolled_back: journal.rollback = jr::RollbackRecord{{}, false, true}; break;
  }
  return journal;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace import_test
