/*
 * Turns the failures of lower layers into the kind and detail byte of a TxnError, and reads that
 * pair back as log text or as an answer code. The detail means nothing without the kind, so the
 * accessors check the kind before they cast, and display() goes through them. settle_pointer_write
 * sorts the outcomes of an atomic replace into ones a transaction may continue from and ones that
 * must stop it.
 */
#include "core/import/txn/error.hpp"

#include <variant>

#include "core/import/journal/journal.hpp"
#include "core/log/log.hpp"

namespace desktop_core::import::txn {

TxnError TxnError::vault(const store::os_vault::OpenError& error) {
  // get_if gives null when the variant holds any other alternative, so everything but a VaultError
  // falls through to NotSupportedByStore.
  if (const auto* vault_error = std::get_if<store::os_vault::VaultError>(&error)) return vault(vault_error->kind);
  return vault(store::os_vault::VaultErrorKind::NotSupportedByStore);
}

util::io::ErrorKind TxnError::file_kind() const {
  return kind_ == Kind::file ? static_cast<util::io::ErrorKind>(detail_) : util::io::ErrorKind::Other;
}

store::os_vault::VaultErrorKind TxnError::vault_kind() const {
  return kind_ == Kind::vault ? static_cast<store::os_vault::VaultErrorKind>(detail_)
                              : store::os_vault::VaultErrorKind::Unknown;
}

std::string TxnError::display() const {
  switch (kind_) {
    case Kind::interrupted: return "import step interrupted";
    case Kind::file: return "import file operation failed: " + std::string(util::io::kind_description(file_kind()));
    case Kind::vault:
      return "import vault operation failed: " + std::string(store::os_vault::kind_text(vault_kind()));
    case Kind::records: return "import records could not be written";
    case Kind::chain_not_real: return "import directory chain is not real";
    case Kind::too_large: return "import state too large";
    case Kind::unsupported: return "import state unsupported";
    case Kind::damaged: return "import state damaged";
  }
  // Reached only if kind_ holds a number outside the enum; the switch has no default, so compilers
  // can warn about a kind left out.
  return "import state damaged";
}

// The kind's number is the index: vault is 2 and picks the third entry, vault_unavailable. A new
// kind needs its entry at the same position, or the lookup is wrong or out of range.
cli::AnswerCode TxnError::answer_code() const { return kAnswerCodeOfKind[static_cast<std::size_t>(kind_)]; }

std::expected<void, TxnError> settle_pointer_write(const store::atomic_file::ReplaceOutcome& outcome) {
  using Kind = store::atomic_file::ReplaceOutcome::Kind;
  switch (outcome.kind()) {
    case Kind::Durable: return {};
    case Kind::NotDurable: {
      const std::string error = outcome.error()->display();
      VQ_WARN(journal::kLogTarget, "import pointer written, directory sync failed", {"error", error});
      return {};
    }
    case Kind::Failed: break;
  }
  return std::unexpected(TxnError::file(outcome.error()->kind()));
}

}  // namespace desktop_core::import::txn
