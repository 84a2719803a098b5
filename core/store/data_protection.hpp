#pragma once

// Data protection for the current user: the fallback copy of the worker's auth token in config.json is kept in a
// form that only this user can turn back. On Windows that is CryptProtectData; on Linux it is AES-256-GCM under a
// per-user key (UserKeyProtector), kept by the session's Secret Service where it has one, else in a key file of
// mode 0600. The Linux form keeps the token out of config.json's clear text and makes foreign blobs fail; with the
// key file it is no boundary against other processes of the same user.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/secret.hpp"

namespace desktop_core::store::data_protection {

// Error codes in the platform's numbering: a blob that is not ours, or does not open under this user's key.
inline constexpr std::uint32_t kInvalidData = 13;
// The cipher itself failed.
inline constexpr std::uint32_t kGenFailure = 31;

// Thread-safe.
class DataProtector {
 public:
  virtual ~DataProtector() = default;
  // The protected blob of the bytes, or the platform's error code.
  virtual std::expected<std::vector<std::uint8_t>, std::uint32_t> protect(std::span<const std::uint8_t> bytes) = 0;
  // The bytes back, or the platform's error code (kInvalidData for a foreign or damaged blob).
  virtual std::expected<util::secret::SecretBytes, std::uint32_t> unprotect(std::span<const std::uint8_t> blob) = 0;
};

// The protector's key: 32 bytes.
inline constexpr std::size_t kKeyBytes = 32;

// Where the protector's key is kept. It answers the key; when there is none it makes one if `create` (the first
// protect), never replacing one another process made first, and answers kInvalidData if not; or the platform's
// error code. Called with the protector's lock held; may block.
using KeySource = std::function<std::expected<util::secret::SecretBytes, std::uint32_t>(bool create)>;

// The key file: the magic "VQDPKEY1" and the key, a regular file of mode 0600 not reached through a link, in a
// folder of mode 0700.
KeySource key_file_source(std::filesystem::path key_file);
// The key a key file holds: ENOENT's code when there is none, kInvalidData when it is not a key file.
std::expected<util::secret::SecretBytes, std::uint32_t> read_key_file(const std::filesystem::path& key_file);
// A new random key.
std::expected<util::secret::SecretBytes, std::uint32_t> new_key();

// Blob: the magic "VQDP1", a 12-byte nonce, the cipher text, the 16-byte tag, under the source's key, asked for
// once: made the first time protect needs it; unprotect never makes one.
class UserKeyProtector final : public DataProtector {
 public:
  explicit UserKeyProtector(KeySource source) : source_(std::move(source)) {}
  explicit UserKeyProtector(std::filesystem::path key_file) : source_(key_file_source(std::move(key_file))) {}
  std::expected<std::vector<std::uint8_t>, std::uint32_t> protect(std::span<const std::uint8_t> bytes) override;
  std::expected<util::secret::SecretBytes, std::uint32_t> unprotect(std::span<const std::uint8_t> blob) override;

 private:
  // The key, loaded (or made, when create) once; guarded by mutex_.
  std::expected<const util::secret::SecretBytes*, std::uint32_t> key(bool create);

  KeySource source_;
  std::mutex mutex_;
  std::optional<util::secret::SecretBytes> key_;
};

// The user's data folder: XDG_DATA_HOME when absolute, else HOME/.local/share; none when neither is usable.
std::optional<std::filesystem::path> user_data_folder();
// user_data_folder()/velquarin/protect.key.
std::optional<std::filesystem::path> default_key_file();

// Standard base64 with padding.
std::string to_base64(std::span<const std::uint8_t> bytes);
// Strict: only the standard alphabet, padded to a multiple of four, canonical; none otherwise.
std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text);

}  // namespace desktop_core::store::data_protection
