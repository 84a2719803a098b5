#pragma once

// The notices the core shows (the worker failed, an update was downloaded or not installed, the settings were
// restored, the stored data was damaged): what each one says and where its click leads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/worker/worker_status.hpp"

namespace desktop_core::notify {

// One notice the core asks for. The worker's error code (none: no code) and the update's version travel with the
// kinds that use them.
struct NoticeKind {
  enum class Kind : std::uint8_t {
    worker_status,
    update_downloaded,
    update_error,
    install_cancelled,
    install_failed,
    config_recovered,
    store_damaged,
  };
  Kind kind = Kind::worker_status;
  worker::supervisor::WorkerErrorCode code = worker::supervisor::WorkerErrorCode::none;  // worker_status
  std::string version;                                                                    // update_downloaded

  static NoticeKind worker(worker::supervisor::WorkerErrorCode code) { return {Kind::worker_status, code, {}}; }
  friend bool operator==(const NoticeKind&, const NoticeKind&) = default;
};

// Where a click on the notice leads.
enum class ClickAction : std::uint8_t { reveal_status = 0, reveal_updates = 1, nothing = 3 };

struct Notice {
  std::string title;
  std::string body;
  ClickAction click = ClickAction::nothing;
  friend bool operator==(const Notice&, const Notice&) = default;
};

// What became of a shown notice.
enum class Outcome : std::uint8_t { clicked = 0, dismissed = 1, not_shown = 2 };

// Why a notice was not handed on.
enum class NotifyFailure : std::uint8_t { not_permitted = 0, unsupported = 1, refused = 2 };
std::string_view failure_text(NotifyFailure failure);

// The body's text key of a kind.
std::string_view notice_body_key(const NoticeKind& kind);

// The notice in `language` (with the lookup's fallbacks); the title is always the app's title.
Notice notice_text(const NoticeKind& kind, std::string_view language);

}  // namespace desktop_core::notify
