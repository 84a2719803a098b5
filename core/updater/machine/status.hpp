#pragma once

// What the updater machine publishes and answers: its status for the tray, the dashboard and the diagnostics text,
// the reply of a check, the reasons an update must be installed by hand, the install flow's end codes and the
// notices it sends the app side.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/util/version.hpp"

namespace desktop_core::updater::machine {

inline constexpr std::string_view kLogTarget = "desktop_core::updater::machine";

enum class StatusKind : std::uint8_t { idle = 0, checking = 1, downloading = 2, ready = 3, manual = 4, error = 5 };
// "idle", "checking", "downloading", "ready", "manual", "error": the diagnostics text's names.
std::string_view kind_name(StatusKind kind);

// Why an update must be installed by hand; the names are the log and display codes.
enum class ManualReason : std::uint8_t {
  parent_not_writable = 0,
  swap_unsupported = 1,
  read_only = 2,
  bundle_locked = 3,
  no_space = 4,
  not_a_bundle = 5,
  elevated = 6,
  stage_refused = 7,
};
std::string_view reason_name(ManualReason reason);

// The published status. Every status the machine publishes is available; the all-zero value is the status of a
// build without updater.
struct UpdaterStatus {
  StatusKind kind = StatusKind::idle;
  std::uint8_t detail = 0;          // the percent while downloading, the ManualReason while manual, else 0
  util::version::Version version;   // the ready (ready) or manual (manual) version, else zero
  bool available = false;
  bool offer_seen = false;          // a run reached the offer comparison in this process
  bool installing = false;          // an install has the ready candidate
  friend bool operator==(const UpdaterStatus&, const UpdaterStatus&) = default;
};

// The answer to a check request.
struct CheckReply {
  enum class Kind : std::uint32_t { up_to_date = 0, unavailable = 1, failed = 2, ready = 3, manual = 4 };
  Kind kind = Kind::failed;
  util::version::Version version;  // ready and manual
  friend bool operator==(const CheckReply&, const CheckReply&) = default;
};

// What the install flow hands finish_install: 0 to 7 by hand with that ManualReason, or one of the named ends.
// Any other value is no defined end and keeps the candidate, as kept does.
enum class InstallEnd : std::uint8_t { kept = 8, released = 9, discarded = 11 };
constexpr InstallEnd by_hand(ManualReason reason) { return static_cast<InstallEnd>(reason); }

// What the machine tells the app side; the app shows it in the language handed over with it.
struct UpdateNotice {
  enum class Kind : std::uint8_t { check_failed, update_ready };
  Kind kind = Kind::check_failed;
  std::string version;  // update_ready: "major.minor.patch"
  friend bool operator==(const UpdateNotice&, const UpdateNotice&) = default;
};

}  // namespace desktop_core::updater::machine
