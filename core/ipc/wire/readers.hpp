#pragma once

// The member readers on which the bridge request parser and the worker's message readers rest. Each reads one
// member of an object by one fixed rule and yields its value, borrowed from the object, or the failure's segment
// list. Readers neither log nor answer.
//
// Failures: a reader fails with the one-segment list of its member name when the member is present and breaks
// the rule (null and values of another JSON type included), and a required reader also when the member is absent.
// Lists put the element index before their name (checks.2.id gathers as {"id", "2", "checks"}); the first failing
// element decides. Segment lists are innermost first; json::join_path makes the FieldPath of them.
//
// Counting: characters are Unicode scalar values; UTF-16 units count 0 for a continuation byte and 2 for a lead
// byte of 0xF0 or above, 1 for every other byte; bytes are bytes.
//
// Number rule (read_u32_positive, read_u53): an integer must lie in the range, and a negative integer always
// fails; a float counts when it is finite, at most 2^53 - 1 in magnitude, whole, and in the range (5.0 reads as 5,
// -0.0 as 0).

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json/value.hpp"

namespace desktop_core::ipc::wire {

// The segments that lead to a failed member, innermost first.
using Segments = std::vector<std::string>;
template <class T>
using Read = std::expected<T, Segments>;

inline constexpr std::uint64_t kMaxSafeInteger = 9007199254740991;  // 2^53 - 1

enum class Direction : std::uint8_t { in, out };
enum class SttMode : std::uint8_t { single, multi };
// The values of a presence session's kind, mode and voice.
enum class SessionKind : std::uint8_t { meeting, demo };
enum class SessionMode : std::uint8_t { pair, multi };
enum class VoiceKind : std::uint8_t { studio, standard };

// The wire text of each value ("in", "multi", "demo", ...).
std::string_view as_str(Direction value);
std::string_view as_str(SttMode value);
std::string_view as_str(SessionKind value);
std::string_view as_str(SessionMode value);
std::string_view as_str(VoiceKind value);

// (name, value) pairs of a headers member, in ascending byte order of the names.
using Header = std::pair<std::string_view, std::string_view>;

std::size_t count_chars(std::string_view text) noexcept;
std::size_t count_utf16_units(std::string_view text) noexcept;

// A string of at least one byte.
Read<std::string_view> read_text(const json::Object& members, std::string_view name);
// Any string, the empty one included; none when absent.
Read<std::optional<std::string_view>> read_text_opt(const json::Object& members, std::string_view name);
// A string of at most 1024 characters; none when absent.
Read<std::optional<std::string_view>> read_short_text_opt(const json::Object& members, std::string_view name);
// A string of at most 64 characters, the empty one included.
Read<std::string_view> read_text_64(const json::Object& members, std::string_view name);
// "body": a string of at most 1000000 UTF-16 units; none when absent.
Read<std::optional<std::string_view>> read_body_field(const json::Object& members);
Read<bool> read_bool(const json::Object& members, std::string_view name);
Read<std::optional<bool>> read_bool_opt(const json::Object& members, std::string_view name);
// Any finite number as a double (integers converted to the nearest one).
Read<double> read_number(const json::Object& members, std::string_view name);
// A whole number from 1 to 4294967295.
Read<std::uint32_t> read_u32_positive(const json::Object& members, std::string_view name);
// A whole number from 0 to 2^53 - 1 (2^53 itself is refused).
Read<std::uint64_t> read_u53(const json::Object& members, std::string_view name);
// "direction": exactly "in" or "out".
Read<Direction> read_direction_field(const json::Object& members);
// "sttMode": exactly "single" or "multi"; none when absent.
Read<std::optional<SttMode>> read_stt_mode_field(const json::Object& members);
Read<SessionKind> read_meeting_or_demo(const json::Object& members, std::string_view name);
// Exactly "meeting".
Read<void> read_meeting_tag(const json::Object& members, std::string_view name);
Read<SessionMode> read_pair_or_multi(const json::Object& members, std::string_view name);
Read<VoiceKind> read_studio_or_standard(const json::Object& members, std::string_view name);
// One of the 35 language codes; yields the code table's own entry, which lives as long as the process.
Read<std::string_view> read_language_code(const json::Object& members, std::string_view name);
// "language", as read_language_code.
Read<std::string_view> read_language_field(const json::Object& members);
// 14 to 70 bytes: "studio:", two of a-z, "-", then 4 to 60 of a-z, 0-9 or "-".
Read<std::string_view> read_voice_id_field(const json::Object& members, std::string_view name);
// A string that is_slug, is_slash_pair, or is at most 64 characters and is_dashed_form.
Read<std::string_view> read_slug(const json::Object& members, std::string_view name);
Read<std::string_view> read_slash_pair(const json::Object& members, std::string_view name);
Read<std::string_view> read_dashed_text_64(const json::Object& members, std::string_view name);
// "headers": an object whose values are all strings (any other value fails with "headers" alone); none when absent.
Read<std::optional<std::vector<Header>>> read_headers_field(const json::Object& members);
// An array of 1 to 4 language codes (table entries); a bad element fails with its index inside the member.
Read<std::vector<std::string_view>> read_list_1_4(const json::Object& members, std::string_view name);

// An array of 1 to 64 elements, each read by `read_element` (const json::Value& -> Read<T>, whose failure is the
// element's own segment list, empty when the element is not an object).
template <class ReadElement>
auto read_list_1_64(const json::Object& members, std::string_view name, ReadElement read_element)
    -> Read<std::vector<typename std::invoke_result_t<ReadElement, const json::Value&>::value_type>> {
  using Element = typename std::invoke_result_t<ReadElement, const json::Value&>::value_type;
  const json::Value* value = members.find(name);
  const json::Array* array = value ? value->if_array() : nullptr;
  if (!array || array->empty() || array->size() > 64) return std::unexpected(Segments{std::string(name)});
  std::vector<Element> out;
  out.reserve(array->size());
  for (std::size_t i = 0; i < array->size(); ++i) {
    auto element = read_element((*array)[i]);
    if (!element) {
      Segments segments = std::move(element.error());
      segments.push_back(std::to_string(i));
      segments.push_back(std::string(name));
      return std::unexpected(std::move(segments));
    }
    out.push_back(std::move(*element));
  }
  return out;
}

}  // namespace desktop_core::ipc::wire
