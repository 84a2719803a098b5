#include "core/app/assembly/ports.hpp"

#include "core/util/service.hpp"

namespace desktop_core::app::assembly {
namespace {

class NullVaultOpener final : public VaultOpener {
 public:
  std::expected<store::os_vault::OsVault, store::os_vault::OpenError> open() override {
    return std::unexpected(store::os_vault::Unsupported{});
  }
};

}  // namespace

using util::service::shared_null;

std::shared_ptr<VaultOpener> VaultOpener::null_object() { return shared_null<VaultOpener, NullVaultOpener>(); }

}  // namespace desktop_core::app::assembly
