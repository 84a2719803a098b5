#pragma once

// A transaction's result as one line of text, as vq_import_kill prints it and the kill matrix compares it:
// "ok <state>" or "refused <code> <state>", the state being its name, "none" or "null".

#include <string>

#include "core/import/cli/answer_code.hpp"
#include "core/import/txn/stage_result.hpp"

namespace vq_test {

inline std::string answer_line(const desktop_core::import::txn::StageResult& result) {
  const desktop_core::import::txn::StageState state = result.state();
  std::string line = "ok ";
  if (!result.is_ok()) line = "refused " + std::string(desktop_core::import::cli::name(*result.code())) + " ";
  if (state.is_none()) return line + "none";
  if (state.is_unset()) return line + "null";
  return line + std::string(state.state()->name());
}

}  // namespace vq_test
