/*
 * Seals small byte values with AES-256-GCM and opens them again. Both directions get their key
 * through UserKeyProtector::key, which asks the key source under the lock and keeps the first good
 * answer for the object's life. With a key file as the source, protect may lead to create_key,
 * while unprotect only ever reads. The base64 functions are independent of the key and turn bytes
 * into text and back.
 */
#include "core/store/data_protection.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core/util/base64.hpp"
#include "core/util/unique_fd.hpp"

namespace desktop_core::store::data_protection {

namespace {

constexpr std::string_view kBlobMagic = "VQDP1";
constexpr std::string_view kKeyMagic = "VQDPKEY1";
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
// A token is 64 bytes; anything near this size is not a blob of ours.
constexpr std::size_t kMaxPlainBytes = 64 * 1024;

// Keeps a failure from carrying code 0 when errno was not set.
std::uint32_t errno_code(int e) { return e > 0 ? static_cast<std::uint32_t>(e) : kGenFailure; }

// Owns the OpenSSL context so that every return path frees it; a copy would free it twice. ctx is
// null when the allocation failed, so users test it before the first call.
struct CipherContext {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
  CipherContext() = default;
  CipherContext(const CipherContext&) = delete;
  CipherContext& operator=(const CipherContext&) = delete;
};


}  // namespace

std::expected<util::secret::SecretBytes, std::uint32_t> read_key_file(const std::filesystem::path& path) {
  // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link.
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return std::unexpected(errno_code(errno));
  struct stat st {};
  // Checks the opened descriptor rather than the path, so the file examined is the one that is
  // read. The size must be exactly 8 + 32 = 40 bytes.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_code(errno));
  if (!S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) != kKeyMagic.size() + kKeyBytes) {
    return std::unexpected(kInvalidData);
  }
  util::secret::SecretBytes buffer(kKeyMagic.size() + kKeyBytes);
  std::size_t got = 0;
  // read may return less than asked or be interrupted. An end of file before 40 bytes means that
  // the file shrank after fstat.
  while (got < buffer.size()) {
    ssize_t n = ::read(fd.get(), buffer.data() + got, buffer.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_code(errno));
    if (n == 0) return std::unexpected(kInvalidData);
    got += static_cast<std::size_t>(n);
  }
  if (std::memcmp(buffer.data(), kKeyMagic.data(), kKeyMagic.size()) != 0) return std::unexpected(kInvalidData);
  util::secret::SecretBytes key(kKeyBytes);
  std::memcpy(key.data(), buffer.data() + kKeyMagic.size(), kKeyBytes);
  return key;
}

std::expected<util::secret::SecretBytes, std::uint32_t> new_key() {
  util::secret::SecretBytes key(kKeyBytes);
  if (RAND_bytes(key.data(), static_cast<int>(kKeyBytes)) != 1) return std::unexpected(kGenFailure);
  return key;
}

namespace {

// write may take only part of the data, so the rest is tried again until nothing is left; a result
// of 0 counts as failure, which prevents an endless loop.
bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Makes a new key file without ever replacing one: the key goes to a private temp file that is then linked
// to the final name, which fails when another process made the key first.
std::expected<void, std::uint32_t> create_key(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(errno_code(ec.value()));
  ::chmod(path.parent_path().c_str(), 0700);
  auto key = new_key();
  if (!key) return std::unexpected(key.error());
  util::secret::SecretBytes contents(kKeyMagic.size() + kKeyBytes);
  std::memcpy(contents.data(), kKeyMagic.data(), kKeyMagic.size());
  std::memcpy(contents.data() + kKeyMagic.size(), key->data(), kKeyBytes);
  // The temp file lies in the key's own folder because a hard link cannot cross file systems. The
  // process id keeps processes apart, and a leftover under the same name is removed first, since
  // O_EXCL would fail on it.
  const std::filesystem::path temp = path.string() + ".tmp-" + std::to_string(::getpid());
  ::unlink(temp.c_str());
  util::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return std::unexpected(errno_code(errno));
  // The contents are flushed before the link, so the final name never refers to a key that is
  // still being written.
  const bool written = write_all(fd.get(), contents.data(), contents.size()) && ::fsync(fd.get()) == 0;
  // Saved at once, because the unlink that follows may overwrite errno.
  const int write_errno = errno;
  if (!written) {
    ::unlink(temp.c_str());
    return std::unexpected(errno_code(write_errno));
  }
  const int linked = ::link(temp.c_str(), path.c_str());
  const int link_errno = errno;
  ::unlink(temp.c_str());
  // EEXIST counts as success: another process's key is in place, and the caller reads that one.
  if (linked != 0 && link_errno != EEXIST) return std::unexpected(errno_code(link_errno));
  return {};
}

}  // namespace

