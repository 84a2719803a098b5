#pragma once

// The platform's credential store, as the vault sees it: generic credentials named by a target text, holding a
// small byte value. On Windows this is the Credential Manager; on Linux it is a file store of our own
// (core/store/file_credential_store.hpp); tests use tests/support/fake_credential_store.hpp.

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/secret.hpp"

namespace desktop_core::store::credential_store {

// The Credential Manager's limits: a generic credential's target name and its value.
inline constexpr std::size_t kMaxTargetChars = 32767;
inline constexpr std::size_t kMaxValueBytes = 2560;

// The store's failure cases, written once for StoreErrorCase and for the vault's error kinds, which begin with
// them in this order (os_vault.hpp), so that the vault maps a case to its kind by number.
#define VQ_STORE_ERROR_CASES(X) \
  X(NoStorageAccess)            \
  X(PlatformFailure)            \
  X(NoEntry)                    \
  X(BadEncoding)                \
  X(BadDataFormat)              \
  X(BadStoreFormat)             \
  X(TooLong)                    \
  X(Invalid)                    \
  X(Ambiguous)                  \
  X(NoDefaultStore)             \
  X(NotSupportedByStore)

#define VQ_STORE_ERROR_ENUMERATOR(name) name,
enum class StoreErrorCase : std::uint8_t { VQ_STORE_ERROR_CASES(VQ_STORE_ERROR_ENUMERATOR) };
#undef VQ_STORE_ERROR_ENUMERATOR

// A failure of the store. platform_text is the underlying platform error's display text (for example
// "Windows error code 5") for the cases that carry one; bad_bytes holds the value that BadEncoding and
// BadDataFormat refuse and is wiped when the error goes.
struct StoreError {
  StoreErrorCase error;
  std::string platform_text;
  util::secret::SecretBytes bad_bytes;
};

// The naming of a store: a credential's target is prefix + service + divider + record name + suffix.
struct Modifiers {
  std::string prefix;
  std::string divider;
  std::string suffix;
};

// One credential: service and record name, and the persistence modifier ("Local").
struct EntrySpec {
  std::string service;
  std::string name;
  std::string persistence;
};

// The target name of an entry under these modifiers.
std::string target_name(const Modifiers& modifiers, const EntrySpec& entry);
// The target name of an entry the Credential Manager takes: a service, a name and "Local"; at most kMaxTargetChars
// characters; no line break. Invalid or TooLong otherwise. Every store checks this before it touches anything.
std::expected<std::string, StoreError> checked_target(const Modifiers& modifiers, const EntrySpec& entry);

// Thread-safe: every operation is a self-contained call.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The value, or StoreError NoEntry when there is none.
  virtual std::expected<util::secret::SecretBytes, StoreError> get(const EntrySpec& entry) = 0;
  // Creates or replaces the credential.
  virtual std::expected<void, StoreError> set(const EntrySpec& entry, std::span<const std::uint8_t> value) = 0;
  // Removes the credential; NoEntry when there was none.
  virtual std::expected<void, StoreError> remove(const EntrySpec& entry) = 0;
};

// Builds the platform's store with the given modifiers, or answers the store's error.
using StoreMaker = std::function<std::expected<std::shared_ptr<CredentialStore>, StoreError>(const Modifiers&)>;

}  // namespace desktop_core::store::credential_store
