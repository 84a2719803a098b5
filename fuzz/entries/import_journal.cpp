// An import journal as the journal directory reads it: any bytes answer a refusal or a consistent journal of the
// expected migration and platform; a journal taken writes a text that reads back to the same journal, its
// worst-case estimate is never below its own size, and every transition either refuses or answers a consistent
// journal that does the same.

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/import/journal/journal.hpp"
#include "core/json/reader.hpp"
#include "fuzz/entries.hpp"

namespace vq_fuzz {

namespace jr = desktop_core::import::journal;
namespace json = desktop_core::json;

namespace {

// The document's own migration id when it has one, so that the fuzzer reaches the journals it can take.
jr::MigrationId expected_id(std::string_view text) {
  if (auto parsed = json::parse(text)) {
    if (const json::Value* id = parsed->find("migrationId"); id != nullptr && id->if_string() != nullptr) {
      if (auto migration = jr::MigrationId::parse(*id->if_string())) return *migration;
    }
  }
  return *jr::MigrationId::parse("5b0c1d2e-3f40-4a51-8b62-738490000001");
}

Broken round_trip(const jr::Journal& journal, jr::Platform platform, std::string_view what) {
  if (!journal.is_consistent()) return fmt::format("{}: an inconsistent journal", what);
  auto text = journal.to_json();
  if (!text) return fmt::format("{}: a journal that does not encode", what);
  auto again = jr::Journal::from_json(*text, journal.migration_id, platform);
  if (!again) return fmt::format("{}: an encoded journal that does not read", what);
  if (!(*again == journal)) return fmt::format("{}: a journal changed through encode and read", what);
  auto worst = journal.worst_case_size();
  if (!worst) return fmt::format("{}: no worst-case estimate", what);
  if (*worst < text->size()) return fmt::format("{}: a worst case below the journal's own size", what);
  return std::nullopt;
}

}  // namespace

Broken import_journal(std::string_view input) {
  if (input.empty()) return std::nullopt;
  const jr::Platform platform = (input.front() & 1) != 0 ? jr::Platform::win32 : jr::Platform::darwin;
  const std::string_view text = input.substr(1);
  const jr::MigrationId expected = expected_id(text);
  auto journal = jr::Journal::from_json(text, expected, platform);
  if (!journal) return std::nullopt;
  if (journal->migration_id != expected || journal->platform != platform) return "a journal of another migration";
  if (Broken broken = round_trip(*journal, platform, "read")) return broken;

  const std::uint64_t now = journal->updated_at < jr::kMaxWhole ? journal->updated_at + 1 : journal->updated_at;
  const auto some_generation = *jr::GenerationId::parse("ffffffff-ffff-4fff-bfff-ffffffffffff");
  const jr::PendingRecord attempt{some_generation, {}, jr::TxnState::reserved};
  std::vector<std::pair<std::string_view, jr::Journal::Result>> steps = {
      {"prepare", journal->prepare(attempt, now)},
      {"take_back", journal->take_back(now)},
      {"commit", journal->commit(now)},
      {"approve", journal->approve(now)},
      {"activate", journal->activate(now)},
      {"record_bridge_and_source",
       journal->record_bridge_and_source(jr::BridgeRecord{"C:\\Old.exe", "2.0.0"}, jr::SourceRecord{"C:\\Old", {}, {}})},
      {"take_over_rollback", journal->take_over_rollback(now)},
      {"mark_data_removed", journal->mark_data_removed(now)},
      {"finish_rollback", journal->finish_rollback(now)},
  };
  if (!journal->abandoned.empty()) {
    steps.emplace_back("forget_abandoned", journal->forget_abandoned(journal->abandoned.back(), now));
  }
  for (const auto& [name, next] : steps) {
    if (!next) continue;
    if (Broken broken = round_trip(*next, platform, name)) return broken;
  }
  return std::nullopt;
}

}  // namespace vq_fuzz
