#pragma once

// The text forms of the worker's hello and probe messages, as predicates on the bytes of a string.

#include <string_view>

namespace desktop_core::ipc::wire {

// 1 to 64 bytes; the first a-z or 0-9, every one a-z, 0-9 or "-" (a probe check's id).
bool is_slug(std::string_view text) noexcept;
// Before the first "/": 1 to 32 bytes of a-z; after it: 1 to 64 bytes of A-Z, a-z, 0-9, "+", "." or "-"
// ("node/22.11.0", a worker's runtime).
bool is_slash_pair(std::string_view text) noexcept;
// Before the first "-": exactly three non-empty runs of 0-9 joined by "."; after it, when there is one: one or
// more bytes of A-Z, a-z, 0-9, "." or "-" ("3.0.2", "3.0.2-beta.1", a worker's version).
bool is_dashed_form(std::string_view text) noexcept;

}  // namespace desktop_core::ipc::wire
