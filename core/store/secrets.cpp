/*
 * Hands out one auth token per store, creating, protecting or moving it as needed. A SecretMode
 * decides the path: in keystore mode the vault holds the token and a copy in the config is
 * migrated and then removed, in fallback mode the config holds it in protected form, and in
 * blocked mode requests fail. Token requests and mode changes check the lock order first and then
 * hold the store's mutex throughout, so the private steps rely on it being held. Flags set by a
 * failed migration steer later reads toward the plaintext copy.
 */
#include "core/store/secrets.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "core/json/reader.hpp"
#include "core/log/log.hpp"

namespace desktop_core::store::secrets {

namespace {

using os_vault::OsVault;
using os_vault::VaultError;
using os_vault::VaultErrorKind;
using os_vault::VaultRecord;
using util::secret::SecretBytes;

std::atomic<bool> g_keystore_warning_logged{false};

SecretError blocked(VaultError e) { return SecretError{SecretError::Case::Blocked, e, std::nullopt, 0}; }
SecretError vault_failed(VaultError e) { return SecretError{SecretError::Case::Vault, e, std::nullopt, 0}; }
SecretError simple(SecretError::Case c) { return SecretError{c, std::nullopt, std::nullopt, 0}; }
VaultError invalid() { return VaultError{VaultErrorKind::Invalid, std::nullopt}; }

// The secrets store's lock comes first; taking it under a config store's lock would invert the order, and the
// config operations inside would deadlock on the lock this thread holds. Checked in every build: such a caller is
// a fault of the program, and ending at once with its reason beats a hang. Written straight to standard error,
// as a log call must not be made with a lock held.
void check_lock_order(const char* operation) {
  if (!config_store::lock_held_by_this_thread()) return;
  std::fprintf(stderr,
               "secrets: %s called with a config store lock held; the lock order is the secrets store's, then the "
               "config store's\n",
               operation);
  std::abort();
}

bool usable_bytes(const SecretBytes& bytes) {
  return json::is_valid_utf8(bytes.view()) && config_store::is_usable_token(bytes.view());
}

}  // namespace

SecretMode SecretMode::keystore(OsVault vault) {
  SecretMode m;
  m.kind_ = Kind::Keystore;
  m.vault_ = std::make_shared<const OsVault>(std::move(vault));
  return m;
}

SecretMode SecretMode::plaintext_fallback() { return SecretMode{}; }

SecretMode SecretMode::blocked(VaultError error) {
  SecretMode m;
  m.kind_ = Kind::Blocked;
  m.error_ = error;
  return m;
}

// Only Unsupported leads to plaintext. Any other failure blocks, so a keystore that is merely
// failing for now does not cause secrets to be written to the config.
SecretMode SecretMode::from_open(std::expected<OsVault, os_vault::OpenError> opened) {
  if (opened) return keystore(std::move(*opened));
  if (std::holds_alternative<os_vault::Unsupported>(opened.error())) return plaintext_fallback();
  return blocked(std::get<VaultError>(opened.error()));
}

bool is_token_form(std::string_view text) {
  if (text.size() != 2 * kTokenBytes) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Tries the protected form first: base64, then unprotect, then the usability check, and a failure
// at any step falls through to the clear form. was_clear tells token_in_fallback that the copy
// still has to be rewritten in protected form.
std::optional<RecoveredToken> recover_fallback(data_protection::DataProtector* protector, std::string_view stored) {
  if (protector != nullptr) {
    if (auto blob = data_protection::from_base64(stored)) {
      auto opened = protector->unprotect(*blob);
      util::secret::wipe(blob->data(), blob->size());
      if (opened && usable_bytes(*opened)) return RecoveredToken{std::move(*opened), false};
    }
  }
  // A clear copy, as older files hold it, is taken only in the token's own form: protected text that no longer
  // opens (a profile moved to another user) also looks like printable text and must not pass for the token.
  if (is_token_form(stored)) return RecoveredToken{SecretBytes(stored), true};
  return std::nullopt;
}

// keystore_built_ is true for a blocked start as well as a keystore one, so neither can later be
// switched to plaintext. It is read from initial before apply_mode moves that away, and apply_mode
// runs last because it needs service_.
SecretStore::SecretStore(SecretMode initial, std::shared_ptr<config_store::ConfigStore> config, std::string record_id,
                         std::string_view service, std::shared_ptr<const util::ids::RandomSource> random,
                         std::shared_ptr<data_protection::DataProtector> protector)
    : config_(std::move(config)),
      record_id_(std::move(record_id)),
      service_(os_vault::check_service_name(service)),
      random_(std::move(random)),
      protector_(std::move(protector)),
      keystore_built_(initial.kind() != SecretMode::Kind::PlaintextFallback) {
  apply_mode(std::move(initial));
}

SecretMode::Kind SecretStore::mode_kind() const {
  std::lock_guard lock(mutex_);
  return mode_.kind();
}

// Needs mutex_ held, except from the constructor. A refused service name overrides the requested
// mode, even the fallback, and this comes before the warning so that no fallback is announced that
// does not take effect.
void SecretStore::apply_mode(SecretMode mode) {
  if (!service_) mode = SecretMode::blocked(service_.error());
  if (mode.kind() == SecretMode::Kind::PlaintextFallback && !g_keystore_warning_logged.exchange(true)) {
    VQ_WARN(kLogTarget, "the OS keystore is not available; secrets are kept in config.json");
  }
  mode_ = std::move(mode);
}

// A store that began in keystore mode and is handed the fallback becomes blocked with Invalid; a
// later keystore mode is accepted again. A store that began in fallback may move both ways, as
// keystore_built_ is not changed here.
void replace_mode(SecretStore& store, SecretMode mode) {
  check_lock_order("replace_mode");
  log::Span span(log::Level::INFO, kLogTarget, "replace_mode");
  std::lock_guard lock(store.mutex_);
  if (mode.kind() == SecretMode::Kind::PlaintextFallback && store.keystore_built_) {
    VQ_WARN(kLogTarget,
            "the plaintext fallback was refused for a keystore-built secret store; the keystore is blocked until "
            "the next replacement");
    mode = SecretMode::blocked(invalid());
  }
  store.apply_mode(std::move(mode));
}

// The mutex stays held from the mode check to the result; otherwise two first callers could each
// create a token, and one would hold a value that the other had overwritten.
std::expected<SecretBytes, SecretError> ws_auth_token(SecretStore& store) {
  check_lock_order("ws_auth_token");
  log::Span span(log::Level::INFO, kLogTarget, "ws_auth_token");
  std::lock_guard lock(store.mutex_);
  switch (store.mode_.kind()) {
    case SecretMode::Kind::Blocked:
      return std::unexpected(blocked(*store.mode_.error()));
    case SecretMode::Kind::PlaintextFallback:
      return store.token_in_fallback();
    case SecretMode::Kind::Keystore:
      break;
  }
  if (!store.service_ || !store.mode_.vault()) return std::unexpected(blocked(invalid()));
  return store.token_in_keystore(*store.mode_.vault());
}

std::expected<SecretBytes, SecretError> SecretStore::new_ws_token() const {
  auto token = util::ids::random_hex(*random_, kTokenBytes);
  if (!token) return std::unexpected(SecretError{SecretError::Case::RandomSource, std::nullopt, std::nullopt,
                                                 token.error()});
  return std::move(*token);
}

// Without a protector this fails rather than writing the token in clear.
std::expected<void, SecretError> SecretStore::write_fallback(const SecretBytes& token) {
  if (!protector_) {
    return std::unexpected(vault_failed(VaultError{VaultErrorKind::PlatformFailure, std::nullopt}));
  }
  auto blob = protector_->protect(token.bytes());
  if (!blob) return std::unexpected(vault_failed(VaultError{VaultErrorKind::PlatformFailure, blob.error()}));
  const std::string text = data_protection::to_base64(*blob);
  auto written = config_store::set_plaintext_ws_token(*config_, text);
  if (!written) return std::unexpected(SecretError{SecretError::Case::Store, std::nullopt, std::move(written.error()), 0});
  return {};
}

std::expected<SecretBytes, SecretError> SecretStore::token_in_fallback() {
  auto stored = config_->plaintext_ws_token();
  std::optional<RecoveredToken> recovered;
  if (stored) recovered = recover_fallback(protector_.get(), stored->view());
  if (recovered && !recovered->was_clear) return std::move(recovered->token);
  SecretBytes token;
  if (recovered) {
    // A clear copy is written back in protected form before it is answered.
    token = std::move(recovered->token);
  } else {
    if (stored) {
      VQ_WARN(kLogTarget, "the stored fallback token could not be read; a new token replaces it");
    }
    auto made = new_ws_token();
    if (!made) return std::unexpected(std::move(made.error()));
    token = std::move(*made);
  }
  // A token that could not be saved is not handed out: the next call would find no copy of a new
  // one and make a different token.
  if (auto written = write_fallback(token); !written) {
    token.wipe();
    return std::unexpected(std::move(written.error()));
  }
  return token;
}

std::expected<SecretBytes, SecretError> SecretStore::create_vault_token(const OsVault& vault,
                                                                        const VaultRecord& record) const {
  auto token = new_ws_token();
  if (!token) return std::unexpected(std::move(token.error()));
  if (auto set = vault.set(record, token->bytes()); !set) {
    token->wipe();
    return std::unexpected(vault_failed(set.error()));
  }
  return std::move(*token);
}

// Returns moved when the vault copy read back equal, nothing_written when the vault refused the
// write, and an error when the copy could not be verified. Only moved allows the caller to remove
// the plaintext.
std::expected<SecretStore::Moved, SecretError> SecretStore::migrate_plaintext(const OsVault& vault,
                                                                              const VaultRecord& record,
                                                                              const SecretBytes& token) {
  if (auto set = vault.set(record, token.bytes()); !set) {
    // From now on token_in_keystore answers from the plaintext copy without trying the write again
    // while the vault has no record.
    vault_write_failed_ = true;
    if (!move_failure_reported_) {
      move_failure_reported_ = true;
      const std::string text = set.error().display();
      VQ_WARN(kLogTarget, "moving a plaintext secret into the OS keystore failed; kept in config.json",
              {"record", os_vault::record_kind_name(record.kind)}, {"error", text});
    }
    return Moved::nothing_written;
  }
  auto back = vault.get(record);
  if (back && *back && util::secret::equal_bytes((*back)->bytes(), token.bytes())) {
    (*back)->wipe();
    return Moved::moved;
  }
  if (back && *back) (*back)->wipe();
  vault_write_failed_ = true;
  // This call fails, but the next can still answer from plaintext: after a successful rollback the
  // vault has no record and vault_write_failed_ skips the move; if the rollback failed,
  // rollback_failed_ keeps the doubtful vault copy from being used.
  const bool rolled_back = vault.remove(record).has_value();
  if (!rolled_back) rollback_failed_ = true;
  VQ_WARN(kLogTarget, "a moved secret did not read back equal; plaintext kept",
          {"record", os_vault::record_kind_name(record.kind)}, {"rolled_back", rolled_back});
  return std::unexpected(simple(SecretError::Case::MigrationVerifyFailed));
}

// Takes the text as stored in the config, not the recovered token. A failure is only logged, once,
// because the token is already in the vault; the next read finds the copy again and retries.
void SecretStore::scrub_ws_token(const SecretBytes& stored) {
  auto scrubbed = config_store::update_scrubbed(*config_, stored.bytes());
  if (!scrubbed && !removal_failure_reported_) {
    removal_failure_reported_ = true;
    const std::string text = scrubbed.error().display();
    VQ_WARN(kLogTarget, "removing plaintext from config.json failed; retried on the next read", {"error", text});
  }
}

std::expected<SecretBytes, SecretError> SecretStore::token_in_keystore(const OsVault& vault) {
  const VaultRecord record = VaultRecord::make(vault.service(), os_vault::RecordKind::WsToken, record_id_);
  auto got = vault.get(record);
  // A failed read ends here even when a plaintext copy exists; treating it as a missing entry
  // could overwrite a good vault record.
  if (!got) return std::unexpected(vault_failed(got.error()));
  auto stored = config_->plaintext_ws_token();
  std::optional<RecoveredToken> plaintext;
  if (stored) plaintext = recover_fallback(protector_.get(), stored->view());

  if (!*got) {
    if (plaintext) {
      if (vault_write_failed_) return std::move(plaintext->token);
      auto moved = migrate_plaintext(vault, record, plaintext->token);
      if (!moved) return std::unexpected(std::move(moved.error()));
      if (*moved == Moved::moved) scrub_ws_token(*stored);
      return std::move(plaintext->token);
    }
    auto created = create_vault_token(vault, record);
    if (!created) return std::unexpected(std::move(created.error()));
    if (stored) scrub_ws_token(*stored);
    return created;
  }

  SecretBytes value = std::move(**got);
  // The vault copy comes from a migration that failed to verify and could not be undone, so
  // plaintext is preferred; without it the call fails rather than return a doubtful token.
  if (rollback_failed_) {
    value.wipe();
    if (plaintext) return std::move(plaintext->token);
    return std::unexpected(simple(SecretError::Case::MigrationVerifyFailed));
  }
  SecretBytes token;
  if (usable_bytes(value)) {
    token = std::move(value);
  } else {
    value.wipe();
    auto created = create_vault_token(vault, record);
    if (!created) return std::unexpected(std::move(created.error()));
    token = std::move(*created);
  }
  // The vault's token wins over the config copy, which is removed without comparison; this also
  // retries a scrub that failed earlier.
  if (stored) scrub_ws_token(*stored);
  return token;
}

}  // namespace desktop_core::store::secrets
