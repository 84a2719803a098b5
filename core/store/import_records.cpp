/*
 * Stores an imported secret in the vault and counts it as written once the same bytes have been
 * read back. write_imported filters the secret, hands a wipeable copy to verify_read_back and
 * folds the detailed result into its answer; on_imported_targets builds the same record key to
 * delete it.
 */
#include "core/store/import_records.hpp"

#include "core/log/log.hpp"
#include "core/util/secret.hpp"

namespace desktop_core::store::import_records {

namespace {

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx): "é" is the two bytes C3 A9
// and counts once.
std::size_t scalar_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace

ReadBack verify_read_back(const os_vault::OsVault& vault, const os_vault::VaultRecord& record,
                          std::span<const std::uint8_t> value) {
  if (auto set = vault.set(record, value); !set) return {ReadBack::Kind::set_failed, set.error(), false};
  auto back = vault.get(record);
  if (!back) return {ReadBack::Kind::get_failed, back.error(), false};
  // A record that is absent after a successful set makes equal false too, so it also ends as a
  // mismatch.
  const bool equal = *back && util::secret::equal_bytes((**back).bytes(), value);
  if (*back) (**back).wipe();
  if (equal) return {ReadBack::Kind::written, std::nullopt, false};
  const bool removed = vault.remove(record).has_value();
  VQ_WARN(kLogTarget, "an imported vault record did not read back equal",
          {"record", os_vault::record_kind_name(record.kind)}, {"removed", removed});
  return {ReadBack::Kind::mismatch, std::nullopt, removed};
}

ImportResult write_imported(const os_vault::OsVault& vault, std::string_view service, std::string_view id,
                            std::string_view secret) {
  // The limit is in characters, not bytes: eight two-byte letters are 16 bytes but count 8 and are
  // skipped.
  if (secret.empty() || scalar_count(secret) < 16) return {ImportAnswer::skipped, {}};
  util::secret::SecretBytes copy(secret);
  const auto record = os_vault::VaultRecord::make(service, os_vault::RecordKind::WsToken, id);
  ReadBack back = verify_read_back(vault, record, copy.bytes());
  copy.wipe();
  return {back.kind == ReadBack::Kind::written ? ImportAnswer::written : ImportAnswer::failure, back};
}

std::expected<void, os_vault::VaultError> on_imported_targets(const os_vault::OsVault& vault, std::string_view service,
                                                              std::string_view id) {
  return vault.remove(os_vault::VaultRecord::make(service, os_vault::RecordKind::WsToken, id));
}

}  // namespace desktop_core::store::import_records
