#pragma once

// The worker's WebSocket auth token: kept in the credential vault when it is usable, otherwise in config.json's
// wsAuthToken in a form protected for the current user. Made once on first demand; a plaintext copy moves into
// the vault when the vault becomes usable and is then removed from config.json.
//
// Lock order: the secrets store's lock is taken before the config store's (inside the config store's
// operations); nothing takes them the other way round. ws_auth_token and replace_mode check it in every build: called
// on a thread that holds a config store's lock, they end the process with the reason on standard error.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/store/config_store.hpp"
#include "core/store/data_protection.hpp"
#include "core/store/os_vault.hpp"
#include "core/store/secrets_error.hpp"
#include "core/util/ids.hpp"
#include "core/util/secret.hpp"

namespace desktop_core::store::secrets {

inline constexpr std::string_view kLogTarget = "desktop_core::store::secrets";
// The token: 32 random bytes as 64 lower-case hex digits.
inline constexpr std::size_t kTokenBytes = 32;

class SecretMode {
 public:
  enum class Kind : std::uint8_t { Keystore, PlaintextFallback, Blocked };
  static SecretMode keystore(os_vault::OsVault vault);
  static SecretMode plaintext_fallback();
  static SecretMode blocked(os_vault::VaultError error);
  // The mode that an open of the vault gives: opened is Keystore, Unsupported is PlaintextFallback, every other
  // failure is Blocked.
  static SecretMode from_open(std::expected<os_vault::OsVault, os_vault::OpenError> opened);

  Kind kind() const { return kind_; }
  const std::shared_ptr<const os_vault::OsVault>& vault() const { return vault_; }
  const std::optional<os_vault::VaultError>& error() const { return error_; }

 private:
  Kind kind_ = Kind::PlaintextFallback;
  std::shared_ptr<const os_vault::OsVault> vault_;
  std::optional<os_vault::VaultError> error_;
};

// One per profile; thread-safe. Its lock is held for the whole of ws_auth_token and replace_mode.
class SecretStore {
 public:
  // Cannot fail: a refused service name turns the mode into Blocked with the name check's error.
  SecretStore(SecretMode initial, std::shared_ptr<config_store::ConfigStore> config, std::string record_id,
              std::string_view service, std::shared_ptr<const util::ids::RandomSource> random,
              std::shared_ptr<data_protection::DataProtector> protector);
  SecretStore(const SecretStore&) = delete;
  SecretStore& operator=(const SecretStore&) = delete;

  SecretMode::Kind mode_kind() const;

 private:
  friend std::expected<util::secret::SecretBytes, SecretError> ws_auth_token(SecretStore& store);
  friend void replace_mode(SecretStore& store, SecretMode mode);

  void apply_mode(SecretMode mode);  // with mutex_ held (or during construction)
  std::expected<util::secret::SecretBytes, SecretError> token_in_fallback();
  std::expected<util::secret::SecretBytes, SecretError> token_in_keystore(const os_vault::OsVault& vault);
  std::expected<util::secret::SecretBytes, SecretError> new_ws_token() const;
  std::expected<util::secret::SecretBytes, SecretError> create_vault_token(const os_vault::OsVault& vault,
                                                                           const os_vault::VaultRecord& record) const;
  enum class Moved : std::uint8_t { moved, nothing_written };
  std::expected<Moved, SecretError> migrate_plaintext(const os_vault::OsVault& vault,
                                                      const os_vault::VaultRecord& record,
                                                      const util::secret::SecretBytes& token);
  void scrub_ws_token(const util::secret::SecretBytes& stored);
  std::expected<void, SecretError> write_fallback(const util::secret::SecretBytes& token);

  const std::shared_ptr<config_store::ConfigStore> config_;
  const std::string record_id_;
  const std::expected<std::string, os_vault::VaultError> service_;
  const std::shared_ptr<const util::ids::RandomSource> random_;
  const std::shared_ptr<data_protection::DataProtector> protector_;
  const bool keystore_built_;

  mutable std::mutex mutex_;
  // Guarded by mutex_.
  SecretMode mode_;
  bool vault_write_failed_ = false;
  bool rollback_failed_ = false;
  bool move_failure_reported_ = false;
  bool removal_failure_reported_ = false;
};

// The token, made and stored on first demand. Blocks on the vault and on file I/O.
std::expected<util::secret::SecretBytes, SecretError> ws_auth_token(SecretStore& store);
// Installs a new mode; the plaintext fallback is refused for a store built with the keystore.
void replace_mode(SecretStore& store, SecretMode mode);

// The token kept in a stored wsAuthToken value: the protected form, or a clear copy in the token's own form
// (64 lower-case hex digits). Anything else, protected text that no longer opens included, is none.
struct RecoveredToken {
  util::secret::SecretBytes token;
  bool was_clear = false;
};
std::optional<RecoveredToken> recover_fallback(data_protection::DataProtector* protector, std::string_view stored);
// 64 lower-case hex digits.
bool is_token_form(std::string_view text);

}  // namespace desktop_core::store::secrets
