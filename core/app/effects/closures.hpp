#pragma once

// The small jobs the app runs on the blocking pool for dialogs and the updater's held candidate. Each owns its
// inputs; the ports are the shell's.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/app/windows/dialogs.hpp"
#include "core/util/version.hpp"

namespace desktop_core::app::effects {

using windows::DialogPort;

// The first-run intro: one information dialog with the three texts the caller looked up, its button labelled.
void intro_dialog(DialogPort& dialogs, const std::string& title, const std::string& body, const std::string& button);

// What the notice click needs: the notification's language (none: the stored one) and the dashboard.
class NoticeClickPort {
 public:
  virtual ~NoticeClickPort() = default;
  virtual std::optional<std::string> notification_language() = 0;
  virtual std::string stored_language() = 0;
  virtual void open_dashboard(std::uint8_t kind, const std::string& language) = 0;
};
// Kinds 0 and 1 open the dashboard with that kind; other kinds do nothing.
void notice_click(NoticeClickPort& port, std::uint8_t kind);

// The updater backend's held candidate.
class HeldCandidatePort {
 public:
  virtual ~HeldCandidatePort() = default;
  virtual std::optional<util::version::Version> held_version() = 0;
  virtual void discard_held() = 0;
};
// The held version when one is held and newer than the running one (major, then minor, then patch); otherwise
// the backend discards it and none is answered.
std::optional<util::version::Version> held_candidate_check(HeldCandidatePort& backend,
                                                           const util::version::Version& running);

}  // namespace desktop_core::app::effects
