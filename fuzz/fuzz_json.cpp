// Fuzz target for the JSON reader and writers (libFuzzer; not part of the normal build):
//   clang++ -std=c++2b -g -O1 -fsanitize=fuzzer,address,undefined -I. fuzz/fuzz_json.cpp core/json/*.cpp
// Any text either fails with a classified error inside the text, or reads to a value whose compact and pretty
// texts read back to the same value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"

namespace json = desktop_core::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte picks the options, the rest is the text.
  if (size == 0) return 0;
  json::Options options;
  options.order = (data[0] & 1) != 0 ? json::MemberOrder::as_read : json::MemberOrder::by_key;
  options.duplicates = (data[0] & 2) != 0 ? json::Duplicates::refuse : json::Duplicates::keep_last;
  options.wide_integers_as_f64 = (data[0] & 4) != 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto value = json::parse(text, options);
  if (!value) {
    if (value.error().offset > text.size()) std::abort();
    return 0;
  }
  for (auto written : {json::to_compact(*value), json::to_pretty(*value)}) {
    if (!written) std::abort();  // everything the reader accepts can be written
    auto back = json::parse(*written, options);
    if (!back || !(*back == *value)) std::abort();
  }
  return 0;
}
