// The program's entry: the command line, the exit code, and the panic that escapes the main thread.

#include <cstdio>

#include "core/log/log.hpp"
#include "shell/entry.hpp"
#include "shell/platform/gtk/gtk_shell.hpp"

int main(int argc, char** argv) {
  velquarin_desktop_lib::ArgList args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  try {
    return velquarin_desktop_lib::run(args, velquarin_desktop_lib::platform::gtk::factory());
  } catch (...) {
    // The panic line, when logging is set up; the exception's message is never written.
    desktop_core::log::report_panic();
    std::fflush(stderr);
    return 101;
  }
}
