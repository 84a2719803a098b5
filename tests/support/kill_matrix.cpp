/*
 * Runs a stage once to record the crash points it passes, then plants the same place again for
 * each point and has the run killed there. The table of scenarios gives the starting data and the
 * answers; expected_status() turns a kill's position in the recorded trace into the status that
 * must follow. Status has to be asked before expect_settled(), because it is the recovery behind
 * status that settles the data root. Planting fails by exception, the checks by gtest
 * expectations.
 */
#include "tests/support/kill_matrix.hpp"

#include <algorithm>
#include <fstream>
#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

#include "core/import/journal/dir/journal_file.hpp"
#include "core/import/package/file_kind.hpp"
#include "core/import/txn/context.hpp"
#include "core/import/txn/status.hpp"
#include "core/store/file_credential_store.hpp"
#include "core/store/generation.hpp"
#include "core/store/import_records.hpp"
#include "core/store/os_vault.hpp"
#include "tests/support/data_root_builder.hpp"
#include "tests/support/import_kill/answer_line.hpp"
#include "tests/support/journal_builder.hpp"
#include "tests/support/package_builder.hpp"

namespace vq_test::kill_matrix {

namespace {

namespace fs = std::filesystem;
namespace jr = desktop_core::import::journal;
namespace os_vault = desktop_core::store::os_vault;
namespace fcs = desktop_core::store::file_credential_store;
using desktop_core::import::package::AnalyticsFileKind;
using desktop_core::import::txn::rollback::RollbackBy;
using jr::TxnState;

const jr::GenerationId kCommitted = generation_id(1);

// The file list a final import records for PackageBuilder's package.
const std::vector<jr::FileRecord> kPackageFiles = {{AnalyticsFileKind::outbox, 6},
                                                   {AnalyticsFileKind::buffer, 0},
                                                   {AnalyticsFileKind::buffer_lease, 5},
                                                   {AnalyticsFileKind::buffer_health_meta, 6}};

// Opens the vault over the files in place.vault. It throws because a plant function has no result
// through which to report a failure.
os_vault::OsVault open_vault(const Place& place) {
  auto vault = os_vault::OsVault::open(os_vault::release_service_name(), "kill-matrix",
                                       os_vault::store_factory(fcs::store_maker_at(place.vault)));
  if (!vault) throw std::runtime_error("the file-backed vault did not open");
  return std::move(*vault);
}

// The stream is closed when the statement ends, so a process started next reads the whole text.
void write_text(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A file that does not exist gives no lines, so a run that left no trace shows up as an empty
// list.
std::vector<std::string> lines_of(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The package of every final stage, and kCommitted committed by an earlier one, current and copied, with its
// vault record, the journal in `state`.
void committed_and_current(const Place& place, TxnState state, std::optional<jr::ReceiptRecord> receipt = {}) {
  // The same kPackageFiles go into the journal and into the generation on disk, so the two agree
  // about the files.
  write_text(place.package, PackageBuilder(place.migration.text()).text());
  JournalBuilder journal(place.migration, state);
  journal.committed(kCommitted, kPackageFiles).bridge_and_source();
  if (receipt) journal.receipt(*receipt);
  DataRootBuilder(place.root)
      .generation(kCommitted, place.migration, kPackageFiles)
      .current(kCommitted)
      .launch_state(kCommitted)
      .journal(journal.build());
  const auto written = desktop_core::store::import_records::write_imported(
      open_vault(place), os_vault::release_service_name(), kCommitted.text(), "tok-0123456789abcdef");
  // Any other answer stops the test here, so that no stage runs over a half-planted place.
  if (written.answer != desktop_core::store::import_records::ImportAnswer::written) {
    throw std::runtime_error("the vault record was not written");
  }
}

// The older build's installer ran where this program was not installed before.
jr::ReceiptRecord installed_over_nothing() {
  return jr::ReceiptRecord{jr::PriorZelmoRecord{false, std::nullopt, std::nullopt},
                           jr::AttemptRecord{R"(C:\Users\u\AppData\Local\Velquarin)", "3.0.2", 0}};
}

// Each entry gives name, stage, plant, status before the first milestone, milestones and final
// answer. In FinalFirstImport a kill before journal.renamed must leave "ok none", from there on
// "ok prepared", and from current.renamed on "ok committed". FinalReImport has no milestones, so a
// kill at any of its points must leave "ok committed". Milestones are listed in the order in which
// a run first passes them.
const Scenario kScenarios[] = {
    {"FinalFirstImport", Stage::final,
     [](const Place& place) { write_text(place.package, PackageBuilder(place.migration.text()).text()); },
     "ok none", {{"journal.renamed", "ok prepared"}, {"current.renamed", "ok committed"}}, "ok committed"},
    {"FinalReImport", Stage::final, [](const Place& place) { committed_and_current(place, TxnState::committed); },
     "ok committed", {}, "ok committed"},
    {"Approve", Stage::approve, [](const Place& place) { committed_and_current(place, TxnState::committed); },
     "ok committed", {{"journal.renamed", "ok handoff-approved"}}, "ok handoff-approved"},
    {"Revoke", Stage::revoke, [](const Place& place) { committed_and_current(place, TxnState::handoff_approved); },
     "ok handoff-approved", {{"journal.renamed", "ok rolled-back"}}, "ok rolled-back"},
    {"RollbackByTheOlderBuild", Stage::rollback_by_bridge,
     [](const Place& place) { committed_and_current(place, TxnState::committed, installed_over_nothing()); },
     "ok committed", {{"journal.renamed", "ok rolling-back"}}, "ok rolling-back"},
    {"RollbackTakenOverByThisProgram", Stage::rollback_by_zelmo,
     [](const Place& place) {
       // Only a journal is planted: its data is recorded as removed and it names no committed
       // generation, so there is no generation, pointer or vault record to go with it.
       DataRootBuilder(place.root)
           .journal(JournalBuilder(place.migration, TxnState::rolling_back)
                        .no_committed()
                        .rollback(RollbackBy::bridge, true, true)
                        .receipt(installed_over_nothing())
                        .build());
     },
     "ok rolling-back", {{"journal.renamed", "ok rolled-back"}}, "ok rolled-back"},
};

// Deletes root and vault with all they hold, so both must be folders given over to the test. The
// package file is outside this and is rewritten by the plant functions that need it.
void fresh(const Scenario& scenario, const Place& place) {
  for (const fs::path& dir : {place.root, place.vault}) {
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  scenario.plant(place);
}

// What status answers, in this process, after recovery.
std::string status_of(const Place& place) {
  // A new store object reads the vault from disk, as the killed process left it. The context is
  // local and is gone on return, before the stage is run again. A failed open answers a text that
  // equals no expected status, so the comparison reports it.
  const auto store = std::make_shared<fcs::FileCredentialStore>(place.vault, os_vault::vault_modifiers());
  auto context = desktop_core::import::txn::context::TxnContext::open(import_env(place.root, store));
  if (!context) return "the lock was not free";
  return answer_line(desktop_core::import::txn::status::status(*context, place.migration));
}

// The status answer the scenario gives for a kill at the index-th point (from 0) of the trace.
std::string expected_status(const Scenario& scenario, const std::vector<std::string>& trace, std::size_t index) {
  // The last listed milestone that was reached decides, and a kill at the milestone itself counts
  // as reached. For FinalFirstImport with the trace a, journal.renamed, b, current.renamed, index
  // 0 gives "ok none", 1 and 2 give "ok prepared" and 3 gives "ok committed". Only the first
  // occurrence of a repeated point counts.
  std::string expected = scenario.before;
  for (const auto& [point, answer] : scenario.milestones) {
    const auto first = std::find(trace.begin(), trace.end(), point);
    if (first != trace.end() && static_cast<std::size_t>(first - trace.begin()) <= index) expected = answer;
  }
  return expected;
}

}  // namespace

std::span<const Scenario> scenarios() { return kScenarios; }

void expect_settled(const Place& place, const std::string& at) {
  const jr::dir::JournalRead read = jr::dir::read_journal(place.root, place.migration, jr::Platform::win32);
  // A fatal failure returns from this function only; run() looks for it at the end of each round.
  ASSERT_NE(read.kind(), jr::dir::JournalRead::Kind::damaged) << at;
  const jr::Journal* journal = read.journal();
  // Stays empty without a journal or a committed generation, and the comparisons below then
  // require both current pointers to be absent too.
  std::optional<std::string> committed;
  if (journal != nullptr && journal->committed) committed = journal->committed->generation.text();

  const fs::path migrations = place.root / "migration";
  if (fs::exists(migrations)) {
    for (const auto& entry : fs::directory_iterator(migrations)) {
      // Goes through every migration's folder, not just that of place.migration; entries whose
      // name is no migration id are passed over.
      if (!jr::MigrationId::parse(entry.path().filename().string())) continue;
      for (const char* name : {"stage", "trash"}) {
        EXPECT_EQ(entry_names(entry.path() / name), std::vector<std::string>{}) << at << ": " << name;
      }
    }
  }
  EXPECT_EQ(current_pointer(place.root), committed) << at << ": current";
  EXPECT_EQ(current_copy(place.root), committed) << at << ": currentCopy";
  for (const std::string& name : entry_names(place.root / "gen")) {
    const auto id = jr::GenerationId::parse(name);
    const bool claimed = id && journal != nullptr && journal->claims_generation(*id);
    // An absent current pointer equals no name, so the folder must then be claimed by the journal.
    // A name that is no generation id can pass only as the current one.
    EXPECT_TRUE(name == current_pointer(place.root) || claimed) << at << ": gen/" << name;
  }
  std::vector<std::string> allowed;
  if (committed) allowed.push_back(ws_token_target(journal->committed->generation));
  // A prepared attempt survives recovery, so its record may remain. The check goes one way: a
  // stray record fails, a missing one does not.
  if (journal != nullptr && journal->pending) allowed.push_back(ws_token_target(journal->pending->generation));
  for (const fs::path& file : fcs::credential_files(place.vault)) {
    const auto record = fcs::read_credential_file(file);
    ASSERT_TRUE(record) << at << ": " << file;
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), record->target), allowed.end())
        << at << ": vault record " << record->target;
  }
}

void run(const Scenario& scenario, const Runner& runner, const fs::path& work) {
  // The package path is left empty here because the other overload sets it under `work`.
  run(scenario, runner, Place{work / "root", work / "vault", {}, migration_id(1)}, work, {});
}

void run(const Scenario& scenario, const Runner& runner, Place place, const fs::path& work, const Probes& probes) {
  place.package = work / "package.json";
  const fs::path trace_file = work / "trace";
  const std::function<std::string(const Place&)> status =
      probes.status ? probes.status : std::function<std::string(const Place&)>(status_of);

  fresh(scenario, place);
  // Removed before each traced run, so that the lines read afterwards belong to that run alone.
  fs::remove(trace_file);
  ASSERT_EQ(runner(scenario.stage, place, {{"VQ_CRASH_TRACE", trace_file.string()}}), scenario.answer)
      << "the run without a kill";
  const std::vector<std::string> trace = lines_of(trace_file);
  ASSERT_FALSE(trace.empty());
  for (const auto& [point, answer] : scenario.milestones) {
    // expected_status() passes over a milestone that is not in the trace, so a renamed crash point
    // would otherwise go on expecting the earlier answer.
    ASSERT_NE(std::find(trace.begin(), trace.end(), point), trace.end()) << "the milestone " << point;
  }

  for (std::size_t index = 0; index < trace.size(); ++index) {
    // With shares 3 and share_index 1 this takes indexes 1, 4, 7 and so on. The max keeps a zero
    // out of the modulo. share_index must be below shares, or no point is killed at all.
    if (index % std::max<std::size_t>(probes.shares, 1) != probes.share_index) continue;
    const std::string at = "killed at point " + std::to_string(index + 1) + " (" + trace[index] + ")";
    fresh(scenario, place);
    fs::remove(trace_file);
    // The kill position counts from 1 and the index from 0, so index 0 is sent as "1".
    const std::map<std::string, std::string> kill = {{"VQ_CRASH_TRACE", trace_file.string()},
                                                     {"VQ_CRASH_KILL_AT", std::to_string(index + 1)}};
    const auto killed = runner(scenario.stage, place, kill);
    ASSERT_EQ(killed, std::nullopt) << at << ": not killed";
    const std::vector<std::string> passed = lines_of(trace_file);
    // The killed run must have passed the same points as the recorded one, up to and including the
    // last. This needs a stage that passes its points in the same order every time; otherwise the
    // expected status would belong to another moment.
    ASSERT_EQ(passed.size(), index + 1) << at;
    ASSERT_EQ(passed.back(), trace[index]) << at << ": another point";

    // Status comes first, since its recovery does the clean-up that the next check looks for.
    EXPECT_EQ(status(place), expected_status(scenario, trace, index)) << at;
    expect_settled(place, at);
    if (probes.after_kill) probes.after_kill(place, at);
    // Without the variables the run goes to its end, and it must give the stated answer even where
    // the killed run had already done its work.
    EXPECT_EQ(runner(scenario.stage, place, {}), scenario.answer) << at << ", run again";
    expect_settled(place, at + ", run again");
    // An ASSERT inside a helper or probe leaves only that function, so the loop has to stop
    // itself.
    if (testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace vq_test::kill_matrix
