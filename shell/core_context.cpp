#include "shell/core_context.hpp"

#include <limits>

namespace velquarin_desktop_lib {

std::uint64_t system_clock_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  if (ms < 0) return 0;
  return static_cast<std::uint64_t>(ms);
}

CoreContext core_context(std::filesystem::path data_dir) {
  CoreContext c;
  c.data_dir = std::move(data_dir);
  c.clock = system_clock_ms;
  return c;
}

}  // namespace velquarin_desktop_lib
