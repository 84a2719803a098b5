/*
 * Runs the signer program as a child process and holds its results against the library's own
 * decoder and verifier. One test goes through the whole life of a key: make the pair, sign a file,
 * verify it, load the pair in the test signer, and sign under another name. Later steps use the
 * key folder and installer written by earlier ones, so their order matters.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "core/updater/signature/signature.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/update_signer.hpp"

namespace desktop_core::updater {
namespace {

namespace fs = std::filesystem;

vq_test::ChildResult run_signer(std::vector<std::string> args) {
  vq_test::ChildOptions options;
  options.args = std::move(args);
  options.env = vq_test::current_env();
  return vq_test::run_child(VQ_UPDATE_SIGNER, options);
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(SignerTool, MakesAKeyPairIntoAFolderAndSignsWhatTheVerifierAccepts) {
  vq_test::TempDir dir;
  // The test creates neither of these folders, so keygen has to make the parent as well.
  const fs::path keys = dir / "build" / "update-key";
  ASSERT_EQ(run_signer({"keygen", keys.string()}).exit_code, 0);
  const std::string public_text = read_all(keys / "update-key.pub");
  EXPECT_EQ(public_text.size(), 152u);
  struct stat info {};
  ASSERT_EQ(::stat((keys / "update-key.secret").c_str(), &info), 0);
  // The mask drops the file type bits; what is left must be read and write for the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const auto key = decode_public_key(public_text);
  ASSERT_TRUE(key.has_value());

  const std::string installer(100000, 'x');
  // The unnamed stream closes at the end of this statement, so the bytes are on file before the
  // child reads them.
  std::ofstream(dir / "Velquarin_1.4.0_x64-setup.exe", std::ios::binary) << installer;
  const auto signed_run = run_signer({"sign", keys.string(), (dir / "Velquarin_1.4.0_x64-setup.exe").string()});
  ASSERT_EQ(signed_run.exit_code, 0) << signed_run.err;
  ASSERT_TRUE(signed_run.out.ends_with('\n'));
  // The tool ends its output with a line feed, which strict Base64 would refuse.
  const std::string text = signed_run.out.substr(0, signed_run.out.size() - 1);
  // The start of the secret file must not show up in the output.
  EXPECT_EQ(signed_run.out.find(read_all(keys / "update-key.secret").substr(0, 20)), std::string::npos);

  const auto signature = decode_signature(text, *key, "Velquarin_1.4.0_x64-setup.exe");
  ASSERT_TRUE(signature.has_value());
  auto verifier = SignatureVerifier::start(*key, *signature);
  ASSERT_TRUE(verifier.has_value());
  ASSERT_TRUE(verifier->feed({reinterpret_cast<const std::uint8_t*>(installer.data()), installer.size()}).has_value());
  EXPECT_TRUE(verifier->finish().has_value());

  // The pair loads back in the tests' own signer, and a name given on the command line is the one signed.
  const auto loaded = vq_test::UpdateSigner::load(keys);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->public_key_text(), public_text);
  const auto named = run_signer({"sign", keys.string(), (dir / "Velquarin_1.4.0_x64-setup.exe").string(), "b.exe"});
  ASSERT_EQ(named.exit_code, 0);
  EXPECT_TRUE(decode_signature(named.out.substr(0, named.out.size() - 1), *key, "b.exe").has_value());

  // Exit code 1 stands for a key folder or file that cannot be used, 2 for a command line that is
  // not accepted.
  EXPECT_EQ(run_signer({"sign", (dir / "nothing").string(), (dir / "Velquarin_1.4.0_x64-setup.exe").string()}).exit_code,
            1);
  EXPECT_EQ(run_signer({"sign", keys.string(), (dir / "missing.exe").string()}).exit_code, 1);
  EXPECT_EQ(run_signer({"verify"}).exit_code, 2);
}

}  // namespace
}  // namespace desktop_core::updater
