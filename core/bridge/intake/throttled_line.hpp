#pragma once

// A warning line of its own call site with its own throttle, for shared code that writes a line whose text its
// caller chooses: each bridge keeps one of these per line, so the lines of two bridges never hold each other back.
//
//   constinit intake::ThrottledLine kDuplicate{{log::Level::WARN, kLogTarget, __FILE__, __LINE__},
//                                              "duplicate tts token request id dropped"};
//   kDuplicate.warn(*clock);

#include <string_view>

#include "core/bridge/log_throttle.hpp"
#include "core/log/log.hpp"
#include "core/rt/clock.hpp"

namespace desktop_core::bridge::intake {

struct ThrottledLine {
  log::CallSite site;
  std::string_view message;
  LogThrottle throttle{};

  // Writes the line with the field suppressed, unless the throttle holds it back.
  void warn(const rt::Clock& clock) {
    if (auto admitted = throttle.admit(clock)) log::event(site, message, {{"suppressed", admitted->suppressed()}});
  }
};

}  // namespace desktop_core::bridge::intake
