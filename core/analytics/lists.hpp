#pragma once

// The closed value lists of the health events. Each list is an enum numbered from 0 in its declared order, and
// each member has exactly one wire name, written and read as a JSON string and compared byte for byte: no alias,
// no case folding, no trimming.
//
//   wire_name(Shell::zelmo)                 // "zelmo"
//   read_list<StartMode>(json::Value("x"))  // EventError::not_in_list

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "core/analytics/cleanup_names.hpp"
#include "core/analytics/event_error.hpp"
#include "core/json/value.hpp"
#include "core/worker/worker_status.hpp"

namespace desktop_core::analytics {

// The "type" of every health event; its number is the kind's number.
enum class EventType : std::uint8_t {
  app_start,
  worker_error,
  update_failed,
  migration_phase,
  migration_failed,
  migration_activated,
  update_installed,
  electron_cleanup,
};

enum class Shell : std::uint8_t { electron, zelmo };
enum class Platform : std::uint8_t { darwin, win32 };
enum class Arch : std::uint8_t { arm64, x64 };
enum class StartMode : std::uint8_t { normal, safe, failed };
enum class SafeStartReason : std::uint8_t {
  counter,
  store_damaged,
  journal_damaged,
  activated_store_damaged,
  fallback,
  unrecorded,
};
enum class FailedStartReason : std::uint8_t { store, device_id, fingerprint, task, transport };
enum class ConfigState : std::uint8_t { ok, restored, reset };
// worker_error's code is the supervisor's own WorkerErrorCode; its none (255) is no member of the list.
using WorkerErrorCode = worker::supervisor::WorkerErrorCode;
enum class UpdateFailureCode : std::uint8_t { not_applied, launch_failed };
enum class MigrationStep : std::uint8_t { downloading, verifying, preflight, ready, finalizing };
enum class MigrationFailurePhase : std::uint8_t {
  idle,
  downloading,
  verifying,
  preflight,
  ready,
  finalizing,
  handed_off,
};
enum class MigrationFailureCode : std::uint8_t {
  flag_invalid,
  target_untrusted,
  download_failed,
  artifact_mismatch,
  artifact_signature,
  bundle_location,
  staging_failed,
  bundle_signature,
  install_unknown,
  install_failed,
  webview_missing,
  journal_unsupported,
  journal_damaged,
  zelmo_profile_present,
  checks_failed,
  stage_failed,
  already_initialized,
  snapshot_incomplete,
  secrets_unreadable,
  writers_timeout,
  squirrel_failed,
  activation_timeout,
  finalize_deadline,
  package_invalid,
};
// The clean-up's lists, named from the clean-up's one name table (cleanup_names.hpp) by number.
enum class CleanupEventRoute : std::uint8_t { bridge, fallback };
enum class CleanupEventScope : std::uint8_t { user, machine };
enum class CleanupEventOutcome : std::uint8_t {
  removed,
  handed_off,
  declined,
  failed,
  gave_up,
  skipped_running,
  not_applicable,
};
enum class CleanupEventCode : std::uint8_t {
  no_install,
  registry_invalid,
  registry_mismatch,
  scope_unknown,
  uninstaller_missing,
  ownership,
  wide_dir,
  prefix_overlap,
  old_version,
  version_unreadable,
  running,
  check_failed,
  launch_refused,
  no_process,
  exit_code,
  timeout,
  not_removed,
  interrupted,
  shortcut_failed,
  source_changed,
  busy,
  registry_unreadable,
  state_write,
  settings_open_failed,
  attempt_unknown,
  state_damaged,
};

// A list's wire names by member number: `kNames`, one per member.
template <class E>
struct ListNames;

template <class E>
concept ClosedList = requires { ListNames<E>::kNames.size(); };

template <>
struct ListNames<EventType> {
  static constexpr std::array<std::string_view, 8> kNames = {
      "app_start",        "worker_error",        "update_failed",    "migration_phase",
      "migration_failed", "migration_activated", "update_installed", "electron_cleanup",
  };
};
template <>
struct ListNames<Shell> {
  static constexpr std::array<std::string_view, 2> kNames = {"electron", "zelmo"};
};
template <>
struct ListNames<Platform> {
  static constexpr std::array<std::string_view, 2> kNames = {"darwin", "win32"};
};
template <>
struct ListNames<Arch> {
  static constexpr std::array<std::string_view, 2> kNames = {"arm64", "x64"};
};
template <>
struct ListNames<StartMode> {
  static constexpr std::array<std::string_view, 3> kNames = {"normal", "safe", "failed"};
};
template <>
struct ListNames<SafeStartReason> {
  static constexpr std::array<std::string_view, 6> kNames = {
      "counter", "store_damaged", "journal_damaged", "activated_store_damaged", "fallback", "unrecorded",
  };
};
template <>
struct ListNames<FailedStartReason> {
  static constexpr std::array<std::string_view, 5> kNames = {"store", "device_id", "fingerprint", "task",
                                                             "transport"};
};
template <>
struct ListNames<ConfigState> {
  static constexpr std::array<std::string_view, 3> kNames = {"ok", "restored", "reset"};
};
template <>
struct ListNames<WorkerErrorCode> {
  static constexpr std::array<std::string_view, 4> kNames = {
      worker::supervisor::error_code_name(WorkerErrorCode::port_in_use),
      worker::supervisor::error_code_name(WorkerErrorCode::entry_missing),
      worker::supervisor::error_code_name(WorkerErrorCode::start_failed),
      worker::supervisor::error_code_name(WorkerErrorCode::crash_loop),
  };
};
template <>
struct ListNames<UpdateFailureCode> {
  static constexpr std::array<std::string_view, 2> kNames = {"not_applied", "launch_failed"};
};
template <>
struct ListNames<MigrationStep> {
  static constexpr std::array<std::string_view, 5> kNames = {"downloading", "verifying", "preflight", "ready",
                                                             "finalizing"};
};
template <>
struct ListNames<MigrationFailurePhase> {
  static constexpr std::array<std::string_view, 7> kNames = {
      "idle", "downloading", "verifying", "preflight", "ready", "finalizing", "handed_off",
  };
};
template <>
struct ListNames<MigrationFailureCode> {
  static constexpr std::array<std::string_view, 24> kNames = {
      "flag_invalid",        "target_untrusted",  "download_failed",       "artifact_mismatch",
      "artifact_signature",  "bundle_location",   "staging_failed",        "bundle_signature",
      "install_unknown",     "install_failed",    "webview_missing",       "journal_unsupported",
      "journal_damaged",     "zelmo_profile_present", "checks_failed",     "stage_failed",
      "already_initialized", "snapshot_incomplete", "secrets_unreadable",  "writers_timeout",
      "squirrel_failed",     "activation_timeout", "finalize_deadline",    "package_invalid",
  };
};
template <>
struct ListNames<CleanupEventRoute> {
  static constexpr const auto& kNames = kCleanupRouteNames;
};
template <>
struct ListNames<CleanupEventScope> {
  static constexpr const auto& kNames = kCleanupScopeNames;
};
template <>
struct ListNames<CleanupEventOutcome> {
  static constexpr const auto& kNames = kCleanupReportOutcomeNames;
};
template <>
struct ListNames<CleanupEventCode> {
  static constexpr const auto& kNames = kCleanupCodeNames;
};

// The number of members of a list.
template <ClosedList E>
inline constexpr std::size_t kListSize = ListNames<E>::kNames.size();

// The member's wire name; empty for a value outside the list (WorkerErrorCode::none).
template <ClosedList E>
constexpr std::string_view wire_name(E member) {
  const auto index = static_cast<std::size_t>(std::to_underlying(member));
  return index < kListSize<E> ? ListNames<E>::kNames[index] : std::string_view{};
}

// The member whose wire name is exactly `text`; none otherwise.
template <ClosedList E>
constexpr std::optional<E> list_member(std::string_view text) {
  for (std::size_t i = 0; i < kListSize<E>; ++i) {
    if (ListNames<E>::kNames[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

// The reverse lookup from a JSON value: a string that is a wire name gives its member; another string is
// not_in_list, any other JSON type not_a_string.
template <ClosedList E>
std::expected<E, EventError> read_list(const json::Value& value) {
  const std::string* text = value.if_string();
  if (text == nullptr) return std::unexpected(EventError::not_a_string);
  if (const std::optional<E> member = list_member<E>(*text)) return *member;
  return std::unexpected(EventError::not_in_list);
}

// app_start's reason: a member of either reason list. On the wire only its member's name, which alone tells the
// list, since the two lists share no name.
struct StartReason {
  std::variant<SafeStartReason, FailedStartReason> member;

  StartReason(SafeStartReason reason) : member(reason) {}
  StartReason(FailedStartReason reason) : member(reason) {}

  bool is_safe() const { return std::holds_alternative<SafeStartReason>(member); }
  std::string_view wire_name() const;

  // A safe-start reason first, then a failed-start one; anything else, whatever its JSON type (null included),
  // is no_start_reason.
  static std::expected<StartReason, EventError> deserialize(const json::Value& value);

  friend bool operator==(const StartReason&, const StartReason&) = default;
};

static_assert(kListSize<CleanupEventCode> == std::to_underlying(CleanupEventCode::state_damaged) + 1);
static_assert(wire_name(CleanupEventCode::state_damaged) == "state_damaged");
static_assert(wire_name(CleanupEventOutcome::not_applicable) == "not_applicable");
static_assert(kListSize<MigrationFailureCode> == std::to_underlying(MigrationFailureCode::package_invalid) + 1);
static_assert(kListSize<MigrationFailurePhase> == std::to_underlying(MigrationFailurePhase::handed_off) + 1);
static_assert(kListSize<WorkerErrorCode> == std::to_underlying(WorkerErrorCode::crash_loop) + 1);
static_assert(kListSize<SafeStartReason> == std::to_underlying(SafeStartReason::unrecorded) + 1);
static_assert(kListSize<FailedStartReason> == std::to_underlying(FailedStartReason::transport) + 1);
static_assert(kListSize<EventType> == std::to_underlying(EventType::electron_cleanup) + 1);

}  // namespace desktop_core::analytics
