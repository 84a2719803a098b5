/*
 * Decides at program start whether to start, to treat this as a first install, to hand back to the
 * older build's bridge or to refuse. decide takes the import lock and passes the locked context to
 * scan_journals, which checks the listing, runs recovery and then picks a step by the state of the
 * one live journal. approved_store_step activates an approved import; bridge_step rolls an import
 * back only when bridge_state finds the bridge absent, and refuses when it cannot tell. The
 * context moves into the decision when hands_context is set, and otherwise ends with decide.
 */
#include "core/import/startup/startup.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "core/import/generation_writer.hpp"
#include "core/import/txn/recover.hpp"
#include "core/import/txn/rollback/rollback.hpp"
#include "core/import/txn/same_path.hpp"
#include "core/import/txn/take_back.hpp"
#include "core/log/log.hpp"
#include "core/util/utf8.hpp"

namespace desktop_core::import::startup {

namespace {

namespace fs = std::filesystem;
namespace gen = store::generation;
using journal::Journal;
constexpr std::string_view kEvents = journal::kLogTarget;
using journal::MigrationId;
using journal::Platform;
using journal::TxnState;
using txn::context::TxnContext;
using Outcome = StartupDecision::Outcome;

// Each outcome but these two passes the context on. The two refusals that must not do so clear the
// flag themselves afterwards.
StartupDecision answer(Outcome outcome) {
  StartupDecision decision;
  decision.outcome = outcome;
  decision.hands_context = outcome != Outcome::hand_off_rolled_back && outcome != Outcome::import_busy;
  return decision;
}

StartupDecision refused(Refusal reason) {
  StartupDecision decision = answer(Outcome::refused);
  decision.reason = reason;
  return decision;
}

// The event text tells apart the many refusals that share one reason, such as store_unusable.
StartupDecision refused_with(std::string_view event, Refusal reason) {
  VQ_WARN(kEvents, event);
  return refused(reason);
}

BridgeState state(BridgeState::Kind kind) { return BridgeState{kind, {}}; }

bool is_separator(char c) { return c == '\\' || c == '/'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Changes A to Z only and leaves the bytes of other characters alone, so the result does not
// depend on the locale. Two paths that differ in the case of a non-ASCII letter therefore count as
// different.
std::string ascii_lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return text;
}

// What lstat tells of a path: absent (it does not exist), unknown (it could not be read), plain (a file or
// anything else that is neither a directory nor a link), or not a file (a directory or a link).
enum class Meta : std::uint8_t { absent, unknown, plain, not_a_file };

Meta metadata(const fs::path& path) {
  struct stat info {};
  // lstat does not follow a link in the last component. Only ENOENT counts as absent; any other
  // error, such as missing permission, gives unknown, which does not lead to a rollback.
  if (::lstat(path.c_str(), &info) != 0) return errno == ENOENT ? Meta::absent : Meta::unknown;
  if (S_ISDIR(info.st_mode) || S_ISLNK(info.st_mode)) return Meta::not_a_file;
  return Meta::plain;
}

// Callers pass only results other than plain, which would come out as absent here. A directory or
// a link in the executable's place counts as absent too.
BridgeState from_meta(Meta meta) {
  return state(meta == Meta::unknown ? BridgeState::Kind::unknown : BridgeState::Kind::absent);
}

// The canonical path, or errno.
std::expected<fs::path, int> canonical_of(const fs::path& path) {
  // realpath allocates the result when its second argument is null, so it has to be released with
  // free.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::unexpected(errno);
  return fs::path(resolved.get());
}

// Every component of `dir` equals the executable's at the same place, as lower-cased text, and the executable
// has at least one more.
bool strictly_contains(const fs::path& dir, const fs::path& exe) {
  // Compares whole components: "/opt/App" contains "/opt/app/b.exe", but "/opt/ap" does not.
  auto e = exe.begin();
  for (const fs::path& part : dir) {
    // A trailing slash yields an empty last component; skipping it makes "/opt/app/" count like
    // "/opt/app".
    if (part.empty()) continue;
    if (e == exe.end() || ascii_lower(part.native()) != ascii_lower(e->native())) return false;
    ++e;
  }
  return e != exe.end() && !e->empty();
}

// Several live journals are as unusable as an incomplete listing, because the later steps act on
// the first live journal alone.
bool listing_unusable(const txn::context::JournalListing& listing) {
  return listing.incomplete || listing.live_journals().size() > 1;
}

// Whether the listing is complete and holds no live journal.
bool settled(const txn::context::JournalListing& listing) {
  return !listing.incomplete && listing.live_journals().empty();
}

// Used when no live journal settles the answer. An unresolved store is refused, not taken for an
// empty one, which would start as a first install.
StartupDecision store_check(const TxnContext& context) {
  const gen::GenerationChoice choice = context.generation_store();
  switch (choice.kind) {
    case gen::GenerationChoice::Kind::Use: return answer(Outcome::start);
    case gen::GenerationChoice::Kind::Fresh: return answer(Outcome::first_install);
    case gen::GenerationChoice::Kind::Unresolved: break;
  }
  return refused_with("store damaged at startup", Refusal::store_unusable);
}

// Runs each check before the activation is recorded, so a refusal for damage leaves the journal in
// its approved state.
StartupDecision approved_store_step(TxnContext& context, const MigrationId& migration, const Journal& journal) {
  constexpr std::string_view kDamaged = "approved import store damaged";
  if (context.store_damaged_committed().contains(migration)) return refused_with(kDamaged, Refusal::store_unusable);
  if (!journal.committed) return refused_with(kDamaged, Refusal::store_unusable);
  const gen::GenerationChoice choice = context.generation_store();
  // The store must choose the very generation that the journal committed, and its files must be
  // intact. An intact store that chose another generation is refused as well.
  if (choice.kind != gen::GenerationChoice::Kind::Use || choice.id != journal.committed->generation.text() ||
      !generation_writer::generation_intact(context.data_root(), journal.committed->generation,
                                            journal.committed->files, migration)) {
    return refused_with(kDamaged, Refusal::store_unusable);
  }
  const Journal::Result activated = journal.activate(context.env().clock());
  // The start goes ahead only once the activated journal is stored, even though the store has
  // passed its checks.
  if (!activated || !context.store_journal(*activated)) {
    return refused_with("activation not recorded", Refusal::store_unusable);
  }
  // Runs after the activation is stored, so a failure here is only logged and does not hold up the
  // start.
  if (auto cleaned = txn::take_back::clean_abandoned(context, migration); !cleaned) {
    const std::string error = cleaned.error().display();
    VQ_WARN(kEvents, "abandoned generations not cleaned yet", {"error", error});
  }
  return answer(Outcome::start);
}

StartupDecision bridge_step(TxnContext& context, const MigrationId& migration, const Journal& journal,
                            BridgePort& bridge) {
  BridgeState found = bridge_state(journal, context.env().platform, bridge);
  switch (found.kind) {
    case BridgeState::Kind::present: {
      StartupDecision decision = answer(Outcome::hand_back);
      decision.bridge_exe = std::move(found.canonical);
      return decision;
    }
    case BridgeState::Kind::unknown:
      return refused_with("bridge state unknown at startup", Refusal::store_unusable);
    case BridgeState::Kind::absent: break;
  }
  // Reached only with the bridge absent: there is nothing to hand back to, so the import is rolled
  // back.
  const txn::StageResult rolled =
      txn::rollback::rollback(context, migration, txn::rollback::RollbackBy::zelmo);
  // The listing dates from before the rollback, so it has to be read again before settled looks at
  // it.
  context.refresh_listing();
  // The store is consulted only if the rollback succeeded, ended in rolled_back and left no live
  // journal.
  if (rolled.is_ok() && rolled.state() == txn::StageState(TxnState::rolled_back) && settled(context.listing())) {
    return store_check(context);
  }
  return refused_with("import rollback did not end at startup", Refusal::store_unusable);
}

}  // namespace

bool is_device_or_network_path(std::string_view path) {
  if (util::utf8::lossy(path) != path) return true;
  if (path.size() < 2 || !is_separator(path[0])) return false;
  // This drive form has to be let through before the test for two leading separators, which would
  // catch it. It takes backslashes only, so "//?/C:/app" still gives true.
  if (path.size() >= 7 && path.substr(0, 4) == "\\\\?\\" && is_ascii_letter(path[4]) && path[5] == ':' &&
      path[6] == '\\') {
    return false;
  }
  if (is_separator(path[1])) return true;
  return path.size() >= 4 && path.substr(1, 2) == "??" && is_separator(path[3]);
}

// Only the last line answers present. The difference between the other two matters: bridge_step
// rolls the import back on absent and refuses on unknown.
BridgeState bridge_state(const Journal& journal, Platform platform, BridgePort& bridge) {
  using Kind = BridgeState::Kind;
  // 1.
  if (!journal.bridge) return state(Kind::absent);
  const fs::path exe(journal.bridge->exe_path);
  const bool win32 = platform == Platform::win32;
  // 2.
  if (win32) {
    // Tested before the first lstat or realpath, so that a recorded network path is not looked up
    // at all.
    if (is_device_or_network_path(journal.bridge->exe_path)) return state(Kind::absent);
    if (journal.source && is_device_or_network_path(journal.source->install_dir)) return state(Kind::absent);
    if (!exe.is_absolute()) return state(Kind::absent);
  }
  // 3.
  if (const Meta meta = metadata(exe); meta != Meta::plain) return from_meta(meta);
  // 4.
  const auto resolved = canonical_of(exe);
  if (!resolved) return state(resolved.error() == ENOENT ? Kind::absent : Kind::unknown);
  if (win32 && is_device_or_network_path(resolved->native())) return state(Kind::absent);
  // The first lstat saw the recorded path; realpath also resolves links in its parent directories,
  // so the result is tested afresh.
  if (const Meta meta = metadata(*resolved); meta != Meta::plain) return from_meta(meta);
  // 5.
  const auto own = bridge.current_exe();
  // Without its own path the program cannot rule out that the recorded bridge is itself, so the
  // answer stays unknown.
  if (!own) return state(Kind::unknown);
  const auto own_canonical = canonical_of(*own);
  if (!own_canonical) return state(Kind::unknown);
  // 6. The recorded bridge is this program: the older build was replaced in its place.
  if (txn::same_path(*resolved, *own_canonical, platform)) return state(Kind::absent);
  // 7. From here on a bridge that is there but cannot be confirmed is unknown: absent would roll the import back
  // and delete the imported profile over what may be a passing failure.
  if (platform == Platform::darwin) {
    if (bridge.lies_in_own_place(*resolved)) return state(Kind::absent);
  } else {
    if (ascii_lower(resolved->extension().native()) != ".exe") return state(Kind::unknown);
    if (journal.source) {
      const fs::path dir(journal.source->install_dir);
      if (!dir.is_absolute()) return state(Kind::unknown);
      const auto dir_canonical = canonical_of(dir);
      if (!dir_canonical) return state(dir_canonical.error() == ENOENT ? Kind::absent : Kind::unknown);
      if (is_device_or_network_path(dir_canonical->native()) || !strictly_contains(*dir_canonical, *resolved)) {
        return state(Kind::unknown);
      }
    }
  }
  // 8.
  if (!bridge.confirm_bridge(*resolved, journal.bridge->version)) return state(Kind::unknown);
  // Returns the canonical path that the checks ran on, not the text from the journal.
  return BridgeState{Kind::present, *resolved};
}

// The order of the steps matters: the first two can answer before recovery runs, and the choice by
// state needs the listing as recovery left it.
StartupDecision scan_journals(TxnContext& context, const std::optional<MigrationId>& handoff, BridgePort& bridge) {
  // 1.
  if (handoff) {
    // A handed-off migration that is not listed, or whose journal is in another state, falls
    // through to the normal scan.
    for (const auto& [migration, journal] : context.listing().journals) {
      if (migration == *handoff &&
          (journal.state == TxnState::rolling_back || journal.state == TxnState::rolled_back)) {
        return answer(Outcome::hand_off_rolled_back);
      }
    }
  }
  // 2.
  if (listing_unusable(context.listing())) {
    StartupDecision early = refused_with("unreadable or several live import journals at startup",
                                         Refusal::journals_unusable);
    // Overrides the value that answer sets for a refusal, so decide keeps the context and drops it
    // on return.
    early.hands_context = false;
    return early;
  }
  // 3.
  context.load_launch_state();
  // 4.
  if (const txn::recover::RecoveryReport report = txn::recover::recover_all(context); report.failed) {
    // A failed recovery does not end the start: the listing is checked again, and the journal's
    // state then decides.
    const std::string error = report.error ? report.error->display() : std::string("unknown");
    VQ_WARN(kEvents, "import recovery left a step for the next operation", {"error", error});
  }
  // 5.
  if (listing_unusable(context.listing())) {
    return refused_with("import journals changed by recovery at startup", Refusal::journals_unusable);
  }
  // 6.
  const auto live = context.listing().live_journals();
  if (live.empty()) return store_check(context);
  // Copies, not references: the rollback and refresh_listing run while these are in use, and
  // references into the listing might not survive that.
  const MigrationId migration = live.front()->first;
  const Journal journal = live.front()->second;
  switch (journal.state.code()) {
    case TxnState::handoff_approved: return approved_store_step(context, migration, journal);
    case TxnState::activated:
      if (context.activated_store_check(migration, journal)) return answer(Outcome::start);
      return refused_with("activated import store damaged", Refusal::activated_store_damaged);
    case TxnState::rolling_back:
      // A rollback still open after recovery goes on only if it waits for the bridge's uninstall;
      // any other is refused.
      if (journal.rollback && journal.rollback->awaits_bridge_uninstall) {
        return bridge_step(context, migration, journal, bridge);
      }
      return refused_with("import rollback did not end at startup", Refusal::store_unusable);
    case TxnState::reserved:
    case TxnState::prepared:
    case TxnState::committed: return bridge_step(context, migration, journal, bridge);
    case TxnState::rolled_back: break;
  }
  return store_check(context);
}

StartupDecision decide(const txn::context::ImportEnv& env, const std::optional<MigrationId>& handoff,
                       BridgePort& bridge) {
  log::Span span(log::Level::INFO, kLogTarget, "decide");
  auto locked = TxnContext::lock(env);
  if (!locked) {
    // A lock held elsewhere has an outcome of its own and logs no warning here; other lock
    // failures are refusals.
    if (locked.error() == TxnContext::LockFailure::busy) return answer(Outcome::import_busy);
    StartupDecision failed = refused_with("import lock unavailable at startup", Refusal::store_unusable);
    failed.hands_context = false;
    return failed;
  }
  StartupDecision decision = scan_journals(*locked, handoff, bridge);
  // The move comes after scan_journals has returned, since it works on the context by reference.
  if (decision.hands_context) decision.context.emplace(std::move(*locked));
  return decision;
}

}  // namespace desktop_core::import::startup