// After create_key the file is read again instead of using the key just made. If two processes
// start together, the one whose link fails thus takes the winner's key, and each can open the
// other's blobs.
KeySource key_file_source(std::filesystem::path key_file) {
  return [key_file = std::move(key_file)](bool create) -> std::expected<util::secret::SecretBytes, std::uint32_t> {
    auto loaded = read_key_file(key_file);
    if (!loaded && loaded.error() == ENOENT && create) {
      if (auto made = create_key(key_file); !made) return std::unexpected(made.error());
      loaded = read_key_file(key_file);
    }
    // Without a key file no blob can be opened, so a missing file gets the same code as a foreign
    // blob.
    if (!loaded) return std::unexpected(loaded.error() == ENOENT ? kInvalidData : loaded.error());
    return loaded;
  };
}

// The caller must hold mutex_. The pointer leads into key_, which is not replaced once set. A
// failure is not kept, so the next call asks the source again.
std::expected<const util::secret::SecretBytes*, std::uint32_t> UserKeyProtector::key(bool create) {
  if (key_) return &*key_;
  auto loaded = source_(create);
  if (!loaded) return std::unexpected(loaded.error());
  // OpenSSL takes the key as a bare pointer and reads 32 bytes from it, so a shorter key would be
  // read past its end.
  if (loaded->size() != kKeyBytes) {
    loaded->wipe();
    return std::unexpected(kInvalidData);
  }
  key_.emplace(std::move(*loaded));
  return &*key_;
}

std::expected<std::vector<std::uint8_t>, std::uint32_t> UserKeyProtector::protect(
    std::span<const std::uint8_t> bytes) {
  // The limit also keeps the size within int, which the EVP calls take.
  if (bytes.size() > kMaxPlainBytes) return std::unexpected(kInvalidData);
  std::lock_guard lock(mutex_);
  auto k = key(true);
  if (!k) return std::unexpected(k.error());
  // For a 64-byte token the magic starts at 0, the nonce at 5, the cipher text at 17 and the tag
  // at 81, 97 bytes in all.
  std::vector<std::uint8_t> blob(kBlobMagic.size() + kNonceBytes + bytes.size() + kTagBytes);
  std::memcpy(blob.data(), kBlobMagic.data(), kBlobMagic.size());
  std::uint8_t* nonce = blob.data() + kBlobMagic.size();
  std::uint8_t* cipher = nonce + kNonceBytes;
  std::uint8_t* tag = cipher + bytes.size();
  // Each blob needs a fresh nonce: GCM loses its protection when one is used twice under the same
  // key.
  if (RAND_bytes(nonce, static_cast<int>(kNonceBytes)) != 1) return std::unexpected(kGenFailure);
  CipherContext c;
  int len = 0;
  // The order matters: the nonce length is set before key and nonce, and the tag exists only after
  // the final step. The update with a null output feeds in the magic as authenticated data, so the
  // tag covers it too. Empty input skips the cipher update and still gets a tag.
  if (c.ctx == nullptr || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) != 1 ||
      EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, (*k)->data(), nonce) != 1 ||
      EVP_EncryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(kBlobMagic.data()),
                        static_cast<int>(kBlobMagic.size())) != 1 ||
      (!bytes.empty() && EVP_EncryptUpdate(c.ctx, cipher, &len, bytes.data(), static_cast<int>(bytes.size())) != 1) ||
      EVP_EncryptFinal_ex(c.ctx, cipher + bytes.size(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), tag) != 1) {
    return std::unexpected(kGenFailure);
  }
  return blob;
}

