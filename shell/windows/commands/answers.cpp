/*
 * Writes command outcomes as JSON text and substitutes a fallback when writing fails or a capped
 * answer is too long.
 */
#include "shell/windows/commands/answers.hpp"

#include "core/ipc/messages.hpp"

namespace velquarin_desktop_lib::windows::commands {

std::string capped_answer(const std::expected<std::string, desktop_core::json::WriteError>& text,
                          std::string_view fallback) {
  // 8191 bytes pass, 8192 do not; the fallback itself is not measured.
  if (!text || text->size() >= kAnswerCap) return std::string(fallback);
  return *text;
}

std::string server_answer_json(const desktop_core::ui::ServerOutcome& outcome) {
  auto text = outcome.to_json_text();
  return text ? std::move(*text) : std::string(kRefusedText);
}

std::string outcome_json(desktop_core::ui::CommandOutcome outcome) {
  // Cutting before writing lets a long error arrive shortened instead of costing the whole answer.
  // The cut counts characters, so the byte cap still applies afterwards.
  if (outcome.error) *outcome.error = std::string(desktop_core::ipc::messages::cut_chars(*outcome.error, kErrorChars));
  return capped_answer(outcome.to_json_text(), kRefusedText);
}

std::string usage_answer_json(const desktop_core::ui::UsageAnswer& answer, std::string_view fallback) {
  return capped_answer(answer.to_json_text(), fallback);
}

}  // namespace velquarin_desktop_lib::windows::commands
