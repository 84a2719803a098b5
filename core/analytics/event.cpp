/*
 * Turns health events into JSON and back. A table per kind lists the record's members in slot
 * order, with how each may be absent. Reading starts at DesktopEvent::deserialize, which picks the
 * kind from "type" and hands the object to that kind's reader; the reader runs read_members over
 * its table and stores each value by slot number. Writing goes through serialize_any, which spells
 * out the member order by itself, so a change to a table, a reader's switch or the writer has to
 * be made in all three. No state is shared between calls.
 */
#include "core/analytics/event.hpp"

#include <array>
#include <bitset>

namespace desktop_core::analytics {

namespace {

// How a member may be absent: never; by a null (the member still there); by leaving it out (a null refused).
enum class Presence : std::uint8_t { required, nullable, may_be_left_out };

// One row of a record's table. Since presence defaults to required, a row written as just {kCode}
// is a member that must be there and may not be null.
struct MemberSpec {
  std::string_view name;
  Presence presence = Presence::required;
};

// The member names are shared by the tables and the writer, so a name changed here changes for
// reading and writing together. "type" stands in no table: deserialize reads it and read_members
// steps over it.
constexpr std::string_view kType = "type";
constexpr std::string_view kEventId = "event_id";
constexpr std::string_view kDeviceId = "device_id";
constexpr std::string_view kTimestamp = "timestamp";
constexpr std::string_view kAppVersion = "app_version";
constexpr std::string_view kShell = "shell";
constexpr std::string_view kPlatform = "platform";
constexpr std::string_view kArch = "arch";
constexpr std::string_view kCohort = "cohort";
constexpr std::string_view kMode = "mode";
constexpr std::string_view kReason = "reason";
constexpr std::string_view kStreak = "streak";
constexpr std::string_view kConfig = "config";
constexpr std::string_view kCode = "code";
constexpr std::string_view kToVersion = "to_version";
constexpr std::string_view kFromVersion = "from_version";
constexpr std::string_view kMigrationId = "migration_id";
constexpr std::string_view kPhase = "phase";
constexpr std::string_view kAttempt = "attempt";

// The envelope's members take the slots 0 to 7 of every record; the kind's own follow from 8.
constexpr std::size_t kOwn = 8;

// Builds a kind's table by putting the eight envelope rows before its own. One presence covers
// both device_id and cohort, so a table can't treat the two differently. N is given at each call
// because it can't be deduced from nested braces, and it has to equal the number of rows: a larger
// N would leave a row with no name that is still required, and reading would then fail with
// missing_member.
template <std::size_t N>
constexpr std::array<MemberSpec, kOwn + N> record_specs(Presence device_and_cohort,
                                                        const std::array<MemberSpec, N>& own) {
  std::array<MemberSpec, kOwn + N> specs{{
      {kEventId}, {kDeviceId, device_and_cohort}, {kTimestamp}, {kAppVersion},
      {kShell}, {kPlatform}, {kArch}, {kCohort, device_and_cohort},
  }};
  // Own row i lands in slot 8 + i, which is the number the readers match as kOwn + i.
  for (std::size_t i = 0; i < N; ++i) specs[kOwn + i] = own[i];
  return specs;
}

// Short names that keep the tables below readable as rows.
constexpr Presence kReq = Presence::required;
constexpr Presence kNull = Presence::nullable;
constexpr Presence kOut = Presence::may_be_left_out;

// The row order fixes the slots: mode is 8, reason 9, streak 10, config 11. With kNull, device_id
// and cohort may be null but must still be present, while reason, streak and config may be missing
// but not null.
constexpr auto kAppStartSpecs = record_specs<4>(kNull, {{{kMode}, {kReason, kOut}, {kStreak, kOut}, {kConfig, kOut}}});
// From here on the envelope is fully required, so a null device_id or cohort goes to its field
// reader instead of being taken as absent.
constexpr auto kWorkerErrorSpecs = record_specs<1>(kReq, {{{kCode}}});
constexpr auto kUpdateFailedSpecs = record_specs<2>(kReq, {{{kCode}, {kToVersion}}});
constexpr auto kMigrationPhaseSpecs = record_specs<3>(kReq, {{{kMigrationId}, {kPhase}, {kAttempt}}});
// The migration_id row is nullable, not optional: a failure without an id has to say so with an
// explicit null.
constexpr auto kMigrationFailedSpecs = record_specs<3>(kReq, {{{kMigrationId, kNull}, {kPhase}, {kCode}}});
constexpr auto kMigrationActivatedSpecs = record_specs<2>(kReq, {{{kMigrationId}, {kFromVersion}}});
constexpr auto kUpdateInstalledSpecs = record_specs<2>(kReq, {{{kFromVersion}, {kToVersion}}});
// Five own rows, slots 8 to 12. Only mode and reason may be left out.
constexpr auto kElectronCleanupSpecs =
    record_specs<5>(kReq, {{{kPhase}, {kMode, kOut}, {kCode}, {kReason, kOut}, {kAttempt}}});

// Takes the name column out of a table at compile time and keeps the slot order, so the list of
// names can't drift from the table.
template <std::size_t N>
constexpr std::array<std::string_view, N> names_of(const std::array<MemberSpec, N>& specs) {
  std::array<std::string_view, N> names{};
  for (std::size_t i = 0; i < N; ++i) names[i] = specs[i].name;
  return names;
}

// These arrays have static storage, which is what lets record_members return spans over them that
// stay valid for the whole run.
constexpr auto kAppStartNames = names_of(kAppStartSpecs);
constexpr auto kWorkerErrorNames = names_of(kWorkerErrorSpecs);
constexpr auto kUpdateFailedNames = names_of(kUpdateFailedSpecs);
constexpr auto kMigrationPhaseNames = names_of(kMigrationPhaseSpecs);
constexpr auto kMigrationFailedNames = names_of(kMigrationFailedSpecs);
constexpr auto kMigrationActivatedNames = names_of(kMigrationActivatedSpecs);
constexpr auto kUpdateInstalledNames = names_of(kUpdateInstalledSpecs);
constexpr auto kElectronCleanupNames = names_of(kElectronCleanupSpecs);

using Status = std::expected<void, EventError>;

// Stores a read value or passes its error on. On an error the target keeps what it held. The
// target may be a plain field or an optional one, which is why its type is a parameter of its own,
// apart from T.
template <class Target, class T>
Status assign(Target& target, std::expected<T, EventError>&& read) {
  if (!read) return std::unexpected(read.error());
  target = std::move(*read);
  return {};
}

// Reads one of the shared slots 0 to 7 into the envelope; device_id follows the same rule as
// event_id. The default branch is slot 7, the cohort. A reader must therefore handle its own slots
// before calling this: an own slot it forgets, say 9, would end up here and be read as a cohort.
Status read_envelope_member(EventEnvelope& envelope, std::size_t slot, const json::Value& value) {
  switch (slot) {
    case 0: return assign(envelope.event_id, read_event_id(value));
    case 1: return assign(envelope.device_id, read_event_id(value));
    case 2: return assign(envelope.timestamp, read_timestamp(value));
    case 3: return assign(envelope.app_version, read_version_text(value));
    case 4: return assign(envelope.shell, read_list<Shell>(value));
    case 5: return assign(envelope.platform, read_list<Platform>(value));
    case 6: return assign(envelope.arch, read_list<Arch>(value));
    default: return assign(envelope.cohort, read_cohort(value));
  }
}

// Reads a record's members from the object. Of two members of one name the last counts (the JSON layer keeps
// only the last when it reads a text; a value built by hand may hold both). The members are taken in the
// object's order, "type" skipped: the first unknown name or refused value ends the reading. A null for a nullable
// member reads as absent; any other null goes to the member's reader, which refuses it. Then the first member
// that is required and not there, in the record's order.
template <std::size_t N, class ReadMember>
Status read_members(const json::Object& object, const std::array<MemberSpec, N>& specs, EventError unknown,
                    ReadMember&& read_member) {
  // One past the last slot, so it can't be mistaken for a real one.
  constexpr std::size_t kNone = N;
  const auto slot_of = [&specs](std::string_view key) {
    for (std::size_t i = 0; i < N; ++i) {
      if (specs[i].name == key) return i;
    }
    return kNone;
  };
  // The first pass notes, for each slot, the address of the last value under that name. Unknown
  // names are passed over here and refused in the second pass, so that errors come out in the
  // object's order: with an unknown member standing before a bad code, the answer is the unknown
  // member.
  std::array<const json::Value*, N> last{};
  for (const json::Member& member : object) {
    if (const std::size_t slot = slot_of(member.key); slot != kNone) last[slot] = &member.value;
  }
  std::bitset<N> seen;
  for (const json::Member& member : object) {
    if (member.key == kType) continue;
    const std::size_t slot = slot_of(member.key);
    if (slot == kNone) return std::unexpected(unknown);
    // Compares addresses, not contents, to find an earlier duplicate. Given code twice, first with
    // a bad value and then with a good one, last[8] points at the second; the first is skipped
    // unread and its bad value does no harm.
    if (last[slot] != &member.value) continue;
    // Marked before the null check, so that an explicit null counts as present and does not turn
    // into missing_member below.
    seen.set(slot);
    // The member's reader is not called, so the optional field in the record stays empty, as it
    // was built.
    if (member.value.is_null() && specs[slot].presence == Presence::nullable) continue;
    if (Status read = read_member(slot, member.value); !read) return read;
  }
  // A nullable member that is not there at all is missing too: an app_start without device_id
  // fails here, while one with a null device_id passes. Slots are checked from 0 up, so a missing
  // event_id is reported before a missing mode.
  for (std::size_t i = 0; i < N; ++i) {
    if (!seen[i] && specs[i].presence != Presence::may_be_left_out) return std::unexpected(EventError::missing_member);
  }
  return {};
}

using Read = std::expected<DesktopEvent, EventError>;

// Fills a raw record slot by slot, and only a complete one goes on to the cross-member rules. On
// an error the half-filled record is dropped and only the error leaves.
Read read_app_start(const json::Object& object) {
  AppStartRaw raw;
  Status read = read_members(object, kAppStartSpecs, EventError::unknown_app_start_member,
                             [&raw](std::size_t slot, const json::Value& value) -> Status {
                               switch (slot) {
                                 case kOwn + 0: return assign(raw.mode, read_list<StartMode>(value));
                                 case kOwn + 1: return assign(raw.reason, StartReason::deserialize(value));
                                 case kOwn + 2: return assign(raw.streak, read_streak(value));
                                 case kOwn + 3: return assign(raw.config, read_list<ConfigState>(value));
                                 default: return read_envelope_member(raw.envelope, slot, value);
                               }
                             });
  if (!read) return std::unexpected(read.error());
  // Runs after all members are read because the rules look at several of them together; a member's
  // own error is therefore reported ahead of a broken combination.
  if (Status rules = check_cross_member(raw); !rules) return std::unexpected(rules.error());
  // The inner braces initialise the AppStartRaw base of AppStart. The type itself does not check
  // the rules, so this step must stay behind the check above.
  return DesktopEvent(AppStart{std::move(raw)});
}

// The default code in the fresh record never reaches a caller: code is required, so it is either
// overwritten or the reading fails. With one own slot, a plain comparison with 8 does the work of
// a switch.
Read read_worker_error(const json::Object& object) {
  WorkerError record;
  Status read = read_members(object, kWorkerErrorSpecs, EventError::unknown_worker_error_member,
                             [&record](std::size_t slot, const json::Value& value) -> Status {
                               if (slot == kOwn) return assign(record.code, read_list<WorkerErrorCode>(value));
                               return read_envelope_member(record.envelope, slot, value);
                             });
  if (!read) return std::unexpected(read.error());
  return DesktopEvent(std::move(record));
}

// Slots 8 and 9 follow kUpdateFailedSpecs: the code first, then the version. There are no
// cross-member rules for this kind, so a complete reading is enough to build the event.
Read read_update_failed(const json::Object& object) {
  UpdateFailed record;
  Status read = read_members(object, kUpdateFailedSpecs, EventError::unknown_update_failed_member,
                             [&record](std::size_t slot, const json::Value& value) -> Status {
                               switch (slot) {
                                 case kOwn + 0: return assign(record.code, read_list<UpdateFailureCode>(value));
                                 case kOwn + 1: return assign(record.to_version, read_version_text(value));
                                 default: return read_envelope_member(record.envelope, slot, value);
                               }
                             });
  if (!read) return std::unexpected(read.error());
  return DesktopEvent(std::move(record));
}

// Here phase is read from the MigrationStep list. Other kinds use the same member name with a
// different list, so the readers' cases are not interchangeable.
Read read_migration_phase(const json::Object& object) {
  MigrationPhase record;
  Status read = read_members(object, kMigrationPhaseSpecs, EventError::unknown_migration_phase_member,
                             [&record](std::size_t slot, const json::Value& value) -> Status {
                               switch (slot) {
                                 case kOwn + 0: return assign(record.migration_id, read_uuid_shape(value));
                                 case kOwn + 1: return assign(record.phase, read_list<MigrationStep>(value));
                                 case kOwn + 2: return assign(record.attempt, read_migration_attempt(value));
                                 default: return read_envelope_member(record.envelope, slot, value);
                               }
                             });
  if (!read) return std::unexpected(read.error());
  return DesktopEvent(std::move(record));
}

// A null migration_id never reaches read_uuid_shape, because read_members takes it as absent
// first; the optional then stays empty. Any other value has to pass the UUID shape rule.
Read read_migration_failed(const json::Object& object) {
  MigrationFailed record;
  Status read = read_members(object, kMigrationFailedSpecs, EventError::unknown_migration_failed_member,
                             [&record](std::size_t slot, const json::Value& value) -> Status {
                               switch (slot) {
                                 case kOwn + 0: return assign(record.migration_id, read_uuid_shape(value));
                                 case kOwn + 1: return assign(record.phase, read_list<MigrationFailurePhase>(value));
                                 case kOwn + 2: return assign(record.code, read_list<MigrationFailureCode>(value));
                                 default: return read_envelope_member(record.envelope, slot, value);
                               }
                             });
  if (!read) return std::unexpected(read.error());
  return DesktopEvent(std::move(record));
}

// Both own members are required here, so unlike in migration_failed a null migration_id is handed
// to read_uuid_shape.
Read read_migration_activated(const json::Object& object) {
  MigrationActivated record;
  Status read = read_members(object, kMigrationActivatedSpecs, EventError::unknown_migration_activated_member,
                             [&record](std::size_t slot, const json::Value& value) -> Status {
                               switch (slot) {
                                 case kOwn + 0: return assign(record.migration_id, read_uuid_shape(value));
                                 case kOwn + 1: return assign(record.from_version, read_version_text(value));
                                 default: return read_envelope_member(record.envelope, slot, value);
                               }
                             });
  if (!read) return std::unexpected(read.error());
  return DesktopEvent(std::move(record));
}

// Both own slots use the same reader and the same field type. Swapping the two rows in the table
// without swapping the cases would still compile and would exchange the two versions.
Read read_update_installed(const json::Object& object) {
  UpdateInstalled record;
  Status read = read_members(object, kUpdateInstalledSpecs, EventError::unknown_update_installed_member,
                             [&record](std::size_t slot, const json::Value& value) -> Status {
                               switch (slot) {
                                 case kOwn + 0: return assign(record.from_version, read_version_text(value));
                                 case kOwn + 1: return assign(record.to_version, read_version_text(value));
                                 default: return read_envelope_member(record.envelope, slot, value);
                               }
                             });
  if (!read) return std::unexpected(read.error());
  return DesktopEvent(std::move(record));
}

// The names phase, mode, code and reason are shared with other kinds, but here they are read from
// the cleanup lists. As with app_start, the raw record must pass its cross-member rules before it
// becomes an event.
Read read_electron_cleanup(const json::Object& object) {
  ElectronCleanupRaw raw;
  Status read = read_members(object, kElectronCleanupSpecs, EventError::unknown_electron_cleanup_member,
                             [&raw](std::size_t slot, const json::Value& value) -> Status {
                               switch (slot) {
                                 case kOwn + 0: return assign(raw.phase, read_list<CleanupEventRoute>(value));
                                 case kOwn + 1: return assign(raw.mode, read_list<CleanupEventScope>(value));
                                 case kOwn + 2: return assign(raw.code, read_list<CleanupEventOutcome>(value));
                                 case kOwn + 3: return assign(raw.reason, read_list<CleanupEventCode>(value));
                                 case kOwn + 4: return assign(raw.attempt, read_cleanup_attempt(value));
                                 default: return read_envelope_member(raw.envelope, slot, value);
                               }
                             });
  if (!read) return std::unexpected(read.error());
  if (Status rules = check_cross_member(raw); !rules) return std::unexpected(rules.error());
  return DesktopEvent(ElectronCleanup{std::move(raw)});
}

// Writes one object member after member; the first failure stops the writing and is kept.
class ObjectWriter {
 public:
  // Writes the opening brace and "type" without a comma. As this member is always first, the later
  // ones can each begin with a comma and need no first-member flag: {"type":"worker_error" is
  // followed by ,"event_id": and so on.
  ObjectWriter(detail::AnySink& sink, std::string_view type) : sink_(sink) {
    result_ = json::write_raw(sink_, "{");
    if (result_) result_ = json::write_string(sink_, kType);
    if (result_) result_ = json::write_raw(sink_, ":");
    if (result_) result_ = json::write_string(sink_, type);
  }

