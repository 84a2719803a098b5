/*
 * Keeps one view of the import's state under the migration lock and in step with the disk. The
 * lock is taken before the journals are read, and writes to a journal or to the current pointer
 * end with a fresh listing, so later questions see their effect. Choosing a generation joins that
 * listing, put to the store through ListingChecks, with the launch state, which is loaded
 * separately and stays empty after lock alone. Where the listing is incomplete, answers lean to
 * caution: generations count as claimed and other migrations as live.
 */
#include "core/import/txn/context.hpp"

#include "core/import/journal/activated_store.hpp"
#include "core/import/journal/dir/chain.hpp"
#include "core/log/log.hpp"
#include "core/util/crash_point.hpp"

namespace desktop_core::import::txn::context {

namespace {

namespace fs = std::filesystem;
namespace gen = store::generation;
using journal::GenerationId;
using journal::Journal;
using journal::MigrationId;

// The role byte for a generation that no journal names. The other role bytes are the numeric
// values of journal::GenerationRole, so renumbering that enum changes what the store is told.
constexpr std::uint8_t kUnnamed = 0;
constexpr std::uint8_t kInFlight = static_cast<std::uint8_t>(journal::GenerationRole::in_flight);
constexpr std::uint8_t kMaxPinnedRole = static_cast<std::uint8_t>(journal::GenerationRole::activated);

}  // namespace

// Reports no error: a failed directory read and a damaged entry both end as incomplete, and
// callers must look at that flag. An entry that reads absent is skipped without setting it.
JournalListing JournalListing::take(const fs::path& data_root, journal::Platform platform) {
  JournalListing listing;
  listing.data_root = data_root;
  auto entries = journal::dir::list_journals(data_root, platform);
  if (!entries) {
    listing.incomplete = true;
  } else {
    for (journal::dir::JournalEntry& entry : *entries) {
      switch (entry.read.kind()) {
        case journal::dir::JournalRead::Kind::present: {
          // The id is copied out first, because the next line moves away the journal that holds
          // it.
          MigrationId id = entry.read.journal()->migration_id;
          listing.journals.emplace_back(std::move(id), std::move(*entry.read.journal()));
          break;
        }
        case journal::dir::JournalRead::Kind::damaged: listing.incomplete = true; break;
        case journal::dir::JournalRead::Kind::absent: break;
      }
    }
  }
  // Read whatever happened to the journals, so current can be known even on an incomplete listing;
  // generation_role depends on that.
  const gen::CurrentState pointer = gen::read_current(data_root);
  if (pointer.kind == gen::CurrentState::Kind::Current) {
    auto id = GenerationId::parse(pointer.id);
    if (id && journal::dir::checked_dir_path(data_root, {gen::kGenDir, id->text()})) listing.current = std::move(id);
  }
  return listing;
}

bool JournalListing::has_other_live_journal(const MigrationId& migration) const {
  if (incomplete) return true;
  for (const auto& [id, journal] : journals) {
    if (id != migration && journal.state.is_live()) return true;
  }
  return false;
}

// Journals that do not name the generation have no say. If one answers activated and another
// nothing, the result is activated; if two name different roles, it is in_flight.
std::uint8_t JournalListing::generation_role(const GenerationId& generation) const {
  // An empty current differs from any generation, so an incomplete listing without a pointer
  // answers in_flight throughout. For the current generation the journals that could be read still
  // decide.
  if (incomplete && current != generation) return kInFlight;
  std::optional<journal::GenerationRole> agreed;
  for (const auto& entry : journals) {
    const auto role = entry.second.generation_role(generation);
    if (!role) continue;
    if (agreed && *agreed != *role) return kInFlight;
    agreed = role;
  }
  return agreed ? static_cast<std::uint8_t>(*agreed) : kUnnamed;
}

bool JournalListing::claims(const GenerationId& generation) const {
  if (incomplete) return true;
  for (const auto& entry : journals) {
    if (entry.second.claims_generation(generation)) return true;
  }
  return false;
}

// The pointers lead into this listing's own vector. A refresh of the context's listing replaces
// that vector, so do not keep them across a journal write or a pointer change.
std::vector<const std::pair<MigrationId, Journal>*> JournalListing::live_journals() const {
  std::vector<const std::pair<MigrationId, Journal>*> live;
  for (const auto& entry : journals) {
    if (entry.second.state.is_live()) live.push_back(&entry);
  }
  return live;
}

std::uint8_t ListingChecks::journal_verdict(std::string_view id) {
  const auto generation = GenerationId::parse(id);
  return generation ? listing_->generation_role(*generation) : kInFlight;
}

bool ListingChecks::config_parses(std::string_view id) {
  const auto generation = GenerationId::parse(id);
  return generation && journal::check_activated_store(listing_->data_root, *generation);
}

bool ListingChecks::named_by_journal(std::string_view id) {
  const auto generation = GenerationId::parse(id);
  return !generation || listing_->claims(*generation);
}

TxnContext::TxnContext(ImportEnv env, migration_lock::MigrationLock lock, JournalListing listing)
    : env_(std::move(env)), lock_(std::move(lock)), listing_(std::move(listing)) {}

std::expected<TxnContext, TxnContext::LockFailure> TxnContext::lock(ImportEnv env) {
  auto held = migration_lock::acquire(env.data_root, env.lock_deadline, *env.lock_clock);
  if (!held) return std::unexpected(held.error());
  // Taken while the lock is held, so the listing is not a view from before another holder's
  // changes, and in a statement of its own, because the return below moves env away.
  JournalListing listing = JournalListing::take(env.data_root, env.platform);
  return TxnContext(std::move(env), std::move(*held), std::move(listing));
}

std::expected<TxnContext, TxnContext::LockFailure> TxnContext::open(ImportEnv env) {
  auto context = lock(std::move(env));
  if (context) context->load_launch_state();
  return context;
}

// The store is kept even when the file is unusable, so write_current_copy still has something to
// write through. The flag must go with the empty state: without it, an unreadable file would look
// like a profile that was never started, and the scan of "gen" would be allowed.
void TxnContext::load_launch_state() {
  auto opened = store::launch_state::LaunchStateStore::open(env_.data_root);
  launch_store_ = std::move(opened.store);
  launch_state_unreadable_ = opened.unusable;
  if (opened.unusable) {
    VQ_WARN(journal::kLogTarget, "launch state unreadable, read as empty");
    launch_state_ = store::launch_state::LaunchState{};
  } else {
    launch_state_ = std::move(opened.state);
  }
}

void TxnContext::refresh_listing() { listing_ = JournalListing::take(env_.data_root, env_.platform); }

// Nothing found does not prove that the migration has no journal, since a damaged one is missing
// from the listing too. journal_state tells the two apart.
std::optional<Journal> TxnContext::find_journal(const MigrationId& migration) const {
  for (const auto& [id, journal] : listing_.journals) {
    if (id == migration) return journal;
  }
  return std::nullopt;
}

std::expected<void, TxnError> TxnContext::store_journal(const Journal& journal) {
  auto written = journal::dir::write_journal(env_.data_root, journal);
  // Done after a failure as well, because the error alone does not show which journal the disk now
  // holds. References taken from listing() earlier are no longer valid.
  refresh_listing();
  return written;
}

Journal::Result TxnContext::commit_journal(const Journal& journal) const { return journal.commit(env_.clock()); }

StageState TxnContext::journal_state(const MigrationId& migration) const {
  const journal::dir::JournalRead read = journal::dir::read_journal(env_.data_root, migration, env_.platform);
  switch (read.kind()) {
    case journal::dir::JournalRead::Kind::present: return read.journal()->state;
    case journal::dir::JournalRead::Kind::absent: return StageState::none();
    case journal::dir::JournalRead::Kind::damaged: break;
  }
  return StageState::unset();
}

std::optional<GenerationId> TxnContext::current_copy() const {
  if (!launch_state_.current_copy) return std::nullopt;
  return GenerationId::parse(*launch_state_.current_copy);
}

bool TxnContext::profile_not_fresh() const {
  return launch_state_unreadable_ || launch_state_.started_at.has_value();
}

std::expected<store::os_vault::OsVault, store::os_vault::OpenError> TxnContext::open_vault(
    std::string_view identifier) const {
  return env_.vault.open(identifier);
}

gen::GenerationChoice select_store_generation(const JournalListing& listing,
                                              const store::launch_state::LaunchState& launch_state,
                                              bool launch_state_unreadable) {
  ListingChecks checks(listing);
  // The pin must outlive the selection, because pinned is just a view of its text. A currentCopy
  // that does not parse as a generation id is treated as no pin.
  std::optional<GenerationId> pin;
  if (launch_state.current_copy) pin = GenerationId::parse(*launch_state.current_copy);
  std::optional<std::string_view> pinned;
  if (pin) pinned = pin->text();
  // An unreadable launch state cannot show that no start took place, so it counts the same as a
  // recorded start time.
  const bool not_fresh = launch_state_unreadable || launch_state.started_at.has_value();
  return gen::select_generation(listing.data_root, pinned, not_fresh, checks);
}

gen::GenerationChoice TxnContext::generation_store() const {
  return select_store_generation(listing_, launch_state_, launch_state_unreadable_);
}

// The recovery's mark is asked first, so an activated store it found damaged stays refused even if
// its configuration reads now. Marks in the committed set are not looked at here.
bool TxnContext::activated_store_check(const MigrationId& migration, const Journal& journal) const {
  if (damaged_activated_.contains(migration) || !journal.committed) return false;
  const gen::GenerationChoice choice = generation_store();
  return choice.kind == gen::GenerationChoice::Kind::Use && journal.committed->generation.text() == choice.id &&
         journal::check_activated_store(env_.data_root, journal.committed->generation);
}

std::expected<void, TxnError> TxnContext::write_current(const GenerationId& generation) {
  const store::atomic_file::ReplaceOutcome outcome =
      gen::write_current(env_.data_root, generation.text(), store::atomic_file::crash_point_steps("current"));
  // Comes before the outcome is settled, so the listing follows the disk even when an error is
  // returned.
  refresh_listing();
  return settle_pointer_write(outcome);
}

std::expected<void, TxnError> TxnContext::write_current_copy(const std::optional<GenerationId>& generation) {
  // A context made by lock alone has no launch store yet.
  if (!launch_store_) load_launch_state();
  std::optional<std::string_view> id;
  if (generation) id = generation->text();
  const store::atomic_file::ReplaceOutcome outcome =
      launch_store_->replace_current_copy(id, store::atomic_file::crash_point_steps("current_copy"));
  // The copy in memory follows the file: it changes once the file was replaced, even if settling
  // the outcome then answers an error, and stays as it was otherwise. The listing needs no
  // refresh, since it does not hold currentCopy.
  if (outcome.written()) {
    if (generation) {
      launch_state_.current_copy = generation->text();
    } else {
      launch_state_.current_copy.reset();
    }
  }
  return settle_pointer_write(outcome);
}

std::expected<void, util::io::ErrorKind> TxnContext::clear_current_if(const GenerationId& generation) {
  auto removed = gen::remove_current_if(env_.data_root, generation.text());
  // The outer result tells whether the removal failed, the inner bool whether a pointer was
  // removed. When there was nothing to remove, the crash point is passed over and the call still
  // succeeds, so it can be repeated.
  if (removed && *removed) VQ_CRASH_POINT("current.removed");
  refresh_listing();
  if (!removed) return std::unexpected(removed.error().kind());
  return {};
}

std::expected<void, util::io::ErrorKind> TxnContext::reset_current() {
  auto removed = gen::remove_unusable_current(env_.data_root);
  if (removed && *removed) VQ_CRASH_POINT("current.reset");
  refresh_listing();
  if (!removed) return std::unexpected(removed.error().kind());
  return {};
}

// Replaces both sets instead of merging, so a migration missing from the new ones loses its
// earlier mark.
void TxnContext::set_store_damaged(std::set<MigrationId> committed_or_approved, std::set<MigrationId> activated) {
  damaged_committed_ = std::move(committed_or_approved);
  damaged_activated_ = std::move(activated);
}

bool TxnContext::is_store_damaged(const MigrationId& migration) const {
  return damaged_committed_.contains(migration) || damaged_activated_.contains(migration);
}

// The kind unknown is kept for a failed lock. Other doubts, such as an incomplete listing, two
// live journals or a store that does not check out, answer none.
CleanupSource current_import_generation(const ImportEnv& env) {
  auto context = TxnContext::lock(env);
  if (!context) return CleanupSource::of(CleanupSource::Kind::unknown);
  const auto live = context->listing().live_journals();
  if (context->listing().incomplete || live.size() > 1) return CleanupSource{};
  // Must come before activated_store_check and generation_store: lock did not load the launch
  // state, and both would otherwise choose without the pin and the start time.
  context->load_launch_state();
  if (live.size() == 1) {
    // These references lead into the context's listing. They stay valid because nothing refreshes
    // it before the strings are copied into the answer.
    const auto& [migration, record] = *live.front();
    if (record.state != journal::TxnState::activated || record.platform != journal::Platform::win32 ||
        !record.source || !context->activated_store_check(migration, record)) {
      return CleanupSource{};
    }
    CleanupSource source = CleanupSource::of(CleanupSource::Kind::bridge, migration.text());
    source.install_dir = record.source->install_dir;
    source.uninstaller_path = record.source->uninstaller_path;
    source.install_scope = record.source->install_scope;
    return source;
  }
  const gen::GenerationChoice choice = context->generation_store();
  if (choice.kind != gen::GenerationChoice::Kind::Use) return CleanupSource{};
  // The store may also resolve through the pin or a scan, which is not enough here: the pointer
  // itself has to name the choice. With no pointer and a pinned generation, the choice is usable
  // but the answer is none. The generation must also have a readable fallback origin.
  const gen::CurrentState pointer = gen::read_current(context->data_root());
  if (pointer.kind != gen::CurrentState::Kind::Current || pointer.id != choice.id ||
      !gen::read_fallback_origin(context->data_root(), choice.id)) {
    return CleanupSource{};
  }
  return CleanupSource::of(CleanupSource::Kind::fallback, choice.id);
}

}  // namespace desktop_core::import::txn::context
