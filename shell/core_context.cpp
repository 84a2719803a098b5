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
  namespace vault = desktop_core::store::os_vault;
  return CoreContext{std::move(data_dir), vault::open_os_vault(vault::release_service_name()),
                     std::make_shared<const desktop_core::util::ids::OsRandom>(), system_clock_ms};
}

}  // namespace velquarin_desktop_lib