  // The value is written only when the comma, key and colon all went through. After a failure,
  // here or earlier, the call does nothing and the first error stays in result_, so callers need
  // not check after each member.
  void text(std::string_view key, std::string_view value) {
    if (open_member(key)) result_ = json::write_string(sink_, value);
  }
  void number(std::string_view key, std::uint64_t value) {
    if (open_member(key)) result_ = json::write_u64(sink_, value);
  }
  void null(std::string_view key) {
    if (open_member(key)) result_ = json::write_raw(sink_, "null");
  }
  template <ClosedList E>
  void name(std::string_view key, E member) {
    text(key, wire_name(member));
  }
  // Keeps the key in the object when there is no value. Members that are to be left out are
  // instead guarded by an if at the call in serialize_any.
  void text_or_null(std::string_view key, const std::optional<std::string>& value) {
    if (value) {
      text(key, *value);
    } else {
      null(key);
    }
  }
  // Takes any unsigned width, so that a one-byte cohort goes through the same 64-bit writer as the
  // timestamp.
  template <std::unsigned_integral T>
  void number_or_null(std::string_view key, const std::optional<T>& value) {
    if (value) {
      number(key, *value);
    } else {
      null(key);
    }
  }

  // Has to be the last call. The brace is added only if all before it succeeded, so a failed
  // writing never ends up looking like a complete object, and the result returned is the first
  // error, if there was one.
  json::WriteResult close() {
    if (result_) result_ = json::write_raw(sink_, "}");
    return result_;
  }

