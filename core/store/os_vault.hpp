#pragma once

// The credential vault: small secret records (the worker's auth token above all) kept in the platform's credential
// store under the build's service name, as "<service>.<record name>".

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/store/credential_store.hpp"
#include "core/util/secret.hpp"

namespace desktop_core::store::os_vault {

inline constexpr std::string_view kLogTarget = "desktop_core::store::os_vault";

// The store's failure cases under their own numbers, then the vault's own.
#define VQ_VAULT_ERROR_ENUMERATOR(name) name,
enum class VaultErrorKind : std::uint8_t {
  VQ_STORE_ERROR_CASES(VQ_VAULT_ERROR_ENUMERATOR)
  Unknown,
  Io,
  WrongService,
};
#undef VQ_VAULT_ERROR_ENUMERATOR

// "no storage access", "platform failure", ...
std::string_view kind_text(VaultErrorKind kind);
// The case name: "NoStorageAccess", ...
std::string_view kind_name(VaultErrorKind kind);

struct VaultError {
  VaultErrorKind kind;
  std::optional<std::uint32_t> os_code;

  // "secret vault: <kind text>", and " (os code N)" when there is a code.
  std::string display() const;
  // "VaultError { kind: Invalid, os_code: None }" style, for log fields that want the case.
  std::string debug() const;
  // Maps a store failure; the store error's secret bytes are wiped as it goes.
  static VaultError from_store_error(credential_store::StoreError&& error);

  friend bool operator==(const VaultError&, const VaultError&) = default;
};

// The Windows code named by a platform error text, when it names one.
std::optional<std::uint32_t> code_from_platform_text(std::string_view text);

enum class RecordKind : std::uint8_t { WsToken, Probe, ImportCheck };
// "ws-token/", "probe/", "import-check/".
std::string_view record_prefix(RecordKind kind);
// "ws-token", "probe", "import-check".
std::string_view record_log_name(RecordKind kind);
// "WsToken", "Probe", "ImportCheck".
std::string_view record_kind_name(RecordKind kind);

struct VaultRecord {
  std::string service;
  std::string name;  // the kind's prefix and an id
  RecordKind kind;

  static VaultRecord make(std::string_view service, RecordKind kind, std::string_view id);
};

// The service name rule: the release name, the dev name, or the release name + ".test-" and one or more of
// [0-9a-f-]. A refusal is kind Invalid without a code.
std::expected<std::string, VaultError> check_service_name(std::string_view name);
// "app.velquarin.desktop".
std::string release_service_name();

// The modifiers every store is made with: prefix "", divider ".", suffix "".
credential_store::Modifiers vault_modifiers();
// "Local".
inline constexpr std::string_view kPersistence = "Local";

// The vault cannot serve records on this system.
struct Unsupported {
  friend bool operator==(const Unsupported&, const Unsupported&) = default;
};
using OpenError = std::variant<VaultError, Unsupported>;

// Creates the configured store on demand: the platform's own, or another maker (tests).
using StoreFactory = std::function<std::expected<std::shared_ptr<credential_store::CredentialStore>,
                                                 credential_store::StoreError>()>;
// The platform store factory: each call builds the store with vault_modifiers().
StoreFactory store_factory();
// A factory over another maker.
StoreFactory store_factory(credential_store::StoreMaker maker);

enum class ProbeAnswer : std::uint8_t { works, unsupported, failed };
struct ProbeResult {
  ProbeAnswer answer;
  std::optional<VaultError> error;  // for failed
};
// Reads the record "probe/<id>"; a value or no entry is works, NoDefaultStore and NotSupportedByStore are
// unsupported, every other failure is failed. Writes nothing.
ProbeResult probe_entry(credential_store::CredentialStore& store, std::string_view service, std::string_view probe_id);

// An opened vault: the checked service name and the shared store. Copies share the store. Thread-safe.
class OsVault {
 public:
  // Checks the name, builds the store through the factory, probes it.
  static std::expected<OsVault, OpenError> open(std::string_view service, std::string_view probe_id);
  static std::expected<OsVault, OpenError> open(std::string_view service, std::string_view probe_id,
                                                const StoreFactory& factory);

  const std::string& service() const { return service_; }

  // The value, or none when there is no such credential.
  std::expected<std::optional<util::secret::SecretBytes>, VaultError> get(const VaultRecord& record) const;
  std::expected<void, VaultError> set(const VaultRecord& record, std::span<const std::uint8_t> value) const;
  // A missing credential counts as removed.
  std::expected<void, VaultError> remove(const VaultRecord& record) const;
  // The same as remove; the name the callers know.
  std::expected<void, VaultError> delete_record(const VaultRecord& record) const { return remove(record); }

 private:
  OsVault(std::string service, std::shared_ptr<credential_store::CredentialStore> store)
      : service_(std::move(service)), store_(std::move(store)) {}
  std::expected<void, VaultError> check_record(const VaultRecord& record) const;

  std::string service_;
  std::shared_ptr<credential_store::CredentialStore> store_;
};

// The provider built at start: opens vaults for the service on demand and makes fresh stores.
class VaultProvider {
 public:
  VaultProvider(std::string service, StoreFactory factory)
      : service_(std::move(service)), factory_(std::move(factory)) {}
  const std::string& service() const { return service_; }
  std::expected<OsVault, OpenError> open(std::string_view probe_id) const {
    return OsVault::open(service_, probe_id, factory_);
  }
  const StoreFactory& factory() const { return factory_; }

 private:
  std::string service_;
  StoreFactory factory_;
};

VaultProvider open_os_vault(std::string_view service);

}  // namespace desktop_core::store::os_vault
