#pragma once

// The updater's trust in a downloaded installer: the one public key of the build, the manifest's signature text
// and the streaming check of the installer's bytes, with the rule that the signed trusted comment names exactly
// the installer's file name. The cryptography is minisign.hpp's; this module adds the format's stricter reading
// and the faults the download reports. Nothing is logged here, and the key text never leaves the caller.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/updater/signature/minisign.hpp"

namespace desktop_core::updater {

// Why a signature was refused; the download reports it as "signature:<name>".
enum class SignatureFault : std::uint8_t { format, algorithm, key_id, signature, file_name };

// "format", "algorithm", "key_id", "signature", "file_name".
std::string_view display(SignatureFault fault);

// The build's decoded public key: immutable, copied or shared freely.
struct PublicKey {
  minisign::PublicKey verifier_key;
  minisign::KeyId key_id{};  // bytes 2 to 9 of the key line, in stored order; it also names the manifest address
};

// A signature checked against the key, with the installer file name it must name.
struct DecodedSignature {
  minisign::Signature verifier_signature;
  std::string file_name;
};

// The base64 of a two-line public key file; none when any rule refuses it.
std::optional<PublicKey> decode_public_key(std::string_view text);

// The manifest's signature text for the installer `file_name`, checked against `key`; the first failing rule
// decides the fault.
std::expected<DecodedSignature, SignatureFault> decode_signature(std::string_view text, const PublicKey& key,
                                                                 std::string_view file_name);

SignatureFault map_verifier_error(minisign::VerifierError error);

// The check of one download, fed every chunk in order before the chunk is written. Move-only.
class SignatureVerifier {
 public:
  static std::expected<SignatureVerifier, SignatureFault> start(const PublicKey& key, const DecodedSignature& signature);
  // A failure here is the library's, reported as format; the verifier must not be used after it.
  std::expected<void, SignatureFault> feed(std::span<const std::uint8_t> chunk);
  // The signatures over the bytes fed, then the trusted comment: exactly "file:" and the kept name, which must be
  // non-empty visible ASCII without blanks. A signature that verifies but names anything else is file_name.
  std::expected<void, SignatureFault> finish();

 private:
  SignatureVerifier(minisign::StreamVerifier stream, std::string trusted_comment, std::string file_name)
      : stream_(std::move(stream)), trusted_comment_(std::move(trusted_comment)), file_name_(std::move(file_name)) {}
  minisign::StreamVerifier stream_;
  std::string trusted_comment_;
  std::string file_name_;
};

}  // namespace desktop_core::updater