 private:
  // Writes what comes before a value and tells whether the value may follow.
  bool open_member(std::string_view key) {
    if (result_) result_ = json::write_raw(sink_, ",");
    if (result_) result_ = json::write_string(sink_, key);
    if (result_) result_ = json::write_raw(sink_, ":");
    return result_.has_value();
  }

  // Held by reference, so the sink has to outlive the writer.
  detail::AnySink& sink_;
  json::WriteResult result_;
};

// Joins several lambdas into one visitor whose overloads are picked by record type. With no
// generic lambda among them, a record type added to the variant without its own lambda fails to
// compile in serialize_any.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Lets Overloaded{...} work out its base types from the lambdas it is given.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

// The switch has no default, so a compiler that checks enum switches can point out a kind left out
// here. The empty span is returned only for a number that is not one of the eight kinds.
std::span<const std::string_view> record_members(EventType kind) {
  switch (kind) {
    case EventType::app_start: return kAppStartNames;
    case EventType::worker_error: return kWorkerErrorNames;
    case EventType::update_failed: return kUpdateFailedNames;
    case EventType::migration_phase: return kMigrationPhaseNames;
    case EventType::migration_failed: return kMigrationFailedNames;
    case EventType::migration_activated: return kMigrationActivatedNames;
    case EventType::update_installed: return kUpdateInstalledNames;
    case EventType::electron_cleanup: return kElectronCleanupNames;
  }
  return {};
}

// The lambda's return type is spelled out because a plain auto return would copy the envelope, and
// the reference handed back would then point at a dead temporary. Each record must have a member
// called envelope for this to compile.
const EventEnvelope& DesktopEvent::envelope() const {
  return std::visit([](const auto& record) -> const EventEnvelope& { return record.envelope; }, record_);
}

// Finds the kind first, in a pass of its own, because "type" may stand anywhere and the table for
// the other members depends on it.
std::expected<DesktopEvent, EventError> DesktopEvent::deserialize(const json::Value& value) {
  const json::Object* object = value.if_object();
  if (object == nullptr) return std::unexpected(EventError::not_an_object);
  const json::Value* type = nullptr;
  for (const json::Member& member : *object) {
    // No break here: a later "type" replaces an earlier one, the same last-one-counts rule that
    // read_members applies to the others.
    if (member.key == kType) type = &member.value;
  }
  if (type == nullptr) return std::unexpected(EventError::missing_member);
  const std::expected<EventType, EventError> kind = read_list<EventType>(*type);
  // A value outside the list is renamed to unknown_type, so a caller can tell an unknown kind from
  // a bad value in another list member. Other errors of the reading pass through as they are.
  if (!kind) {
    return std::unexpected(kind.error() == EventError::not_in_list ? EventError::unknown_type : kind.error());
  }
  switch (*kind) {
    case EventType::app_start: return read_app_start(*object);
    case EventType::worker_error: return read_worker_error(*object);
    case EventType::update_failed: return read_update_failed(*object);
    case EventType::migration_phase: return read_migration_phase(*object);
    case EventType::migration_failed: return read_migration_failed(*object);
    case EventType::migration_activated: return read_migration_activated(*object);
    case EventType::update_installed: return read_update_installed(*object);
    case EventType::electron_cleanup: return read_electron_cleanup(*object);
  }
  // Reached only if the kind matches none of the cases above; it also gives the function a return
  // on every path.
  return std::unexpected(EventError::unknown_type);
}

// Writes the members in the order of the kind's table. That order is repeated by hand here, so it
// has to be kept equal to the one record_members reports.
json::WriteResult DesktopEvent::serialize_any(detail::AnySink& sink) const {
  ObjectWriter out(sink, wire_name());
  const EventEnvelope& envelope = this->envelope();
  out.text(kEventId, envelope.event_id);
  // Writes null for an empty device_id whatever the kind, and the cohort below is treated the same
  // way. Only app_start may be read back with these nulls, so for the other kinds both must be
  // filled before the event is built.
  out.text_or_null(kDeviceId, envelope.device_id);
  out.number(kTimestamp, envelope.timestamp);
  out.text(kAppVersion, envelope.app_version);
  out.name(kShell, envelope.shell);
  out.name(kPlatform, envelope.platform);
  out.name(kArch, envelope.arch);
  out.number_or_null(kCohort, envelope.cohort);
  // Adds the kind's own members after the envelope. The order of the lambdas is free, since the
  // record's type selects one; the order of the calls inside each is the order in the JSON.
  std::visit(Overloaded{
                 [&out](const AppStart& r) {
                   out.name(kMode, r.mode);
                   // These three are skipped when empty, not written as null, because the table
                   // marks them as may_be_left_out and reading would refuse a null. A start with
                   // only a mode thus ends after "mode".
                   if (r.reason) out.text(kReason, r.reason->wire_name());
                   if (r.streak) out.number(kStreak, *r.streak);
                   if (r.config) out.name(kConfig, *r.config);
                 },
                 [&out](const WorkerError& r) { out.name(kCode, r.code); },
                 [&out](const UpdateFailed& r) {
                   out.name(kCode, r.code);
                   out.text(kToVersion, r.to_version);
                 },
                 [&out](const MigrationPhase& r) {
                   out.text(kMigrationId, r.migration_id);
                   out.name(kPhase, r.phase);
                   out.number(kAttempt, r.attempt);
                 },
                 [&out](const MigrationFailed& r) {
                   // The one own member written as null when empty, matching its nullable row:
                   // leaving it out would make the event fail with missing_member when read back.
                   out.text_or_null(kMigrationId, r.migration_id);
                   out.name(kPhase, r.phase);
                   out.name(kCode, r.code);
                 },
                 [&out](const MigrationActivated& r) {
                   out.text(kMigrationId, r.migration_id);
                   out.text(kFromVersion, r.from_version);
                 },
                 [&out](const UpdateInstalled& r) {
                   out.text(kFromVersion, r.from_version);
                   out.text(kToVersion, r.to_version);
                 },
                 [&out](const ElectronCleanup& r) {
                   out.name(kPhase, r.phase);
                   // Mode and reason are skipped when empty, while attempt is written even when it
                   // is 0, because its row is required.
                   if (r.mode) out.name(kMode, *r.mode);
                   out.name(kCode, r.code);
                   if (r.reason) out.name(kReason, *r.reason);
                   out.number(kAttempt, r.attempt);
                 },
             },
             record_);
  return out.close();
}

}  // namespace desktop_core::analytics
