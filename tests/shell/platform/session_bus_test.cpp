// The program's own session bus: a real dbus-daemon started, told and ended with nothing left, and a daemon that
// tells no address leaving nothing running either.

#include "shell/platform/linux/session_bus.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace {

namespace lp = velquarin_desktop_lib::platform::linux_ports;

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST(PrivateSessionBus, StartsTellsItsAddressAndEndsWithNothingLeft) {
  auto bus = lp::PrivateSessionBus::start();
  ASSERT_TRUE(bus) << "dbus-daemon is part of the test set-up";
  EXPECT_EQ(bus->address().rfind("unix:", 0), 0u) << bus->address();
  const pid_t pid = bus->pid();
  EXPECT_TRUE(alive(pid));
  bus->end();
  EXPECT_FALSE(alive(pid));  // reaped, not a zombie
  bus->end();
}

TEST(PrivateSessionBus, ADaemonThatTellsNoAddressIsNoBus) {
  vq_test::TempDir dir;
  const auto fake = dir / "mute-daemon";
  std::ofstream(fake) << "#!/bin/sh\nexit 0\n";
  ::chmod(fake.c_str(), 0700);
  EXPECT_FALSE(lp::PrivateSessionBus::start(fake.string()));
  EXPECT_FALSE(lp::PrivateSessionBus::start((dir / "missing").string()));
}

}  // namespace
