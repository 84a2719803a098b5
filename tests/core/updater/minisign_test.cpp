/*
 * Checks the verification of update signatures from the bottom up. The hash and the Ed25519 check
 * are first held against published RFC vectors, and the test signer is shown to agree with them,
 * so that the later tests can rely on the files it makes. Key and signature files are then
 * decoded, with one part damaged at a time. Last comes the whole path: a decoded key and signature
 * start a stream verifier, the file is fed in pieces, and finish gives the verdict.
 */
#include "core/updater/signature/minisign.hpp"

#include "core/updater/signature/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/support/update_signer.hpp"

namespace desktop_core::updater::minisign {
namespace {

// Takes two digits per byte, so "d75a" gives 0xd7 and 0x5a. The text must hold at least 2 * N hex
// digits: stoul or substr throws on a shorter one, and digits beyond that are ignored.
template <std::size_t N>
std::array<std::uint8_t, N> from_hex(std::string_view hex) {
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(std::stoul(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return out;
}

// Writes two lower-case digits per byte and keeps leading zeros, so that the result compares equal
// to the RFC constants.
template <std::size_t N>
std::string hex(const std::array<std::uint8_t, N>& bytes) {
  std::string out;
  for (const auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// The span points into the text and copies nothing, so the text must outlive it.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// RFC 7693, appendix A: BLAKE2b-512 of "abc".
constexpr std::string_view kBlake2bAbc =
    "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
    "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923";
// RFC 8032, section 7.1, test 1: the empty message.
constexpr std::string_view kRfc8032Seed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view kRfc8032Public = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr std::string_view kRfc8032Signature =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b";

TEST(Primitives, Blake2b512OfAbcIsTheRfcDigestWholeOrInPieces) {
  auto whole = Blake2b512::start();
  ASSERT_TRUE(whole.has_value());
  ASSERT_TRUE(whole->update(bytes_of("abc")).has_value());
  EXPECT_EQ(hex(whole->finish().value()), kBlake2bAbc);

  auto pieces = Blake2b512::start();
  ASSERT_TRUE(pieces.has_value());
  // The empty piece in the middle must leave the digest as it is.
  for (const std::string_view piece : {"a", "", "bc"}) ASSERT_TRUE(pieces->update(bytes_of(piece)).has_value());
  EXPECT_EQ(hex(pieces->finish().value()), kBlake2bAbc);
  // Spent: a second finish is the library's failure, not a digest.
  EXPECT_EQ(pieces->finish().error(), VerifierError::io);
}

TEST(Primitives, Ed25519VerifiesTheRfcVectorAndNothingChanged) {
  const auto key = from_hex<32>(kRfc8032Public);
  const auto signature = from_hex<64>(kRfc8032Signature);
  EXPECT_EQ(ed25519_verify(key, {}, signature), true);
  auto changed = signature;
  // One flipped bit, which turns the last byte from 0x0b into 0x0a, is enough for the check to
  // answer false. That is a verdict and not an error.
  changed[63] ^= 0x01;
  EXPECT_EQ(ed25519_verify(key, {}, changed), false);
  // The name refers to the length: a message of a single zero byte is not the empty message that
  // was signed.
  const std::uint8_t one = 0;
  EXPECT_EQ(ed25519_verify(key, std::span(&one, 1), signature), false);

  // The test signer makes the same key and signature from the RFC's seed.
  const auto seed = from_hex<32>(kRfc8032Seed);
  const vq_test::UpdateSigner signer(seed, vq_test::KeyId{});
  EXPECT_EQ(hex(signer.sign_raw({})), kRfc8032Signature);
  const auto decoded = decode_public_key(signer.public_key_file());
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(hex(decoded->key), kRfc8032Public);
}

// A public key line holds 42 bytes: 2 for the algorithm, 8 for the key id and 32 for the key. The
// resize leaves the algorithm in place and fills the other 40 with 7, so only the algorithm
// decides whether the file decodes.
std::string key_file(std::string_view algorithm) {
  std::vector<std::uint8_t> line(algorithm.begin(), algorithm.end());
  line.resize(42, 7);
  return "untrusted comment: k\n" +
         vq_test::base64_of(std::string_view(reinterpret_cast<const char*>(line.data()), line.size())) + "\n";
}

TEST(Verifier, DecodingSaysWhatIsWrongWithAKeyOrASignatureFile) {
  EXPECT_TRUE(decode_public_key(key_file("Ed")).has_value());
  EXPECT_EQ(decode_public_key(key_file("ED")).error(), VerifierError::unsupported_algorithm);
  // Four characters of base64 hold at most 3 bytes, far short of the 42 needed.
  EXPECT_EQ(decode_public_key("untrusted comment: k\nRWQ=\n").error(), VerifierError::invalid_encoding);
  EXPECT_EQ(decode_public_key("no line end").error(), VerifierError::invalid_encoding);

  const vq_test::UpdateSigner signer;
  const std::string good = signer.sign(bytes_of("x"), "a.exe").text;
  const auto signature = decode_signature(good);
  ASSERT_TRUE(signature.has_value());
  EXPECT_TRUE(signature->prehashed);
  EXPECT_EQ(signature->trusted_comment, "file:a.exe");
  EXPECT_EQ(signature->key_id, signer.key_id());
  const auto legacy = decode_signature(signer.sign(bytes_of("x"), "a.exe", {.legacy = true}).text);
  ASSERT_TRUE(legacy.has_value());
  EXPECT_FALSE(legacy->prehashed);
  // Line 2 with "EQ" in place of "ED".
  const std::size_t start = good.find('\n') + 1;
  const std::size_t end = good.find('\n', start);
  auto line = decode_base64_strict(good.substr(start, end - start)).value();
  // The second byte of the decoded line is the second letter of the algorithm. The line is encoded
  // again afterwards, so the base64 stays valid and only the algorithm is unknown.
  line[1] = 'Q';
  const std::string unknown = good.substr(0, start) +
                              vq_test::base64_of(std::string_view(reinterpret_cast<const char*>(line.data()), line.size())) +
                              good.substr(end);
  EXPECT_EQ(decode_signature(unknown).error(), VerifierError::unsupported_algorithm);
  std::string no_prefix = good;
  // The search includes the line break because "untrusted comment: " in the first line also
  // contains "trusted comment: ". The + 1 steps over the break, and the 8 characters replaced are
  // "trusted " with its space.
  no_prefix.replace(no_prefix.find("\ntrusted comment: ") + 1, 8, "Trusted ");
  EXPECT_EQ(decode_signature(no_prefix).error(), VerifierError::invalid_encoding);

  const auto key = decode_public_key(signer.public_key_file()).value();
  // A legacy signature decodes without error and is turned away only here, before any byte of the
  // file is fed.
  EXPECT_EQ(StreamVerifier::start(key, *legacy).error(), VerifierError::legacy_mode);
  const auto other = decode_signature(signer.sign(bytes_of("x"), "a.exe", {.other_key = true}).text).value();
  EXPECT_EQ(StreamVerifier::start(key, other).error(), VerifierError::unexpected_key_id);
}

TEST(Verifier, StreamsTheFileAndChecksBothSignatures) {
  const vq_test::UpdateSigner signer;
  const auto key = decode_public_key(signer.public_key_file()).value();
  const std::string file(200000, 'v');
  const auto signature = decode_signature(signer.sign(bytes_of(file), "a.exe").text).value();
  // Starts a new verifier for every call. The checks inside are EXPECT because gtest's ASSERT
  // returns without a value and cannot be used in a function that returns one.
  const auto check = [&](const Signature& s, std::string_view bytes) {
    auto stream = StreamVerifier::start(key, s);
    EXPECT_TRUE(stream.has_value());
    // The 200000 bytes go in as three pieces of 65536 and a last one of 3392; substr cuts that one
    // at the end of the text.
    for (std::size_t at = 0; at < bytes.size(); at += 65536) {
      EXPECT_TRUE(stream->feed(bytes_of(bytes.substr(at, 65536))).has_value());
    }
    return stream->finish();
  };
  EXPECT_TRUE(check(signature, file).has_value());
  // The file is one letter repeated, so dropping the first byte changes only the length.
  EXPECT_EQ(check(signature, file.substr(1)).error(), VerifierError::invalid_signature);
  // The global signature covers the trusted comment.
  Signature renamed = signature;
  // The file's bytes are unchanged, so their own signature still holds and the refusal comes from
  // the global one.
  renamed.trusted_comment = "file:b.exe";
  EXPECT_EQ(check(renamed, file).error(), VerifierError::invalid_signature);
}

}  // namespace
}  // namespace desktop_core::updater::minisign
