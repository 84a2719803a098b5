// vq_secret_mover: moves one file's secret into the session's Secret Service (DBUS_SESSION_BUS_ADDRESS), as the
// program does when it first finds one, and stops for good after one step of the move: it writes "at <step>" on
// standard error and waits there to be killed.
//
//   vq_secret_mover credential|key <file> read|stored|verified|removed
//
// Exit code 1 when the move failed before that step, 2 for another command line.

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "shell/platform/linux/secret_service.hpp"

namespace ss = velquarin_desktop_lib::platform::linux_ports::secret_service;

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string_view kind = argv[1];
  const std::string_view stop = argv[3];
  const char* names[] = {"read", "stored", "verified", "removed"};
  const ss::MoveHook hook = [&](ss::MoveStep step) {
    const char* name = names[static_cast<int>(step)];
    if (stop != name) return;
    std::fprintf(stderr, "at %s\n", name);
    std::fflush(stderr);
    for (;;) ::pause();
  };
  if (kind == "credential") return ss::move_credential_file(argv[2], hook) ? 0 : 1;
  if (kind == "key") return ss::move_key_file(argv[2], hook) ? 0 : 1;
  return 2;
}
