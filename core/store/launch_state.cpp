/*
 * Keeps the record of the last launch as a JSON file and as an in-memory copy that changes
 * together with it. Reading goes through read_launch_state and decode, which fall back to defaults
 * as a whole or field by field. A change runs on a copy of the document under the mutex, then
 * commit_locked encodes it, replaces the file and adopts the copy. record_launch judges the
 * previous launch from the flags that mark and arm_safe_mode_retry left behind, then resets them
 * for the launch that is starting.
 */
#include "core/store/launch_state.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/log/log.hpp"
#include "core/store/atomic_file.hpp"
#include "core/store/generation.hpp"

namespace desktop_core::store::launch_state {

namespace {

namespace fs = std::filesystem;
using util::io::ErrorKind;
using util::io::IoError;

// decode takes these keys out of the leftover members, and encode erases them again before it adds
// its own. A new field has to be listed here as well as in decode and encode, or its old value
// stays in `other` and its key is written twice.
constexpr std::array<std::string_view, 11> kKnownKeys = {
    "launchId",    "version",      "startedAt", "stable",   "cleanExit", "safeModeRetry",
    "unstableStreak", "cohortBucket", "installIntent", "currentCopy", "deviceId",
};

// A non-negative integer, also when written as a whole float.
std::optional<std::uint64_t> whole_number(const json::Value& v) {
  if (const auto* u = v.if_u64()) return *u;
  if (const auto* d = v.if_f64()) {
    // 9007199254740991 is 2^53 - 1; up to there a double holds each whole number exactly. 3.0
    // gives 3, while 3.5, -1.0 and NaN give none.
    if (*d >= 0 && *d <= 9007199254740991.0 && std::floor(*d) == *d) return static_cast<std::uint64_t>(*d);
  }
  return std::nullopt;
}

// Each reader answers the field's value or its error text; absent and null give the default.
template <class T>
using Field = std::expected<T, std::string>;

Field<std::optional<std::string>> read_text(const json::Value* v, std::string_view key) {
  if (v == nullptr || v->is_null()) return std::optional<std::string>{};
  if (const auto* s = v->if_string()) return std::optional<std::string>(*s);
  return std::unexpected(std::string(key));
}

Field<std::optional<std::uint64_t>> read_u64(const json::Value* v, std::string_view key) {
  if (v == nullptr || v->is_null()) return std::optional<std::uint64_t>{};
  if (auto n = whole_number(*v)) return std::optional<std::uint64_t>(*n);
  return std::unexpected(std::string(key));
}

Field<bool> read_flag(const json::Value* v, std::string_view key) {
  if (v == nullptr || v->is_null()) return false;
  if (const auto* b = v->if_bool()) return *b;
  return std::unexpected(std::string(key));
}

// A non-negative whole number of any size (none for other values), for the range checks.
std::optional<double> whole_magnitude(const json::Value& v) {
  // This conversion rounds large integers, so callers use the result to tell that the value is a
  // whole number and take the exact integer again for their range check. An infinite float passes
  // here and is then reported as out of range.
  if (const auto* u = v.if_u64()) return static_cast<double>(*u);
  if (const auto* d = v.if_f64(); d != nullptr && *d >= 0 && std::floor(*d) == *d) return *d;
  return std::nullopt;
}

Field<std::uint32_t> read_streak(const json::Value* v) {
  if (v == nullptr || v->is_null()) return 0u;
  auto n = whole_magnitude(*v);
  if (!n) return std::unexpected("unstableStreak");
  // An integer is compared exactly: 4294967295 is kept and 4294967296 is out of range.
  if (const auto* u = v->if_u64()) {
    if (*u > std::numeric_limits<std::uint32_t>::max()) return std::unexpected("unstableStreak out of range");
    return static_cast<std::uint32_t>(*u);
  }
  // The check has to come before the cast, because converting a double that does not fit the
  // integer type is undefined behaviour. 4294967296.0 is 2^32, the first whole number that no
  // longer fits.
  if (*n >= 4294967296.0) return std::unexpected("unstableStreak out of range");
  return static_cast<std::uint32_t>(*n);
}

Field<std::optional<std::uint8_t>> read_bucket(const json::Value* v) {
  if (v == nullptr || v->is_null()) return std::optional<std::uint8_t>{};
  auto n = whole_magnitude(*v);
  if (!n) return std::unexpected("cohortBucket");
  // The same two paths as in read_streak, with the limit of one byte: 255 or 255.0 is kept, 256 or
  // 256.0 drops the field.
  if (const auto* u = v->if_u64()) {
    if (*u > 255) return std::unexpected("cohortBucket out of range");
    return std::optional<std::uint8_t>(static_cast<std::uint8_t>(*u));
  }
  if (*n >= 256.0) return std::unexpected("cohortBucket out of range");
  return std::optional<std::uint8_t>(static_cast<std::uint8_t>(*n));
}

// All or nothing for the required members: one bad attemptId, from, to or state rejects the whole
// intent, so decode never yields a half-filled one.
Field<std::optional<InstallIntent>> read_intent(const json::Value* v) {
  if (v == nullptr || v->is_null()) return std::optional<InstallIntent>{};
  const json::Object* o = v->if_object();
  if (o == nullptr) return std::unexpected("installIntent has the wrong type");
  InstallIntent intent;
  struct TextRow {
    std::string_view key;
    std::string* into;
  };
  // Each row pairs a member with its target, so the three texts share one set of checks. An absent
  // or null "from" answers "installIntent.from missing"; a number there answers just "from".
  for (const TextRow& row : {TextRow{"attemptId", &intent.attempt_id}, TextRow{"from", &intent.from},
                             TextRow{"to", &intent.to}}) {
    const json::Value* m = o->find(row.key);
    if (m == nullptr || m->is_null()) return std::unexpected(fmt::format("installIntent.{} missing", row.key));
    if (m->if_string() == nullptr) return std::unexpected(std::string(row.key));
    *row.into = *m->if_string();
  }
  const json::Value* state = o->find("state");
  // A state of another type is named "state" here; an absent, null or unknown state falls through
  // to the last branch below and gets the longer text.
  if (state != nullptr && !state->is_null() && state->if_string() == nullptr) return std::unexpected("state");
  const std::string* text = state == nullptr ? nullptr : state->if_string();
  if (text != nullptr && *text == "prepared") {
    intent.state = IntentPhase::prepared;
  } else if (text != nullptr && *text == "handed-off") {
    intent.state = IntentPhase::handed_off;
  } else if (text != nullptr && *text == "settled") {
    intent.state = IntentPhase::settled;
  } else {
    return std::unexpected("installIntent.state missing or unknown");
  }
  // An unusable handedOffAt does not reject the intent; the time is left empty and nothing is
  // reported.
  if (const json::Value* at = o->find("handedOffAt")) intent.handed_off_at = whole_number(*at);
  return std::optional<InstallIntent>(std::move(intent));
}

// Clears ids of the wrong form. It runs at the end of decode and at the start of each commit, so
// the document the store adopts holds the same ids as the file. The clearing is silent: nothing is
// added to the dropped list.
void normalise(LaunchState& state) {
  if (state.current_copy && !generation::is_generation_id(*state.current_copy)) state.current_copy.reset();
  if (state.device_id && !generation::is_device_id(*state.device_id)) state.device_id.reset();
}

void log_unusable(std::string_view message, std::string_view reason) {
  VQ_WARN(kLogTarget, message, {"reason", reason});
}

}  // namespace

std::string_view phase_text(IntentPhase phase) {
  switch (phase) {
    case IntentPhase::prepared:
      return "prepared";
    case IntentPhase::handed_off:
      return "handed-off";
    case IntentPhase::settled:
      return "settled";
  }
  // Reached just for a value outside the enumerators; encode would then write an empty state,
  // which read_intent rejects.
  return "";
}

std::string_view reason_text(LaunchReason reason) {
  switch (reason) {
    case LaunchReason::no_data:
      return "no-data";
    case LaunchReason::first_launch:
      return "first-launch";
    case LaunchReason::new_version:
      return "new-version";
    case LaunchReason::safe_mode_retry:
      return "safe-mode-retry";
    case LaunchReason::previous_ok:
      return "previous-ok";
    case LaunchReason::previous_unstable:
      return "previous-unstable";
  }
  return "";
}

std::expected<Decoded, std::string> decode(std::string_view bytes) {
  auto parsed = json::parse(bytes);
  if (!parsed || parsed->if_object() == nullptr) return std::unexpected("not a JSON object");
  json::Object& root = *parsed->if_object();
  Decoded out;
  LaunchState& s = out.state;
  // Each field is taken on its own: one that is unusable is dropped and named, the rest stays.
  auto take = [&](auto field, auto& into) {
    // On an error the target keeps its default from LaunchState, and the error text goes to the
    // dropped list that read_launch_state logs.
    if (field) {
      into = std::move(*field);
    } else {
      out.dropped.push_back(std::move(field.error()));
    }
  };
  take(read_text(root.find("launchId"), "launchId"), s.launch_id);
  take(read_text(root.find("version"), "version"), s.version);
  take(read_u64(root.find("startedAt"), "startedAt"), s.started_at);
  take(read_flag(root.find("stable"), "stable"), s.stable);
  take(read_flag(root.find("cleanExit"), "cleanExit"), s.clean_exit);
  take(read_flag(root.find("safeModeRetry"), "safeModeRetry"), s.safe_mode_retry);
  take(read_streak(root.find("unstableStreak")), s.unstable_streak);
  take(read_bucket(root.find("cohortBucket")), s.cohort_bucket);
  take(read_intent(root.find("installIntent")), s.install_intent);
  // currentCopy and deviceId do not go through take: a value of another type is ignored without
  // being listed as dropped.
  if (const json::Value* v = root.find("currentCopy"); v != nullptr && v->if_string() != nullptr) {
    s.current_copy = *v->if_string();
  }
  if (const json::Value* v = root.find("deviceId"); v != nullptr && v->if_string() != nullptr) {
    s.device_id = *v->if_string();
  }
  normalise(s);
  // Must follow the reads above, which still look the keys up in root. Dropped fields are erased
  // as well, so a bad value does not return to the file through `other` on the next write.
  for (std::string_view key : kKnownKeys) root.erase(key);
  s.other = std::move(root);
  return out;
}

// Builds the object from the unknown members first and then the known fields, so members that
// decode did not recognise survive a read and a rewrite.
std::expected<util::secret::SecretBytes, IoError> encode(const LaunchState& state) {
  json::Object object = state.other;
  // `other` can be filled by a caller, not just by decode; without this a known key in it would
  // appear twice.
  for (std::string_view key : kKnownKeys) object.erase(key);
  if (state.launch_id) object.push_back("launchId", json::Value(*state.launch_id));
  if (state.version) object.push_back("version", json::Value(*state.version));
  if (state.started_at) object.push_back("startedAt", json::Value(*state.started_at));
  // The three flags and the streak are written even at their defaults, while an empty optional
  // leaves its key out.
  object.push_back("stable", json::Value(state.stable));
  object.push_back("cleanExit", json::Value(state.clean_exit));
  object.push_back("unstableStreak", json::Value(state.unstable_streak));
  object.push_back("safeModeRetry", json::Value(state.safe_mode_retry));
  if (state.cohort_bucket) object.push_back("cohortBucket", json::Value(unsigned{*state.cohort_bucket}));
  if (state.install_intent) {
    const InstallIntent& i = *state.install_intent;
    json::Object intent;
    intent.push_back("attemptId", json::Value(i.attempt_id));
    intent.push_back("from", json::Value(i.from));
    intent.push_back("to", json::Value(i.to));
    intent.push_back("state", json::Value(phase_text(i.state)));
    if (i.handed_off_at) intent.push_back("handedOffAt", json::Value(*i.handed_off_at));
    object.push_back("installIntent", json::Value(std::move(intent)));
  }
  // encode can be called without normalise, so it checks both ids itself before writing them.
  if (state.current_copy && generation::is_generation_id(*state.current_copy)) {
    object.push_back("currentCopy", json::Value(*state.current_copy));
  }
  if (state.device_id && generation::is_device_id(*state.device_id)) {
    object.push_back("deviceId", json::Value(*state.device_id));
  }
  json::Value root(std::move(object));
  // Sorting makes the key order independent of the order of the pushes above and of the order in
  // which `other` was read.
  json::sort_members(root);
  // The first pass just counts the bytes, so the buffer can be reserved at its full size before
  // the second pass fills it. Both passes must see the same root, or the count would not match.
  json::CountingSink counter;
  if (!json::write_pretty(root, counter)) return std::unexpected(IoError(ErrorKind::Other, "launch state could not be encoded"));
  util::secret::SecretBytes out;
  out.reserve(static_cast<std::size_t>(counter.count));
  struct BytesSink {
    util::secret::SecretBytes* out;
    bool write(std::string_view bytes) {
      out->append(bytes);
      return true;
    }
  } sink{&out};
  if (!json::write_pretty(root, sink)) return std::unexpected(IoError(ErrorKind::Other, "launch state could not be encoded"));
  return out;
}

// Has three outcomes: a file that fails to read or parse gives defaults with unusable set, a
// missing file gives defaults without it, and a decoded document is usable even when some of its
// fields were dropped.
ReadAnswer read_launch_state(const fs::path& data_dir) {
  auto read = atomic_file::read_capped(data_dir / kFileName, atomic_file::STATE_FILE_CAP);
  if (!read) {
    std::string reason;
    if (const auto* state = atomic_file::state_file_error_of(read.error())) {
      reason = std::string(atomic_file::display(*state));
    } else {
      reason = fmt::format("unreadable ({})", util::io::kind_name(read.error().kind()));
    }
    log_unusable("launch-state.json is unusable; using defaults", reason);
    return {LaunchState{}, true};
  }
  if (!*read) return {LaunchState{}, false};
  util::secret::SecretBytes bytes = std::move(**read);
  auto decoded = decode(bytes.view());
  // Wiped before the result is looked at, so the raw text is cleared on the failure path too.
  bytes.wipe();
  if (!decoded) {
    log_unusable("launch-state.json does not parse; using defaults", decoded.error());
    return {LaunchState{}, true};
  }
  for (const std::string& reason : decoded->dropped) {
    log_unusable("launch-state.json holds an unusable field; the field is dropped", reason);
  }
  return {std::move(decoded->state), false};
}

LaunchState load(const fs::path& data_dir) { return read_launch_state(data_dir).state; }

// Reads the file directly, without a store or its mutex. A failed read, a missing file and a parse
// error all answer none, and so does an id of the wrong form, because decode has already cleared
// it.
std::optional<std::string> read_at(const fs::path& directory) {
  auto read = atomic_file::read_capped(directory / kFileName, atomic_file::STATE_FILE_CAP);
  if (!read || !*read) return std::nullopt;
  util::secret::SecretBytes bytes = std::move(**read);
  auto decoded = decode(bytes.view());
  bytes.wipe();
  if (!decoded) return std::nullopt;
  return decoded->state.current_copy;
}

// The first matching case wins, so the order is the rule. A new version starts again at streak 0
// even if the previous launch was unstable, and an armed retry yields to missing data, a first
// launch or a new version.
LaunchRecord launch_reason(const LaunchState& before, bool no_usable_data, std::string_view version) {
  if (no_usable_data) return {LaunchReason::no_data, 0};
  if (!before.started_at) return {LaunchReason::first_launch, 0};
  if (!before.version || *before.version != version) return {LaunchReason::new_version, 0};
  // An armed retry sets the streak to 2 whatever it was before.
  if (before.safe_mode_retry) return {LaunchReason::safe_mode_retry, 2};
  if (before.stable || before.clean_exit) return {LaunchReason::previous_ok, 0};
  // Stays at the maximum instead of wrapping to 0, which would read as no unstable launches at
  // all.
  const std::uint32_t streak = before.unstable_streak == std::numeric_limits<std::uint32_t>::max()
                                   ? before.unstable_streak
                                   : before.unstable_streak + 1;
  return {LaunchReason::previous_unstable, streak};
}

LaunchStateStore::Opened LaunchStateStore::open(const fs::path& data_dir) {
  // The sweep comes before the read, and its failure is logged without stopping the open.
  if (auto swept = atomic_file::sweep_temp_files(data_dir, kFileName); !swept) {
    const std::string text = swept.error().display();
    VQ_WARN(kLogTarget, "leftover temp files could not be swept; retried on the next open", {"error", text});
  }
  ReadAnswer read = read_launch_state(data_dir);
  // The store gets a copy here because read.state is moved into the answer on the next line; the
  // two are independent from then on.
  auto store = std::make_shared<LaunchStateStore>(data_dir, read.state);
  return Opened{std::move(store), std::move(read.state), read.unusable};
}

LaunchStateStore::LaunchStateStore(fs::path data_dir, LaunchState state)
    : path_(std::move(data_dir) / kFileName), state_(std::move(state)) {}

// Waits for a write in progress, including its file I/O; try_snapshot is for callers that cannot
// wait.
LaunchState LaunchStateStore::snapshot() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::optional<LaunchState> LaunchStateStore::try_snapshot() const {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return state_;
}

// Works on its own copy and touches state_ last, so a failed encode, size check or replace leaves
// the document in memory as it was.
atomic_file::ReplaceOutcome LaunchStateStore::commit_locked(LaunchState next, const atomic_file::StepHook& steps) {
  normalise(next);
  auto bytes = encode(next);
  if (!bytes) return atomic_file::ReplaceOutcome::failed(std::move(bytes.error()));
  // Refuses an oversized document before the file is touched, so the previous file stays in place.
  if (auto capped = atomic_file::check_size_cap(bytes->size()); !capped) {
    bytes->wipe();
    return atomic_file::ReplaceOutcome::failed(std::move(capped.error()));
  }
  auto outcome =
      atomic_file::replace_atomically(path_, bytes->bytes(), false, atomic_file::kQuickRenameRetries, steps);
  bytes->wipe();
  if (outcome.written()) state_ = std::move(next);
  return outcome;
}

// The change runs while mutex_ is held, and a std::mutex cannot be locked twice by one thread, so
// the callback must not call back into this store. It should work on the state it is given.
std::expected<WriteAnswer, IoError> LaunchStateStore::write(const std::function<bool(LaunchState&)>& change) {
  std::lock_guard lock(mutex_);
  LaunchState copy = state_;
  if (!change(copy)) return WriteAnswer::not_applied;
  const atomic_file::ReplaceOutcome outcome = commit_locked(std::move(copy), atomic_file::accept_all_steps);
  if (outcome.kind() == atomic_file::ReplaceOutcome::Kind::Failed) return std::unexpected(*outcome.error());
  // The new content is already in place, so this counts as written and just leaves a warning.
  if (outcome.kind() == atomic_file::ReplaceOutcome::Kind::NotDurable) {
    const std::string text = outcome.error()->display();
    VQ_WARN(kLogTarget, "state file replaced, durability not confirmed (directory sync failed)", {"error", text});
  }
  return WriteAnswer::written;
}

std::expected<void, IoError> LaunchStateStore::set_cohort_bucket(std::string_view device_id, std::uint8_t bucket) {
  // Both values go into one write, so no reader of the file sees the new bucket beside the old
  // device id.
  auto done = write([&](LaunchState& s) {
    s.device_id = std::string(device_id);
    s.cohort_bucket = bucket;
    return true;
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

// Judges the previous launch and opens the new one in a single write. Take launches of one version
// that neither become stable nor exit cleanly: the first records streak 0, the second 1, the third
// 2. If the write fails, the document is unchanged and a repeated call reaches the same answer.
std::expected<LaunchRecord, IoError> LaunchStateStore::record_launch(bool no_usable_data, std::string_view launch_id,
                                                                     std::string_view version,
                                                                     std::uint64_t started_at) {
  LaunchRecord record{};
  auto done = write([&](LaunchState& s) {
    // Must come first: the reason is read from the old version, start time and flags, which the
    // lines below overwrite.
    record = launch_reason(s, no_usable_data, version);
    if (record.reason == LaunchReason::no_data) {
      s.device_id.reset();
      s.cohort_bucket.reset();
    } else if (s.cohort_bucket && *s.cohort_bucket >= 10) {
      // Buckets 0 to 9 are kept and 10 or more are cleared, although read_bucket accepts values up
      // to 255.
      s.cohort_bucket.reset();
    }
    s.unstable_streak = record.streak;
    // The retry holds for one launch: it is used up here even when another reason took precedence.
    s.safe_mode_retry = false;
    s.launch_id = std::string(launch_id);
    s.version = std::string(version);
    s.started_at = started_at;
    // Until mark sets one of these two flags, this launch will count as unstable at the next
    // start.
    s.stable = false;
    s.clean_exit = false;
    return true;
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return record;
}

std::expected<void, IoError> LaunchStateStore::arm_safe_mode_retry() {
  // Takes effect at the next record_launch, where launch_reason reads the flag.
  auto done = write([](LaunchState& s) {
    s.safe_mode_retry = true;
    return true;
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

std::expected<void, IoError> LaunchStateStore::mark(MarkKind kind, std::string_view launch_id,
                                                    std::optional<std::string_view> attempt_id) {
  auto done = write([&](LaunchState& s) {
    // A mark for another launch id changes nothing but is no error; the unchanged document is
    // still written.
    if (s.launch_id != launch_id) return true;
    if (kind == MarkKind::stable) {
      s.stable = true;
    } else {
      // With attempt "a1" still in the prepared phase, an exit that names "a1" is not recorded as
      // clean, so the next start counts this launch as unstable unless it was marked stable. In
      // another phase, or without a matching attempt id, the exit is clean.
      const bool install_pending = s.install_intent && s.install_intent->state == IntentPhase::prepared &&
                                   attempt_id && s.install_intent->attempt_id == *attempt_id;
      if (!install_pending) s.clean_exit = true;
    }
    return true;
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

std::expected<WriteAnswer, IoError> LaunchStateStore::set_update_attempt(
    const InstallIntent& record, std::optional<std::string_view> expected_attempt) {
  return write([&](LaunchState& s) {
    // Compare and replace in one step under the mutex, so another attempt cannot slip in between.
    // With "a1" expected, a stored "a2" or no intent at all answers not_applied; with no
    // expectation the record is overwritten regardless.
    if (expected_attempt && (!s.install_intent || s.install_intent->attempt_id != *expected_attempt)) return false;
    s.install_intent = record;
    return true;
  });
}

atomic_file::ReplaceOutcome LaunchStateStore::replace_current_copy(std::optional<std::string_view> id,
                                                                   const atomic_file::StepHook& steps) {
  // Takes the lock itself and calls commit_locked directly, because write would reduce the outcome
  // to its own answer and would not pass on the caller's step hook.
  std::lock_guard lock(mutex_);
  LaunchState copy = state_;
  if (id && generation::is_generation_id(*id)) {
    copy.current_copy = std::string(*id);
  } else {
    copy.current_copy.reset();
  }
  return commit_locked(std::move(copy), steps);
}

std::expected<void, IoError> LaunchStateStore::set_current_copy(std::optional<std::string_view> id) {
  // Follows the same id rule as replace_current_copy, but a replace that was not confirmed durable
  // is logged by write and answered as success.
  auto done = write([&](LaunchState& s) {
    if (id && generation::is_generation_id(*id)) {
      s.current_copy = std::string(*id);
    } else {
      s.current_copy.reset();
    }
    return true;
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

}  // namespace desktop_core::store::launch_state
