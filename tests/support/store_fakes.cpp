/*
 * Keeps credentials in a map and scripts their failures, so storage code can be driven through
 * errors without a real vault. A credential operation locks, builds the target name, logs the
 * call, takes a queued failure if there is one, and only then looks at the values. The data
 * protector and the random source give repeatable bytes, and their failure codes stay in force
 * until cleared, unlike the queued ones.
 */
#include "tests/support/store_fakes.hpp"

namespace vq_test {

namespace cs = desktop_core::store::credential_store;
using desktop_core::util::secret::SecretBytes;

std::optional<cs::StoreError> FakeCredentialStore::take(std::deque<StoreError>& queue) {
  if (queue.empty()) return std::nullopt;
  StoreError e = std::move(queue.front());
  queue.pop_front();
  return e;
}

std::expected<SecretBytes, cs::StoreError> FakeCredentialStore::get(const EntrySpec& entry) {
  std::lock_guard lock(mutex_);
  const std::string target = cs::target_name(modifiers_, entry);
  // Logged before a failure is taken, so calls() lists failed attempts too.
  calls_.push_back("get " + target);
  if (auto e = take(get_failures_)) return std::unexpected(std::move(*e));
  auto it = values_.find(target);
  if (it == values_.end()) return std::unexpected(StoreError{StoreErrorCase::NoEntry, {}, {}});
  return SecretBytes(std::string_view(it->second));
}

std::expected<void, cs::StoreError> FakeCredentialStore::set(const EntrySpec& entry,
                                                             std::span<const std::uint8_t> value) {
  std::lock_guard lock(mutex_);
  const std::string target = cs::target_name(modifiers_, entry);
  calls_.push_back("set " + target);
  if (auto e = take(set_failures_)) return std::unexpected(std::move(*e));
  // A value of exactly kMaxValueBytes still passes. The limit holds for the given value even when
  // corrupt_writes_ would replace it.
  if (value.size() > cs::kMaxValueBytes) return std::unexpected(StoreError{StoreErrorCase::TooLong, {}, {}});
  if (corrupt_writes_) {
    // The outer optional says whether writes are corrupted, the inner one what is stored instead.
    // With no inner value the set reports success and an earlier entry stays as it was.
    if (*corrupt_writes_) values_[target] = **corrupt_writes_;
    return {};
  }
  values_[target] = std::string(value.begin(), value.end());
  return {};
}

std::expected<void, cs::StoreError> FakeCredentialStore::remove(const EntrySpec& entry) {
  std::lock_guard lock(mutex_);
  const std::string target = cs::target_name(modifiers_, entry);
  calls_.push_back("remove " + target);
  if (auto e = take(remove_failures_)) return std::unexpected(std::move(*e));
  // Only an existing entry gets the false success; a missing one falls through to NoEntry.
  if (keep_on_remove_ && values_.contains(target)) return {};
  if (values_.erase(target) == 0) return std::unexpected(StoreError{StoreErrorCase::NoEntry, {}, {}});
  return {};
}

void FakeCredentialStore::keep_on_remove(bool keep) {
  std::lock_guard lock(mutex_);
  keep_on_remove_ = keep;
}

void FakeCredentialStore::fail_next_get(StoreErrorCase c, std::string text) {
  std::lock_guard lock(mutex_);
  // Failures queue up in order: two calls here make the next two gets fail, and the third reads
  // the map again.
  get_failures_.push_back({c, std::move(text), {}});
}
void FakeCredentialStore::fail_next_set(StoreErrorCase c, std::string text) {
  std::lock_guard lock(mutex_);
  set_failures_.push_back({c, std::move(text), {}});
}
void FakeCredentialStore::fail_next_remove(StoreErrorCase c, std::string text) {
  std::lock_guard lock(mutex_);
  remove_failures_.push_back({c, std::move(text), {}});
}
void FakeCredentialStore::corrupt_writes(std::optional<std::string> value) {
  std::lock_guard lock(mutex_);
  corrupt_writes_ = std::move(value);
}

std::optional<std::string> FakeCredentialStore::value_of(const std::string& target) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(target);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

void FakeCredentialStore::put(const std::string& target, std::string value) {
  std::lock_guard lock(mutex_);
  // Bypasses the log, the size limit and queued failures, so a test can prepare an entry without
  // using up what it scripted.
  values_[target] = std::move(value);
}

std::vector<std::string> FakeCredentialStore::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

namespace {
constexpr std::string_view kMarker = "fake-protected:";
}

std::expected<std::vector<std::uint8_t>, std::uint32_t> FakeDataProtector::protect(std::span<const std::uint8_t> bytes) {
  if (protect_failure) return std::unexpected(*protect_failure);
  std::vector<std::uint8_t> out(kMarker.begin(), kMarker.end());
  // XOR with the same constant undoes itself: 0x01 becomes 0x5b here and 0x01 again in unprotect.
  for (std::uint8_t b : bytes) out.push_back(static_cast<std::uint8_t>(b ^ 0x5a));
  return out;
}

std::expected<SecretBytes, std::uint32_t> FakeDataProtector::unprotect(std::span<const std::uint8_t> blob) {
  if (unprotect_failure) return std::unexpected(*unprotect_failure);
  // The size test must come first, since std::equal would read past the end of a blob shorter than
  // the marker. A blob of just the marker gives an empty secret.
  if (blob.size() < kMarker.size() || !std::equal(kMarker.begin(), kMarker.end(), blob.begin())) {
    return std::unexpected(desktop_core::store::data_protection::kInvalidData);
  }
  SecretBytes out;
  for (std::size_t i = kMarker.size(); i < blob.size(); ++i) out.push_back(static_cast<std::uint8_t>(blob[i] ^ 0x5a));
  return out;
}

std::optional<std::uint32_t> CountingRandom::fill(std::span<std::uint8_t> buffer) const {
  if (failure) return failure;
  std::lock_guard lock(mutex_);
  // The counter carries on between calls: a first fill of four gives 1 to 4, the next starts at 5.
  // After 255 it wraps to 0.
  for (auto& b : buffer) b = next_++;
  return std::nullopt;
}

}  // namespace vq_test
