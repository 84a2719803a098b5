/*
 * Makes Ed25519 keys and minisign texts with OpenSSL, including deliberately faulty signatures.
 * The constructors meet in the private one, which refuses a null key, so the other methods can use
 * key_ unchecked. Signing hashes the file, signs the digest or the bytes, signs that result again
 * together with the trusted comment, and wraps the four lines in base64. save and load carry a
 * pair between processes as the key id followed by the seed; the public half is derived from the
 * seed again.
 */
#include "tests/support/update_signer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "core/util/base64.hpp"

namespace vq_test {

namespace {

constexpr std::string_view kPublicName = "update-key.pub";
constexpr std::string_view kSecretName = "update-key.secret";

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string base64_bytes(std::span<const std::uint8_t> bytes) {
  std::string out(desktop_core::util::base64::encoded_size(bytes.size()), '\0');
  desktop_core::util::base64::encode_into(bytes, out.data());
  return out;
}

// EVP_DecodeBlock counts padding as zero bytes, so the real length is worked out from the "="
// signs. The 40 bytes that save writes become 56 characters ending in "=="; decoding reports 42,
// and 2 are taken off.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  const int size = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                   static_cast<int>(text.size()));
  if (size < 0 || text.size() % 4 != 0) return std::nullopt;
  std::size_t kept = static_cast<std::size_t>(size);
  if (text.ends_with("==")) {
    kept -= 2;
  } else if (text.ends_with('=')) {
    kept -= 1;
  }
  out.resize(kept);
  return out;
}

std::array<std::uint8_t, 64> blake2b512(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 64> digest{};
  EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2B-512", nullptr);
  unsigned int size = 0;
  const bool done = md && EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, md, nullptr) == 1;
  EVP_MD_free(md);
  // The size is compared as well, so a digest of another length cannot pass as 64 bytes.
  if (!done || size != digest.size()) throw std::runtime_error("BLAKE2b-512 failed");
  return digest;
}

KeyId random_key_id() {
  KeyId id{};
  if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1) throw std::runtime_error("no random key id");
  return id;
}

std::string swap_case(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // The character functions are undefined for negative values, so each char goes through
    // unsigned char first; digits and punctuation come back unchanged.
    const auto u = static_cast<unsigned char>(c);
    c = static_cast<char>(std::isupper(u) ? std::tolower(u) : std::toupper(u));
  }
  return out;
}

}  // namespace

std::string base64_of(std::string_view text) { return base64_bytes(bytes_of(text)); }

void UpdateSigner::KeyFree::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

UpdateSigner::UpdateSigner(std::unique_ptr<EVP_PKEY, KeyFree> key, const KeyId& key_id)
    : key_(std::move(key)), key_id_(key_id) {
  // A failed generation or a rejected seed arrives here as a null pointer, so one test serves
  // every way of making a signer.
  if (!key_) throw std::runtime_error("no Ed25519 key");
}

std::unique_ptr<EVP_PKEY, UpdateSigner::KeyFree> UpdateSigner::fresh_key() {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &key) != 1) key = nullptr;
  EVP_PKEY_CTX_free(ctx);
  return std::unique_ptr<EVP_PKEY, KeyFree>(key);
}

UpdateSigner::UpdateSigner() : UpdateSigner(fresh_key(), random_key_id()) {}

UpdateSigner::UpdateSigner(std::span<const std::uint8_t, 32> seed, const KeyId& key_id)
    : UpdateSigner(std::unique_ptr<EVP_PKEY, KeyFree>(
                       EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size())),
                   key_id) {}

UpdateSigner::~UpdateSigner() = default;
UpdateSigner::UpdateSigner(UpdateSigner&&) noexcept = default;
UpdateSigner& UpdateSigner::operator=(UpdateSigner&&) noexcept = default;

std::string UpdateSigner::public_key_file() const {
  std::array<std::uint8_t, 32> key{};
  std::size_t size = key.size();
  if (EVP_PKEY_get_raw_public_key(key_.get(), key.data(), &size) != 1 || size != key.size()) {
    throw std::runtime_error("no public key");
  }
  // The binary line is 2 + 8 + 32 = 42 bytes, which gives 56 base64 characters with no padding.
  std::vector<std::uint8_t> line{'E', 'd'};
  line.insert(line.end(), key_id_.begin(), key_id_.end());
  line.insert(line.end(), key.begin(), key.end());
  // minisign names the key by its id read as a little-endian number.
  std::string id;
  for (auto it = key_id_.rbegin(); it != key_id_.rend(); ++it) id += fmt::format("{:02X}", *it);
  return "untrusted comment: minisign public key " + id + "\n" + base64_bytes(line) + "\n";
}

// The file is 39 + 16 + 1 characters for the comment line and 56 + 1 for the key line, 113 in all;
// base64 turns that into 38 groups of 4, or 152 characters.
std::string UpdateSigner::public_key_text() const { return base64_of(public_key_file()); }

std::array<std::uint8_t, 64> UpdateSigner::sign_raw(std::span<const std::uint8_t> message) const {
  std::array<std::uint8_t, 64> signature{};
  std::size_t size = signature.size();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  static constexpr std::uint8_t kNothing = 0;
  // Ed25519 hashes internally, so the digest argument must stay null and the message goes in with
  // a single call. An empty message gets the address of a dummy byte, with length 0, in place of a
  // null pointer.
  const bool done = ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_.get()) == 1 &&
                    EVP_DigestSign(ctx, signature.data(), &size, message.empty() ? &kNothing : message.data(),
                                   message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!done || size != signature.size()) throw std::runtime_error("Ed25519 signing failed");
  return signature;
}

