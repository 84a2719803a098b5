// vq_update_signer keygen <dir>               a fresh key pair into <dir>: update-key.pub (the public key text a
//                                              build setting takes) and update-key.secret (owner-only)
// vq_update_signer sign <dir> <file> [<name>]  the base64 signature text of <file>, its trusted comment naming
//                                              <name> (the file's own name when left out), on standard output
// Exit codes: 0 done, 1 failed, 2 a command line of neither form. The secret is never printed.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/update_signer.hpp"

namespace {

int usage() {
  std::cerr << "usage: vq_update_signer keygen <dir> | sign <dir> <file> [<name>]\n";
  return 2;
}

int keygen(const std::filesystem::path& dir) {
  if (!vq_test::UpdateSigner().save(dir)) {
    std::cerr << "vq_update_signer: the key pair could not be written to " << dir << "\n";
    return 1;
  }
  return 0;
}

int sign(const std::filesystem::path& dir, const std::filesystem::path& file, const std::string& name) {
  const auto signer = vq_test::UpdateSigner::load(dir);
  if (!signer) {
    std::cerr << "vq_update_signer: no key pair in " << dir << "\n";
    return 1;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::cerr << "vq_update_signer: " << file << " could not be read\n";
    return 1;
  }
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    std::cerr << "vq_update_signer: " << file << " could not be read\n";
    return 1;
  }
  const std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  std::cout << signer->sign(view, name).base64 << "\n";
  return std::cout.flush() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() == 2 && args[0] == "keygen") return keygen(args[1]);
    if ((args.size() == 3 || args.size() == 4) && args[0] == "sign") {
      const std::filesystem::path file = args[2];
      return sign(args[1], file, args.size() == 4 ? args[3] : file.filename().string());
    }
  } catch (const std::exception& error) {
    std::cerr << "vq_update_signer: " << error.what() << "\n";
    return 1;
  }
  return usage();
}
