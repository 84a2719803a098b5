// The clean-up's three files on a real data directory: the state document to the byte, every way a document is
// damaged, the size caps, what stands in place of a file, the blocked marker and the damaged copy. Failures that
// a run as root cannot make with permissions come from a file-system port that fails one call.

#include "core/app/electron_cleanup/run/state_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "tests/core/app/electron_cleanup/run/state_fixtures.hpp"
#include "tests/support/case_names.hpp"
#include "tests/support/in_the_way.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace cleanup_test;
namespace fs = std::filesystem;
namespace atomic_file = desktop_core::store::atomic_file;
using desktop_core::util::io::ErrorKind;
using desktop_core::util::io::IoError;
using Kind = run::StateLoad::Kind;

// The binary mode keeps the bytes as given, and the stream closes on return, so the content is
// complete before the next call reads the file.
void write_file(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string kind_name(Kind kind) {
  switch (kind) {
    case Kind::absent: return "absent";
    case Kind::present: return "present";
    case Kind::damaged: return "damaged";
    case Kind::unreadable: return "unreadable";
  }
  return "?";
}

// with() cannot fail a test itself, so it answers a text that starts with this prefix when the
// piece to replace is not found. The table's test looks for the prefix before anything else.
constexpr std::string_view kMissed = "the fixture has no ";

// The full document with its first `from` replaced by `to`.
std::string with(std::string_view from, std::string_view to) {
  std::string text = full_document();
  // Only the first match is replaced, so a piece that occurs several times has to carry enough of
  // its surroundings: "dir" with its closing quote picks an offer, while "dirText" picks an
  // install.
  const auto at = text.find(from);
  if (at == std::string::npos) return std::string(kMissed) + std::string(from);
  return text.replace(at, from.size(), to);
}

// An array of n offers that break no rule.
std::string declined_offers(int n) {
  std::string offers = "[";
  for (int i = 0; i < n; ++i) {
    if (i > 0) offers += ',';
    offers += R"({"scope":"user","dir":"C:\\Other)" + std::to_string(i) +
              R"(","outcome":"declined","code":null,"install":null})";
  }
  return offers + "]";
}

// An array of n distinct failed pairs.
std::string failed_entries(int n) {
  std::string entries = "[";
  for (int i = 0; i < n; ++i) {
    if (i > 0) entries += ',';
    // The index is cast straight to a code, which relies on codes numbered from 0 without a gap.
    // The row with sixteen entries expects a readable document, so codes 0 to 15 all have to be
    // ones that a failed report may carry.
    entries += "\"failed:" + std::string(run::name(static_cast<run::CleanupCode>(i))) + "\"";
  }
  return entries + "]";
}

// This has to equal the offers array in full_document() byte for byte, or the rows that swap the
// whole array no longer find it.
const std::string kOffersArray =
    R"([{"scope":"machine","dir":"D:\\Old","outcome":"handed_off","code":null,"install":)" +
    std::string(kMachineInstall) + "}," + std::string(kUserOffer) + "]";
// The trailing "failures" ties the match to the document's own outcome. The user offer also holds
// failed with timeout, but there "install" follows.
constexpr std::string_view kOutcomeAndCode = R"("outcome":"failed","code":"timeout","failures")";
constexpr std::string_view kReported = R"(["declined","failed:timeout"])";

struct Document {
  std::string what;
  std::string text;
  // Damaged is the default because most rows describe a broken document; the rows that must read
  // back name their kind.
  Kind kind = Kind::damaged;
};
void PrintTo(const Document& c, std::ostream* out) { *out << c.what; }

// Both arguments are JSON text, quotes included, so that a row can also pass a bare null. The pair
// "gave_up" and null gives "outcome":"gave_up","code":null and leaves the failure count after it
// alone.
std::string outcome_code(std::string_view outcome, std::string_view code) {
  return with(kOutcomeAndCode, R"("outcome":)" + std::string(outcome) + R"(,"code":)" + std::string(code) +
                                   R"(,"failures")");
}

