// SHA-256 against the standard's examples: the empty text, one block, a message that needs a second block for its
// padding, and one of many blocks.

#include "core/util/digest.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

namespace digest = desktop_core::util::digest;

TEST(Sha256, TheStandardExamples) {
  struct Case {
    std::string text;
    std::string hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(digest::sha256_hex(c.text), c.hex) << c.text.size() << " bytes";
    const digest::Sha256 bytes = digest::sha256(c.text);
    EXPECT_EQ(bytes[0], std::stoul(c.hex.substr(0, 2), nullptr, 16)) << c.text.size() << " bytes";
  }
}

}  // namespace
