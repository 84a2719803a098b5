#pragma once

// Event ids: the check of an event id as the contract reads it (a UUID text of version 1 to 8 and variant 8, 9, a
// or b in either letter case, or one of the all-zero and all-f ids), and the derivation of an id from an event's
// facts, so that the same fact always carries the same id. Beside them the cohort bucket of a device id.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/ids.hpp"

namespace desktop_core::analytics {

// A copy of the text (letter case kept), or none when it is refused.
inline std::optional<std::string> check_event_id(std::string_view text) { return util::ids::checked_uuid_text(text); }

// The id of an event of kind `kind` (its wire name) made of the byte strings `first` and `further`, in order:
// SHA-256 of "velquarin.desktop-event/v1", 0, the kind, 0, the first part, then 0 and each further part; its first
// 16 bytes with the version set to 8 and the variant to 10, as lower-case UUID text. Pure.
std::string derive_event_id(std::string_view kind, std::string_view first,
                            std::initializer_list<std::string_view> further = {});

// The bucket 0 to 9 of `bytes`: the first four bytes of their SHA-256 as a big-endian number, modulo 10. A device's
// bucket is that of its id text exactly as held (hyphens and letter case included).
std::uint8_t cohort_bucket(std::string_view bytes);

}  // namespace desktop_core::analytics
