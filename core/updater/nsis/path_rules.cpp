/*
 * Gives the path rules their Windows behaviour by instantiating the shared templates in steps with
 * WindowsForm, so a change to an algorithm there can reach other forms too. Written out in full
 * here are the helpers that need no form: case-blind text comparison through ICU, the tag test,
 * the sorting of I/O errors and a pair lookup. Nothing here keeps state between calls.
 */
#include "core/updater/nsis/path_rules.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include "core/updater/nsis/path_steps.hpp"

namespace desktop_core::updater::nsis {

namespace {

using Form = steps::WindowsForm;
using util::io::ErrorKind;

// The character's lower-case mapping when that mapping is one character, else the character itself. ICU's
// simple mapping is always one character; where the full mapping is longer (U+0130, whose lower case is "i" and
// a combining dot), the character stays as it is.
UChar32 lower_single(UChar32 c) {
  const UChar32 simple = u_tolower(c);
  if (simple == c) return c;
  // Two units hold any code point: one up to U+FFFF, a surrogate pair above. The append macro
  // checks no bounds, so the array must not shrink.
  UChar source[2];
  int32_t length = 0;
  U16_APPEND_UNSAFE(source, length, c);
  UChar lowered[8];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t size = u_strToLower(lowered, 8, source, length, "", &status);
  // Counts code points, not UTF-16 units, so a lower-case letter stored as a surrogate pair still
  // counts as one. A mapping too long for the buffer sets a failure status and also keeps the
  // character as it is.
  if (U_FAILURE(status) || u_countChar32(lowered, size) != 1) return c;
  return simple;
}

}  // namespace

std::optional<std::string> installer_args(bool no_restart, std::string_view dir) {
  return steps::installer_args<Form>(no_restart, dir);
}

std::expected<std::string, UninstallRefusal> uninstall_args(std::string_view dir) {
  return steps::uninstall_args<Form>(dir);
}

std::optional<std::string> split_command_line(std::string_view command) { return steps::split_command<Form>(command); }

std::expected<std::string, InstallDirClass> validate_install_dir(const std::optional<std::string>& location,
                                                                 std::string_view running_exe,
                                                                 const Canonicalise& canonicalise) {
  return steps::validate_install_dir<Form>(location, running_exe, canonicalise);
}

bool is_drive_path(std::string_view path) { return steps::is_absolute<Form>(path); }
bool is_plain_path(std::string_view path) { return steps::plain_path<Form>(path); }
std::optional<std::string> normalize_path(std::string_view path) { return steps::normalize<Form>(path); }
std::optional<std::vector<std::string>> path_components(std::string_view path) {
  return steps::components<Form>(path);
}
bool paths_equal(std::string_view a, std::string_view b) { return steps::equal<Form>(a, b); }
bool path_is_ancestor(std::string_view a, std::string_view b) { return steps::ancestor<Form>(a, b); }
bool path_within(std::string_view root, std::string_view path) { return steps::within<Form>(root, path); }
bool paths_overlap(std::string_view a, std::string_view b) { return steps::overlap<Form>(a, b); }
bool path_overlaps_any(std::string_view path, std::span<const std::string> list) {
  return steps::overlaps_any<Form>(path, list);
}
LayoutResult check_layout(const LayoutCheck& check) { return steps::layout<Form>(check); }

bool text_equal_ignoring_case(std::string_view a, std::string_view b) {
  // The decoding below relies on valid UTF-8. If either text is not valid, only identical bytes
  // match and case counts.
  if (!steps::valid_utf8(a) || !steps::valid_utf8(b)) return a == b;
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const auto x = util::utf8::decode_at(a, i);
    const auto y = util::utf8::decode_at(b, j);
    if (lower_single(static_cast<UChar32>(x.value)) != lower_single(static_cast<UChar32>(y.value))) return false;
    // Each side advances by its own length, because equal characters can differ in size: the
    // Kelvin sign U+212A takes three bytes and matches the one-byte "k". For the same reason,
    // unequal byte sizes cannot rule out a match up front.
    i += x.length;
    j += y.length;
  }
  // The loop stops when either text runs out, so both must be used up; otherwise "C:\App" would
  // equal "C:\App2".
  return i == a.size() && j == b.size();
}

// Upper-case hex digits are refused, so a tag has one spelling and can be compared byte for byte.
bool is_tag16(std::string_view text) {
  return text.size() == 16 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Errors that speak of the path itself, absent or malformed, refuse the directory. Every other
// kind falls through to transient, including any added to ErrorKind later.
InstallDirClass classify_io_error(util::io::IoError error) {
  const ErrorKind kind = error.kind();
  return kind == ErrorKind::NotFound || kind == ErrorKind::InvalidInput || kind == ErrorKind::InvalidFilename
             ? InstallDirClass::refused
             : InstallDirClass::transient;
}

// Keys match byte for byte and the first match wins when a key repeats. An empty value is still
// returned as found, distinct from no value, and the answer is a copy that outlives the pairs.
std::optional<std::string> lookup_pair(std::span<const std::pair<std::string, std::string>> pairs,
                                       std::string_view key) {
  for (const auto& [name, value] : pairs) {
    if (name == key) return value;
  }
  return std::nullopt;
}

}  // namespace desktop_core::updater::nsis
