// OpenSSL's SHA-256 block functions, not its EVP interface: the first EVP digest of a process loads the library's
// configuration and its default provider, which leaves about 2 MiB of the library's pages and heap resident for
// the rest of the process (a start that makes no TLS connection needs nothing else of it). The block functions
// need neither; they are marked deprecated in OpenSSL 3 and stay in its 3.x series.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "core/util/digest.hpp"

#include <openssl/sha.h>

namespace desktop_core::util::digest {

Sha256 sha256(std::string_view text) {
  Sha256 out{};
  SHA256_CTX context;
  SHA256_Init(&context);
  SHA256_Update(&context, text.data(), text.size());
  SHA256_Final(out.data(), &context);
  return out;
}

std::string sha256_hex(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const Sha256 digest = sha256(text);
  std::string out;
  out.reserve(2 * digest.size());
  for (const std::uint8_t byte : digest) {
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0x0f]);
  }
  return out;
}

}  // namespace desktop_core::util::digest
