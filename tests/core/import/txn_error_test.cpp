// The transactions' error: its eight texts, the one table from kinds to answer codes, and the settlement of a
// pointer write.

#include "core/import/txn/error.hpp"

#include <gtest/gtest.h>

#include "core/import/txn/stage_result.hpp"
#include "tests/support/log_capture.hpp"

namespace {

namespace txn = desktop_core::import::txn;
namespace af = desktop_core::store::atomic_file;
using desktop_core::import::cli::AnswerCode;
using desktop_core::store::os_vault::VaultErrorKind;
using desktop_core::util::io::ErrorKind;
using desktop_core::util::io::IoError;
using txn::TxnError;
using Kind = TxnError::Kind;

// Two rows each for file and vault show that the wrapped kind changes only the end of the text,
// while the outer kind alone picks the answer code. So NotFound and AlreadyExists both answer
// io_error, and records shares vault_unavailable with the vault kind.
TEST(TxnError, EachKindHasItsTextAndItsAnswerCode) {
  struct Row {
    TxnError error;
    std::string_view text;
    AnswerCode code;
  };
  const Row rows[] = {
      {TxnError::of(Kind::interrupted), "import step interrupted", AnswerCode::io_error},
      {TxnError::file(ErrorKind::NotFound), "import file operation failed: entity not found", AnswerCode::io_error},
      {TxnError::file(ErrorKind::AlreadyExists), "import file operation failed: entity already exists",
       AnswerCode::io_error},
      {TxnError::vault(VaultErrorKind::NoEntry), "import vault operation failed: no entry",
       AnswerCode::vault_unavailable},
      {TxnError::vault(VaultErrorKind::WrongService), "import vault operation failed: key of another service",
       AnswerCode::vault_unavailable},
      {TxnError::of(Kind::records), "import records could not be written", AnswerCode::vault_unavailable},
      {TxnError::of(Kind::chain_not_real), "import directory chain is not real", AnswerCode::io_error},
      {TxnError::of(Kind::too_large), "import state too large", AnswerCode::unsupported_state},
      {TxnError::of(Kind::unsupported), "import state unsupported", AnswerCode::unsupported_state},
      {TxnError::of(Kind::damaged), "import state damaged", AnswerCode::journal_damaged},
  };
  for (const Row& row : rows) {
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed
    // text tells which row failed.
    EXPECT_EQ(row.error.display(), row.text);
    EXPECT_EQ(row.error.answer_code(), row.code) << row.text;
  }
  // The wrapped kind must be readable again and not just folded into the text.
  EXPECT_EQ(TxnError::file(ErrorKind::StorageFull).file_kind(), ErrorKind::StorageFull);
  EXPECT_EQ(TxnError::vault(VaultErrorKind::NoEntry).vault_kind(), VaultErrorKind::NoEntry);
  EXPECT_EQ(desktop_core::import::cli::name(AnswerCode::vault_unavailable), "vault_unavailable");
}

// Three outcomes are settled in turn: durable succeeds silently, not durable succeeds with a
// warning, and failed becomes an error. The capture has to exist before the first call, or the
// check for silence would prove nothing.
TEST(TxnError, APointerWriteCountsOnceTheBytesAreInPlace) {
  vq_test::LogCapture logs;
  EXPECT_TRUE(txn::settle_pointer_write(af::ReplaceOutcome::durable()).has_value());
  EXPECT_TRUE(logs.lines().empty());

  // The new bytes are already in place when only the directory sync fails, so EIO here must still
  // count as success.
  EXPECT_TRUE(txn::settle_pointer_write(af::ReplaceOutcome::not_durable(IoError::from_errno(EIO))).has_value());
  const auto warned = logs.find("import pointer written, directory sync failed");
  ASSERT_TRUE(warned.has_value());
  EXPECT_EQ(warned->level, desktop_core::log::Level::WARN);
  EXPECT_EQ(warned->target, "import");
  EXPECT_EQ(warned->field("error"), IoError::from_errno(EIO).display());

  // Here the write itself did not happen. ENOSPC comes back as the file kind StorageFull, so the
  // caller sees the category and not the raw errno.
  EXPECT_EQ(txn::settle_pointer_write(af::ReplaceOutcome::failed(IoError::from_errno(ENOSPC))).error(),
            TxnError::file(ErrorKind::StorageFull));
}

TEST(StageResult, CarriesAStateOrOneOfTheTwoMarkers) {
  using desktop_core::import::journal::TxnState;
  const auto ok = txn::StageResult::ok(TxnState::committed);
  EXPECT_TRUE(ok.is_ok());
  EXPECT_EQ(ok.state().state(), TxnState::committed);
  EXPECT_EQ(ok.state().code(), 2);
  // A refusal carries a state next to its answer code; with the unset marker there is no TxnState
  // to give, hence nullopt below.
  const auto refused = txn::StageResult::refused(txn::StageState::unset(), AnswerCode::journal_damaged);
  EXPECT_FALSE(refused.is_ok());
  EXPECT_EQ(refused.code(), AnswerCode::journal_damaged);
  EXPECT_TRUE(refused.state().is_unset());
  EXPECT_EQ(refused.state().state(), std::nullopt);
  // The markers take 255 and 254, well away from a real state's code such as 2 for committed, so
  // one number can hold either.
  EXPECT_EQ(txn::StageState::none().code(), 255);
  EXPECT_EQ(txn::StageState::unset().code(), 254);
}

}  // namespace
