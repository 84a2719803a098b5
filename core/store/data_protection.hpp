#pragma once

// Data protection for the current user: the fallback copy of the worker's auth token in config.json is kept in a
// form that only this user can turn back. On Windows that is CryptProtectData; on Linux it is AES-256-GCM under a
// per-user key file of mode 0600 (UserKeyProtector). The Linux form keeps the token out of config.json's clear
// text and makes foreign blobs fail; it is no boundary against other processes of the same user.

#include <cstdint>
#include <expected>
#include <filesystem>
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

// Blob: the magic "VQDP1", a 12-byte nonce, the cipher text, the 16-byte tag. The key (32 bytes behind its own
// magic) lives in key_file, made with mode 0600 the first time protect needs it; unprotect never makes one.
class UserKeyProtector final : public DataProtector {
 public:
  explicit UserKeyProtector(std::filesystem::path key_file) : key_file_(std::move(key_file)) {}
  std::expected<std::vector<std::uint8_t>, std::uint32_t> protect(std::span<const std::uint8_t> bytes) override;
  std::expected<util::secret::SecretBytes, std::uint32_t> unprotect(std::span<const std::uint8_t> blob) override;

  const std::filesystem::path& key_file() const { return key_file_; }

 private:
  // The key, loaded (or made, when create) once; guarded by mutex_.
  std::expected<const util::secret::SecretBytes*, std::uint32_t> key(bool create);

  std::filesystem::path key_file_;
  std::mutex mutex_;
  std::optional<util::secret::SecretBytes> key_;
};

// The user's data folder: XDG_DATA_HOME when absolute, else HOME/.local/share; none when neither is usable.
std::optional<std::filesystem::path> user_data_folder();
// user_data_folder()/velquarin/protect.key.
std::optional<std::filesystem::path> default_key_file();
// The protector of this user; none when the user has no data folder.
std::shared_ptr<DataProtector> user_protector();

// Standard base64 with padding.
std::string to_base64(std::span<const std::uint8_t> bytes);
// Strict: only the standard alphabet, padded to a multiple of four, canonical; none otherwise.
std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text);

}  // namespace desktop_core::store::data_protection
