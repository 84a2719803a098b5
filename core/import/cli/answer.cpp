/*
 * Settles what one import stage reports and prints it as JSON. The factories for a refusal, a
 * transaction's result and a list of checks all hand their parts to make(), which brings code,
 * checks, id and state into agreement once. to_json() can then print the fields as they stand, and
 * turns to a text built without the encoder when the encoder refuses the document.
 */
#include "core/import/cli/answer.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "core/json/value.hpp"
#include "core/json/writer.hpp"

namespace desktop_core::import::cli {
namespace {

// Indexed by the enum's value, and stage_from_name() casts the index back, so the order here and
// in Stage must change together: "rollback" at index 5 is Stage::rollback.
constexpr std::array<std::string_view, 7> kStageWords = {"preflight", "probe",    "final", "approve",
                                                         "revoke",    "rollback", "status"};
// The web view check is left out because some platforms give no result for it; when it is listed
// and failed, it still makes the answer checks_failed.
constexpr std::array<checks::CheckId, 4> kRequiredChecks = {checks::CheckId::vault, checks::CheckId::data_dir,
                                                            checks::CheckId::worker, checks::CheckId::os_version};

bool checks_stage(Stage stage) { return stage == Stage::preflight || stage == Stage::probe; }

// A later failed entry for a name that passed so far takes its flag and code; nothing else changes an entry.
std::vector<CheckResult> merge_duplicates(std::vector<CheckResult> checks) {
  // Entries keep the order of their first appearance. A vault entry that passed, then one failed
  // with vault_get, then one failed with vault_put become a single failed entry with vault_get.
  std::vector<CheckResult> merged;
  merged.reserve(checks.size());
  for (const CheckResult& entry : checks) {
    auto same = std::find_if(merged.begin(), merged.end(), [&](const CheckResult& m) { return m.id == entry.id; });
    if (same == merged.end()) {
      merged.push_back(entry);
    } else if (same->ok && !entry.ok) {
      same->ok = false;
      same->code = entry.code;
    }
  }
  return merged;
}

// Null is kept for a failure whose state was never learned; a state that is set but has no name to
// give reads "none".
json::Value state_value(StageState state, bool ok) {
  if (state.is_unset() && !ok) return nullptr;
  if (auto known = state.state()) return std::string(known->name());
  return "none";
}

}  // namespace

std::string_view name(Stage stage) { return kStageWords[static_cast<std::size_t>(stage)]; }

std::optional<Stage> stage_from_name(std::string_view text) {
  for (std::size_t i = 0; i < kStageWords.size(); ++i) {
    if (kStageWords[i] == text) return static_cast<Stage>(i);
  }
  return std::nullopt;
}

ImportAnswer ImportAnswer::failure(Stage stage, std::optional<std::string> migration_id, AnswerCode code,
                                   StageState state) {
  return make(stage, std::move(migration_id), state, code, {});
}

// For preflight the result must carry a failure code: the list of checks is empty here, so a
// success would end as io_error in make().
ImportAnswer ImportAnswer::from_stage_result(Stage stage, std::optional<std::string> migration_id,
                                             const txn::StageResult& result) {
  return make(stage, std::move(migration_id), result.state(), result.code(), {});
}

ImportAnswer ImportAnswer::from_checks(Stage stage, std::optional<std::string> migration_id, StageState state,
                                       std::vector<CheckResult> checks) {
  return make(stage, std::move(migration_id), state, std::nullopt, std::move(checks));
}

ImportAnswer ImportAnswer::make(Stage stage, std::optional<std::string> migration_id, StageState state,
                                std::optional<AnswerCode> code, std::vector<CheckResult> checks) {
  ImportAnswer answer;
  answer.stage_ = stage;
  answer.state_ = state;
  // 1.
  if (stage == Stage::probe) migration_id.reset();
  answer.migration_id_ = std::move(migration_id);
  // For preflight and probe an incoming checks_failed is no verdict: the code is worked out again
  // from the list, so a complete list of passed checks ends as a success.
  const bool failed_checks = code == AnswerCode::checks_failed;
  if (!checks_stage(stage)) {
    // 2: the stages from final on never list checks.
    if (failed_checks) code = AnswerCode::io_error;
    checks.clear();
  } else if (code && !failed_checks) {
    // 3.
    checks.clear();
  } else {
    // 4 and 5.
    checks = merge_duplicates(std::move(checks));
    // Only presence counts here. A failed vault entry satisfies the rule, while a list without the
    // worker gives io_error even if its other entries failed.
    const bool complete = std::all_of(kRequiredChecks.begin(), kRequiredChecks.end(), [&](checks::CheckId id) {
      return std::any_of(checks.begin(), checks.end(), [id](const CheckResult& c) { return c.id == id; });
    });
    if (!complete) {
      code = AnswerCode::io_error;
      checks.clear();
    } else {
      const bool all_passed = std::all_of(checks.begin(), checks.end(), [](const CheckResult& c) { return c.ok; });
      code = all_passed ? std::nullopt : std::optional(AnswerCode::checks_failed);
    }
  }
  // 6.
  if (stage != Stage::probe && !code && !answer.migration_id_) {
    code = AnswerCode::io_error;
    checks.clear();
  }
  // 7.
  if (!code && state.is_unset()) answer.state_ = StageState::none();
  answer.code_ = code;
  answer.checks_ = std::move(checks);
  return answer;
}

std::string ImportAnswer::to_json() const {
  json::Object doc;
  doc.reserve(7);
  doc.push_back("ok", ok());
  doc.push_back("schema", kAnswerSchema);
  doc.push_back("migrationId", migration_id_ ? json::Value(*migration_id_) : json::Value(nullptr));
  doc.push_back("stage", name(stage_));
  if (code_) doc.push_back("code", cli::name(*code_));
  doc.push_back("state", state_value(state_, ok()));
  json::Array list;
  list.reserve(checks_.size());
  for (const CheckResult& check : checks_) {
    json::Object entry;
    entry.push_back("id", checks::name(check.id));
    entry.push_back("ok", check.ok);
    entry.push_back("code", check.code ? json::Value(checks::name(*check.code)) : json::Value(nullptr));
    list.emplace_back(std::move(entry));
  }
  doc.push_back("checks", std::move(list));
  std::string text;
  if (!json::write_compact(json::Value(std::move(doc)), text)) return fallback_answer_text(stage_);
  return text;
}

std::string fallback_answer_text(Stage stage) {
  std::string text = R"({"ok":false,"schema":")";
  text += kAnswerSchema;
  text += R"(","migrationId":null,"stage":")";
  text += name(stage);
  text += R"(","code":"io_error","state":null,"checks":[]})";
  return text;
}

}  // namespace desktop_core::import::cli
