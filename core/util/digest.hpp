#pragma once

// Digests of texts.

#include <string>
#include <string_view>

namespace desktop_core::util::digest {

// The SHA-256 digest of `text` as 64 lower-case hex digits.
std::string sha256_hex(std::string_view text);

}  // namespace desktop_core::util::digest
