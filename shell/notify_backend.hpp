#pragma once

// The notification backend: the notice port the core shows notices through. Each notice is numbered and kept by
// the retained set, its texts cleaned and capped, and handed to the toast queue; a toast's outcome settles its
// token, and a click opens the dashboard at the notice's section through the click sink.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/app/effects/effects.hpp"
#include "core/notify/retention.hpp"
#include "core/util/service.hpp"
#include "shell/platform/linux/notify.hpp"

namespace velquarin_desktop_lib::notify_backend {

inline constexpr std::string_view kLogTarget = "velquarin_desktop_lib::notify_backend";
inline constexpr std::string_view kToastTarget = "velquarin_desktop_lib::notify_backend::toast";
inline constexpr std::size_t kTitleCap = 128;
inline constexpr std::size_t kBodyCap = 512;

// The text as a toast line: tab, line feed, carriage return, U+2028 and U+2029 become a space; other control
// characters, the invisible format characters (bidirectional marks and overrides, zero-width and joiner forms, the
// byte order mark, tag characters) and bytes that are not UTF-8 are dropped. At most `cap` characters are kept;
// dropped ones do not count. Nothing is trimmed.
std::string sanitize_notice_text(std::string_view text, std::size_t cap);

class NotifyBackend final : public desktop_core::app::effects::NoticeBackend,
                            public desktop_core::notify::retention::NoticeShower,
                            public std::enable_shared_from_this<NotifyBackend> {
 public:
  // `presenter` none: a build without a notification centre, which only logs its notices.
  static std::shared_ptr<NotifyBackend> create(
      std::string app_id, std::shared_ptr<platform::linux_ports::notify::ToastPresenter> presenter,
      desktop_core::util::service::Service<desktop_core::notify::retention::ClickSink> clicks,
      platform::linux_ports::notify::ThreadStarter start_thread =
          platform::linux_ports::notify::detached_thread_starter());

  // The notice port.
  void show(const desktop_core::app::effects::NoticeRequest& request, std::string_view language) override;
  // Queues one numbered notice.
  std::optional<desktop_core::notify::NotifyFailure> show(const desktop_core::notify::Notice& notice,
                                                          std::uint64_t token) override;
  void withdraw(std::uint64_t token) override;

  // A toast's outcome.
  void settle(std::uint64_t token, desktop_core::notify::Outcome outcome);
  std::size_t retained() const { return set_.size(); }

  NotifyBackend(std::unique_ptr<platform::linux_ports::notify::ToastQueue> queue,
                desktop_core::util::service::Service<desktop_core::notify::retention::ClickSink> clicks);

 private:
  const std::unique_ptr<platform::linux_ports::notify::ToastQueue> queue_;  // none: no notification centre
  const desktop_core::util::service::Service<desktop_core::notify::retention::ClickSink> clicks_;
  desktop_core::notify::retention::RetainedSet set_;
};

}  // namespace velquarin_desktop_lib::notify_backend
