// The program's entry: the command line and the exit code.

#include "core/ipc/heap.hpp"
#include "shell/entry.hpp"
#include "shell/platform/gtk/gtk_shell.hpp"

int main(int argc, char** argv) {
  // First, while the process has one thread: large blocks go back to the system when freed.
  desktop_core::ipc::heap::return_large_blocks();
  velquarin_desktop_lib::ArgList args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return velquarin_desktop_lib::run_guarded(args, velquarin_desktop_lib::platform::gtk::factory(),
                                           velquarin_desktop_lib::platform::gtk::linked_engine_version);
}
