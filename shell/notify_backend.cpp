/*
 * Turns notice requests into desktop toasts and carries each toast's outcome back to the retained
 * set. A request enters through show(request), which hands the set, the click sink and the backend
 * itself to show_notice; show(notice, token) cleans the texts and queues a toast whose handler
 * calls settle with that same token. set_ and clicks_ serve both directions. A backend built
 * without a presenter has no queue and answers unsupported.
 */
#include "shell/notify_backend.hpp"

#include <utility>

#include "core/log/log.hpp"

namespace velquarin_desktop_lib::notify_backend {

namespace n = desktop_core::notify;
namespace toasts = platform::linux_ports::notify;

namespace {

// One UTF-8 sequence at the front of `text`: its code point and length, or none for a byte that starts no
// well-formed sequence.
struct Decoded {
  char32_t point;
  std::size_t length;
};
// Precondition: `text` is not empty, since the lead byte is read unchecked.
std::optional<Decoded> decode(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return Decoded{lead, 1};
  std::size_t length = 0;
  char32_t point = 0;
  // The smallest code point that needs this length; anything below it is an overlong form, so C0
  // 80 (point 0, least 0x80) is rejected.
  char32_t least = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, point = lead & 0x1F, least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, point = lead & 0x0F, least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, point = lead & 0x07, least = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() < length) return std::nullopt;
  // Each continuation byte adds six bits: E2 80 A8 goes 0x2, 0x80, 0x2028.
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    point = (point << 6) | (byte(i) & 0x3F);
  }
  if (point < least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return std::nullopt;
  return Decoded{point, length};
}

bool becomes_space(char32_t c) { return c == U'\t' || c == U'\n' || c == U'\r' || c == 0x2028 || c == 0x2029; }

// Tab, line feed and carriage return fall in the first range too, so callers must test
// becomes_space first or those would vanish.
bool dropped(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200B || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x206F) ||
         c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) || (c >= 0xE0000 && c <= 0xE007F);
}

}  // namespace

std::string sanitize_notice_text(std::string_view text, std::size_t cap) {
  std::string out;
  std::size_t kept = 0;
  while (!text.empty() && kept < cap) {
    const std::optional<Decoded> one = decode(text);
    // A malformed sequence costs one byte, not its announced length, so decoding resumes at the
    // very next byte and valid text after it survives.
    const std::size_t length = one ? one->length : 1;
    if (one && becomes_space(one->point)) {
      out.push_back(' ');
      ++kept;
    } else if (one && !dropped(one->point)) {
      out.append(text.substr(0, length));
      ++kept;
    }
    text.remove_prefix(length);
  }
  return out;
}

std::shared_ptr<NotifyBackend> NotifyBackend::create(
    std::string app_id, std::shared_ptr<toasts::ToastPresenter> presenter,
    desktop_core::util::service::Service<n::retention::ClickSink> clicks, toasts::ThreadStarter start_thread) {
  std::unique_ptr<toasts::ToastQueue> queue;
  if (presenter) {
    queue = std::make_unique<toasts::ToastQueue>(std::move(app_id), std::move(presenter), std::move(start_thread));
  }
  return std::make_shared<NotifyBackend>(std::move(queue), std::move(clicks));
}

// Public because make_shared calls it. An instance that no shared_ptr owns has an empty
// weak_from_this(), so its toast outcomes would be ignored.
NotifyBackend::NotifyBackend(std::unique_ptr<toasts::ToastQueue> queue,
                             desktop_core::util::service::Service<n::retention::ClickSink> clicks)
    : queue_(std::move(queue)), clicks_(std::move(clicks)) {}

void NotifyBackend::show(const desktop_core::app::effects::NoticeRequest& request, std::string_view language) {
  VQ_INFO(kLogTarget, "a notice is shown", {"body", n::notice_body_key(request)}, {"language", language});
  n::retention::show_notice(set_, *this, *clicks_, request, language);
}

std::optional<n::NotifyFailure> NotifyBackend::show(const n::Notice& notice, std::uint64_t token) {
  if (!queue_) {
    VQ_INFO(kLogTarget, "no notification centre for this build; the notice is only logged");
    return n::NotifyFailure::unsupported;
  }
  toasts::Toast toast{sanitize_notice_text(notice.title, kTitleCap), sanitize_notice_text(notice.body, kBodyCap)};
  // Holds the backend weakly: a pending toast doesn't keep it alive, and an outcome that comes
  // after its end is ignored.
  auto handler = [backend = weak_from_this(), token](std::uint8_t outcome) {
    const auto held = backend.lock();
    if (!held) return;
    // Keeps an exception from settling out of the code that invokes the handler.
    try {
      held->settle(token, static_cast<n::Outcome>(outcome));
    } catch (...) {
      VQ_ERROR(kLogTarget, "settling a notification panicked");
    }
  };
  // None means success here; any submit result other than kQueued becomes refused.
  if (queue_->submit(std::move(toast), std::move(handler)) == toasts::kQueued) return std::nullopt;
  return n::NotifyFailure::refused;
}

void NotifyBackend::withdraw(std::uint64_t) {
  // A toast on screen is not taken back.
  VQ_DEBUG(kToastTarget, "a withdrawn toast stays in the Action Center");
}

void NotifyBackend::settle(std::uint64_t token, n::Outcome outcome) {
  n::retention::settle(set_, *clicks_, token, outcome);
}

}  // namespace velquarin_desktop_lib::notify_backend
