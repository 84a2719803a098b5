/*
 * Pins the display text of secret store errors, built through the error type's factory functions.
 * A vault error is quoted whole inside the outer sentence, so its kind and OS code stay visible. A
 * config store error shows only a fixed sentence, and its cause has to be read from the error
 * object.
 */
#include "core/store/secrets_error.hpp"

#include <gtest/gtest.h>

namespace secrets = desktop_core::store::secrets;
namespace vault = desktop_core::store::os_vault;
using secrets::SecretError;

TEST(SecretErrorText, EmbedsTheVaultErrorWholeAndHidesTheStoreError) {
  const vault::VaultError no_entry{vault::VaultErrorKind::NoEntry, std::nullopt};
  // With an OS code the text gains a suffix, here "(os code 5)"; the nullopt above leaves it out.
  const vault::VaultError no_access{vault::VaultErrorKind::NoStorageAccess, 5};
  EXPECT_EQ(no_entry.display(), "secret vault: no entry");
  EXPECT_EQ(no_access.display(), "secret vault: no storage access (os code 5)");
  EXPECT_EQ(SecretError::blocked(no_access).display(),
            "secret vault is blocked: secret vault: no storage access (os code 5)");
  EXPECT_EQ(SecretError::vault_failed(no_entry).display(), "secret vault operation failed: secret vault: no entry");

  using desktop_core::store::config_store::ConfigStoreError;
  auto store = SecretError::store_failed(ConfigStoreError{ConfigStoreError::Case::TooLarge, "config.json", {}, {}});
  EXPECT_EQ(store.display(), "config store failed");
  ASSERT_TRUE(store.store.has_value());  // kept as the source
  EXPECT_EQ(store.store->error, ConfigStoreError::Case::TooLarge);

  // The code 65538 does not show in the text.
  EXPECT_EQ(SecretError::random_source(65538).display(), "random source unavailable");
  EXPECT_EQ(SecretError::of(SecretError::Case::CorruptRecord).display(), "vault record is malformed");
  EXPECT_EQ(SecretError::of(SecretError::Case::Encode).display(), "vault record could not be encoded");
  EXPECT_EQ(SecretError::of(SecretError::Case::MigrationVerifyFailed).display(),
            "migrated secret did not read back equal");
}