// Each damaged row up to the last group departs from the readable full document in one place, so a
// row that reads as present points at the one rule that is no longer enforced. The rows with eight
// offers and sixteen reported entries pair with those of nine and seventeen, which pins both
// limits from either side.
std::vector<Document> documents() {
  const std::string full = full_document();
  // Several numbers sit where narrowing before the range check would hide them: cut to 8 bits,
  // failures 256 becomes 0 and schema 257 becomes 1, and a pid of 4294967296 cut to 32 bits
  // becomes 0. The creation time 9223372036854775808 is 2^63, one more than a signed 64-bit
  // integer holds. An exeId has 16 hex digits, a dash and 32 more digits, 49 characters in all, so
  // the rows with 48 and 50 miss it by one on either side.
  return {
      {"the full document", full, Kind::present},
      {"white space around it", " \t\r\n" + full + "\n \r\t", Kind::present},
      {"keys in another order", with(kRunning, R"({"timedOut":true,"created":133500000000000000,"pid":4242})"),
       Kind::present},
      {"a negative creation time", with("133500000000000000", "-133500000000000000"), Kind::present},
      {"eight offers", with(kOffersArray, declined_offers(8)), Kind::present},
      {"sixteen reported entries", with(kReported, failed_entries(16)), Kind::present},

      // Route and sourceId.
      {"route fallback with a null sourceId",
       with(R"("route":"bridge","sourceId":")" + std::string(kSourceId) + "\"",
            R"("route":"fallback","sourceId":null)")},
      {"a null route with a sourceId", with(R"("route":"bridge")", R"("route":null)")},
      {"an upper-case sourceId", with("3f2b8c1e-9a4d", "3F2B8C1E-9A4D")},
      {"sourceId version digit 0", with("-4e7b-", "-0e7b-")},
      {"sourceId version digit 9", with("-4e7b-", "-9e7b-")},
      {"sourceId variant digit c", with("-8c21-", "-cc21-")},
      {"a route outside the list", with(R"("route":"bridge")", R"("route":"Bridge")")},

      // The document's outcome and code.
      {"gave_up without a code", outcome_code(R"("gave_up")", "null")},
      {"pending with a code", outcome_code(R"("pending")", R"("timeout")")},
      {"removed with a code", outcome_code(R"("removed")", R"("timeout")")},
      {"handed_off with a code", outcome_code(R"("handed_off")", R"("timeout")")},
      {"declined with a code", outcome_code(R"("declined")", R"("timeout")")},
      {"not_applicable with running", outcome_code(R"("not_applicable")", R"("running")")},
      {"not_applicable without a code", outcome_code(R"("not_applicable")", "null")},
      {"failed with state_damaged", outcome_code(R"("failed")", R"("state_damaged")")},
      {"failed with attempt_unknown", outcome_code(R"("failed")", R"("attempt_unknown")")},
      {"failed without a code", outcome_code(R"("failed")", "null")},
      {"skipped_running as a state outcome", outcome_code(R"("skipped_running")", R"("running")")},
      {"a code in another case", outcome_code(R"("failed")", R"("Timeout")")},

      // Offers.
      {"nine offers", with(kOffersArray, declined_offers(9))},
      {"a handed-off offer without an install", with(kMachineInstall, "null")},
      {"an offer with an install that is not handed off",
       with(R"("outcome":"handed_off","code":null)", R"("outcome":"declined","code":null)")},
      {"a handed-off offer with a code",
       with(R"("outcome":"handed_off","code":null)", R"("outcome":"handed_off","code":"timeout")")},
      {"an offer's install in another scope", with(R"({"scope":"machine","dir")", R"({"scope":"user","dir")")},
      {"an offer with a code its outcome refuses",
       with(kUserOffer, R"({"scope":"user","dir":"x","outcome":"not_applicable","code":"running","install":null})")},

      // Counters and lists.
      {"failures 4", with(R"("failures":2)", R"("failures":4)")},
      {"failures 256", with(R"("failures":2)", R"("failures":256)")},
      {"failures -1", with(R"("failures":2)", R"("failures":-1)")},
      {"failures 2.0", with(R"("failures":2)", R"("failures":2.0)")},
      {"schema 1.0", with(R"("schema":1)", R"("schema":1.0)")},
      {"schema 1e0", with(R"("schema":1)", R"("schema":1e0)")},
      {"schema 2", with(R"("schema":1)", R"("schema":2)")},
      {"schema 257", with(R"("schema":1)", R"("schema":257)")},
      {"schema as text", with(R"("schema":1)", R"("schema":"1")")},
      {"seventeen reported entries", with(kReported, failed_entries(17))},
      {"declined reported twice", with(kReported, R"(["declined","declined"])")},
      {"skipped_running:timeout reported", with(kReported, R"(["skipped_running:timeout"])")},
      {"pending reported", with(kReported, R"(["pending"])")},
      {"removed reported with a code", with(kReported, R"(["removed:timeout"])")},
      {"a reported entry ending in a colon", with(kReported, R"(["failed:"])")},
      {"a reported entry that is no text", with(kReported, "[3]")},

      // Running and installs.
      {"a running object without an install", with(kUserInstall, "null")},
      {"a running object with a machine install", with(kUserInstall, kMachineInstall)},
      {"a machine install with an uninstaller",
       with(R"("uninstaller":null,"uninstallerId":null)", R"("uninstaller":"D:\\Old\\u.exe","uninstallerId":null)")},
      {"a machine install with an uninstallerId",
       with(R"("uninstaller":null,"uninstallerId":null)",
            R"("uninstaller":null,"uninstallerId":"0000000000000001-00000000000000000000000000000003")")},
      {"a user install without uninstallerId",
       with(R"("uninstallerId":"0000000000c0ffee-00000000000000000000000000001234")", R"("uninstallerId":null)")},
      {"a user install without uninstaller",
       with(R"("uninstaller":"C:\\Users\\Zoé\\Old\\Uninstall Velquarin.exe")", R"("uninstaller":null)")},
      {"an install scope outside the list", with(R"({"scope":"user","dirText")", R"({"scope":"users","dirText")")},
      {"an exeId of 48 characters", with("0123456789abcdeffedcba9876543210", "0123456789abcdeffedcba987654321")},
      {"an exeId of 50 characters", with("0123456789abcdeffedcba9876543210", "0123456789abcdeffedcba98765432100")},
      {"an exeId in upper case", with("0123456789abcdeffedcba9876543210", "0123456789ABCDEFFEDCBA9876543210")},
      {"an exeId with its separator moved",
       with("0000000000c0ffee-0123456789abcdef", "0000000000c0ffe-e0123456789abcdef")},
      {"an uninstallerId with a sign", with("0000000000c0ffee-00000000000000000000000000001234",
                                            "+000000000c0ffee-00000000000000000000000000001234")},
      {"a pid above 32 bits", with(R"("pid":4242)", R"("pid":4294967296)")},
      {"a pid as text", with(R"("pid":4242)", R"("pid":"4242")")},
      {"a creation time beyond 64 signed bits", with("133500000000000000", "9223372036854775808")},
      {"a creation time as a float", with("133500000000000000", "1.335e17")},
      {"timedOut null", with(R"("timedOut":true)", R"("timedOut":null)")},
      {"offered as a number", with(R"("offered":true)", R"("offered":1)")},
      {"an offer's dir as a number", with(R"("dir":"D:\\Old")", R"("dir":7)")},

      // Keys.
      {"an extra key at the top", with(R"({"schema":1)", R"({"extra":null,"schema":1)")},
      {"an extra key in an offer", with(R"({"scope":"user","dir")", R"({"note":1,"scope":"user","dir")")},
      {"an extra key in an offer's install",
       with(R"({"scope":"machine","dirText")", R"({"x":1,"scope":"machine","dirText")")},
      {"an extra key in the install", with(R"({"scope":"user","dirText")", R"({"scope":"user","x":[],"dirText")")},
      {"an extra key in the running object", with(R"("timedOut":true})", R"("timedOut":true,"x":1})")},
      {"no reported", with(R"(,"reported":["declined","failed:timeout"])", "")},
      {"no timedOut", with(R"(,"timedOut":true)", "")},
      {"an offer without its install", with(R"(,"code":"timeout","install":null})", R"(,"code":"timeout"})")},
      {"offers null", with(kOffersArray, "null")},
      {"install as an array", with(kUserInstall, "[]")},
      {"a repeated key", with(R"({"schema":1)", R"({"schema":1,"schema":1)")},
      {"a repeated key in the running object", with(R"("pid":4242)", R"("pid":4242,"pid":4242)")},

      // The text around the value.
      {"a byte order mark", "\xEF\xBB\xBF" + full},
      {"trailing text", full + "x"},
      {"a second value", full + "{}"},
      {"an empty file", ""},
      {"only white space", " \n"},
      {"null", "null"},
      {"an array", "[]"},
      {"not JSON", "schema: 1"},
      {"text that is not UTF-8", with("D:\\\\Old", "D:\\\\\xC3")},
  };
}

