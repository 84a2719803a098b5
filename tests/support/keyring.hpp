#pragma once

// A Secret Service of the test's own, as a desktop session has one: a dbus-daemon listening in a folder of its own
// (it starts no service by itself) and a gnome-keyring-daemon on it whose login keyring, the default one, is made
// and unlocked with a password of the test's own, its files in the same folder. Both end when the object goes (and
// with the test's process, should it die).
//
//   vq_test::Keyring keyring;
//   ASSERT_EQ(keyring.error(), "");
//   ... DBUS_SESSION_BUS_ADDRESS=keyring.address() ...
//
// Not thread-safe: one test thread drives it.

#include <sys/types.h>

#include <string>

#include "tests/support/temp_dir.hpp"

namespace vq_test {

class Keyring {
 public:
  // with_default_keyring false: the service runs without a login keyring, so no collection answers to "default".
  explicit Keyring(bool with_default_keyring = true);
  ~Keyring();
  Keyring(const Keyring&) = delete;
  Keyring& operator=(const Keyring&) = delete;

  // Empty once the bus and the service are up; otherwise what failed.
  const std::string& error() const { return error_; }
  const std::string& address() const { return address_; }

  // Ends the keyring's daemon and leaves the bus, as a service that goes away while the session runs.
  void stop_service();
  // Starts it again over the same keyring files; false (the reason in error()) when it does not come up.
  bool start_service();

 private:
  TempDir dir_;
  bool with_default_keyring_;
  pid_t bus_ = -1;
  pid_t service_ = -1;
  std::string address_;
  std::string error_;
};

}  // namespace vq_test
