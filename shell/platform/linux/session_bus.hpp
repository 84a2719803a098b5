#pragma once

// A session bus of the program's own, for a start that finds none. Without one the desktop libraries launch
// their own (an autolaunched bus, the accessibility bus and its registry), which outlive the program. This one is
// the program's child: it is ended when the program ends (and by the kernel when the program dies), and what it
// started goes with it.

#include <sys/types.h>

#include <optional>
#include <string>

namespace velquarin_desktop_lib::platform::linux_ports {

class PrivateSessionBus {
 public:
  // Starts `daemon` (dbus-daemon, looked up on PATH unless absolute) and waits for its address, at most 2 s;
  // none when it cannot be started or tells no address (then nothing is left running).
  static std::optional<PrivateSessionBus> start(const std::string& daemon = "dbus-daemon");

  PrivateSessionBus(PrivateSessionBus&& other) noexcept;
  PrivateSessionBus& operator=(PrivateSessionBus&& other) noexcept;
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;
  ~PrivateSessionBus();  // end()

  const std::string& address() const { return address_; }
  pid_t pid() const { return pid_; }
  // Ends the bus: SIGTERM, then SIGKILL after 1 s; reaps it. The second call does nothing.
  void end();

 private:
  PrivateSessionBus(pid_t pid, std::string address) : pid_(pid), address_(std::move(address)) {}
  pid_t pid_ = -1;
  std::string address_;
};

// For a process that finds no session bus (DBUS_SESSION_BUS_ADDRESS unset): starts one of its own and points
// DBUS_SESSION_BUS_ADDRESS at it, with INFO "no session bus; the program runs one of its own"; none when a bus
// is there, or (WARN "no session bus could be started; the desktop libraries may start their own") when it
// cannot be started. Call before the desktop libraries start, while no other thread reads the environment.
std::optional<PrivateSessionBus> own_session_bus_if_missing();

// Ends the bus and unsets DBUS_SESSION_BUS_ADDRESS, so that a relaunched program starts a bus of its own.
void end_own_session_bus(std::optional<PrivateSessionBus>& bus);

}  // namespace velquarin_desktop_lib::platform::linux_ports
