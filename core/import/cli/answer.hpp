#pragma once

// The import mode's stages and its answer: the one JSON document a stage writes on standard output.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/import/checks.hpp"
#include "core/import/cli/answer_code.hpp"
#include "core/import/txn/stage_result.hpp"

namespace desktop_core::import::cli {

inline constexpr std::string_view kAnswerSchema = "velquarin.import-answer/v1";

enum class Stage : std::uint8_t { preflight = 0, probe = 1, final = 2, approve = 3, revoke = 4, rollback = 5, status = 6 };
// The stage word: "preflight", ...
std::string_view name(Stage stage);
// The seven words, byte for byte; none for any other text.
std::optional<Stage> stage_from_name(std::string_view text);
// Approve, revoke, rollback and status take a migration id.
constexpr bool takes_migration_id(Stage stage) { return static_cast<std::uint8_t>(stage) >= 3; }

using checks::CheckResult;
using txn::StageState;

// One answer per run, normalised when it is made: every constructor ends in make().
class ImportAnswer {
 public:
  static ImportAnswer failure(Stage stage, std::optional<std::string> migration_id, AnswerCode code,
                              StageState state);
  static ImportAnswer from_stage_result(Stage stage, std::optional<std::string> migration_id,
                                        const txn::StageResult& result);
  static ImportAnswer from_checks(Stage stage, std::optional<std::string> migration_id, StageState state,
                                  std::vector<CheckResult> checks);
  // The rules in order: probe drops its id; the stages from final on turn checks_failed into io_error and drop
  // every check; a refused preflight or probe drops its checks; a later failed entry of a name that passed so far
  // takes its place; preflight and probe need vault, data_dir, worker and os_version (else io_error) and get
  // their code from the list; a success without a migration id outside probe is io_error; an unset state of a
  // success reads none.
  static ImportAnswer make(Stage stage, std::optional<std::string> migration_id, StageState state,
                           std::optional<AnswerCode> code, std::vector<CheckResult> checks);

  Stage stage() const { return stage_; }
  const std::optional<std::string>& migration_id() const { return migration_id_; }
  StageState state() const { return state_; }
  // None for a success.
  std::optional<AnswerCode> code() const { return code_; }
  bool ok() const { return !code_; }
  const std::vector<CheckResult>& checks() const { return checks_; }

  // The document without whitespace; the fixed fallback text when the encoder refuses.
  std::string to_json() const;

  friend bool operator==(const ImportAnswer&, const ImportAnswer&) = default;

 private:
  ImportAnswer() = default;
  Stage stage_ = Stage::status;
  std::optional<std::string> migration_id_;
  StageState state_ = StageState::unset();
  std::optional<AnswerCode> code_;
  std::vector<CheckResult> checks_;
};

// The fallback: io_error with the stage word, built from a template without the encoder.
std::string fallback_answer_text(Stage stage);

}  // namespace desktop_core::import::cli
