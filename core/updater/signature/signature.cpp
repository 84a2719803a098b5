/*
 * Applies the updater's own rules to the key and signature texts before minisign parses them, and
 * turns minisign's errors into the faults reported to callers. Each text is base64 around a whole
 * minisign file, so a decoder unwraps it into lines, checks them, and joins them again for the
 * minisign decoder. A SignatureVerifier then takes the chunks in order, and its finish must
 * succeed before the bytes count as verified.
 */
#include "core/updater/signature/signature.hpp"

#include <algorithm>

#include "core/updater/signature/base64.hpp"

namespace desktop_core::updater {

namespace {

// Unlike the trusted prefix this one has no final space, so "untrusted comment:x" is accepted.
constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// Callers pass the prefix's own length, 18 or 17, so a line with nothing after its prefix is still
// accepted.
bool comment_line(std::string_view line, std::string_view prefix, std::size_t min_size) {
  return line.size() >= min_size && line.starts_with(prefix);
}

// Ends every line with LF, the last one included, because minisign's decoders refuse a text
// without a final LF. CR LF endings were already reduced by split_lines, so minisign sees plain
// LF.
std::string joined(std::span<const std::string> lines) {
  std::string text;
  for (const auto& line : lines) {
    text += line;
    text += '\n';
  }
  return text;
}

bool visible_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 33 && b <= 126;
  });
}

}  // namespace

std::string_view display(SignatureFault fault) {
  switch (fault) {
    case SignatureFault::format:
      return "format";
    case SignatureFault::algorithm:
      return "algorithm";
    case SignatureFault::key_id:
      return "key_id";
    case SignatureFault::signature:
      return "signature";
    case SignatureFault::file_name:
      return "file_name";
  }
  return "format";
}

std::optional<PublicKey> decode_public_key(std::string_view text) {
  const auto lines = decode_base64_lines(text);
  if (!lines || lines->size() != 2) return std::nullopt;
  if (!comment_line((*lines)[0], kUntrustedPrefix, 18)) return std::nullopt;
  const auto key = decode_base64_strict((*lines)[1]);
  // The size is tested before the bytes are indexed, and it also covers the copy of bytes 2 to 9
  // below.
  if (!key || key->size() != 42 || (*key)[0] != 'E' || (*key)[1] != 'd') return std::nullopt;
  minisign::KeyId key_id{};
  std::copy_n(key->begin() + 2, key_id.size(), key_id.begin());
  auto decoded = minisign::decode_public_key(joined(*lines));
  if (!decoded) return std::nullopt;
  return PublicKey{*decoded, key_id};
}

std::expected<DecodedSignature, SignatureFault> decode_signature(std::string_view text, const PublicKey& key,
                                                                 std::string_view file_name) {
  const auto lines = decode_base64_lines(text);
  if (!lines || lines->size() != 4) return std::unexpected(SignatureFault::format);
  if (!comment_line((*lines)[0], kUntrustedPrefix, 18) || !comment_line((*lines)[2], kTrustedPrefix, 17)) {
    return std::unexpected(SignatureFault::format);
  }
  const auto signature = decode_base64_strict((*lines)[1]);
  const auto global = decode_base64_strict((*lines)[3]);
  if (!signature || signature->size() != 74 || !global || global->size() != 64) {
    return std::unexpected(SignatureFault::format);
  }
  // The legacy form "Ed" signs the file itself rather than its digest: refused before the verifier sees it.
  if ((*signature)[0] != 'E' || (*signature)[1] != 'D') return std::unexpected(SignatureFault::algorithm);
  // Bytes 2 to 9 of the decoded line are the signer's key id. Testing it after the algorithm means
  // a legacy signature by another key is reported as algorithm.
  if (!std::equal(key.key_id.begin(), key.key_id.end(), signature->begin() + 2)) {
    return std::unexpected(SignatureFault::key_id);
  }
  auto decoded = minisign::decode_signature(joined(*lines));
  // The checks above already cover the rules of the minisign decoder, so a refusal here is not
  // expected, but it is still passed on.
  if (!decoded) return std::unexpected(map_verifier_error(decoded.error()));
  return DecodedSignature{std::move(*decoded), std::string(file_name)};
}

SignatureFault map_verifier_error(minisign::VerifierError error) {
  switch (error) {
    case minisign::VerifierError::invalid_encoding:
    // SignatureFault has no value for a library failure, so io shares format with malformed input.
    case minisign::VerifierError::io:
      return SignatureFault::format;
    case minisign::VerifierError::invalid_signature:
      return SignatureFault::signature;
    case minisign::VerifierError::unexpected_key_id:
      return SignatureFault::key_id;
    case minisign::VerifierError::unexpected_algorithm:
    case minisign::VerifierError::unsupported_algorithm:
    case minisign::VerifierError::legacy_mode:
      return SignatureFault::algorithm;
  }
  return SignatureFault::format;
}

std::expected<SignatureVerifier, SignatureFault> SignatureVerifier::start(const PublicKey& key,
                                                                          const DecodedSignature& signature) {
  // Key id and form are checked again here, since `key` need not be the one the signature was
  // decoded with.
  auto stream = minisign::StreamVerifier::start(key.verifier_key, signature.verifier_signature);
  if (!stream) return std::unexpected(map_verifier_error(stream.error()));
  return SignatureVerifier(std::move(*stream), signature.verifier_signature.trusted_comment, signature.file_name);
}

std::expected<void, SignatureFault> SignatureVerifier::feed(std::span<const std::uint8_t> chunk) {
  if (auto fed = stream_.feed(chunk); !fed) return std::unexpected(map_verifier_error(fed.error()));
  return {};
}

std::expected<void, SignatureFault> SignatureVerifier::finish() {
  // The signatures come first because the trusted comment means nothing until the global signature
  // has verified it.
  if (auto verified = stream_.finish(); !verified) return std::unexpected(map_verifier_error(verified.error()));
  // Compared byte for byte: a timestamp or any further tab-separated field makes the comment name something else.
  if (!visible_name(file_name_) || trusted_comment_.find('\t') != std::string::npos ||
      trusted_comment_ != "file:" + file_name_) {
    // For the name "a.exe" only the comment "file:a.exe" passes.
    return std::unexpected(SignatureFault::file_name);
  }
  return {};
}

}  // namespace desktop_core::updater
