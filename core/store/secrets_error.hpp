#pragma once

// The secrets store's error.

#include <cstdint>
#include <optional>
#include <string>

#include "core/store/config_store.hpp"
#include "core/store/os_vault.hpp"

namespace desktop_core::store::secrets {

struct SecretError {
  enum class Case : std::uint8_t {
    Blocked,                // vault: "secret vault is blocked: " + the vault error's text
    Vault,                  // vault: "secret vault operation failed: " + the vault error's text
    Store,                  // store: "config store failed" (the store's error stays the source)
    RandomSource,           // random_code: "random source unavailable"
    CorruptRecord,          // "vault record is malformed"
    Encode,                 // "vault record could not be encoded"
    MigrationVerifyFailed,  // "migrated secret did not read back equal"
  };
  Case error = Case::CorruptRecord;
  std::optional<os_vault::VaultError> vault;
  std::optional<config_store::ConfigStoreError> store;
  std::uint32_t random_code = 0;

  static SecretError blocked(os_vault::VaultError vault) { return {Case::Blocked, vault, std::nullopt, 0}; }
  static SecretError vault_failed(os_vault::VaultError vault) { return {Case::Vault, vault, std::nullopt, 0}; }
  static SecretError store_failed(config_store::ConfigStoreError store) {
    return {Case::Store, std::nullopt, std::move(store), 0};
  }
  static SecretError random_source(std::uint32_t code) { return {Case::RandomSource, std::nullopt, std::nullopt, code}; }
  static SecretError of(Case error) { return {error, std::nullopt, std::nullopt, 0}; }

  std::string display() const;
  // The case name, for debug forms: "Blocked", "Vault", ...
  std::string_view case_name() const;
};

}  // namespace desktop_core::store::secrets
