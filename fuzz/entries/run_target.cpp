/*
 * Runs one fuzz entry over the raw bytes and turns a returned complaint into an abort that
 * libFuzzer records.
 */
#include <cstdio>
#include <cstdlib>

#include "fuzz/entries.hpp"

namespace vq_fuzz {

int run_target(EntryFn entry, const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (Broken broken = entry(input)) {
    std::fprintf(stderr, "fuzz entry broke: %s\n", broken->c_str());
    std::abort();
  }
  return 0;
}

}  // namespace vq_fuzz
