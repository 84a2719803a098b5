// vq_lock_holder DATA_ROOT: takes the import's migration lock under DATA_ROOT, writes "held" and a line feed to
// standard error once it holds it, and keeps it until the process is killed. For tests of what a lock held by
// another process, and the end of that process, mean to a taker.

#include <unistd.h>

#include <cstdio>

#include "core/import/migration_lock.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: vq_lock_holder DATA_ROOT\n", stderr);
    return 2;
  }
  auto lock = desktop_core::import::migration_lock::acquire(argv[1], {}, *desktop_core::rt::steady_clock());
  if (!lock) {
    std::fputs("not held\n", stderr);
    return 1;
  }
  std::fputs("held\n", stderr);
  for (;;) ::pause();
}
