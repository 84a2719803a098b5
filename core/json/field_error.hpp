#pragma once

// The error of a message or document reader: which member failed, and in which message.

#include <span>
#include <string>
#include <string_view>

namespace desktop_core::json {

struct FieldError {
  // The dotted path of the offending member, outermost first ("checks.2.id"); empty for the message as a whole.
  std::string path;
  // The fixed name of the message or document being read ("worker-hello").
  std::string what;

  friend bool operator==(const FieldError&, const FieldError&) = default;
};

// Readers gather a member path from the failing member outwards: segments holds it innermost first (member names
// and element indices in decimal). The path is shown outermost first, joined with ".".
FieldError join_path(std::span<const std::string> segments, std::string_view what);

}  // namespace desktop_core::json