SignedText UpdateSigner::sign(std::span<const std::uint8_t> bytes, std::string_view file_name,
                              const SignOptions& options) const {
  // A temporary signer with its own key and key id does the whole job with the remaining options;
  // `other_key` must be cleared first or the call would recurse without end.
  if (options.other_key) {
    SignOptions rest = options;
    rest.other_key = false;
    return UpdateSigner().sign(bytes, file_name, rest);
  }
  // Only the default form signs the BLAKE2b digest. `legacy` and `raw_bytes` both sign the bytes
  // themselves and differ in the algorithm letters written below, where `raw_bytes` alone still
  // claims "ED".
  const bool prehashed = !options.legacy && !options.raw_bytes;
  const auto digest = blake2b512(bytes);
  const auto signature = prehashed ? sign_raw(digest) : sign_raw(bytes);

  const std::string name = options.other_case ? swap_case(file_name) : std::string(file_name);
  std::string comment = "file:" + name;
  if (options.timestamp) comment = "timestamp:1700000000\t" + comment;
  if (options.tab) comment = "\t" + comment;
  // The second signature covers the 64 signature bytes followed by the trusted comment without its
  // "trusted comment: " label, so the comment must be final by this point.
  std::vector<std::uint8_t> global(signature.begin(), signature.end());
  global.insert(global.end(), comment.begin(), comment.end());
  const auto global_signature = sign_raw(global);

  // The line is 2 + 8 + 64 = 74 bytes: algorithm letters, key id, signature.
  std::vector<std::uint8_t> line{'E', static_cast<std::uint8_t>(options.legacy ? 'd' : 'D')};
  line.insert(line.end(), key_id_.begin(), key_id_.end());
  line.insert(line.end(), signature.begin(), signature.end());

  const std::string end = options.crlf ? "\r\n" : "\n";
  std::string untrusted = "untrusted comment: signature from minisign secret key";
  // The lambda captures by reference, so calling it again picks up a lengthened `untrusted`.
  // Neither signature covers that comment, so changing it leaves both valid.
  const auto text_of = [&] {
    return untrusted + end + base64_bytes(line) + end + "trusted comment: " + comment + end +
           base64_bytes(global_signature) + end;
  };
  std::string text = text_of();
  // Only a text whose length is no multiple of 3 ends its base64 with "=": lengthen the free comment until it does.
  while (options.drop_padding && text.size() % 3 == 0) {
    // One dot is enough: a text of 300 characters becomes 301, whose base64 ends in "==", and the
    // pop_back below then leaves a single "=".
    untrusted += '.';
    text = text_of();
  }
  std::string encoded = base64_of(text);
  if (options.drop_padding) encoded.pop_back();
  return SignedText{std::move(text), std::move(encoded)};
}

bool UpdateSigner::save(const std::filesystem::path& dir) const {
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) return false;
  // The layout is the key id in bytes 0 to 7 and the seed in bytes 8 to 39; load relies on the
  // same offsets.
  std::vector<std::uint8_t> secret(key_id_.begin(), key_id_.end());
  secret.resize(8 + 32);
  std::size_t size = 32;
  if (EVP_PKEY_get_raw_private_key(key_.get(), secret.data() + 8, &size) != 1 || size != 32) return false;
  std::string text = base64_bytes(secret) + "\n";
  OPENSSL_cleanse(secret.data(), secret.size());

  const auto secret_path = dir / std::string(kSecretName);
  // O_NOFOLLOW refuses a symbolic link at the final name. The mode here applies only to a newly
  // created file, so fchmod narrows an existing one before the secret is written.
  const int fd = ::open(secret_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  bool written = fd >= 0 && ::fchmod(fd, 0600) == 0 &&
                 ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // close stands first in the condition so that the descriptor is released even when the write has
  // failed.
  if (fd >= 0) written = ::close(fd) == 0 && written;
  OPENSSL_cleanse(text.data(), text.size());
  if (!written) return false;
  // The public file is written only after the secret has been stored, so a failed secret leaves no
  // new public key behind.
  std::ofstream pub(dir / std::string(kPublicName), std::ios::binary | std::ios::trunc);
  pub << public_key_text();
  return static_cast<bool>(pub.flush());
}

std::optional<UpdateSigner> UpdateSigner::load(const std::filesystem::path& dir) {
  std::ifstream in(dir / std::string(kSecretName), std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  auto secret = base64_decode(text);
  OPENSSL_cleanse(text.data(), text.size());
  // A missing file reads as empty text and ends here too, since only exactly 8 + 32 bytes are
  // accepted.
  if (!secret || secret->size() != 40) return std::nullopt;
  KeyId id{};
  std::copy_n(secret->begin(), 8, id.begin());
  std::unique_ptr<EVP_PKEY, KeyFree> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secret->data() + 8, 32));
  OPENSSL_cleanse(secret->data(), secret->size());
  if (!key) return std::nullopt;
  return UpdateSigner(std::move(key), id);
}

}  // namespace vq_test
