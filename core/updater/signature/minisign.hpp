#pragma once

// A verifier of the minisign format on OpenSSL 3: the public key and signature files, and the streaming check of
// a prehashed ("ED") signature, Ed25519 over the file's BLAKE2b-512 digest, with the global signature over the
// signature and its trusted comment. It knows nothing of the updater's own rules on these texts (those are in
// signature.hpp) and logs nothing.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <openssl/types.h>

namespace desktop_core::updater::minisign {

enum class VerifierError : std::uint8_t {
  invalid_encoding,
  invalid_signature,
  io,  // the crypto library failed us (no digest, no memory), not the input
  unexpected_algorithm,
  unexpected_key_id,
  unsupported_algorithm,
  legacy_mode,
};

std::string_view display(VerifierError error);

using KeyId = std::array<std::uint8_t, 8>;
using Ed25519Key = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;
using Blake2bDigest = std::array<std::uint8_t, 64>;

struct PublicKey {
  KeyId key_id{};
  Ed25519Key key{};
};

struct Signature {
  bool prehashed = true;  // "ED"; the legacy "Ed" signs the file itself
  KeyId key_id{};
  Ed25519Signature signature{};
  std::string trusted_comment;  // line 3 after "trusted comment: "
  Ed25519Signature global_signature{};
};

// A public key file: an untrusted comment line, then the base64 of "Ed", the key id and the key.
std::expected<PublicKey, VerifierError> decode_public_key(std::string_view text);
// A signature file of four lines: untrusted comment, base64 of algorithm, key id and signature, trusted comment,
// base64 of the global signature.
std::expected<Signature, VerifierError> decode_signature(std::string_view text);

// BLAKE2b-512, fed in pieces.
class Blake2b512 {
 public:
  static std::expected<Blake2b512, VerifierError> start();
  // Fails only when the library does; the digest is then unusable.
  std::expected<void, VerifierError> update(std::span<const std::uint8_t> bytes);
  // The digest of everything fed; the object is spent afterwards.
  std::expected<Blake2bDigest, VerifierError> finish();

 private:
  struct CtxFree {
    void operator()(EVP_MD_CTX* ctx) const;
  };
  explicit Blake2b512(std::unique_ptr<EVP_MD_CTX, CtxFree> ctx) : ctx_(std::move(ctx)) {}
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx_;
};

// Whether `signature` is key's Ed25519 signature of `message`: true or false, or io when the library fails.
std::expected<bool, VerifierError> ed25519_verify(const Ed25519Key& key, std::span<const std::uint8_t> message,
                                                  const Ed25519Signature& signature);

// One streaming verification of one file against one signature. Move-only; `finish` is the last call.
class StreamVerifier {
 public:
  // Refuses another key's signature (unexpected_key_id) and a signature of the legacy form (legacy_mode).
  static std::expected<StreamVerifier, VerifierError> start(const PublicKey& key, const Signature& signature);
  std::expected<void, VerifierError> feed(std::span<const std::uint8_t> bytes);
  // The file signature over the digest, then the global signature over signature and trusted comment.
  std::expected<void, VerifierError> finish();

 private:
  StreamVerifier(PublicKey key, Signature signature, Blake2b512 digest)
      : key_(key), signature_(std::move(signature)), digest_(std::move(digest)) {}
  PublicKey key_;
  Signature signature_;
  Blake2b512 digest_;
};

}  // namespace desktop_core::updater::minisign
