#pragma once

// A minisign signer for the updater's tests, on OpenSSL alone: an Ed25519 key pair made when the signer is made
// (or loaded from a folder that the signer tool wrote), the public key text the build setting takes, and the
// four-line signature text of an installer with one option per fault the verifier must catch. No key lives in
// the repository: each run of the tests, and each build that needs one, makes its own.
//
//   vq_test::UpdateSigner signer;
//   const auto signed_text = signer.sign(bytes, "Velquarin_1.4.0_x64-setup.exe");
//   settings.public_key = signer.public_key_text();
//   decode_signature(signed_text.base64, key, "Velquarin_1.4.0_x64-setup.exe");

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <openssl/types.h>

namespace vq_test {

using KeyId = std::array<std::uint8_t, 8>;

// The faults a signature can carry; the default is a good signature.
struct SignOptions {
  bool legacy = false;        // line 2 "Ed", the signature over the bytes themselves
  bool raw_bytes = false;     // line 2 "ED", yet the signature over the bytes rather than their digest
  bool other_key = false;     // signed by another key pair, with its own key id
  bool timestamp = false;     // trusted comment "timestamp:1700000000<TAB>file:<name>"
  bool tab = false;           // trusted comment "<TAB>file:<name>"
  bool other_case = false;    // the name in the trusted comment with the case of its letters swapped
  bool drop_padding = false;  // the base64 text without its final "="
  bool crlf = false;          // every line ended with CR LF
};

struct SignedText {
  std::string text;    // the four lines of the signature file
  std::string base64;  // its base64, as the manifest's "signature" member carries it
};

// The base64 of `text`, as the key and signature settings carry files.
std::string base64_of(std::string_view text);

class UpdateSigner {
 public:
  // A fresh key pair with a random key id.
  UpdateSigner();
  // The key pair of an Ed25519 seed (RFC 8032's test keys, say).
  UpdateSigner(std::span<const std::uint8_t, 32> seed, const KeyId& key_id);
  ~UpdateSigner();
  UpdateSigner(UpdateSigner&&) noexcept;
  UpdateSigner& operator=(UpdateSigner&&) noexcept;

  const KeyId& key_id() const { return key_id_; }
  // The two lines of the public key file.
  std::string public_key_file() const;
  // Its base64: the 152 characters of the build setting.
  std::string public_key_text() const;

  SignedText sign(std::span<const std::uint8_t> bytes, std::string_view file_name,
                  const SignOptions& options = {}) const;
  // The plain Ed25519 signature of `message`.
  std::array<std::uint8_t, 64> sign_raw(std::span<const std::uint8_t> message) const;

  // Writes the pair into `dir` (made when missing): "update-key.pub" (the public key text) and
  // "update-key.secret" (the key id and seed in base64, readable by the owner alone). False on any failure.
  bool save(const std::filesystem::path& dir) const;
  // The pair that save wrote, or none.
  static std::optional<UpdateSigner> load(const std::filesystem::path& dir);

 private:
  struct KeyFree {
    void operator()(EVP_PKEY* key) const;
  };
  UpdateSigner(std::unique_ptr<EVP_PKEY, KeyFree> key, const KeyId& key_id);
  static std::unique_ptr<EVP_PKEY, KeyFree> fresh_key();
  std::unique_ptr<EVP_PKEY, KeyFree> key_;
  KeyId key_id_{};
};

}  // namespace vq_test
