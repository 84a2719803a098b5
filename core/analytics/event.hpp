#pragma once

// The health event: one of eight kinds, each with a fixed record, and its one JSON form. Every member of an event
// holds a value that passed its list or field rule, and an app_start or electron_cleanup event also passes its
// kind's cross-member rules: deserialize makes sure of both, the builders check before they build, the outbox
// before it queues.
//
// The JSON form is a compact object: "type" first, then the record's members in their declared order. Absent
// values: app_start's device_id and cohort and migration_failed's migration_id are written as null; app_start's
// reason, streak and config and electron_cleanup's mode and reason are left out.
//
//   std::string text;
//   json::StringSink sink(text);
//   event.serialize(sink);                         // {"type":"worker_error","event_id":...}
//   auto again = DesktopEvent::deserialize(value);  // expected<DesktopEvent, EventError>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/analytics/event_error.hpp"
#include "core/analytics/fields.hpp"
#include "core/analytics/lists.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"

namespace desktop_core::analytics {

// The eight members that open every record, in this order.
struct EventEnvelope {
  std::string event_id;                  // event id rule
  std::optional<std::string> device_id;  // event id rule; absent only in app_start, and then with the cohort
  std::uint64_t timestamp = 0;           // milliseconds since the Unix epoch, 1 to 2^53 - 1
  std::string app_version;               // version text rule
  Shell shell = Shell::zelmo;
  Platform platform = Platform::win32;
  Arch arch = Arch::x64;
  std::optional<std::uint8_t> cohort;  // 0 to 9; absent only in app_start, and then with the device id

  friend bool operator==(const EventEnvelope&, const EventEnvelope&) = default;
};

// app_start as read, before its cross-member rules.
struct AppStartRaw {
  EventEnvelope envelope;
  StartMode mode = StartMode::normal;
  std::optional<StartReason> reason;
  std::optional<std::uint16_t> streak;  // 0 to 1000
  std::optional<ConfigState> config;

  friend bool operator==(const AppStartRaw&, const AppStartRaw&) = default;
};
// An app_start record that passed its cross-member rules; made from the raw record member for member.
struct AppStart : AppStartRaw {
  friend bool operator==(const AppStart&, const AppStart&) = default;
};

struct WorkerError {
  EventEnvelope envelope;
  WorkerErrorCode code = WorkerErrorCode::port_in_use;  // never none

  friend bool operator==(const WorkerError&, const WorkerError&) = default;
};

struct UpdateFailed {
  EventEnvelope envelope;
  UpdateFailureCode code = UpdateFailureCode::not_applied;
  std::string to_version;  // version text rule

  friend bool operator==(const UpdateFailed&, const UpdateFailed&) = default;
};

struct MigrationPhase {
  EventEnvelope envelope;
  std::string migration_id;  // UUID shape rule
  MigrationStep phase = MigrationStep::downloading;
  std::uint16_t attempt = 1;  // 1 to 1000

  friend bool operator==(const MigrationPhase&, const MigrationPhase&) = default;
};

struct MigrationFailed {
  EventEnvelope envelope;
  std::optional<std::string> migration_id;  // UUID shape rule
  MigrationFailurePhase phase = MigrationFailurePhase::idle;
  MigrationFailureCode code = MigrationFailureCode::flag_invalid;

  friend bool operator==(const MigrationFailed&, const MigrationFailed&) = default;
};

struct MigrationActivated {
  EventEnvelope envelope;
  std::string migration_id;  // UUID shape rule
  std::string from_version;  // version text rule

  friend bool operator==(const MigrationActivated&, const MigrationActivated&) = default;
};

struct UpdateInstalled {
  EventEnvelope envelope;
  std::string from_version;  // version text rule
  std::string to_version;    // version text rule

  friend bool operator==(const UpdateInstalled&, const UpdateInstalled&) = default;
};

// electron_cleanup as read, before its cross-member rules.
struct ElectronCleanupRaw {
  EventEnvelope envelope;
  CleanupEventRoute phase = CleanupEventRoute::bridge;
  std::optional<CleanupEventScope> mode;
  CleanupEventOutcome code = CleanupEventOutcome::removed;
  std::optional<CleanupEventCode> reason;
  std::uint8_t attempt = 0;  // failed silent removals, 0 to 3

  friend bool operator==(const ElectronCleanupRaw&, const ElectronCleanupRaw&) = default;
};
// An electron_cleanup record that passed its cross-member rules; made from the raw record member for member.
struct ElectronCleanup : ElectronCleanupRaw {
  friend bool operator==(const ElectronCleanup&, const ElectronCleanup&) = default;
};

// The member names of a kind's record, in their declared order (the envelope's eight first); "type" is none of
// them.
std::span<const std::string_view> record_members(EventType kind);

namespace detail {
// Any sink, behind one call, so that the writing itself is compiled once.
struct AnySink {
  void* self;
  bool (*write_to)(void*, std::string_view);
  bool write(std::string_view bytes) { return write_to(self, bytes); }
};
}  // namespace detail

// A value: copied whole where two holders need it, never changed once made.
class DesktopEvent {
 public:
  // The records in the order of the kinds: a record's index is its kind's number.
  using Record = std::variant<AppStart, WorkerError, UpdateFailed, MigrationPhase, MigrationFailed,
                              MigrationActivated, UpdateInstalled, ElectronCleanup>;

  template <class R>
    requires(!std::same_as<std::remove_cvref_t<R>, DesktopEvent> && std::is_constructible_v<Record, R &&>)
  DesktopEvent(R&& record) : record_(std::forward<R>(record)) {}

  EventType kind() const { return static_cast<EventType>(record_.index()); }
  std::uint8_t kind_number() const { return static_cast<std::uint8_t>(record_.index()); }
  // "app_start" to "electron_cleanup".
  std::string_view wire_name() const { return analytics::wire_name(kind()); }
  const EventEnvelope& envelope() const;
  const std::string& event_id() const { return envelope().event_id; }
  std::uint64_t timestamp() const { return envelope().timestamp; }
  const Record& record() const { return record_; }

  // Appends the event's compact object to the sink; the sink's refusal (or a text that is not UTF-8) is the
  // error, with part of the object perhaps written.
  template <json::Sink S>
    requires(!std::is_const_v<S>)
  json::WriteResult serialize(S& sink) const {
    detail::AnySink any{&sink, [](void* self, std::string_view bytes) -> bool {
                          return static_cast<S*>(self)->write(bytes);
                        }};
    return serialize_any(any);
  }

  // Reads an event: an object only, its "type" wherever it stands, the last of two members of one name, then the
  // other members in the object's order. The first refusal is the answer: an unknown member, a refused value (a
  // disallowed null included), then a missing member in the record's order, then the cross-member rules.
  static std::expected<DesktopEvent, EventError> deserialize(const json::Value& value);

  friend bool operator==(const DesktopEvent&, const DesktopEvent&) = default;

 private:
  json::WriteResult serialize_any(detail::AnySink& sink) const;

  Record record_;
};

static_assert(std::is_same_v<std::variant_alternative_t<std::to_underlying(EventType::app_start), DesktopEvent::Record>,
                             AppStart>);
static_assert(std::is_same_v<std::variant_alternative_t<std::to_underlying(EventType::electron_cleanup),
                                                        DesktopEvent::Record>,
                             ElectronCleanup>);
static_assert(std::variant_size_v<DesktopEvent::Record> == kListSize<EventType>);

}  // namespace desktop_core::analytics
