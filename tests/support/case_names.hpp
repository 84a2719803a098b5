#pragma once

// Readable names for the rows of parameterised tests, so that a failure line says which row failed. A test name
// may hold only letters, digits and '_'; a printed row shows its text with the bytes escaped.
//
//   INSTANTIATE_TEST_SUITE_P(Table, ReaderRefuses, testing::Values(...),
//                            [](const auto& info) { return vq_test::row_name(info.index, info.param.text); });
//   void PrintTo(const Refused& c, std::ostream* os) { *os << vq_test::quoted(c.text); }

#include <cstddef>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vq_test {

// "r07_1_5e_7": the row's place (unique within the table), then the letters and digits of `text` with one '_'
// for each run of anything else, cut after 32 characters.
inline std::string row_name(std::size_t index, std::string_view text) {
  std::string name = fmt::format("r{:02}", index);
  const std::size_t start = name.size();
  bool gap = true;
  for (const char c : text) {
    if (name.size() - start >= 32) break;
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (plain) {
      if (gap) name += '_';
      name += c;
    }
    gap = !plain;
  }
  return name;
}

// `text` in double quotes, with a quote, a backslash and every byte outside printable ASCII escaped; longer texts
// are cut after 80 bytes with their length added.
inline std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size() && i < 80; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '"' || byte == '\\') {
      out += '\\';
      out += static_cast<char>(byte);
    } else if (byte < 0x20 || byte > 0x7E) {
      out += fmt::format("\\x{:02X}", byte);
    } else {
      out += static_cast<char>(byte);
    }
  }
  out += '"';
  if (text.size() > 80) out += fmt::format("... ({} bytes)", text.size());
  return out;
}

}  // namespace vq_test
