/*
 * Parses key and signature files into fixed-size fields and checks a signature over streamed bytes
 * through OpenSSL. Both decoders split the text at LF, decode the base64 lines and cut the fields
 * out at fixed offsets. A StreamVerifier keeps the key, the signature and a running digest:
 * feeding only extends the digest, and no signature is checked before finish, so the bytes are
 * unverified until it succeeds. OpenSSL objects sit in unique_ptr, which releases them on the
 * early error returns too.
 */
#include "core/updater/signature/minisign.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "core/updater/signature/base64.hpp"

namespace desktop_core::updater::minisign {

namespace {

constexpr std::string_view kTrustedPrefix = "trusted comment: ";

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct MdFree {
  void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};

// The text's lines, each of which must end with LF; none when the text does not end with one.
std::optional<std::vector<std::string_view>> lf_lines(std::string_view text) {
  if (!text.ends_with('\n')) return std::nullopt;
  // The text ends with LF from here on, so the find below always succeeds: "a\nb\n" gives "a" and
  // "b". An empty text was refused above. The views point into `text`, and a CR before the LF
  // stays in its line.
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t lf = text.find('\n', start);
    lines.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  return lines;
}

// Copies N bytes starting at `from` without a bounds check, so callers must have checked that
// `bytes` holds at least from + N.
template <std::size_t N>
std::array<std::uint8_t, N> take(const std::vector<std::uint8_t>& bytes, std::size_t from) {
  std::array<std::uint8_t, N> out{};
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(from), N, out.begin());
  return out;
}

}  // namespace

std::string_view display(VerifierError error) {
  switch (error) {
    case VerifierError::invalid_encoding:
      return "invalid encoding";
    case VerifierError::invalid_signature:
      return "invalid signature";
    case VerifierError::io:
      return "input/output failure";
    case VerifierError::unexpected_algorithm:
      return "unexpected algorithm";
    case VerifierError::unexpected_key_id:
      return "unexpected key id";
    case VerifierError::unsupported_algorithm:
      return "unsupported algorithm";
    case VerifierError::legacy_mode:
      return "legacy mode";
  }
  // Reached only by a value that is none of the enumerators.
  return "invalid encoding";
}

std::expected<PublicKey, VerifierError> decode_public_key(std::string_view text) {
  const auto lines = lf_lines(text);
  if (!lines || lines->size() != 2) return std::unexpected(VerifierError::invalid_encoding);
  const auto bytes = decode_base64_strict((*lines)[1]);
  // 42 bytes are 2 of algorithm, 8 of key id and 32 of key, so the reads below, at offsets 0, 2
  // and 10, end exactly at the last byte. The first line only has to exist; its content is not
  // examined here.
  if (!bytes || bytes->size() != 42) return std::unexpected(VerifierError::invalid_encoding);
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return std::unexpected(VerifierError::unsupported_algorithm);
  return PublicKey{take<8>(*bytes, 2), take<32>(*bytes, 10)};
}

std::expected<Signature, VerifierError> decode_signature(std::string_view text) {
  const auto lines = lf_lines(text);
  if (!lines || lines->size() != 4) return std::unexpected(VerifierError::invalid_encoding);
  const auto first = decode_base64_strict((*lines)[1]);
  const auto global = decode_base64_strict((*lines)[3]);
  // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature; the global signature is a bare
  // 64. The sizes must be settled before the indexing and the take calls below.
  if (!first || first->size() != 74 || !global || global->size() != 64 || !(*lines)[2].starts_with(kTrustedPrefix)) {
    return std::unexpected(VerifierError::invalid_encoding);
  }
  Signature signature;
  // Only the case of the second letter separates the prehashed form from the legacy one. Both
  // parse here; StreamVerifier::start is what turns the legacy one away.
  if ((*first)[0] == 'E' && (*first)[1] == 'D') {
    signature.prehashed = true;
  } else if ((*first)[0] == 'E' && (*first)[1] == 'd') {
    signature.prehashed = false;
  } else {
    return std::unexpected(VerifierError::unsupported_algorithm);
  }
  signature.key_id = take<8>(*first, 2);
  signature.signature = take<64>(*first, 10);
  // Kept byte for byte, because the global signature covers exactly these bytes.
  signature.trusted_comment = std::string((*lines)[2].substr(kTrustedPrefix.size()));
  signature.global_signature = take<64>(*global, 0);
  return signature;
}