std::expected<util::secret::SecretBytes, std::uint32_t> UserKeyProtector::unprotect(
    std::span<const std::uint8_t> blob) {
  const std::size_t overhead = kBlobMagic.size() + kNonceBytes + kTagBytes;
  // The length is tested first because the unsigned subtraction would wrap for a blob under 33
  // bytes. A 97-byte blob leaves 64 bytes of cipher text.
  if (blob.size() < overhead || blob.size() - overhead > kMaxPlainBytes ||
      std::memcmp(blob.data(), kBlobMagic.data(), kBlobMagic.size()) != 0) {
    return std::unexpected(kInvalidData);
  }
  std::lock_guard lock(mutex_);
  auto k = key(false);
  if (!k) return std::unexpected(k.error());
  const std::uint8_t* nonce = blob.data() + kBlobMagic.size();
  const std::uint8_t* cipher = nonce + kNonceBytes;
  const std::size_t cipher_size = blob.size() - overhead;
  std::array<std::uint8_t, kTagBytes> tag{};
  std::memcpy(tag.data(), cipher + cipher_size, kTagBytes);
  util::secret::SecretBytes plain(cipher_size);
  CipherContext c;
  int len = 0;
  std::uint8_t final_block[16];
  // Mirrors protect, except that the tag is handed over before the final step, which compares it.
  // Until that step returns 1 the bytes in plain are unverified, so a failure wipes them.
  if (c.ctx == nullptr || EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) != 1 ||
      EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, (*k)->data(), nonce) != 1 ||
      EVP_DecryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(kBlobMagic.data()),
                        static_cast<int>(kBlobMagic.size())) != 1 ||
      (cipher_size > 0 &&
       EVP_DecryptUpdate(c.ctx, plain.data(), &len, cipher, static_cast<int>(cipher_size)) != 1) ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(c.ctx, final_block, &len) != 1) {
    plain.wipe();
    return std::unexpected(kInvalidData);
  }
  return plain;
}

std::optional<std::filesystem::path> user_data_folder() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg);
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return std::filesystem::path(home) / ".local" / "share";
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> default_key_file() {
  auto folder = user_data_folder();
  if (!folder) return std::nullopt;
  return *folder / "velquarin" / "protect.key";
}

namespace {
// '=' also gives -1, so padding in the wrong place fails like any foreign character.
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string to_base64(std::span<const std::uint8_t> bytes) { return util::base64::encode(bytes); }

// Decodes groups of four characters into up to three bytes; an empty text gives an empty vector.
// Padding is accepted only in the last group.
std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const int a = sextet(text[i]);
    const int b = sextet(text[i + 1]);
    if (a < 0 || b < 0) return std::nullopt;
    // Two pads leave one byte: in "TQ==" T is 19 and Q is 16, which gives 76 | 1 = 77.
    if (last && text[i + 2] == '=' && text[i + 3] == '=') {
      // The low four bits of b belong to no byte and must be zero. "TR==" would decode to the same
      // 77 and is refused, so each value has one text.
      if ((b & 15) != 0) return std::nullopt;
      out.push_back(static_cast<std::uint8_t>((a << 2) | (b >> 4)));
      break;
    }
    const int c = sextet(text[i + 2]);
    if (c < 0) return std::nullopt;
    // One pad leaves two bytes: "TWE=" gives 77 and 97. Here the two low bits of c are the unused
    // ones.
    if (last && text[i + 3] == '=') {
      if ((c & 3) != 0) return std::nullopt;
      out.push_back(static_cast<std::uint8_t>((a << 2) | (b >> 4)));
      out.push_back(static_cast<std::uint8_t>(((b & 15) << 4) | (c >> 2)));
      break;
    }
    const int d = sextet(text[i + 3]);
    if (d < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>((a << 2) | (b >> 4)));
    out.push_back(static_cast<std::uint8_t>(((b & 15) << 4) | (c >> 2)));
    out.push_back(static_cast<std::uint8_t>(((c & 3) << 6) | d));
  }
  return out;
}

}  // namespace desktop_core::store::data_protection
