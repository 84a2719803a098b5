/*
 * Reads the wall clock in milliseconds and assembles the environment that the core's import and
 * data protection run on.
 */
#include "shell/core_context.hpp"

#include <chrono>
#include <limits>

#include "shell/platform/linux/secrets_home.hpp"

namespace velquarin_desktop_lib {

std::uint64_t system_clock_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 counts below zero; cast to unsigned, -1 would become
  // 18446744073709551615.
  if (ms < 0) return 0;
  return static_cast<std::uint64_t>(ms);
}

CoreContext build_core_context(std::filesystem::path data_dir) {
  namespace vault = desktop_core::store::os_vault;
  // Used twice below: the vault's store maker and the protector come from this one object, so both
  // keep to the same home.
  const auto secrets = platform::linux_ports::SecretsHome::of_user();
  CoreContext core{
      .import = {.data_root = std::move(data_dir),
                 .vault = vault::VaultProvider(vault::release_service_name(),
                                               vault::store_factory(secrets->store_maker())),
                 .random = std::make_shared<const desktop_core::util::ids::OsRandom>(),
                 .clock = system_clock_ms,
                 .lock_deadline = std::chrono::seconds(10),
                 .platform = desktop_core::import::journal::Platform::win32},
      .protector = secrets->protector()};
  return core;
}

}  // namespace velquarin_desktop_lib