// Defined here because the header includes only openssl/types.h, which does not declare
// EVP_MD_CTX_free.
void Blake2b512::CtxFree::operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }

std::expected<Blake2b512, VerifierError> Blake2b512::start() {
  // Freeing `md` on return is fine: an initialised context holds its own reference to a fetched
  // digest.
  const std::unique_ptr<EVP_MD, MdFree> md(EVP_MD_fetch(nullptr, "BLAKE2B-512", nullptr));
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  if (!md || !ctx || EVP_DigestInit_ex2(ctx.get(), md.get(), nullptr) != 1) {
    return std::unexpected(VerifierError::io);
  }
  return Blake2b512(std::move(ctx));
}

std::expected<void, VerifierError> Blake2b512::update(std::span<const std::uint8_t> bytes) {
  if (!ctx_ || EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) != 1) {
    // Dropping the context makes the failure stick: later update and finish calls also answer io,
    // so a digest with a gap in its input can't come out.
    ctx_.reset();
    return std::unexpected(VerifierError::io);
  }
  return {};
}

std::expected<Blake2bDigest, VerifierError> Blake2b512::finish() {
  Blake2bDigest digest{};
  unsigned int size = 0;
  const bool done = ctx_ && EVP_DigestFinal_ex(ctx_.get(), digest.data(), &size) == 1 && size == digest.size();
  // Reset on success and failure alike, so a second finish finds no context and answers io.
  ctx_.reset();
  if (!done) return std::unexpected(VerifierError::io);
  return digest;
}

std::expected<bool, VerifierError> ed25519_verify(const Ed25519Key& key, std::span<const std::uint8_t> message,
                                                  const Ed25519Signature& signature) {
  const std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  const std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // No digest is named because Ed25519 does its own hashing inside the signature scheme.
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return std::unexpected(VerifierError::io);
  }
  // Ed25519 is one-shot: the whole message in one call. An empty message still needs a readable pointer.
  static constexpr std::uint8_t kNothing = 0;
  const std::uint8_t* data = message.empty() ? &kNothing : message.data();
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data, message.size()) == 1;
}

std::expected<StreamVerifier, VerifierError> StreamVerifier::start(const PublicKey& key, const Signature& signature) {
  // The key id is compared first, so a legacy signature by another key is reported as
  // unexpected_key_id, not legacy_mode.
  if (key.key_id != signature.key_id) return std::unexpected(VerifierError::unexpected_key_id);
  if (!signature.prehashed) return std::unexpected(VerifierError::legacy_mode);
  auto digest = Blake2b512::start();
  if (!digest) return std::unexpected(digest.error());
  return StreamVerifier(key, signature, std::move(*digest));
}

std::expected<void, VerifierError> StreamVerifier::feed(std::span<const std::uint8_t> bytes) {
  return digest_.update(bytes);
}

std::expected<void, VerifierError> StreamVerifier::finish() {
  const auto digest = digest_.finish();
  if (!digest) return std::unexpected(digest.error());
  // The signed message is the 64-byte digest itself, not the file's bytes.
  const auto file_signed = ed25519_verify(key_.key, *digest, signature_.signature);
  if (!file_signed) return std::unexpected(file_signed.error());
  if (!*file_signed) return std::unexpected(VerifierError::invalid_signature);

  // The global message is the 64 signature bytes followed directly by the comment, without its
  // prefix or line end: "file:a.exe" adds 10 bytes and makes 74. Until this check passes, nothing
  // vouches for the trusted comment.
  std::vector<std::uint8_t> global(signature_.signature.begin(), signature_.signature.end());
  global.insert(global.end(), signature_.trusted_comment.begin(), signature_.trusted_comment.end());
  const auto comment_signed = ed25519_verify(key_.key, global, signature_.global_signature);
  if (!comment_signed) return std::unexpected(comment_signed.error());
  if (!*comment_signed) return std::unexpected(VerifierError::invalid_signature);
  return {};
}

}  // namespace desktop_core::updater::minisign
