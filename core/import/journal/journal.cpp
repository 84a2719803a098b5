/*
 * Holds the rules and the state changes of one migration's journal. Each change is a const method
 * that tests the current state, edits a copy and passes it through checked, which runs
 * is_consistent on the result; a refusal therefore leaves the caller's journal as it was. The
 * forward path is reserved, prepared, committed, handoff-approved, activated, and a rollback ends
 * through mark_data_removed and then finish_rollback. Nothing here touches the disk, so the caller
 * has to store the returned journal.
 */
#include "core/import/journal/journal.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace desktop_core::import::journal {

namespace {

using txn::rollback::RollbackBy;

// Indexed by the state's code in both directions, so the order must match TxnState's codes.
constexpr std::array<std::string_view, 7> kStateNames = {
    "reserved", "prepared", "committed", "handoff-approved", "activated", "rolling-back", "rolled-back"};

// Unicode characters of a UTF-8 text: every byte that does not continue a sequence starts one.
std::size_t char_count(std::string_view text) {
  // For example "é" is the bytes C3 A9: C3 masks to C0 and counts, A9 masks to 80 and does not,
  // giving 1.
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

bool chars_within(std::string_view text, std::size_t max) {
  const std::size_t n = char_count(text);
  return n >= 1 && n <= max;
}

// An absent text passes, but a present one must not be empty.
bool optional_chars_within(const std::optional<std::string>& text, std::size_t max) {
  return !text || chars_within(*text, max);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Kinds may be missing, and an empty list passes; a kind listed twice does not. The index is
// tested before it is used on the array.
bool file_list_ok(const std::vector<FileRecord>& files) {
  std::array<bool, package::kAnalyticsFileKinds.size()> seen{};
  for (const FileRecord& file : files) {
    const auto index = static_cast<std::size_t>(file.name);
    if (index >= seen.size() || seen[index] || file.bytes > kMaxFileBytes) return false;
    seen[index] = true;
  }
  return true;
}

// The states an attempt can start from, and so the ones take_back can return to.
bool is_prior_state(TxnState state) {
  return state == TxnState::reserved || state == TxnState::prepared || state == TxnState::committed;
}

// The last step of each transition. It also catches bad input that the state test cannot see, such
// as a new attempt that reuses an abandoned generation.
Journal::Result checked(Journal next) {
  if (!next.is_consistent()) return std::unexpected(JournalRefusal::refused);
  return next;
}

std::unexpected<JournalRefusal> refused() { return std::unexpected(JournalRefusal::refused); }

std::vector<FileRecord> longest_files() {
  std::vector<FileRecord> files;
  for (const package::AnalyticsFileKind kind : package::kAnalyticsFileKinds) files.push_back({kind, kMaxFileBytes});
  return files;
}

// The fixed digits satisfy the version 4 and variant 8 checks of GenerationId, and the counter
// fills the last twelve hex digits: 10 ends in 00000000000a.
std::optional<GenerationId> synthetic_id(std::uint64_t counter) {
  return GenerationId::parse(fmt::format("00000000-0000-4000-8000-{:012x}", counter));
}

}  // namespace

std::optional<TxnState> TxnState::from_name(std::string_view name) {
  for (std::size_t i = 0; i < kStateNames.size(); ++i) {
    if (kStateNames[i] == name) return TxnState(static_cast<Code>(i));
  }
  return std::nullopt;
}

std::string_view TxnState::name() const { return kStateNames[code_]; }

std::string_view name(Platform platform) { return platform == Platform::darwin ? "darwin" : "win32"; }

std::optional<Platform> platform_from_name(std::string_view name) {
  if (name == "darwin") return Platform::darwin;
  if (name == "win32") return Platform::win32;
  return std::nullopt;
}

std::string_view name(InstallScope scope) { return scope == InstallScope::user ? "user" : "machine"; }

std::string_view display(JournalRefusal) { return "import journal refused"; }

// Accepts "2.", two numbers and an optional suffix after a hyphen: "2.10.3" and "2.10.3-beta.1"
// pass, while "2.1", "2.1.0-" and "2.1.0+5" do not.
bool is_bridge_version(std::string_view text) {
  if (!text.starts_with("2.")) return false;
  std::size_t i = 2;
  // Moves the shared position past a run of digits and answers false when there was none, which
  // refuses "2..1".
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    return i > from;
  };
  if (!digits() || i >= text.size() || text[i] != '.') return false;
  ++i;
  if (!digits()) return false;
  if (i == text.size()) return true;
  if (text[i] != '-' || i + 1 == text.size()) return false;
  for (++i; i < text.size(); ++i) {
    const char c = text[i];
    const bool allowed = is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

// The first broken rule answers false. The numbered rules lean on each other: the state decides
// which records may exist, and the later ones compare the records that do.
bool Journal::is_consistent() const {
  // 1 and 2: what each state may hold, with and without a rollback record.
  if (!rollback) {
    switch (state.code()) {
      case TxnState::reserved:
        if (committed || pending || !abandoned.empty()) return false;
        break;
      // Prepared may stand without a pending record, and with or without a committed one; rule 3
      // ties the two together when both matter.
      case TxnState::prepared:
        break;
      case TxnState::committed:
      case TxnState::handoff_approved:
      case TxnState::activated:
        if (!committed || pending) return false;
        break;
      case TxnState::rolling_back:
      case TxnState::rolled_back:
        return false;
    }
  } else {
    // While rolling back, the generation records may still be there; once rolled back, they must
    // be gone and the data marked removed.
    if (state != TxnState::rolling_back && state != TxnState::rolled_back) return false;
    if (state == TxnState::rolled_back &&
        (committed || pending || !abandoned.empty() || !rollback->data_removed)) {
      return false;
    }
  }
  // 3: a pending record returns to a state that holds a committed record exactly when it had one.
  if (pending) {
    if (!is_prior_state(pending->prior_state)) return false;
    if (committed.has_value() != (pending->prior_state == TxnState::committed)) return false;
  }
  // 4
  if (receipt && platform != Platform::win32) return false;
  // 5
  if (abandoned.size() > kMaxAbandoned) return false;
  // Compares each pair once. The size test above keeps this short even for a journal read from
  // disk.
  for (std::size_t i = 0; i < abandoned.size(); ++i) {
    if (committed && abandoned[i] == committed->generation) return false;
    if (pending && abandoned[i] == pending->generation) return false;
    for (std::size_t j = i + 1; j < abandoned.size(); ++j) {
      if (abandoned[i] == abandoned[j]) return false;
    }
  }
  // 6
  if (committed && pending && committed->generation == pending->generation) return false;
  // 7
  if (rollback && rollback->awaits_bridge_uninstall &&
      (rollback->by != RollbackBy::bridge || platform != Platform::win32)) {
    return false;
  }
  // 8
  if (committed && !file_list_ok(committed->files)) return false;
  if (pending && !file_list_ok(pending->files)) return false;
  // 9
  if (bridge && (!chars_within(bridge->exe_path, kMaxPathChars) || !is_bridge_version(bridge->version))) {
    return false;
  }
  if (source && (!chars_within(source->install_dir, kMaxPathChars) ||
                 !optional_chars_within(source->uninstaller_path, kMaxPathChars))) {
    return false;
  }
  // 10
  if (receipt) {
    if (!optional_chars_within(receipt->prior_zelmo.dir, kMaxPathChars) ||
        !optional_chars_within(receipt->prior_zelmo.version, kMaxVersionChars)) {
      return false;
    }
    if (const auto& attempt = receipt->attempt) {
      if (!chars_within(attempt->dir, kMaxPathChars) || !chars_within(attempt->version, kMaxVersionChars)) {
        return false;
      }
      if (attempt->installer_exit &&
          (*attempt->installer_exit < kMinInstallerExit || *attempt->installer_exit > kMaxInstallerExit)) {
        return false;
      }
    }
  }
  // 11
  return created_at <= kMaxWhole && updated_at <= kMaxWhole;
}

// Starts an attempt. A prepared journal that already has a pending record is refused, so one
// attempt runs at a time.
Journal::Result Journal::prepare(PendingRecord attempt, std::uint64_t now) const {
  const bool allowed = state == TxnState::reserved || (state == TxnState::prepared && !pending) ||
                       state == TxnState::committed;
  if (!allowed) return refused();
  Journal next = *this;
  // The prior state given by the caller is overwritten. A prepared journal without a pending
  // record but with a committed one gets committed, not prepared, because rule 3 ties that prior
  // state to the committed record; take_back then returns to committed.
  if (state == TxnState::reserved) {
    attempt.prior_state = TxnState::reserved;
  } else if (state == TxnState::committed || committed) {
    attempt.prior_state = TxnState::committed;
  } else {
    attempt.prior_state = TxnState::prepared;
  }
  next.state = TxnState::prepared;
  next.pending = std::move(attempt);
  next.updated_at = now;
  return checked(std::move(next));
}

Journal::Result Journal::take_back(std::uint64_t now) const {
  if (state != TxnState::prepared || !pending) return refused();
  Journal next = *this;
  // Read from this journal, not from the copy, whose pending record is cleared next.
  next.state = pending->prior_state;
  next.pending.reset();
  next.rollback.reset();
  next.updated_at = now;
  return checked(std::move(next));
}

Journal::Result Journal::commit(std::uint64_t now) const {
  if (state != TxnState::prepared || !pending) return refused();
  Journal next = *this;
  // Must come before the committed record is overwritten, or the old generation's id would be
  // lost. With A committed and B pending, the result is B committed and A abandoned. If the
  // abandoned list is already full, checked refuses the commit, so forget_abandoned has to make
  // room earlier.
  if (next.committed) next.abandoned.push_back(next.committed->generation);
  next.committed = CommittedRecord{pending->generation, pending->files};
  next.pending.reset();
  next.state = TxnState::committed;
  next.rollback.reset();
  next.updated_at = now;
  return checked(std::move(next));
}

Journal::Result Journal::approve(std::uint64_t now) const {
  if (state != TxnState::committed) return refused();
  Journal next = *this;
  next.state = TxnState::handoff_approved;
  next.updated_at = now;
  return checked(std::move(next));
}

// Approval cannot be skipped: a journal that is only committed is refused.
Journal::Result Journal::activate(std::uint64_t now) const {
  if (state != TxnState::handoff_approved) return refused();
  Journal next = *this;
  next.state = TxnState::activated;
  next.updated_at = now;
  return checked(std::move(next));
}

Journal::Result Journal::forget_abandoned(const GenerationId& generation, std::uint64_t now) const {
  const bool allowed = state == TxnState::committed || state == TxnState::handoff_approved ||
                       state == TxnState::activated;
  // An unknown generation is refused, not ignored, so forgetting the same one twice fails the
  // second time.
  if (!allowed || std::find(abandoned.begin(), abandoned.end(), generation) == abandoned.end()) return refused();
  Journal next = *this;
  std::erase(next.abandoned, generation);
  next.updated_at = now;
  return checked(std::move(next));
}

// Fills each record once: one already present wins, and the new value is dropped without an error.
// It works in each state that is consistent and leaves updated_at alone.
Journal::Result Journal::record_bridge_and_source(std::optional<BridgeRecord> bridge_record,
                                                  std::optional<SourceRecord> source_record) const {
  Journal next = *this;
  if (!next.bridge && bridge_record) next.bridge = std::move(bridge_record);
  if (!next.source && source_record) next.source = std::move(source_record);
  return checked(std::move(next));
}

Journal::Result Journal::take_over_rollback(std::uint64_t now) const {
  if (state != TxnState::rolling_back || !rollback) return refused();
  Journal next = *this;
  // Both fields change together, since rule 7 lets only the bridge's rollback wait for its
  // uninstall. Clearing the wait also lets finish_rollback pass.
  next.rollback->by = RollbackBy::zelmo;
  next.rollback->awaits_bridge_uninstall = false;
  next.updated_at = now;
  return checked(std::move(next));
}

// Drops the generation ids along with setting the flag, so work that still needs those ids has to
// come first. The state stays rolling-back, and a repeated call succeeds.
Journal::Result Journal::mark_data_removed(std::uint64_t now) const {
  if (state != TxnState::rolling_back || !rollback) return refused();
  Journal next = *this;
  next.committed.reset();
  next.pending.reset();
  next.abandoned.clear();
  next.rollback->data_removed = true;
  next.updated_at = now;
  return checked(std::move(next));
}

Journal::Result Journal::finish_rollback(std::uint64_t now) const {
  // The data must be marked removed and no bridge uninstall awaited; the rollback record itself
  // stays, as a rolled-back state requires one.
  if (state != TxnState::rolling_back || !rollback || !rollback->data_removed || rollback->awaits_bridge_uninstall) {
    return refused();
  }
  Journal next = *this;
  next.state = TxnState::rolled_back;
  // A rolling-back journal may have the flag set and still hold records; left in place, they would
  // break the rules for rolled-back.
  next.committed.reset();
  next.pending.reset();
  next.abandoned.clear();
  next.updated_at = now;
  return checked(std::move(next));
}

// A committed generation has a settled role only in the three states from committed to activated.
// After A is committed and B prepared, both are in flight; after B is committed, A is abandoned.
std::optional<GenerationRole> Journal::generation_role(const GenerationId& generation) const {
  if (std::find(abandoned.begin(), abandoned.end(), generation) != abandoned.end()) return GenerationRole::abandoned;
  if (committed && committed->generation == generation) {
    switch (state.code()) {
      case TxnState::committed: return GenerationRole::committed;
      case TxnState::handoff_approved: return GenerationRole::approved;
      case TxnState::activated: return GenerationRole::activated;
      case TxnState::reserved:
      case TxnState::prepared:
      case TxnState::rolling_back:
      case TxnState::rolled_back: return GenerationRole::in_flight;
    }
  }
  if (pending && pending->generation == generation) return GenerationRole::in_flight;
  return std::nullopt;
}

// True exactly when generation_role gives a role.
bool Journal::claims_generation(const GenerationId& generation) const {
  return (committed && committed->generation == generation) || (pending && pending->generation == generation) ||
         std::find(abandoned.begin(), abandoned.end(), generation) != abandoned.end();
}

// Measures the encoded text of a copy whose generation records, state and times are stretched. The
// bridge, source and receipt keep their present values, so the answer holds only until those
// change.
std::expected<std::uint64_t, JournalRefusal> Journal::worst_case_size() const {
  // Breaks the consistency rules on purpose (a pending record beside an approved state and a rollback record):
  // each part is only at its longest.
  Journal longest = *this;
  auto committed_id = synthetic_id(0);
  auto pending_id = synthetic_id(1);
  if (!committed_id || !pending_id) return refused();
  longest.committed = CommittedRecord{std::move(*committed_id), longest_files()};
  // Committed is the longest name among the three prior states, nine characters against eight.
  longest.pending = PendingRecord{std::move(*pending_id), longest_files(), TxnState::committed};
  longest.abandoned.clear();
  // Counters 0 and 1 are used above, so the list starts at 2 and ends up with kMaxAbandoned ids.
  for (std::uint64_t counter = 2; counter < 2 + kMaxAbandoned; ++counter) {
    auto id = synthetic_id(counter);
    if (!id) return refused();
    longest.abandoned.push_back(std::move(*id));
  }
  // The longest state name, at 16 characters.
  longest.state = TxnState::handoff_approved;
  // In JSON, false is one character longer than true.
  longest.rollback = RollbackRecord{RollbackBy::bridge, false, false};
  longest.created_at = kMaxWhole;
  longest.updated_at = kMaxWhole;
  // Works only as long as to_json does not itself insist on is_consistent, which this copy fails.
  auto text = longest.to_json();
  if (!text) return refused();
  return text->size();
}

}  // namespace desktop_core::import::journal
