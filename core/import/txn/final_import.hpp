#pragma once

// The final import: the stage that turns the older build's profile, handed over as a final package, into a new
// generation of the profile store and makes it current. Every change is announced in the migration's journal
// before it is made (the journal says prepared with the pending attempt before anything of the attempt exists),
// the one commit point is the atomic replace of "current", and everything after it can be repeated: a crash or a
// failure anywhere leaves a data root that the next transaction's recovery finishes or undoes. Also the admission
// that the final import and the stage "preflight" share, and the draw of a fresh attempt id.
//
// Blocking file and vault work inside the caller's context, under the migration lock it holds, on the thread
// that owns the context. Log target "import".

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "core/import/cli/answer_code.hpp"
#include "core/import/journal/dir/journal_file.hpp"
#include "core/import/journal/ids.hpp"
#include "core/import/journal/journal.hpp"
#include "core/import/package/package.hpp"
#include "core/import/txn/context.hpp"
#include "core/import/txn/error.hpp"
#include "core/import/txn/stage_result.hpp"
#include "core/store/generation.hpp"
#include "core/store/os_vault.hpp"

namespace desktop_core::import::txn::final_import {

// The generation of the dry run's attempt: as long as any real id.
inline constexpr std::string_view kPlaceholderGeneration = "00000000-0000-4000-8000-000000000000";
// The journal reader's cap, which the journal an attempt could grow to must stay within.
inline constexpr std::uint64_t kJournalSizeLimit = 1'048'576;
inline constexpr unsigned kAttemptIdDraws = 8;

enum class AdmitMode : std::uint8_t { final, preflight };

// What the admission decided: proceed (with the journal's state, or none), answer ok at once (final mode: the
// migration was imported before and nothing changes), or refuse with a state and a code.
class Admission {
 public:
  enum class Kind : std::uint8_t { proceed, answer_ok, refuse };

  static Admission proceed(StageState state) { return Admission(Kind::proceed, state, std::nullopt); }
  static Admission answer_ok(StageState state) { return Admission(Kind::answer_ok, state, std::nullopt); }
  static Admission refuse(StageState state, cli::AnswerCode code) { return Admission(Kind::refuse, state, code); }

  Kind kind() const { return kind_; }
  StageState state() const { return state_; }
  // The refusal's code; none otherwise.
  std::optional<cli::AnswerCode> code() const { return code_; }
  // refused for refuse, ok with the state otherwise.
  StageResult result() const {
    return code_ ? StageResult::refused(state_, *code_) : StageResult::ok(state_);
  }

  friend bool operator==(const Admission&, const Admission&) = default;

 private:
  Admission(Kind kind, StageState state, std::optional<cli::AnswerCode> code)
      : kind_(kind), state_(state), code_(code) {}
  Kind kind_;
  StageState state_;
  std::optional<cli::AnswerCode> code_;
};

// The rules in order, the first that applies decides: a damaged journal journal_damaged (unset); with a journal
// in state s: store_damaged, then preflight's wrong_state for handoff-approved, activated, rolling-back and
// rolled-back, final's ok at once for handoff-approved and activated and wrong_state for the two rollback states,
// then already_initialized while another journal is live; without one (none): store_damaged, then
// already_initialized while another journal is live. Then the store decides: proceed when it has no generation,
// when it resolves to the journal's committed generation, or (own_pending) to the pending attempt's own
// directory; already_initialized for any other generation and for an unusable store.
Admission admit(AdmitMode mode, const journal::dir::JournalRead& journal, bool store_damaged, bool other_live,
                bool own_pending, const store::generation::GenerationChoice& current);

// The preflight stage's admission inside the open context: recovery first (a failed report logs WARN "import
// recovery left a step for the next operation" and the admission goes on), then admit in preflight mode over the
// journal on disk, the store, the store-damaged sets, the other live journals and the pending attempt's owner.
Admission admit_preflight(context::TxnContext& context, const journal::MigrationId& migration);

// The same decision over a fresh look at the data root, without the lock and without recovery: for a preflight
// whose lock could not be taken for another reason than being busy. Changes nothing, and its answer can be
// outdated by the time it is used; proceed answers ok with the state.
StageResult admit_preflight_unlocked(const context::ImportEnv& env, const journal::MigrationId& migration);

// The attempt an import builds: its generation id and the sizes of the analytics files the package carries, in
// kind order, absent ones left out.
struct Attempt {
  journal::GenerationId generation;
  std::vector<journal::FileRecord> files;
};

// The journal's records of the older build and of its install, and the attempt's file list, from the package.
journal::BridgeRecord bridge_record(const package::ImportPackage& package);
journal::SourceRecord source_record(const package::ImportPackage& package);
std::vector<journal::FileRecord> attempt_files(const package::ImportPackage& package);

// Up to eight draws of a version 4 id from the env's random source; a draw is rejected while it is the current
// pointer's or the launch state's "currentCopy", while the listing is incomplete, while any listed journal claims
// it, and while gen/<id> or a stage/<id> of this or any listed migration exists (anything but not found counts
// as taken). A failing source is file/other, a draw that is not a generation id file/invalid data, eight rejected
// draws file/already exists.
std::expected<journal::GenerationId, TxnError> choose_attempt_id(const context::TxnContext& context,
                                                                 const journal::MigrationId& migration);

// The journal an attempt writes: without an existing journal a new prepared one (pending attempt with the prior
// state prepared, the bridge and source records, created and updated now); with one, the bridge and source
// recorded where none are, then (begin) prepared with the attempt. begin false builds the dry run's journal, whose
// attempt carries kPlaceholderGeneration. Refused when a step is refused or the result is not consistent.
journal::Journal::Result journal_for_attempt(const std::optional<journal::Journal>& existing,
                                             const journal::MigrationId& migration,
                                             const context::TxnContext& context,
                                             const journal::BridgeRecord& bridge, const journal::SourceRecord& source,
                                             const Attempt& attempt, bool begin);

// Builds the attempt in the stage directory, moves it to gen/<attempt> and commits it: the atomic replace of
// "current" with its directory sync (a failed sync alone still commits). The first failure ends it with its
// error; nothing is undone here.
std::expected<void, TxnError> build_and_commit(context::TxnContext& context, const journal::MigrationId& migration,
                                               const journal::GenerationId& attempt,
                                               const package::ImportPackage& package,
                                               const store::os_vault::OsVault& vault);

// The stage "final", inside the span "final_import": the package must be final (else bad_arguments) and of the
// context's platform (else unsupported_state), both with the state unset; recovery; the admission; the dry run of
// the journal (unsupported_state) before anything changes; the abandoned generations cleaned; then the attempt
// announced in the journal, built, installed and committed, "currentCopy" and the journal's commit recorded, and
// the generation the commit replaced removed. A failure before the commit point takes the attempt back at once
// and answers the failure's code; a failure after it answers its code and leaves the rest to the next recovery.
StageResult final_import(context::TxnContext& context, const package::ImportPackage& package);

}  // namespace desktop_core::import::txn::final_import