class StateDocument : public testing::TestWithParam<Document> {
 protected:
  vq_test::TempDir dir;
};

TEST_P(StateDocument, ReadsAsItsKind) {
  const Document& c = GetParam();
  // A text that begins with the prefix would read as damaged, which is what most rows expect, so
  // without this line a piece that no longer matches the document would let its row pass while
  // testing nothing.
  ASSERT_FALSE(c.text.starts_with(kMissed)) << c.text;
  write_file(dir / "electron-cleanup.json", c.text);
  const run::StateLoad loaded = run::load_state(dir.path());
  EXPECT_EQ(kind_name(loaded.kind), kind_name(c.kind)) << c.text;
  EXPECT_EQ(loaded.state.has_value(), c.kind == Kind::present);
  // The reader and the writer share the rules: a state that reads is one that writes.
  if (loaded.state) {
    EXPECT_TRUE(run::encode_state(*loaded.state).has_value());
  }
}

INSTANTIATE_TEST_SUITE_P(Table, StateDocument, testing::ValuesIn(documents()),
                         [](const auto& info) { return vq_test::row_name(info.index, info.param.what); });

TEST(StateFile, IsWrittenToTheByteAndReadsBackEqual) {
  vq_test::TempDir root;
  const fs::path dir = root / "data";  // missing: the write makes it
  const run::CleanupState state = full_state();
  EXPECT_EQ(run::write_state(dir, state).kind(), atomic_file::ReplaceOutcome::Kind::Durable);
  // The expected bytes are spelled out in the fixtures and not made by the encoder, so this pins
  // the key order, the lack of white space and the explicit null for an unset value.
  EXPECT_EQ(read_file(dir / "electron-cleanup.json"), full_document());
  const run::StateLoad loaded = run::load_state(dir);
  ASSERT_EQ(kind_name(loaded.kind), "present");
  EXPECT_EQ(*loaded.state, state);

  EXPECT_TRUE(run::write_state(dir, fresh_blocked_state()).written());
  EXPECT_EQ(read_file(dir / "electron-cleanup.json"),
            R"({"schema":1,"route":null,"sourceId":null,"outcome":"gave_up","code":"state_damaged","failures":0,)"
            R"("offered":false,"offers":[],"install":null,"running":null,"reported":[]})");
  EXPECT_EQ(run::load_state(dir).state, fresh_blocked_state());

  // Only what JSON requires is escaped; other text is written as it is.
  run::CleanupState texts = full_state();
  texts.install->dir_text = "C:\\a\"b\x01\x7f/é";
  ASSERT_TRUE(run::write_state(dir, texts).written());
  EXPECT_NE(read_file(dir / "electron-cleanup.json").find(R"("dirText":"C:\\a\"b\u0001)"
                                                          "\x7f/é\""),
            std::string::npos);
  EXPECT_EQ(run::load_state(dir).state, texts);
}

