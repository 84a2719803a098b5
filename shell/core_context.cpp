#include "shell/core_context.hpp"

#include <limits>

#include "shell/platform/linux/secrets_home.hpp"

namespace velquarin_desktop_lib {

std::uint64_t system_clock_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  if (ms < 0) return 0;
  return static_cast<std::uint64_t>(ms);
}

CoreContext core_context(std::filesystem::path data_dir) {
  namespace vault = desktop_core::store::os_vault;
  const auto secrets = platform::linux_ports::SecretsHome::of_user();
  CoreContext core{std::move(data_dir),
                   vault::VaultProvider(vault::release_service_name(), vault::store_factory(secrets->store_maker())),
                   secrets->protector(), std::make_shared<const desktop_core::util::ids::OsRandom>(),
                   system_clock_ms};
  return core;
}

}  // namespace velquarin_desktop_lib
