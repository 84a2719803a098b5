#pragma once

// Fakes of the storage layer's platform ports: the credential store (with failure injection and a call log), the
// data protector, a random source and a wall clock.

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/store/config_store.hpp"
#include "core/store/credential_store.hpp"
#include "core/store/data_protection.hpp"
#include "core/util/ids.hpp"

namespace vq_test {

// Credentials in memory, keyed by target name; enforces the Credential Manager's value limit. Each operation
// takes the next injected failure of its kind first, when one is queued.
class FakeCredentialStore final : public desktop_core::store::credential_store::CredentialStore {
 public:
  using StoreError = desktop_core::store::credential_store::StoreError;
  using StoreErrorCase = desktop_core::store::credential_store::StoreErrorCase;
  using EntrySpec = desktop_core::store::credential_store::EntrySpec;

  explicit FakeCredentialStore(desktop_core::store::credential_store::Modifiers modifiers = {"", ".", ""})
      : modifiers_(std::move(modifiers)) {}

  std::expected<desktop_core::util::secret::SecretBytes, StoreError> get(const EntrySpec& entry) override;
  std::expected<void, StoreError> set(const EntrySpec& entry, std::span<const std::uint8_t> value) override;
  std::expected<void, StoreError> remove(const EntrySpec& entry) override;

  void fail_next_get(StoreErrorCase c, std::string platform_text = {});
  void fail_next_set(StoreErrorCase c, std::string platform_text = {});
  void fail_next_remove(StoreErrorCase c, std::string platform_text = {});
  // Every later set stores this instead of the given value (none: stores nothing), as a vault that does not
  // read back what it took.
  void corrupt_writes(std::optional<std::string> value);
  // Every later remove answers done and keeps the entry, as a vault whose delete does not take.
  void keep_on_remove(bool keep);

  // The stored value of a target, or none.
  std::optional<std::string> value_of(const std::string& target) const;
  void put(const std::string& target, std::string value);
  // "get <target>", "set <target>", "remove <target>" in call order.
  std::vector<std::string> calls() const;

 private:
  std::optional<StoreError> take(std::deque<StoreError>& queue);

  desktop_core::store::credential_store::Modifiers modifiers_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> values_;
  std::deque<StoreError> get_failures_, set_failures_, remove_failures_;
  std::optional<std::optional<std::string>> corrupt_writes_;
  bool keep_on_remove_ = false;
  std::vector<std::string> calls_;
};

// Protects by a reversible marker; fails on demand.
class FakeDataProtector final : public desktop_core::store::data_protection::DataProtector {
 public:
  std::expected<std::vector<std::uint8_t>, std::uint32_t> protect(std::span<const std::uint8_t> bytes) override;
  std::expected<desktop_core::util::secret::SecretBytes, std::uint32_t> unprotect(
      std::span<const std::uint8_t> blob) override;
  std::optional<std::uint32_t> protect_failure;
  std::optional<std::uint32_t> unprotect_failure;
};

// Fills from a counter (distinct bytes on every call), or answers a fixed code.
class CountingRandom final : public desktop_core::util::ids::RandomSource {
 public:
  std::optional<std::uint32_t> fill(std::span<std::uint8_t> buffer) const override;
  std::optional<std::uint32_t> failure;

 private:
  mutable std::mutex mutex_;
  mutable std::uint8_t next_ = 1;
};

class FixedWallClock final : public desktop_core::store::config_store::WallClock {
 public:
  explicit FixedWallClock(std::uint64_t ms) : ms_(ms) {}
  std::uint64_t now_ms() const override { return ms_; }

 private:
  std::uint64_t ms_;
};

}  // namespace vq_test
