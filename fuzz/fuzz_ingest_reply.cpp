/*
 * Hands each libFuzzer input to the ingest_reply entry through run_target.
 */
#include "fuzz/entries.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return vq_fuzz::run_target(vq_fuzz::ingest_reply, data, size);
}
