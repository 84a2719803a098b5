#pragma once

// How page commands turn their outcomes into the JSON texts they answer. A value answer (the outcome object, the
// speech usage) stays below 8192 bytes, or its refusal stands in for it; a text answer (the server outcome) has no
// cap.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "core/json/writer.hpp"
#include "core/ui/dashboard_state.hpp"

namespace velquarin_desktop_lib::windows::commands {

// A value answer of this many bytes or more is not sent.
inline constexpr std::size_t kAnswerCap = 8192;
// Longest error text an outcome carries, in characters (Unicode scalar values).
inline constexpr std::size_t kErrorChars = 1000;
inline constexpr std::string_view kRefusedText = "{\"ok\":false}";

// The text when it was written and is shorter than kAnswerCap; `fallback` otherwise.
std::string capped_answer(const std::expected<std::string, desktop_core::json::WriteError>& text,
                          std::string_view fallback);

// The text of a server outcome {ok, cancelled?, state?}; {"ok":false} when it cannot be written.
std::string server_answer_json(const desktop_core::ui::ServerOutcome& outcome);
// The text of an outcome {ok, error?} with the error cut to kErrorChars; {"ok":false} when it cannot be written or
// would reach kAnswerCap.
std::string outcome_json(desktop_core::ui::CommandOutcome outcome);
// The text of a speech usage answer, or `fallback` when it cannot be written or would reach kAnswerCap.
std::string usage_answer_json(const desktop_core::ui::UsageAnswer& answer, std::string_view fallback);

}  // namespace velquarin_desktop_lib::windows::commands
