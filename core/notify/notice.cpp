/*
 * Turns a notice kind into what the user sees and what a click does. notice_text looks up the
 * title and the body in the given language, taking the body's key from notice_body_key, and adds
 * the action chosen by click_action. Nothing here keeps state, so the result depends only on the
 * arguments and the text lookup.
 */
#include "core/notify/notice.hpp"

#include "core/i18n/lookup.hpp"

namespace desktop_core::notify {

namespace sv = worker::supervisor;

std::string_view failure_text(NotifyFailure failure) {
  switch (failure) {
    case NotifyFailure::not_permitted: return "notifications are not permitted by the user";
    case NotifyFailure::unsupported: return "notifications are not supported in this build or environment";
    case NotifyFailure::refused: return "the platform refused the notification";
  }
  // Reached only by a value outside the enumeration, which is reported as a refusal.
  return "the platform refused the notification";
}

std::string_view notice_body_key(const NoticeKind& kind) {
  using Kind = NoticeKind::Kind;
  switch (kind.kind) {
    case Kind::worker_status:
      switch (kind.code) {
        case sv::WorkerErrorCode::port_in_use: return "desktop.ux.errorPortInUse";
        case sv::WorkerErrorCode::crash_loop: return "desktop.ux.errorCrashed";
        // Covers every other code, including none, so a worker notice always has a body.
        default: return "desktop.ux.errorStartFailed";
      }
    case Kind::update_downloaded: return "desktop.notification.update_downloaded_review";
    case Kind::update_error: return "desktop.update.error.generic";
    case Kind::install_cancelled: return "desktop.notification.update_install_cancelled";
    case Kind::install_failed: return "desktop.notification.update_install_failed";
    case Kind::config_recovered: return "desktop.notification.config_recovered";
    case Kind::store_damaged: return "desktop.notification.store_damaged";
  }
  return "desktop.ux.errorStartFailed";
}

namespace {

// Picks the click's target from the kind alone. Failed or cancelled updates and damaged storage
// fall to the default, so clicking them opens nothing; a new kind does too until it is listed.
ClickAction click_action(NoticeKind::Kind kind) {
  using Kind = NoticeKind::Kind;
  switch (kind) {
    case Kind::worker_status:
    case Kind::config_recovered: return ClickAction::reveal_status;
    case Kind::update_downloaded: return ClickAction::reveal_updates;
    default: return ClickAction::nothing;
  }
}

}  // namespace

Notice notice_text(const NoticeKind& kind, std::string_view language) {
  Notice notice;
  notice.title = std::string(i18n::lookup(language, "desktop.title"));
  const std::string_view key = notice_body_key(kind);
  // Only this body is filled with a version; the other kinds ignore the field.
  notice.body = kind.kind == NoticeKind::Kind::update_downloaded
                    ? i18n::lookup_and_fill(language, key, {{"version", kind.version}})
                    : std::string(i18n::lookup(language, key));
  notice.click = click_action(kind.kind);
  return notice;
}

}  // namespace desktop_core::notify
