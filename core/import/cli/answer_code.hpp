#pragma once

// The codes of the import mode's answer. The transactions give most of them through their results, so the type
// sits below both the runner and the transactions.

#include <cstdint>
#include <string_view>

namespace desktop_core::import::cli {

enum class AnswerCode : std::uint8_t {
  bad_arguments = 0,
  package_too_large = 1,
  unsupported_state = 2,
  already_initialized = 3,
  wrong_state = 4,
  checks_failed = 5,
  vault_unavailable = 6,
  store_damaged = 7,
  journal_damaged = 8,
  lock_busy = 9,
  io_error = 10,
};

// The byte an answer holds for "no code": the stage succeeded.
inline constexpr std::uint8_t kNoCode = 255;

// The code as the answer spells it: "bad_arguments", ...
constexpr std::string_view name(AnswerCode code) {
  switch (code) {
    case AnswerCode::bad_arguments: return "bad_arguments";
    case AnswerCode::package_too_large: return "package_too_large";
    case AnswerCode::unsupported_state: return "unsupported_state";
    case AnswerCode::already_initialized: return "already_initialized";
    case AnswerCode::wrong_state: return "wrong_state";
    case AnswerCode::checks_failed: return "checks_failed";
    case AnswerCode::vault_unavailable: return "vault_unavailable";
    case AnswerCode::store_damaged: return "store_damaged";
    case AnswerCode::journal_damaged: return "journal_damaged";
    case AnswerCode::lock_busy: return "lock_busy";
    case AnswerCode::io_error: return "io_error";
  }
  return "io_error";
}

}  // namespace desktop_core::import::cli
