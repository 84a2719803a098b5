/*
 * Checks the path from a Base64 text to a verified installer: strict Base64 decoding, splitting
 * into text lines, reading the public key, decoding the signature and verifying the file in
 * chunks. The helpers build good texts with a test signer and then spoil one thing at a time, so a
 * row can fail for one reason. In the signature table a fault may appear at two stages: in
 * decode_signature, before file bytes are fed, or in finish, after the last chunk. The closing
 * table pins how the library's errors fold into the module's own faults.
 */
#include "core/updater/signature/signature.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/updater/signature/base64.hpp"
#include "tests/support/case_names.hpp"
#include "tests/support/update_signer.hpp"

namespace desktop_core::updater {
namespace {

// The span only views the text's memory, so the text must live as long as the span is used. A
// temporary is good until the end of the full expression it stands in.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Keeps refusal apart from an empty result: the empty text decodes to an empty string, not to
// nullopt.
std::optional<std::string> strict(std::string_view text) {
  const auto bytes = decode_base64_strict(text);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

TEST(StrictBase64, OneTextForEachByteString) {
  EXPECT_EQ(strict(""), "");
  EXPECT_EQ(strict("QQ=="), "A");
  EXPECT_EQ(strict("QUI="), "AB");
  EXPECT_EQ(strict("QUJD"), "ABC");
  // The bytes fb ff split into the six-bit values 62, 63 and 60, which covers both symbols outside
  // letters and digits.
  EXPECT_EQ(strict("+/8="), "\xfb\xff");
  // Besides wrong lengths and misplaced padding, the list holds texts with unused bits set. R is
  // 17, binary 010001, and "QR==" uses only its upper two bits, so a lax decoder would read "A"
  // from it as from "QQ==". The "-" and "_" rows refuse the URL alphabet.
  for (const std::string_view refused : {"QQ", "QQ=", "QQ===", "Q===", "QR==", "QUJ=", "QU=D", "=QUJ", "QUJD=",
                                         "QUJD\n", "QU D", "QUJ-", "QUJ_"}) {
    EXPECT_EQ(strict(refused), std::nullopt) << refused;
  }
}

TEST(Base64Lines, TheBytesMustBeTextLinesWithinTheSize) {
  const auto lines = [](std::string_view text) { return decode_base64_lines(vq_test::base64_of(text)); };
  using Lines = std::vector<std::string>;
  EXPECT_EQ(lines("a\nb\n"), (Lines{"a", "b"}));
  EXPECT_EQ(lines("a\r\nb\r\n"), (Lines{"a", "b"}));
  EXPECT_EQ(lines("a\nb"), (Lines{"a", "b"}));
  EXPECT_EQ(lines("a\n\n"), (Lines{"a", ""}));  // one line end dropped, not two
  EXPECT_EQ(lines("t\ta\n"), (Lines{"t\ta"}));
  EXPECT_EQ(lines("a\rb\n"), std::nullopt);     // a CR inside a line
  // Only the one CR directly before the LF belongs to the line end; the other stays in the line
  // and is refused.
  EXPECT_EQ(lines("a\r\r\nb"), std::nullopt);
  EXPECT_EQ(lines("a\x01\n"), std::nullopt);
  EXPECT_EQ(lines("a\x7f\n"), std::nullopt);
  EXPECT_EQ(lines("\xc3\xa9\n"), std::nullopt);
  // The letter "a" without its padding: the strict decoder's refusal carries through to the line
  // reader.
  EXPECT_EQ(decode_base64_lines("YQ"), std::nullopt);

  // 3072 bytes are 4096 characters, the most a text may have.
  const std::string longest(3071, 'x');
  EXPECT_EQ(lines(longest + "\n"), (Lines{longest}));
  // 3072 is divisible by 3, so the first text has no padding and the joined one is still
  // well-formed Base64. At 4100 characters only its length can be the reason for refusal.
  EXPECT_EQ(decode_base64_lines(vq_test::base64_of(longest + "\n") + "QQ=="), std::nullopt);
}

// The public key file of two lines, as a build setting carries it.
std::string key_text(std::string_view comment, std::string_view algorithm, std::size_t size) {
  std::string line(algorithm);
  // Each filler byte equals its own index, so an expected field can be read off its position:
  // after the two letters of the algorithm come 2, 3, 4 and so on.
  for (std::size_t i = line.size(); i < size; ++i) line += static_cast<char>(i);
  // Base64 is applied twice: the key line inside the file is encoded, and then the whole file is.
  return vq_test::base64_of(std::string(comment) + "\n" + vq_test::base64_of(line) + "\n");
}

TEST(PublicKey, TwoLinesAndFortyTwoBytesBeginningWithEd) {
  const vq_test::UpdateSigner signer;
  const std::string text = signer.public_key_text();
  // 152 characters stand for at most 114 bytes. The 42 key bytes take 56 characters and a line
  // feed of these, the comment line takes the rest.
  EXPECT_EQ(text.size(), 152u);
  const auto key = decode_public_key(text);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->key_id, signer.key_id());  // as stored, not as the comment prints it
  EXPECT_EQ(key->verifier_key.key_id, signer.key_id());

  // The accepted twin of the rows below, which shows that a refused row fails for its one change
  // and not because of the made-up key bytes.
  const auto good = key_text("untrusted comment: k", "Ed", 42);
  const auto id = decode_public_key(good);
  ASSERT_TRUE(id.has_value());
  // The key id is the eight bytes at index 2 to 9, right after "Ed", in stored order.
  EXPECT_EQ(id->key_id, (minisign::KeyId{2, 3, 4, 5, 6, 7, 8, 9}));
  for (const auto& [what, refused] : std::vector<std::pair<std::string, std::string>>{
           {"ED", key_text("untrusted comment: k", "ED", 42)},
           {"41 bytes", key_text("untrusted comment: k", "Ed", 41)},
           {"43 bytes", key_text("untrusted comment: k", "Ed", 43)},
           {"short comment", key_text("untrusted comment", "Ed", 42)},
           {"other comment", key_text("trusted comment: k", "Ed", 42)},
           {"three lines", vq_test::base64_of(signer.public_key_file() + "extra\n")},
           {"one line", vq_test::base64_of("untrusted comment: k\n")},
           {"not base64 lines", signer.public_key_file()},
           {"empty", ""}}) {
    EXPECT_EQ(decode_public_key(refused).has_value(), false) << what;
  }
}

constexpr std::string_view kName = "Velquarin_1.4.0_x64-setup.exe";

// A four-line text with one line replaced.
std::string with_line(const std::string& text, std::size_t index, const std::string& line) {
  std::vector<std::string> lines;
  // The text must end in a line feed. Without one, find gives npos, lf + 1 wraps to 0 and the loop
  // starts over from the beginning.
  for (std::size_t start = 0; start < text.size();) {
    const auto lf = text.find('\n', start);
    lines.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  // The index is not checked, so it must be below the number of lines found.
  lines[index] = line;
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return vq_test::base64_of(out);
}

// 70009 bytes: at 4096 a chunk this makes 17 full chunks and a last one of 377, so the verifier
// has to carry its state across calls and take a short end.
struct Installer {
  std::string bytes = std::string(70000, 'i') + "installer";
};

// One row of the table. With at_decode set the test stops after decoding and at_finish is not
// looked at; with both empty the signature must verify. The name is what the caller expects, which
// may differ from the name that was signed.
struct SignatureCase {
  std::string what;
  std::function<std::string(const vq_test::UpdateSigner&, const Installer&)> text;
  std::optional<SignatureFault> at_decode;  // the fault decode_signature answers
  std::optional<SignatureFault> at_finish;  // else the fault the verification ends with
  std::string name = std::string(kName);
  // The bytes given to the verifier, by default the same ones that were signed.
  std::function<std::string(const Installer&)> fed = [](const Installer& i) { return i.bytes; };
};

// GoogleTest finds this by argument lookup and prints the row's name on a failure instead of a
// dump of the object's bytes.
void PrintTo(const SignatureCase& c, std::ostream* os) { *os << c.what; }

class SignatureTable : public testing::TestWithParam<SignatureCase> {};

TEST_P(SignatureTable, DecodesAndVerifiesOrNamesTheFault) {
  const vq_test::UpdateSigner signer;
  const Installer installer;
  const auto key = decode_public_key(signer.public_key_text()).value();
  const auto& c = GetParam();
  const auto decoded = decode_signature(c.text(signer, installer), key, c.name);
  if (c.at_decode) {
    ASSERT_FALSE(decoded.has_value());
    // Comparing the display texts makes a failure show both faults in words.
    EXPECT_EQ(display(decoded.error()), display(*c.at_decode));
    return;
  }
  ASSERT_TRUE(decoded.has_value()) << display(decoded.error());
  // This is the caller's name, not the signed one: it holds even in rows where the trusted comment
  // names another file. The mismatch comes out only in finish.
  EXPECT_EQ(decoded->file_name, c.name);
  auto verifier = SignatureVerifier::start(key, *decoded);
  ASSERT_TRUE(verifier.has_value());
  const std::string fed = c.fed(installer);
  for (std::size_t at = 0; at < fed.size(); at += 4096) ASSERT_TRUE(verifier->feed(bytes_of(fed.substr(at, 4096))).has_value());
  const auto finished = verifier->finish();
  if (c.at_finish) {
    ASSERT_FALSE(finished.has_value());
    EXPECT_EQ(display(finished.error()), display(*c.at_finish));
  } else {
    EXPECT_TRUE(finished.has_value()) << display(finished.error());
  }
}

// The options are captured by copy because the returned function runs later, when the parameter is
// gone.
auto signed_with(vq_test::SignOptions options) {
  return [options](const vq_test::UpdateSigner& s, const Installer& i) {
    return s.sign(bytes_of(i.bytes), kName, options).base64;
  };
}

// Gives the plain lines before the outer Base64, so that with_line can change one and encode the
// result again.
auto text_of = [](const vq_test::UpdateSigner& s, const Installer& i) { return s.sign(bytes_of(i.bytes), kName).text; };

INSTANTIATE_TEST_SUITE_P(
    Faults, SignatureTable,
    testing::Values(
        SignatureCase{"good", signed_with({}), {}, {}},
        SignatureCase{"crlf lines", signed_with({.crlf = true}), {}, {}},
        SignatureCase{"legacy Ed", signed_with({.legacy = true}), SignatureFault::algorithm, {}},
        SignatureCase{"another key", signed_with({.other_key = true}), SignatureFault::key_id, {}},
        SignatureCase{"timestamp field", signed_with({.timestamp = true}), {}, SignatureFault::file_name},
        SignatureCase{"tab", signed_with({.tab = true}), {}, SignatureFault::file_name},
        SignatureCase{"name in another case", signed_with({.other_case = true}), {}, SignatureFault::file_name},
        SignatureCase{"missing final padding", signed_with({.drop_padding = true}), SignatureFault::format, {}},
        SignatureCase{"length not a multiple of 4",
                      [](const vq_test::UpdateSigner& s, const Installer& i) {
                        return s.sign(bytes_of(i.bytes), kName).base64 + "A";
                      },
                      SignatureFault::format, {}},
        SignatureCase{"lone CR inside a line",
                      [](const vq_test::UpdateSigner& s, const Installer& i) {
                        return with_line(text_of(s, i), 0, "untrusted comment: a\rb");
                      },
                      SignatureFault::format, {}},
        SignatureCase{"three lines",
                      [](const vq_test::UpdateSigner& s, const Installer& i) {
                        const auto text = text_of(s, i);
                        // The search starts before the final LF and so finds the end of the third
                        // line. For "a\nb\nc\nd\n", of size 8, it starts at 6, finds 5 and keeps
                        // six characters, "a\nb\nc\n".
                        return vq_test::base64_of(text.substr(0, text.rfind('\n', text.size() - 2) + 1));
                      },
                      SignatureFault::format, {}},
        SignatureCase{"short untrusted comment",
                      [](const vq_test::UpdateSigner& s, const Installer& i) {
                        return with_line(text_of(s, i), 0, "untrusted comment");
                      },
                      SignatureFault::format, {}},
        SignatureCase{"no trusted comment prefix",
                      [](const vq_test::UpdateSigner& s, const Installer& i) {
                        return with_line(text_of(s, i), 2, "trusted comment:file:x");
                      },
                      SignatureFault::format, {}},
        SignatureCase{"global signature of 63 bytes",
                      [](const vq_test::UpdateSigner& s, const Installer& i) {
                        // 63 bytes encode to 84 characters without padding, so the Base64 itself
                        // is valid and the decoded length, one short of an Ed25519 signature, is
                        // what is refused.
                        return with_line(text_of(s, i), 3, vq_test::base64_of(std::string(63, 'g')));
                      },
                      SignatureFault::format, {}},
        SignatureCase{"file changed by one byte", signed_with({}), {}, SignatureFault::signature,
                      std::string(kName),
                      [](const Installer& i) {
                        std::string bytes = i.bytes;
                        // Turns an 'i' into an 'I' in the tenth chunk; the length stays the same.
                        bytes[40000] ^= 0x20;
                        return bytes;
                      }},
        SignatureCase{"signed over the raw bytes", signed_with({.raw_bytes = true}), {}, SignatureFault::signature},
        SignatureCase{"trusted comment changed after signing",
                      [](const vq_test::UpdateSigner& s, const Installer& i) {
                        // The changed comment names exactly the file this row expects, so a name
                        // comparison alone would accept it. The signature over the trusted comment
                        // has to catch the change.
                        return with_line(text_of(s, i), 2, "trusted comment: file:Velquarin_1.4.1_x64-setup.exe");
                      },
                      {}, SignatureFault::signature, "Velquarin_1.4.1_x64-setup.exe"},
        SignatureCase{"another file name", signed_with({}), {}, SignatureFault::file_name,
                      "Velquarin_1.4.1_x64-setup.exe"},
        SignatureCase{"empty file name",
                      [](const vq_test::UpdateSigner& s, const Installer& i) {
                        // The signed and the expected name agree here, both empty, and still the
                        // fault is file_name: equality is not enough. The next row shows the same
                        // for a name with a blank.
                        return s.sign(bytes_of(i.bytes), "").base64;
                      },
                      {}, SignatureFault::file_name, ""},
        SignatureCase{"blank in the file name",
                      [](const vq_test::UpdateSigner& s, const Installer& i) {
                        return s.sign(bytes_of(i.bytes), "a b.exe").base64;
                      },
                      {}, SignatureFault::file_name, "a b.exe"}),
    [](const auto& info) { return vq_test::row_name(info.index, info.param.what); });

// Several library errors share one fault: the three about algorithms become algorithm, and io
// counts as format.
TEST(MapVerifierError, EachFailureHasItsFault) {
  using minisign::VerifierError;
  const std::pair<VerifierError, SignatureFault> table[] = {
      {VerifierError::invalid_encoding, SignatureFault::format},
      {VerifierError::io, SignatureFault::format},
      {VerifierError::invalid_signature, SignatureFault::signature},
      {VerifierError::unexpected_key_id, SignatureFault::key_id},
      {VerifierError::unexpected_algorithm, SignatureFault::algorithm},
      {VerifierError::unsupported_algorithm, SignatureFault::algorithm},
      {VerifierError::legacy_mode, SignatureFault::algorithm},
  };
  for (const auto& [error, fault] : table) EXPECT_EQ(map_verifier_error(error), fault) << minisign::display(error);
}

}  // namespace
}  // namespace desktop_core::updater
