/*
 * Decides whether a migration may import and carries the import out in an order that recovery can
 * pick up. final_import runs recovery, gathers the journal and store state, and hands them to
 * admit, the decision it shares with both preflight entries. An admitted import plans its journal,
 * draws an id, opens the vault and stores the prepared journal; only then does build_and_commit
 * create the generation. Replacing "current" splits the error handling: earlier build failures go
 * to take_back, later ones are left to recovery. The TxnContext links the steps, so journal and
 * state are asked of it again after steps that can change them.
 */
#include "core/import/txn/final_import.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "core/import/generation_writer.hpp"
#include "core/import/journal/dir/chain.hpp"
#include "core/import/txn/recover.hpp"
#include "core/import/txn/take_back.hpp"
#include "core/log/log.hpp"
#include "core/store/launch_state.hpp"
#include "core/util/crash_point.hpp"
#include "core/util/ids.hpp"

namespace desktop_core::import::txn::final_import {

namespace {

namespace fs = std::filesystem;
namespace gen = store::generation;
namespace gw = generation_writer;
namespace dir = journal::dir;
using cli::AnswerCode;
using context::TxnContext;
using journal::GenerationId;
using journal::Journal;
using journal::kLogTarget;
using journal::MigrationId;
using journal::TxnState;
using util::io::ErrorKind;

// The journal has a pending attempt whose directory under "gen" is the migration's own.
bool pending_is_own(const fs::path& data_root, const dir::JournalRead& read, const MigrationId& migration) {
  // Each test guards the next: the journal may be null and pending may be empty, and the directory
  // is classified only when there is an attempt to look up.
  const Journal* journal = read.journal();
  return journal != nullptr && journal->pending &&
         gw::classify_generation_dir(data_root, journal->pending->generation, migration) == gw::GenerationOwner::own;
}

// The longest document this journal could grow to stays within the journal reader's cap.
bool fits_the_cap(const Journal& journal) {
  // A size that cannot be computed counts as too large. The limit itself still fits: 1'048'576
  // bytes pass, 1'048'577 do not.
  const auto size = journal.worst_case_size();
  return size && *size <= kJournalSizeLimit;
}

// Anything at the path but "not found", an error included, holds the name.
bool name_taken(const fs::path& path) {
  struct stat meta{};
  // lstat does not follow links, so a dangling symlink also holds the name. errno is read only
  // after a failed call; EACCES, for example, answers taken because absence is not proven.
  return ::lstat(path.c_str(), &meta) == 0 || errno != ENOENT;
}

bool attempt_id_taken(const TxnContext& context, const MigrationId& migration, const GenerationId& candidate,
                      const std::optional<std::string>& current, const std::optional<GenerationId>& copy) {
  // An empty optional equals no value, so a missing pointer or copy rejects nothing here.
  if (candidate.text() == current || candidate == copy) return true;
  const context::JournalListing& listing = context.listing();
  // An incomplete listing cannot prove that an id is unclaimed, so it rejects every candidate, and
  // choose_attempt_id then uses up its draws.
  if (listing.incomplete || listing.claims(candidate)) return true;
  if (name_taken(context.data_root() / gen::kGenDir / candidate.text())) return true;
  if (dir::stage_name_taken(context.data_root(), migration, candidate)) return true;
  // The migration's own stage is tested separately above, because on a first import it has no
  // journal and so need not appear in this list.
  for (const auto& entry : listing.journals) {
    if (dir::stage_name_taken(context.data_root(), entry.first, candidate)) return true;
  }
  return false;
}

}  // namespace

Admission admit(AdmitMode mode, const dir::JournalRead& journal, bool store_damaged, bool other_live,
                bool own_pending, const gen::GenerationChoice& current) {
  // Decided before the journal's content is looked at, so that damage is never reported as the
  // state none, which below stands for a read that gave no journal.
  if (journal.kind() == dir::JournalRead::Kind::damaged) {
    return Admission::refuse(StageState::unset(), AnswerCode::journal_damaged);
  }
  const Journal* found = journal.journal();
  const StageState state = found != nullptr ? StageState(found->state) : StageState::none();
  if (store_damaged) return Admission::refuse(state, AnswerCode::store_damaged);
  if (found != nullptr) {
    switch (found->state.code()) {
      case TxnState::handoff_approved:
      case TxnState::activated:
        if (mode == AdmitMode::final) return Admission::answer_ok(state);
        return Admission::refuse(state, AnswerCode::wrong_state);
      case TxnState::rolling_back:
      case TxnState::rolled_back: return Admission::refuse(state, AnswerCode::wrong_state);
      // Committed passes like the two earlier states: a repeated final import is not answered from
      // the journal but goes on to the store check.
      case TxnState::reserved:
      case TxnState::prepared:
      case TxnState::committed: break;
    }
  }
  // Placed after the switch, so in final mode a migration already handed over still gets its ok
  // while another journal is live.
  if (other_live) return Admission::refuse(state, AnswerCode::already_initialized);

  switch (current.kind) {
    case gen::GenerationChoice::Kind::Fresh: return Admission::proceed(state);
    case gen::GenerationChoice::Kind::Use:
      if (found != nullptr && found->committed && found->committed->generation.text() == current.id) {
        return Admission::proceed(state);
      }
      // Covers an attempt that "current" already names although the journal still calls it
      // pending. With A committed, B pending and the store at B, this proceeds only if B's
      // directory is the migration's own; a store at C matches neither test and is refused.
      if (found != nullptr && own_pending && found->pending && found->pending->generation.text() == current.id) {
        return Admission::proceed(state);
      }
      break;
    case gen::GenerationChoice::Kind::Unresolved: break;
  }
  return Admission::refuse(state, AnswerCode::already_initialized);
}

Admission admit_preflight(TxnContext& context, const MigrationId& migration) {
  // Recovery has to come before the reads below, because it can change both the journal and the
  // generation the store resolves to.
  const recover::RecoveryReport report = recover::recover_all(context);
  if (report.failed) {
    const std::string error = report.error->display();
    VQ_WARN(kLogTarget, "import recovery left a step for the next operation", {"error", error});
  }
  const dir::JournalRead read = dir::read_journal(context.data_root(), migration, context.env().platform);
  const gen::GenerationChoice current = context.generation_store();
  return admit(AdmitMode::preflight, read, context.is_store_damaged(migration),
               context.listing().has_other_live_journal(migration),
               pending_is_own(context.data_root(), read, migration), current);
}

StageResult admit_preflight_unlocked(const context::ImportEnv& env, const MigrationId& migration) {
  const context::JournalListing listing = context::JournalListing::take(env.data_root, env.platform);
  const store::launch_state::ReadAnswer launch = store::launch_state::read_launch_state(env.data_root);
  // The store's generation is worked out from the listing and the launch state together, so both
  // are taken first.
  const gen::GenerationChoice current = context::select_store_generation(listing, launch.state, launch.unusable);
  const dir::JournalRead read = dir::read_journal(env.data_root, migration, env.platform);
  // No context is open here to ask about store damage, so false is passed and this path cannot
  // answer store_damaged.
  return admit(AdmitMode::preflight, read, false, listing.has_other_live_journal(migration),
               pending_is_own(env.data_root, read, migration), current)
      .result();
}

journal::BridgeRecord bridge_record(const package::ImportPackage& package) {
  return journal::BridgeRecord{package.source.exe_path, package.source.bridge_version};
}

journal::SourceRecord source_record(const package::ImportPackage& package) {
  return journal::SourceRecord{package.source.install_dir, package.source.install_scope,
                               package.source.uninstaller_path};
}

std::vector<journal::FileRecord> attempt_files(const package::ImportPackage& package) {
  std::vector<journal::FileRecord> files;
  // The order comes from the constant list, not from the package, so equal packages give equal
  // records. The test is for presence: a file that is there but empty is recorded with size 0.
  for (const package::AnalyticsFileKind kind : package::kAnalyticsFileKinds) {
    if (const auto& bytes = package.file(kind)) files.push_back(journal::FileRecord{kind, bytes->size()});
  }
  return files;
}

std::expected<GenerationId, TxnError> choose_attempt_id(const TxnContext& context, const MigrationId& migration) {
  // Stays empty unless the pointer names a generation; any other pointer state excludes no id.
  std::optional<std::string> current;
  if (gen::CurrentState pointer = gen::read_current(context.data_root());
      pointer.kind == gen::CurrentState::Kind::Current) {
    current = std::move(pointer.id);
  }
  const std::optional<GenerationId> copy = context.current_copy();
  for (unsigned draw = 0; draw < kAttemptIdDraws; ++draw) {
    const auto text = util::ids::new_uuid_v4(*context.env().random);
    // A failing random source ends the search at once; only ids found taken use up a further draw.
    if (!text) return std::unexpected(TxnError::file(ErrorKind::Other));
    std::optional<GenerationId> candidate;
    // An id's text is 32 hex digits and 4 hyphens, 36 characters. Text of another length is never
    // parsed and ends as invalid data, without another draw.
    if (text->size() == 36) candidate = GenerationId::parse(*text);
    if (!candidate) return std::unexpected(TxnError::file(ErrorKind::InvalidData));
    if (!attempt_id_taken(context, migration, *candidate, current, copy)) return std::move(*candidate);
  }
  return std::unexpected(TxnError::file(ErrorKind::AlreadyExists));
}

Journal::Result journal_for_attempt(const std::optional<Journal>& existing, const MigrationId& migration,
                                    const TxnContext& context, const journal::BridgeRecord& bridge,
                                    const journal::SourceRecord& source, const Attempt& attempt, bool begin) {
  const std::uint64_t now = context.env().clock();
  Journal::Result next = std::unexpected(journal::JournalRefusal::refused);
  if (!existing) {
    // begin plays no part without an existing journal: the dry run and the real attempt build the
    // same journal apart from the generation id and the times.
    next = Journal{.migration_id = migration,
                   .state = TxnState::prepared,
                   .platform = context.env().platform,
                   .committed = std::nullopt,
                   .pending = journal::PendingRecord{attempt.generation, attempt.files, TxnState::prepared},
                   .abandoned = {},
                   .rollback = std::nullopt,
                   .bridge = bridge,
                   .source = source,
                   .receipt = std::nullopt,
                   .created_at = now,
                   .updated_at = now};
  } else {
    next = existing->record_bridge_and_source(bridge, source);
    // With begin false an existing journal gains the records but not the attempt, so whether
    // prepare accepts the attempt shows only when the announced journal is built.
    if (next && begin) next = next->prepare(journal::PendingRecord{attempt.generation, attempt.files}, now);
  }
  // Checks both branches, so neither a new nor an extended journal leaves here inconsistent.
  if (next && !next->is_consistent()) return std::unexpected(journal::JournalRefusal::refused);
  return next;
}

std::expected<void, TxnError> build_and_commit(TxnContext& context, const MigrationId& migration,
                                               const GenerationId& attempt, const package::ImportPackage& package,
                                               const store::os_vault::OsVault& vault) {
  // The build happens under the stage directory, so a failure partway leaves nothing under the
  // attempt's name in "gen".
  auto staged = gw::build_in_stage(context.data_root(), attempt, migration, package, vault,
                                   store::atomic_file::crash_point_steps("build"));
  if (!staged) return std::unexpected(staged.error());
  const auto installed = gen::install_generation_dir(context.data_root(), *staged, attempt.text());
  if (!installed) return std::unexpected(TxnError::file(installed.error().kind()));
  // The call can succeed and still not install: an error was handled above, while these answers
  // say what stood in the way. A taken name is reported although choose_attempt_id found it free,
  // since that check ran before the build.
  switch (*installed) {
    case gen::InstallAnswer::installed: break;
    case gen::InstallAnswer::taken: return std::unexpected(TxnError::file(ErrorKind::AlreadyExists));
    case gen::InstallAnswer::not_real_directory: return std::unexpected(TxnError::of(TxnError::Kind::chain_not_real));
  }
  VQ_CRASH_POINT("build.installed");
  // The commit point: from here on recovery finishes the attempt instead of undoing it.
  return context.write_current(attempt);
}

StageResult final_import(TxnContext& context, const package::ImportPackage& package) {
  log::Span span(log::Level::INFO, kLogTarget, "final_import");
  // Both package checks run before recovery, so an unsuitable package changes nothing on disk; no
  // journal has been read yet, hence the unset state.
  if (package.stage != package::PackageStage::final) {
    return StageResult::refused(StageState::unset(), AnswerCode::bad_arguments);
  }
  if (package.source.platform != context.env().platform) {
    return StageResult::refused(StageState::unset(), AnswerCode::unsupported_state);
  }
  const MigrationId& migration = package.migration_id;

  // A failed recovery does not end the import by itself. The report is kept because its error
  // gives the answer if a pending attempt is still there below.
  const recover::RecoveryReport report = recover::recover_all(context);
  const dir::JournalRead read = dir::read_journal(context.data_root(), migration, context.env().platform);
  const gen::GenerationChoice current = context.generation_store();
  const Admission admission =
      admit(AdmitMode::final, read, context.is_store_damaged(migration),
            context.listing().has_other_live_journal(migration), pending_is_own(context.data_root(), read, migration),
            current);
  // Past this line the admission is proceed; ok at once and refusals both leave through result().
  if (admission.kind() != Admission::Kind::proceed) return admission.result();
  const StageState state = admission.state();
  std::optional<Journal> existing;
  if (read.journal() != nullptr) existing = *read.journal();
  // admit can proceed while the store points at the pending attempt, so this check is what keeps a
  // second attempt from being started over it. Without a recovery error to pass on, the answer is
  // io_error.
  if (existing && existing->pending) {
    // Recovery could not resolve the attempt before this one.
    return StageResult::refused(state, report.failed ? report.error->answer_code() : AnswerCode::io_error);
  }

  // Taken from the package once, so the dry run and the announced journal carry the same records
  // and file sizes.
  const journal::BridgeRecord bridge = bridge_record(package);
  const journal::SourceRecord source = source_record(package);
  const std::vector<journal::FileRecord> files = attempt_files(package);
  // Nothing on disk changes before the journal the attempt could lead to is known to stay readable.
  const Attempt dry_run{*GenerationId::parse(kPlaceholderGeneration), files};
  // On a first import this journal already holds the attempt, and the placeholder has the 36
  // characters that choose_attempt_id demands, so the real id takes no more room.
  const Journal::Result planned = journal_for_attempt(existing, migration, context, bridge, source, dry_run, false);
  if (!planned || !fits_the_cap(*planned)) return StageResult::refused(state, AnswerCode::unsupported_state);

  // A failure here only warns: leftovers do not hinder the new attempt unless the abandoned list
  // is full, which is tested next.
  if (auto cleaned = take_back::clean_abandoned(context, migration); !cleaned) {
    const std::string error = cleaned.error().display();
    VQ_WARN(kLogTarget, "abandoned generations not cleaned before the attempt", {"error", error});
  }
  // Looked up again because cleaning can shorten the abandoned list; the copy in existing was
  // taken before that, and the announced journal must build on the newer one.
  const std::optional<Journal> before = context.find_journal(migration);
  // A commit must be able to record the generation it replaces.
  if (before && before->abandoned.size() >= journal::kMaxAbandoned) {
    return StageResult::refused(state, AnswerCode::io_error);
  }
  // The id comes first because the vault is opened for it. Both steps precede the journal write,
  // so a failure in either leaves no attempt to take back.
  auto attempt_id = choose_attempt_id(context, migration);
  if (!attempt_id) return StageResult::refused(state, attempt_id.error().answer_code());
  auto vault = context.open_vault(attempt_id->text());
  if (!vault) return StageResult::refused(state, TxnError::vault(vault.error()).answer_code());
  const Attempt attempt{*attempt_id, files};
  // The size is tested again because this journal starts from before, not existing, and now
  // includes the prepare step.
  const Journal::Result announced = journal_for_attempt(before, migration, context, bridge, source, attempt, true);
  if (!announced || !fits_the_cap(*announced)) return StageResult::refused(state, AnswerCode::unsupported_state);
  // This write must succeed before anything is built, since the journal is how recovery learns of
  // the attempt. On failure the state is asked anew instead of reusing the one from admission.
  if (auto stored = context.store_journal(*announced); !stored) {
    return StageResult::refused(context.journal_state(migration), stored.error().answer_code());
  }

  // The build's own error is handed over, so the answer can name the cause and not just the
  // undoing.
  if (auto committed = build_and_commit(context, migration, attempt.generation, package, *vault); !committed) {
    return take_back::take_back_attempt(context, migration, committed.error());
  }
  // Past the commit point a failure is never undone here: the next recovery finishes the commit.
  if (auto copied = context.write_current_copy(attempt.generation); !copied) {
    const std::string error = copied.error().display();
    VQ_WARN(kLogTarget, "copy of current not written after the commit", {"error", error});
    return StageResult::refused(context.journal_state(migration), copied.error().answer_code());
  }
  // store_transition receives the step to apply as a function; here it is the context's commit of
  // the journal.
  auto commit = [&context](const Journal& journal) { return context.commit_journal(journal); };
  if (auto recorded = take_back::store_transition(context, migration, commit); !recorded) {
    const std::string error = recorded.error().display();
    VQ_WARN(kLogTarget, "commit not recorded in the journal", {"error", error});
    return StageResult::refused(context.journal_state(migration), recorded.error().answer_code());
  }
  // The import already stands, so a failed cleaning still answers ok; the cleaning before a later
  // attempt tries again.
  if (auto cleaned = take_back::clean_abandoned(context, migration); !cleaned) {
    const std::string error = cleaned.error().display();
    VQ_WARN(kLogTarget, "abandoned generations not cleaned after the commit", {"error", error});
  }
  return StageResult::ok(TxnState::committed);
}

}  // namespace desktop_core::import::txn::final_import
