/*
 * Erases secret bytes before their storage is reused, and compares buffers without revealing where
 * they differ.
 */
#include "core/util/secret.hpp"

#include <openssl/crypto.h>

namespace desktop_core::util::secret {

void wipe(void* p, std::size_t n) noexcept {
  if (p != nullptr && n != 0) OPENSSL_cleanse(p, n);
}

void SecretBytes::resize(std::size_t n) {
  // The tail must be wiped before the vector shrinks, since the old bytes would stay in the kept
  // capacity: going from 8 to 3 zeroes bytes 3 to 7.
  if (n < bytes_.size()) secret::wipe(bytes_.data() + n, bytes_.size() - n);
  bytes_.resize(n, 0);
}

void SecretBytes::wipe() noexcept {
  secret::wipe(bytes_.data(), bytes_.capacity());
  bytes_.clear();
}

bool equal_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool operator==(const SecretBytes& a, const SecretBytes& b) noexcept { return equal_bytes(a.bytes(), b.bytes()); }

std::ostream& operator<<(std::ostream& out, const SecretBytes&) { return out << "<redacted>"; }

}  // namespace desktop_core::util::secret