TEST(StateFile, IsReadUpTo16384Bytes) {
  vq_test::TempDir dir;
  const std::string full = full_document();
  // White space around the value is allowed, so padding changes the size and nothing else: the
  // document reads at 16384 bytes and counts as damaged, not unreadable, at 16385.
  write_file(dir / "electron-cleanup.json", full + std::string(16384 - full.size(), ' '));
  EXPECT_EQ(kind_name(run::load_state(dir.path()).kind), "present");
  write_file(dir / "electron-cleanup.json", full + std::string(16385 - full.size(), ' '));
  EXPECT_EQ(kind_name(run::load_state(dir.path()).kind), "damaged");
}

const IoError* refusal_error(const atomic_file::ReplaceOutcome& outcome) {
  return outcome.kind() == atomic_file::ReplaceOutcome::Kind::Failed ? outcome.error() : nullptr;
}

// A refusal travels as the typed payload of an InvalidInput error inside a Failed outcome.
// Anything that misses one of these layers, such as a plain system error, gives nullopt and so
// never equals an expected refusal.
std::optional<run::StateWriteRefusal> refusal_of(const atomic_file::ReplaceOutcome& outcome) {
  const IoError* error = refusal_error(outcome);
  if (error == nullptr || error->kind() != ErrorKind::InvalidInput) return std::nullopt;
  const auto* refusal = error->payload_as<run::StateWriteRefusal>();
  return refusal ? std::optional(*refusal) : std::nullopt;
}

