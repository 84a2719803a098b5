// The program's entry: the command line and the exit code.

#include "shell/entry.hpp"
#include "shell/platform/gtk/gtk_shell.hpp"

int main(int argc, char** argv) {
  velquarin_desktop_lib::ArgList args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return velquarin_desktop_lib::run_guarded(args, velquarin_desktop_lib::platform::gtk::factory());
}
