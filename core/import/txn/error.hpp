#pragma once

// The error of one import transaction step, the one table from its kinds to the import answer's codes, and the
// settlement of the pointer writes ("current" and the launch state).

#include <array>
#include <cstdint>
#include <expected>
#include <string>

#include "core/import/cli/answer_code.hpp"
#include "core/store/atomic_file.hpp"
#include "core/store/os_vault.hpp"
#include "core/util/io.hpp"

namespace desktop_core::import::txn {

// Two bytes: a kind and, for file and vault, its detail (the I/O error kind or the vault error kind).
class TxnError {
 public:
  enum class Kind : std::uint8_t {
    interrupted = 0,     // "import step interrupted"
    file = 1,            // "import file operation failed: " and the I/O error kind's text
    vault = 2,           // "import vault operation failed: " and the vault error's text
    records = 3,         // "import records could not be written"
    chain_not_real = 4,  // "import directory chain is not real"
    too_large = 5,       // "import state too large"
    unsupported = 6,     // "import state unsupported"
    damaged = 7,         // "import state damaged"
  };

  // A kind without detail; for file and vault use the two makers below.
  static TxnError of(Kind kind) { return TxnError(kind, 0); }
  static TxnError file(util::io::ErrorKind kind) { return TxnError(Kind::file, static_cast<std::uint8_t>(kind)); }
  static TxnError vault(store::os_vault::VaultErrorKind kind) {
    return TxnError(Kind::vault, static_cast<std::uint8_t>(kind));
  }
  // A vault that could not be opened: its error's kind; a store that cannot serve records is "not supported by
  // store".
  static TxnError vault(const store::os_vault::OpenError& error);

  Kind kind() const { return kind_; }
  // The detail of a file error; Other for any other kind.
  util::io::ErrorKind file_kind() const;
  // The detail of a vault error; Unknown for any other kind.
  store::os_vault::VaultErrorKind vault_kind() const;

  // The text of the "error" field of the transactions' log events.
  std::string display() const;
  // The answer code the kind leads to.
  cli::AnswerCode answer_code() const;

  friend bool operator==(const TxnError&, const TxnError&) = default;

 private:
  TxnError(Kind kind, std::uint8_t detail) : kind_(kind), detail_(detail) {}
  Kind kind_;
  std::uint8_t detail_;
};

// The answer code of each kind, in kind order: the one mapping every transaction uses.
inline constexpr std::array<cli::AnswerCode, 8> kAnswerCodeOfKind = {
    cli::AnswerCode::io_error,          cli::AnswerCode::io_error,          cli::AnswerCode::vault_unavailable,
    cli::AnswerCode::vault_unavailable, cli::AnswerCode::io_error,          cli::AnswerCode::unsupported_state,
    cli::AnswerCode::unsupported_state, cli::AnswerCode::journal_damaged,
};

// Durable is success; replaced with a failed directory sync logs WARN "import pointer written, directory sync
// failed" (target "import", the error in "error") and is success too; failed is a file error of its I/O kind.
std::expected<void, TxnError> settle_pointer_write(const store::atomic_file::ReplaceOutcome& outcome);

}  // namespace desktop_core::import::txn