TEST(StateFile, AWriteThatBreaksARuleOrTheCapLeavesTheFileAsItWas) {
  vq_test::TempDir dir;
  ASSERT_TRUE(run::write_state(dir.path(), full_state()).written());

  // The encoding may take exactly 16384 bytes, not one more.
  run::CleanupState large = full_state();
  // Emptying the text first makes the measured size that of everything else. Each 'a' needs no
  // escape and adds exactly one byte, so filling the room brings the encoding to 16384 and the
  // push_back below makes it 16385.
  large.install->dir_text.clear();
  const std::size_t room = 16384 - run::encode_state(large)->size();
  large.install->dir_text.assign(room, 'a');
  EXPECT_EQ(run::encode_state(large)->size(), 16384u);
  large.install->dir_text.push_back('a');

  run::CleanupState broken = full_state();
  broken.failures = 4;
  run::CleanupState not_utf8 = full_state();
  // The byte 0xff occurs nowhere in valid UTF-8. It sits in an offer, so the check has to cover
  // more than the install's texts.
  not_utf8.offers[1].dir = "C:\\\xff";
  const std::vector<std::pair<run::CleanupState, run::StateWriteRefusal>> refused = {
      {large, run::StateWriteRefusal::over_cap},
      {broken, run::StateWriteRefusal::breaks_rules},
      {not_utf8, run::StateWriteRefusal::not_utf8},
  };
  for (const auto& [state, why] : refused) {
    const auto outcome = run::write_state(dir.path(), state);
    EXPECT_EQ(refusal_of(outcome), why) << run::display(why);
    EXPECT_EQ(read_file(dir / "electron-cleanup.json"), full_document());
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
      << "no temporary file is left";
}

TEST(StateFile, AnythingButAFileOfItsNameIsDamaged) {
  for (const auto kind : vq_test::InTheWay::kAll) {
    vq_test::TempDir dir;
    const vq_test::InTheWay planted(kind, dir / "electron-cleanup.json", dir / "outside.json");
    // For a link, outside.json holds a full valid document, so a reader that followed the link to
    // it would answer present instead of damaged.
    if (kind == vq_test::InTheWay::Kind::link) write_file(dir / "outside.json", full_document());
    EXPECT_EQ(kind_name(run::load_state(dir.path()).kind), "damaged") << planted.name();
  }
  vq_test::TempDir dir;
  // A directory without the file and a directory that does not exist answer alike, so a caller
  // needs no check of the directory before loading.
  EXPECT_EQ(kind_name(run::load_state(dir.path()).kind), "absent");
  EXPECT_EQ(kind_name(run::load_state(dir / "missing").kind), "absent");
}

// The system's calls, with one of them failing (an errno value), or the file growing by a byte right after its
// size was taken.
class FaultFs final : public run::StateFs {
 public:
  // Each holds the errno value its call is to fail with; while one is empty, the call goes to the
  // real system through StateFs.
  std::optional<int> look_fails, open_fails, attributes_fail, read_fails;
  bool grows = false;
  // Each rename answers the next errno value of the list (0 once it is used up), counted.
  std::vector<int> rename_answers;
  mutable int renames_made = 0;

  std::expected<run::EntryKind, IoError> look(const fs::path& path) const override {
    if (look_fails) return std::unexpected(IoError::from_errno(*look_fails));
    return StateFs::look(path);
  }
  std::expected<int, IoError> open_read(const fs::path& path) const override {
    if (open_fails) return std::unexpected(IoError::from_errno(*open_fails));
    // attributes() is given only a descriptor, so the path is kept here for the byte it appends.
    opened_ = path;
    return StateFs::open_read(path);
  }
  std::expected<run::FileAttributes, IoError> attributes(int fd) const override {
    if (attributes_fail) return std::unexpected(IoError::from_errno(*attributes_fail));
    // The order matters: the size is taken first and the file grows after it, so the real
    // read_exact then meets one byte more than it was told. The byte is a space, which JSON allows
    // after the value, so the document itself stays valid and only the change of size can refuse
    // it. The temporary stream closes at the end of its statement, so the byte is in the file
    // before the read.
    auto attributes = StateFs::attributes(fd);
    if (grows) std::ofstream(opened_, std::ios::binary | std::ios::app) << ' ';
    return attributes;
  }
  std::expected<desktop_core::util::secret::SecretBytes, IoError> read_exact(int fd, std::uint64_t size,
                                                                             std::size_t cap) const override {
    if (read_fails) return std::unexpected(IoError::from_errno(*read_fails));
    return StateFs::read_exact(fd, size, cap);
  }
  const atomic_file::RenameSystem& renames() const override { return renames_; }

 private:
  // Mutable because open_read is const in the port and still has to record the path.
  mutable fs::path opened_;
  // The first function answers 0 or an errno value; the second takes the wait between tries and
  // returns at once, so retries cost no time. The first captures this, so a copied or moved
  // FaultFs would still count and look up answers in the object it came from; the tests create
  // each one in place.
  atomic_file::RenameSystem renames_{
      [this](const fs::path& from, const fs::path& to) {
        // The list is indexed by the renames made so far: with four errors queued, calls 1 to 4
        // fail with them and call 5 goes through to the real rename. Failed tries are counted too.
        const int answer = renames_made < static_cast<int>(rename_answers.size()) ? rename_answers[renames_made] : 0;
        ++renames_made;
        if (answer != 0) return answer;
        return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
      },
      [](std::chrono::milliseconds) {},
  };
};

TEST(StateFile, FailuresOfTheFileSystemAnswerUnreadableOrAbsent) {
  struct Case {
    std::string what;
    std::function<void(FaultFs&)> fault;
    Kind kind;
  };
  // The file holds a valid document in each case, and the row without a fault reads as present, so
  // a different answer comes from the fault alone. ENOENT means absent at the look and also at the
  // open, when the file vanishes between the two calls. ELOOP is what open gives for a symbolic
  // link under O_NOFOLLOW; it counts as damaged, while the other errors here say nothing about the
  // content and give unreadable.
  const std::vector<Case> cases = {
      {"the look is refused", [](FaultFs& f) { f.look_fails = EACCES; }, Kind::unreadable},
      {"the look fails", [](FaultFs& f) { f.look_fails = EIO; }, Kind::unreadable},
      {"the file is gone at the look", [](FaultFs& f) { f.look_fails = ENOENT; }, Kind::absent},
      {"the open is refused", [](FaultFs& f) { f.open_fails = EACCES; }, Kind::unreadable},
      {"the file went away before the open", [](FaultFs& f) { f.open_fails = ENOENT; }, Kind::absent},
      {"a link took its place before the open", [](FaultFs& f) { f.open_fails = ELOOP; }, Kind::damaged},
      {"the attributes cannot be read", [](FaultFs& f) { f.attributes_fail = EIO; }, Kind::unreadable},
      {"the read fails", [](FaultFs& f) { f.read_fails = EIO; }, Kind::unreadable},
      {"the size changes while it is read", [](FaultFs& f) { f.grows = true; }, Kind::unreadable},
      {"no fault", [](FaultFs&) {}, Kind::present},
  };
  for (const Case& c : cases) {
    vq_test::TempDir dir;
    write_file(dir / "electron-cleanup.json", full_document());
    FaultFs faults;
    c.fault(faults);
    EXPECT_EQ(kind_name(run::load_state(dir.path(), faults).kind), kind_name(c.kind)) << c.what;
  }
}

TEST(StateFile, TheRenameIsTriedFiveTimes) {
  vq_test::TempDir dir;
  ASSERT_TRUE(run::write_state(dir.path(), fresh_blocked_state()).written());
  const std::string before = read_file(dir / "electron-cleanup.json");

  FaultFs busy;
  // Six failures are queued for five tries, so a sixth try would fail too and show up in the
  // count.
  busy.rename_answers = {EBUSY, EBUSY, EBUSY, EBUSY, EBUSY, EBUSY};
  EXPECT_FALSE(run::write_state(dir.path(), full_state(), busy).written());
  EXPECT_EQ(busy.renames_made, 5);
  EXPECT_EQ(read_file(dir / "electron-cleanup.json"), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
      << "the temporary file is removed";

  FaultFs fifth;
  // The two errors may alternate: four tries fail and the fifth finds the list used up, so the
  // real rename runs. Going through write_blocked_marker shows that the marker gets as many tries
  // as the state.
  fifth.rename_answers = {EACCES, EBUSY, EACCES, EBUSY};
  EXPECT_TRUE(run::write_blocked_marker(dir.path(), run::CleanupCode::attempt_unknown, fifth).written());
  EXPECT_EQ(fifth.renames_made, 5);

  FaultFs other;
  // EXDEV means a rename across file systems, which waiting does not change. Only one is queued,
  // so a second try would succeed and both expectations would fail.
  other.rename_answers = {EXDEV};
  EXPECT_FALSE(run::write_state(dir.path(), full_state(), other).written());
  EXPECT_EQ(other.renames_made, 1) << "only refusals for access, sharing or a lock are tried again";
}

TEST(BlockedMarker, AnythingOfItsNameBlocks) {
  vq_test::TempDir dir;
  EXPECT_EQ(run::blocked_marker_present(dir.path()), run::Presence::absent);
  EXPECT_EQ(run::blocked_marker_present(dir / "missing"), run::Presence::absent);
  write_file(dir / "electron-cleanup.blocked", "");
  EXPECT_EQ(run::blocked_marker_present(dir.path()), run::Presence::present);
  // Whatever stands at the marker's name blocks, yet none of these gives a code: presence and code
  // are answered separately, and a missing code does not mean an absent marker.
  for (const auto kind : vq_test::InTheWay::kAll) {
    vq_test::TempDir other;
    const vq_test::InTheWay planted(kind, other / "electron-cleanup.blocked", other / "outside");
    EXPECT_EQ(run::blocked_marker_present(other.path()), run::Presence::present) << planted.name();
    EXPECT_EQ(run::read_blocked_code(other.path()), std::nullopt) << planted.name();
  }
  FaultFs refused;
  refused.look_fails = EACCES;
  EXPECT_EQ(run::blocked_marker_present(dir.path(), refused), run::Presence::unknown);
}

TEST(BlockedMarker, ItsCodeIsReadStrictlyElseNone) {
  vq_test::TempDir dir;
  const fs::path marker = dir / "electron-cleanup.blocked";
  ASSERT_TRUE(run::write_blocked_marker(dir.path(), run::CleanupCode::attempt_unknown).written());
  EXPECT_EQ(read_file(marker), R"({"code":"attempt_unknown"})");
  EXPECT_EQ(run::read_blocked_code(dir.path()), run::CleanupCode::attempt_unknown);
  ASSERT_TRUE(run::write_blocked_marker(dir.path(), run::CleanupCode::state_damaged).written());
  EXPECT_EQ(read_file(marker), R"({"code":"state_damaged"})") << "a marker is rewritten";

  // This text is 18 bytes long, so 238 spaces bring it to the cap of 256, where it still reads,
  // and 239 take it to 257, where its code is dropped.
  const std::string padded = R"({"code":"timeout"})";
  // A code is given only for an object whose single key is code and holds a known name. An unknown
  // name, another key, a key repeated even with the same value, or a byte order mark gives none,
  // though white space around the object is allowed.
  const std::vector<std::pair<std::string, std::optional<run::CleanupCode>>> texts = {
      {"", std::nullopt},
      {R"( {"code":"timeout"} )", run::CleanupCode::timeout},
      {padded + std::string(256 - padded.size(), ' '), run::CleanupCode::timeout},
      {padded + std::string(257 - padded.size(), ' '), std::nullopt},
      {R"({"code":"Timeout"})", std::nullopt},
      {R"({"code":"timeout","more":1})", std::nullopt},
      {R"({"code":"timeout","code":"timeout"})", std::nullopt},
      {R"({"code":7})", std::nullopt},
      {R"(["timeout"])", std::nullopt},
      {"\xEF\xBB\xBF" + padded, std::nullopt},
  };
  for (const auto& [text, code] : texts) {
    write_file(marker, text);
    EXPECT_EQ(run::read_blocked_code(dir.path()), code) << text;
  }
  // The text is valid again, so only the failed open can explain the missing code. The presence
  // check still answers through the same port because it does not depend on opening the file.
  write_file(marker, padded);
  FaultFs unreadable;
  unreadable.open_fails = EACCES;
  EXPECT_EQ(run::read_blocked_code(dir.path(), unreadable), std::nullopt);
  EXPECT_EQ(run::blocked_marker_present(dir.path(), unreadable), run::Presence::present)
      << "a marker that cannot be read still blocks";
}

TEST(DamagedState, IsMovedAsideReplacingAnOlderCopy) {
  vq_test::TempDir dir;
  write_file(dir / "electron-cleanup.damaged.json", "older");
  // The three bytes before the brace are a UTF-8 byte order mark. Finding them again in the copy
  // shows that the file is moved as it is, not parsed and written anew.
  write_file(dir / "electron-cleanup.json", "\xEF\xBB\xBF{broken");
  ASSERT_TRUE(run::move_damaged_state(dir.path()).has_value());
  EXPECT_EQ(read_file(dir / "electron-cleanup.damaged.json"), "\xEF\xBB\xBF{broken");
  EXPECT_FALSE(fs::exists(dir / "electron-cleanup.json"));
  EXPECT_EQ(kind_name(run::load_state(dir.path()).kind), "absent");

  const auto missing = run::move_damaged_state(dir.path());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);

  write_file(dir / "electron-cleanup.json", "{}");
  FaultFs busy;
  // One failure is queued, so a second try would reach the real rename and succeed; the failed
  // result and the count both show that there was none.
  busy.rename_answers = {EBUSY};
  EXPECT_FALSE(run::move_damaged_state(dir.path(), busy).has_value());
  EXPECT_EQ(busy.renames_made, 1) << "one rename, not retried";
}

}  // namespace
