#pragma once

// The dialog presence: on a platform whose application icon must be visible while a native dialog is up, the
// dialogs hold it around every dialog (a hold shows the icon; a delayed release hides it unless a later hold came
// meanwhile). The shell builds it without a platform icon port, as on Windows: both operations change nothing on
// screen, and no dialog depends on them. Shared; any thread.

#include <chrono>

namespace velquarin_desktop_lib::dock {

class DockPresence {
 public:
  virtual ~DockPresence() = default;
  virtual void hold() {}
  virtual void release_after(std::chrono::nanoseconds /*delay*/) {}
};

}  // namespace velquarin_desktop_lib::dock
