/*
 * Turns a SecretError into words: a sentence for display and a bare case name for debug forms.
 * Only the two vault cases add detail from the error's fields. A config store error or a random
 * source code stays out of the text, so a caller that needs it must read the field.
 */
#include "core/store/secrets_error.hpp"

namespace desktop_core::store::secrets {

std::string SecretError::display() const {
  switch (error) {
    // An error built without its vault part still gives the prefix, ending after the colon and
    // space.
    case Case::Blocked: return "secret vault is blocked: " + (vault ? vault->display() : std::string());
    case Case::Vault: return "secret vault operation failed: " + (vault ? vault->display() : std::string());
    case Case::Store: return "config store failed";
    case Case::RandomSource: return "random source unavailable";
    case Case::CorruptRecord: return "vault record is malformed";
    case Case::Encode: return "vault record could not be encoded";
    case Case::MigrationVerifyFailed: return "migrated secret did not read back equal";
  }
  // Reached only if the value matches no enumerator.
  return "vault record is malformed";
}

std::string_view SecretError::case_name() const {
  switch (error) {
    case Case::Blocked: return "Blocked";
    case Case::Vault: return "Vault";
    case Case::Store: return "Store";
    case Case::RandomSource: return "RandomSource";
    case Case::CorruptRecord: return "CorruptRecord";
    case Case::Encode: return "Encode";
    case Case::MigrationVerifyFailed: return "MigrationVerifyFailed";
  }
  return "CorruptRecord";
}

}  // namespace desktop_core::store::secrets
