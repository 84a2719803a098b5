#pragma once

// What a transaction hands to the import mode's runner, which turns it into the answer document.

#include <cstdint>
#include <optional>

#include "core/import/cli/answer_code.hpp"
#include "core/import/journal/journal.hpp"

namespace desktop_core::import::txn {

// A migration's state as a result shows it: a journal state, none (the migration has no journal) or unset (the
// journal could not be read, or the stage ended before it was looked at). One byte: the state's code, 255 for
// none, 254 for unset.
class StageState {
 public:
  static constexpr std::uint8_t kNone = 255;
  static constexpr std::uint8_t kUnset = 254;

  constexpr StageState(journal::TxnState state) noexcept : code_(state.code()) {}       // NOLINT: a state is one
  constexpr StageState(journal::TxnState::Code state) noexcept : code_(state) {}        // NOLINT: as is its code
  static constexpr StageState none() noexcept { return StageState(kNone, Marker{}); }
  static constexpr StageState unset() noexcept { return StageState(kUnset, Marker{}); }

  constexpr bool is_none() const noexcept { return code_ == kNone; }
  constexpr bool is_unset() const noexcept { return code_ == kUnset; }
  // The journal state; none for the two markers.
  std::optional<journal::TxnState> state() const {
    if (is_none() || is_unset()) return std::nullopt;
    return journal::TxnState(static_cast<journal::TxnState::Code>(code_));
  }
  constexpr std::uint8_t code() const noexcept { return code_; }

  friend constexpr bool operator==(StageState, StageState) = default;

 private:
  struct Marker {};
  constexpr StageState(std::uint8_t code, Marker) noexcept : code_(code) {}
  std::uint8_t code_;
};

// ok: the state after the stage (its check list is always empty); refused: the state and the answer code.
class StageResult {
 public:
  static StageResult ok(StageState state) { return StageResult(state, std::nullopt); }
  static StageResult refused(StageState state, cli::AnswerCode code) { return StageResult(state, code); }

  bool is_ok() const { return !code_; }
  StageState state() const { return state_; }
  // The refusal's code; none for ok.
  std::optional<cli::AnswerCode> code() const { return code_; }

  friend bool operator==(const StageResult&, const StageResult&) = default;

 private:
  StageResult(StageState state, std::optional<cli::AnswerCode> code) : state_(state), code_(code) {}
  StageState state_;
  std::optional<cli::AnswerCode> code_;
};

}  // namespace desktop_core::import::txn
