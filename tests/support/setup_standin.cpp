#include "tests/support/setup_standin.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "shell/platform/linux/version_trailer.hpp"

namespace vq_test {

std::filesystem::path setup_standin_program() { return VQ_SETUP_STANDIN; }

std::string setup_standin_bytes(std::string_view version, std::string_view product) {
  // Binary mode and raw buffer iterators keep whitespace bytes, which formatted reading would
  // skip.
  std::ifstream in(setup_standin_program(), std::ios::binary);
  if (!in) throw std::runtime_error("the setup stand-in is not built");
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return bytes + velquarin_desktop_lib::platform::linux_ports::version_trailer(product, version);
}

}  // namespace vq_test
