/*
 * Reads typed fields out of a parsed JSON object: each reader finds a member by name, checks its
 * type and rule, and answers the value or a Segments path to what failed. The public readers are
 * mostly thin: shared helpers do the lookup and the public function supplies the rule. Optional
 * readers answer none only for an absent member; one that is present but wrong, an explicit null
 * included, fails. Text results are views into the object's own strings, so the object must
 * outlive them; language codes are views of the supported-language table instead.
 */
#include "core/ipc/wire/readers.hpp"

#include <algorithm>
#include <cmath>

#include "core/i18n/languages.hpp"
#include "core/ipc/wire/text_forms.hpp"

namespace desktop_core::ipc::wire {

namespace {

constexpr std::size_t kShortTextChars = 1024;
constexpr std::size_t kText64Chars = 64;
constexpr std::size_t kBodyUnits = 1000000;
constexpr std::uint64_t kMaxU32 = 4294967295u;

// Paths are written innermost segment first: a plain field gives just its name, and read_list_1_4
// puts the entry's index before the name.
std::unexpected<Segments> fail(std::string_view name) { return std::unexpected(Segments{std::string(name)}); }

// A present string member, or nullptr when it is absent or of another type.
const std::string* string_member(const json::Object& members, std::string_view name) {
  // Absent and wrongly typed look the same in the answer, which suits required fields only;
  // optional_text does its own lookup to tell them apart.
  const json::Value* value = members.find(name);
  return value ? value->if_string() : nullptr;
}

// A required string member that passes `rule`.
template <class Rule>
Read<std::string_view> required_text(const json::Object& members, std::string_view name, Rule rule) {
  const std::string* text = string_member(members, name);
  if (!text || !rule(std::string_view(*text))) return fail(name);
  return std::string_view(*text);
}

// An optional string member that passes `rule`.
template <class Rule>
Read<std::optional<std::string_view>> optional_text(const json::Object& members, std::string_view name, Rule rule) {
  const json::Value* value = members.find(name);
  if (!value) return std::optional<std::string_view>();
  const std::string* text = value->if_string();
  if (!text || !rule(std::string_view(*text))) return fail(name);
  return std::optional<std::string_view>(*text);
}

// At most `limit` characters; a text of no more bytes than that passes without counting.
bool within_chars(std::string_view text, std::size_t limit) {
  // A character takes at least one byte, so the byte test cannot let a longer text through. With a
  // limit of 64, 40 two-byte letters are 80 bytes, miss the shortcut, and pass on their count of
  // 40.
  return text.size() <= limit || count_chars(text) <= limit;
}

// The whole number a member holds under the number rule, or none.
std::optional<std::uint64_t> whole_number(const json::Value* value) {
  if (!value) return std::nullopt;
  // Integers are answered without an upper bound here, so callers must apply their own; only the
  // floating-point form below is held to kMaxSafeInteger.
  if (const auto* u = value->if_u64()) return *u;
  if (const auto* d = value->if_f64()) {
    // A whole value written as a fraction counts: 5.0 gives 5, 5.5 gives none, and -0.0 gives 0.
    // The range tests must come before the cast, since converting a double that does not fit the
    // integer type is undefined.
    if (!std::isfinite(*d) || std::fabs(*d) > static_cast<double>(kMaxSafeInteger) || std::trunc(*d) != *d ||
        *d < 0) {
      return std::nullopt;
    }
    return static_cast<std::uint64_t>(*d);
  }
  return std::nullopt;  // a negative integer, or not a number
}

// Exactly one of the texts of `names`, yielding its position as the enumeration's value.
template <class E, std::size_t N>
Read<E> one_of(const json::Object& members, std::string_view name, const std::array<std::string_view, N>& names) {
  const std::string* text = string_member(members, name);
  if (text) {
    for (std::size_t i = 0; i < N; ++i) {
      // The match is exact, case included, and the index becomes the enumerator: "multi" in
      // kSttModes is entry 1, so the result is the SttMode whose value is 1.
      if (*text == names[i]) return static_cast<E>(i);
    }
  }
  return fail(name);
}

// These tables serve both ways, one_of from text to enumerator and as_str back, so the entries
// must stand in the order of the enumerators' values. Reordering one side alone would silently
// swap meanings.
constexpr std::array<std::string_view, 2> kDirections = {"in", "out"};
constexpr std::array<std::string_view, 2> kSttModes = {"single", "multi"};
constexpr std::array<std::string_view, 2> kSessionKinds = {"meeting", "demo"};
constexpr std::array<std::string_view, 2> kSessionModes = {"pair", "multi"};
constexpr std::array<std::string_view, 2> kVoiceKinds = {"studio", "standard"};

std::optional<std::string_view> language_entry(std::string_view text) {
  for (const std::string_view code : i18n::SUPPORTED_LANGUAGES) {
    // Answers the table's own entry rather than `text`, so the view stays valid after the message
    // is gone.
    if (code == text) return code;
  }
  return std::nullopt;
}

bool is_voice_id(std::string_view id) {
  // The length test also keeps the fixed indexes 7 to 9 in bounds. The prefix takes 7 bytes, two
  // lowercase letters and a dash 3 more, which leaves a tail of 4 to 60: "studio:en-anna" is
  // exactly 14 bytes and passes, "studio:en-ann" is refused.
  if (id.size() < 14 || id.size() > 70 || !id.starts_with("studio:")) return false;
  if (!(id[7] >= 'a' && id[7] <= 'z') || !(id[8] >= 'a' && id[8] <= 'z') || id[9] != '-') return false;
  return std::all_of(id.begin() + 10, id.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// Compares names only, so the stable sort keeps entries of equal name in the order they came.
bool header_less(const Header& a, const Header& b) { return a.first < b.first; }

}  // namespace

// The index is not checked here or in the overloads below: the value must be a declared
// enumerator, as one_of yields.
std::string_view as_str(Direction value) { return kDirections[static_cast<std::size_t>(value)]; }
std::string_view as_str(SttMode value) { return kSttModes[static_cast<std::size_t>(value)]; }
std::string_view as_str(SessionKind value) { return kSessionKinds[static_cast<std::size_t>(value)]; }
std::string_view as_str(SessionMode value) { return kSessionModes[static_cast<std::size_t>(value)]; }
std::string_view as_str(VoiceKind value) { return kVoiceKinds[static_cast<std::size_t>(value)]; }

std::size_t count_chars(std::string_view text) noexcept {
  // Counts the bytes that are not UTF-8 continuations (10xxxxxx), one per code point, so the text
  // must be valid UTF-8: C3 A9 counts 1.
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::size_t count_utf16_units(std::string_view text) noexcept {
  std::size_t units = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // A four-byte lead stands for a code point that needs a surrogate pair, any other lead for one
    // unit, and continuations add 0. U+1F600, F0 9F 98 80, gives 2 units where count_chars gives
    // 1.
    units += byte >= 0xF0 ? 2 : (byte & 0xC0) != 0x80;
  }
  return units;
}

Read<std::string_view> read_text(const json::Object& members, std::string_view name) {
  return required_text(members, name, [](std::string_view s) { return !s.empty(); });
}

// Unlike read_text, an empty string is accepted and stays distinct from an absent member.
Read<std::optional<std::string_view>> read_text_opt(const json::Object& members, std::string_view name) {
  return optional_text(members, name, [](std::string_view) { return true; });
}

Read<std::optional<std::string_view>> read_short_text_opt(const json::Object& members, std::string_view name) {
  return optional_text(members, name, [](std::string_view s) { return within_chars(s, kShortTextChars); });
}

// Only the length is limited; an empty string passes.
Read<std::string_view> read_text_64(const json::Object& members, std::string_view name) {
  return required_text(members, name, [](std::string_view s) { return within_chars(s, kText64Chars); });
}

Read<std::optional<std::string_view>> read_body_field(const json::Object& members) {
  // Every byte counts at most one unit but for a four-byte lead, which with its three continuations counts two.
  return optional_text(members, "body",
                       [](std::string_view s) { return s.size() <= kBodyUnits || count_utf16_units(s) <= kBodyUnits; });
}

Read<bool> read_bool(const json::Object& members, std::string_view name) {
  const json::Value* value = members.find(name);
  const bool* flag = value ? value->if_bool() : nullptr;
  if (!flag) return fail(name);
  return *flag;
}

Read<std::optional<bool>> read_bool_opt(const json::Object& members, std::string_view name) {
  const json::Value* value = members.find(name);
  if (!value) return std::optional<bool>();
  const bool* flag = value->if_bool();
  if (!flag) return fail(name);
  return std::optional<bool>(*flag);
}

// Sets no sign, range or wholeness rule: negative and fractional numbers pass as long as they are
// finite.
Read<double> read_number(const json::Object& members, std::string_view name) {
  const json::Value* value = members.find(name);
  const std::optional<double> number = value ? value->to_f64() : std::nullopt;
  if (!number || !std::isfinite(*number)) return fail(name);
  return *number;
}

Read<std::uint32_t> read_u32_positive(const json::Object& members, std::string_view name) {
  const std::optional<std::uint64_t> n = whole_number(members.find(name));
  // Tested before the narrowing cast, which would turn 4294967296 into 0; 4294967295 is the
  // largest value accepted.
  if (!n || *n < 1 || *n > kMaxU32) return fail(name);
  return static_cast<std::uint32_t>(*n);
}

Read<std::uint64_t> read_u53(const json::Object& members, std::string_view name) {
  const std::optional<std::uint64_t> n = whole_number(members.find(name));
  // Needed although whole_number bounds doubles, because a large value held as an integer reaches
  // this point unbounded.
  if (!n || *n > kMaxSafeInteger) return fail(name);
  return *n;
}

Read<Direction> read_direction_field(const json::Object& members) {
  return one_of<Direction>(members, "direction", kDirections);
}

Read<std::optional<SttMode>> read_stt_mode_field(const json::Object& members) {
  // Absence is settled first, since one_of would report a missing member as a failure.
  if (!members.find("sttMode")) return std::optional<SttMode>();
  auto mode = one_of<SttMode>(members, "sttMode", kSttModes);
  if (!mode) return std::unexpected(std::move(mode.error()));
  return std::optional<SttMode>(*mode);
}

Read<SessionKind> read_meeting_or_demo(const json::Object& members, std::string_view name) {
  return one_of<SessionKind>(members, name, kSessionKinds);
}

// Only checks a fixed tag and yields no value; "demo", which read_meeting_or_demo takes, fails
// here.
Read<void> read_meeting_tag(const json::Object& members, std::string_view name) {
  const std::string* text = string_member(members, name);
  if (!text || *text != "meeting") return fail(name);
  return {};
}

Read<SessionMode> read_pair_or_multi(const json::Object& members, std::string_view name) {
  return one_of<SessionMode>(members, name, kSessionModes);
}

Read<VoiceKind> read_studio_or_standard(const json::Object& members, std::string_view name) {
  return one_of<VoiceKind>(members, name, kVoiceKinds);
}

Read<std::string_view> read_language_code(const json::Object& members, std::string_view name) {
  const std::string* text = string_member(members, name);
  const std::optional<std::string_view> code = text ? language_entry(*text) : std::nullopt;
  if (!code) return fail(name);
  return *code;
}

Read<std::string_view> read_language_field(const json::Object& members) {
  return read_language_code(members, "language");
}

Read<std::string_view> read_voice_id_field(const json::Object& members, std::string_view name) {
  return required_text(members, name, is_voice_id);
}

Read<std::string_view> read_slug(const json::Object& members, std::string_view name) {
  return required_text(members, name, is_slug);
}

Read<std::string_view> read_slash_pair(const json::Object& members, std::string_view name) {
  return required_text(members, name, is_slash_pair);
}

Read<std::string_view> read_dashed_text_64(const json::Object& members, std::string_view name) {
  // The length rule runs first, so is_dashed_form is handed at most 64 characters.
  return required_text(members, name,
                       [](std::string_view s) { return within_chars(s, kText64Chars) && is_dashed_form(s); });
}

Read<std::optional<std::vector<Header>>> read_headers_field(const json::Object& members) {
  const json::Value* value = members.find("headers");
  // An absent member gives none, while an empty object gives a present but empty list.
  if (!value) return std::optional<std::vector<Header>>();
  const json::Object* headers = value->if_object();
  if (!headers) return fail("headers");
  std::vector<Header> out;
  out.reserve(headers->size());
  for (const json::Member& member : *headers) {
    const std::string* text = member.value.if_string();
    // One value that is not a string refuses the whole field, and the path names "headers" without
    // the offending key.
    if (!text) return fail("headers");
    out.emplace_back(member.key, *text);
  }
  // The link hands objects over in byte order already; a value built in another order is sorted here.
  if (!std::is_sorted(out.begin(), out.end(), header_less)) std::stable_sort(out.begin(), out.end(), header_less);
  return std::optional<std::vector<Header>>(std::move(out));
}

Read<std::vector<std::string_view>> read_list_1_4(const json::Object& members, std::string_view name) {
  const json::Value* value = members.find(name);
  const json::Array* array = value ? value->if_array() : nullptr;
  if (!array || array->empty() || array->size() > 4) return fail(name);
  std::vector<std::string_view> out;
  out.reserve(array->size());
  for (std::size_t i = 0; i < array->size(); ++i) {
    const std::string* text = (*array)[i].if_string();
    const std::optional<std::string_view> code = text ? language_entry(*text) : std::nullopt;
    // Stops at the first bad entry and says which: a wrong second entry of "codes" gives {"1",
    // "codes"}. Repeated codes are not refused and keep their places.
    if (!code) return std::unexpected(Segments{std::to_string(i), std::string(name)});
    out.push_back(*code);
  }
  return out;
}

}  // namespace desktop_core::ipc::wire
