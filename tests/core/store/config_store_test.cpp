/*
 * Runs the config store against real files in a temporary directory and checks what it leaves
 * behind. A typical test puts config.json and config.json.bak into a chosen state, opens the store
 * or calls one of its update, seed or prune functions, then compares the bytes on disk, the
 * document in memory and the reported outcome or error. Two parameter tables cover recovery at
 * open: one for damaged or missing content, one for paths that are not regular files. The wall
 * clock is fixed so that quarantine names can be predicted, and a log capture has to exist before
 * the call whose warnings it is to collect.
 */
#include "core/store/config_store.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>

#include "tests/support/log_capture.hpp"
#include "tests/support/store_fakes.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace cs = desktop_core::store::config_store;
namespace fs = std::filesystem;
using desktop_core::store::config::ConfigDocument;
using Case = cs::ConfigStoreError::Case;

// The store puts this reading into the quarantine name unchanged, so a file set aside in these
// tests becomes config.corrupt-1700000000000.json.
constexpr std::uint64_t kNow = 1'700'000'000'000;

// Replaces the whole content and closes the file on return, so the bytes are out before the store
// reads them. The parent directory must already exist, and a failed write is not reported here.
void write_file(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

// A file that cannot be opened gives nullopt, which keeps a missing file apart from an empty one
// when the result is compared with an optional.
std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// These are the exact bytes the store writes for a document that holds nothing but a language.
// Tests compare whole files with it, so a change in key order, indentation or the final line feed
// of the serializer shows up here.
std::string config_with_lang(std::string_view lang) {
  return "{\n  \"schemaVersion\": 1,\n  \"uiLang\": \"" + std::string(lang) + "\"\n}\n";
}

enum class FileState { good, damaged, absent };

// The language is used only for a good file. A damaged one is the single byte "{", which is JSON
// cut off too early, and an absent one is simply not created.
void place(const fs::path& path, FileState state, std::string_view lang) {
  if (state == FileState::good) write_file(path, config_with_lang(lang));
  if (state == FileState::damaged) write_file(path, "{");
}

struct OpenCase {
  // Also becomes the suffix of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  std::string name;
  FileState config;
  FileState backup;
  std::optional<std::string> lang;  // the document's uiLang after the open
  bool restored;
  bool quarantined;
  // Means that something was lost, not merely that defaults are in use: the row with both files
  // absent expects false.
  bool defaults;
  // nullopt means that config.json does not exist after the open. Starting with defaults writes no
  // file; only a restore from the backup puts one there.
  std::optional<std::string> config_after;
  std::vector<std::string> warnings;  // messages, in order
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in a failure
// instead of the raw bytes of the struct.
void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

class OpenMatrix : public testing::TestWithParam<OpenCase> {};

TEST_P(OpenMatrix, RecoversAsExpected) {
  const OpenCase& c = GetParam();
  vq_test::TempDir dir;
  // The two files carry different languages, so ui_lang after the open tells which of them was
  // used.
  place(dir / "config.json", c.config, "config");
  place(dir / "config.json.bak", c.backup, "backup");
  vq_test::FixedWallClock clock(kNow);
  vq_test::LogCapture logs;

  auto store = cs::open(dir.path(), clock);
  ASSERT_TRUE(store) << store.error().display();
  auto guard = (*store)->lock();
  // The expected value is nullopt when neither file could be used, since the default document has
  // no language.
  EXPECT_EQ(guard.document().ui_lang, c.lang);
  EXPECT_EQ((*store)->outcome().restored_from_backup, c.restored);
  EXPECT_EQ((*store)->outcome().quarantined_copy.has_value(), c.quarantined);
  EXPECT_EQ((*store)->outcome().started_with_defaults, c.defaults);
  EXPECT_EQ(read_file(dir / "config.json"), c.config_after);
  if (c.quarantined) {
    EXPECT_EQ(*(*store)->outcome().quarantined_copy, dir / ("config.corrupt-" + std::to_string(kNow) + ".json"));
    // The set-aside copy keeps the damaged bytes as they were, so nothing the user had is lost by
    // the recovery.
    EXPECT_EQ(read_file(dir / ("config.corrupt-" + std::to_string(kNow) + ".json")), "{");
  }
  std::vector<std::string> warnings;
  for (const auto& e : logs.events()) {
    // Lines of other levels are dropped here, so the store may log more at those levels without
    // breaking the table.
    if (e.level == desktop_core::log::Level::WARN) warnings.push_back(e.message);
  }
  EXPECT_EQ(warnings, c.warnings);
  // The backup is never rewritten or moved at open.
  if (c.backup == FileState::damaged) {
    EXPECT_EQ(read_file(dir / "config.json.bak"), "{");
  }
}

// The messages are compared whole and in order: one parse warning for each damaged file that was
// tried, then one line for the result. With both damaged that makes three: kNoParse, kNoParse,
// kDefaults. A damaged backup beside a good config.json causes no warning.
const std::string kRestored = "config.json was unusable; restored from the backup copy";
const std::string kDefaults = "config.json and its backup were unusable; started with defaults";
const std::string kNoParse = "state file does not parse";

// The nine rows are all pairs of the three file states. With both files absent the open counts as
// a first start, so no flag is set and nothing is logged.
INSTANTIATE_TEST_SUITE_P(
    Table, OpenMatrix,
    testing::Values(
        OpenCase{"good_good", FileState::good, FileState::good, "config", false, false, false, config_with_lang("config"), {}},
        OpenCase{"good_damaged", FileState::good, FileState::damaged, "config", false, false, false, config_with_lang("config"), {}},
        OpenCase{"good_absent", FileState::good, FileState::absent, "config", false, false, false, config_with_lang("config"), {}},
        // The unusable file is kept as a quarantine copy before the backup takes its place.
        OpenCase{"damaged_good", FileState::damaged, FileState::good, "backup", true, true, false, config_with_lang("backup"),
                 {kNoParse, kRestored}},
        OpenCase{"damaged_damaged", FileState::damaged, FileState::damaged, std::nullopt, false, true, true, std::nullopt,
                 {kNoParse, kNoParse, kDefaults}},
        OpenCase{"damaged_absent", FileState::damaged, FileState::absent, std::nullopt, false, true, true, std::nullopt,
                 {kNoParse, kDefaults}},
        OpenCase{"absent_good", FileState::absent, FileState::good, "backup", true, false, false, config_with_lang("backup"),
                 {kRestored}},
        OpenCase{"absent_damaged", FileState::absent, FileState::damaged, std::nullopt, false, false, true, std::nullopt,
                 {kNoParse, kDefaults}},
        OpenCase{"absent_absent", FileState::absent, FileState::absent, std::nullopt, false, false, false, std::nullopt, {}}),
    [](const auto& info) { return info.param.name; });

// The restore message is the same for a damaged and a missing config.json; only the
// config_was_broken field tells them apart, so both ways are opened here.
TEST(ConfigStoreOpen, WarningFieldsTellWhatWasFound) {
  vq_test::TempDir dir;
  vq_test::FixedWallClock clock(kNow);
  {
    write_file(dir / "config.json", "{");
    write_file(dir / "config.json.bak", config_with_lang("b"));
    vq_test::LogCapture logs;
    ASSERT_TRUE(cs::open(dir.path(), clock));
    EXPECT_EQ(logs.find(kRestored)->field("config_was_broken"), "true");
    EXPECT_EQ(logs.find(kNoParse)->field("file"), "config.json");
    // The content is one byte long, so the parser meets the end of input at column 2.
    EXPECT_EQ(logs.find(kNoParse)->field("reason"),
              "config.json is not valid JSON (unexpected end of input) at line 1, column 2");
  }
  {
    // The first open has put a good config.json back from the backup. It must go again, or the
    // second open would have nothing to restore; the backup is still in place.
    fs::remove(dir / "config.json");
    vq_test::LogCapture logs;
    ASSERT_TRUE(cs::open(dir.path(), clock));
    EXPECT_EQ(logs.find(kRestored)->field("config_was_broken"), "false");
  }
}

// The names tried are the plain one and then the suffixes -1 to -15, sixteen in all. The first
// open finds the plain name taken and uses -1; once -2 to -15 are occupied as well, the next open
// has no name left and fails rather than overwrite an older copy.
TEST(ConfigStoreOpen, QuarantineTakesTheNextFreeNameAndGivesUpAfterSixteen) {
  vq_test::TempDir dir;
  vq_test::FixedWallClock clock(kNow);
  const std::string m = std::to_string(kNow);
  write_file(dir / "config.json", "{");
  write_file(dir / ("config.corrupt-" + m + ".json"), "old");
  auto store = cs::open(dir.path(), clock);
  ASSERT_TRUE(store);
  EXPECT_EQ(*(*store)->outcome().quarantined_copy, dir / ("config.corrupt-" + m + "-1.json"));

  // The first open moved the damaged file away, so a second one is needed to make the store look
  // for a name again.
  write_file(dir / "config.json", "{");
  // Directories serve here to show that whatever stands under a name makes it taken, not only a
  // regular file.
  for (int n = 2; n <= 15; ++n) fs::create_directory(dir / ("config.corrupt-" + m + "-" + std::to_string(n) + ".json"));
  auto refused = cs::open(dir.path(), clock);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "unreadable config.json could not be moved aside");
  // display gives the outer message alone, while with_source adds the cause after a colon.
  EXPECT_EQ(refused.error().with_source(),
            "unreadable config.json could not be moved aside: every name to set the file aside is taken");
  // A refused open leaves the damaged file under its own name, with its content unchanged.
  EXPECT_EQ(read_file(dir / "config.json"), "{");
}

// Without either file, an older quarantine copy is the evidence that a config once existed. The
// open therefore reports a start with defaults, unlike the absent_absent row, where the directory
// is empty.
TEST(ConfigStoreOpen, QuarantineCopyWithBothMissingStartsWithDefaults) {
  vq_test::TempDir dir;
  vq_test::FixedWallClock clock(kNow);
  write_file(dir / "config.corrupt-5.json", "x");
  auto store = cs::open(dir.path(), clock);
  ASSERT_TRUE(store);
  EXPECT_TRUE((*store)->outcome().started_with_defaults);
}

// Something other than a regular file under a config name: it is never followed or opened. config.json is moved
// aside by its name like content that does not parse; a backup of that kind stays where it is.
enum class Form { absent, good, link_to_file, link_to_dir, directory, fifo };

// No row uses Form::good for config.json, and the test relies on that: it takes each form but
// absent as one that gets moved aside.
struct FormCase {
  std::string name;
  Form config;
  Form backup;
  std::vector<std::string> lines;  // the open's WARN lines, in order
};
void PrintTo(const FormCase& c, std::ostream* os) { *os << c.name; }

// What the test placed outside the store's directory, to see that nothing there changes.
struct Outside {
  // A directory of its own keeps the link targets out of the store's directory, so a change to
  // them can only come from following a link.
  vq_test::TempDir dir;
  fs::path file() const { return dir / "target.json"; }
  fs::path folder() const { return dir / "folder"; }
};

// The directory form gets a file inside, which lets the test see that its content moves along with
// it. The good form is used for backups only, hence its language.
void place_form(const fs::path& path, Form form, const Outside& outside) {
  switch (form) {
    case Form::absent: break;
    case Form::good: write_file(path, config_with_lang("backup")); break;
    case Form::link_to_file: fs::create_symlink(outside.file(), path); break;
    case Form::link_to_dir: fs::create_directory_symlink(outside.folder(), path); break;
    case Form::directory:
      fs::create_directory(path);
      write_file(path / "inside", "kept");
      break;
    // Opening a FIFO for reading normally waits for a writer, so a store that opened this path
    // could hang the test. The assertion ends only this helper; the calling test goes on.
    case Form::fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
  }
}

// The form as lstat shows it.
Form form_at(const fs::path& path) {
  // symlink_status does not follow a link, so a link is reported as such even though its target
  // exists.
  const auto status = fs::symlink_status(path);
  switch (status.type()) {
    case fs::file_type::not_found: return Form::absent;
    case fs::file_type::regular: return Form::good;
    case fs::file_type::directory: return Form::directory;
    case fs::file_type::fifo: return Form::fifo;
    case fs::file_type::symlink:
      // The two link forms differ only in their target, so the target's last name decides; it must
      // match the one in Outside::folder.
      return fs::read_symlink(path).filename() == "folder" ? Form::link_to_dir : Form::link_to_file;
    default: return Form::absent;
  }
}

class NotRegularFile : public testing::TestWithParam<FormCase> {};

TEST_P(NotRegularFile, IsMovedAsideAndTheStoreRecovers) {
  const FormCase& c = GetParam();
  vq_test::TempDir dir;
  Outside outside;
  // The targets have known content before the open, which is compared again after the update at
  // the end.
  write_file(outside.file(), "the link's target");
  fs::create_directory(outside.folder());
  write_file(outside.folder() / "inside", "the link's directory");
  place_form(dir / "config.json", c.config, outside);
  place_form(dir / "config.json.bak", c.backup, outside);
  vq_test::FixedWallClock clock(kNow);
  vq_test::LogCapture logs;

  auto store = cs::open(dir.path(), clock);
  ASSERT_TRUE(store) << store.error().display();
  // Here the whole formatted lines are compared, with their fields, and anything at WARN or above
  // counts. An unexpected error line would therefore fail the row too.
  EXPECT_EQ(logs.lines_at_least(desktop_core::log::Level::WARN), c.lines);

  const fs::path copy = dir / ("config.corrupt-" + std::to_string(kNow) + ".json");
  const bool moved = c.config != Form::absent;
  EXPECT_EQ((*store)->outcome().quarantined_copy, moved ? std::optional(copy) : std::nullopt);
  // The copy has the same form as the original, so the entry itself was renamed; copying through a
  // link would have left a regular file.
  EXPECT_EQ(form_at(copy), moved ? c.config : Form::absent);
  if (c.config == Form::directory) {
    EXPECT_EQ(read_file(copy / "inside"), "kept");
  }
  if (c.backup == Form::good) {
    EXPECT_TRUE((*store)->outcome().restored_from_backup);
    // A restore copies the backup's bytes and leaves the backup in place, so the two files are
    // equal afterwards.
    EXPECT_EQ(read_file(dir / "config.json"), read_file(dir / "config.json.bak"));
    EXPECT_EQ((*store)->lock().document().ui_lang, "backup");
  } else {
    EXPECT_TRUE((*store)->outcome().started_with_defaults);
    // Nothing is written when the store starts with defaults: the name stays free until the first
    // update, and the unusable backup keeps its form.
    EXPECT_EQ(form_at(dir / "config.json"), Form::absent);
    EXPECT_EQ(form_at(dir / "config.json.bak"), c.backup);
  }

  // The first update writes both files as regular files, over a backup link without following it; a directory in
  // the backup's place cannot be written over, and the error tells so.
  auto updated = cs::update(**store, [](ConfigDocument& doc) { doc.ui_lang = "after"; });
  // Only the none_dir row comes here. The backup is written before config.json, so the directory
  // in its place stops the update at the first step.
  if (c.backup == Form::directory) {
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error().with_source(), "writing config.json.bak failed: Is a directory (os error 21)");
  } else {
    ASSERT_TRUE(updated) << updated.error().with_source();
    EXPECT_EQ(form_at(dir / "config.json"), Form::good);
    EXPECT_EQ(form_at(dir / "config.json.bak"), Form::good);
  }
  // Covers the open and the update together: neither has written through a link.
  EXPECT_EQ(read_file(outside.file()), "the link's target");
  EXPECT_EQ(read_file(outside.folder() / "inside"), "the link's directory");
}

// The rows add the fields file and form, in the order in which they are logged.
const std::string kNotRegular = "WARN open: desktop_core::store::config_store: state path is not a regular file";
const std::string kRestoredLine =
    "WARN open: desktop_core::store::config_store: config.json was unusable; restored from the backup copy "
    "config_was_broken=true";
// The quarantined field is left to the rows because its value differs: it is false only in
// none_dir, where there was no config.json to move aside.
const std::string kDefaultsLine =
    "WARN open: desktop_core::store::config_store: config.json and its backup were unusable; started with defaults";

INSTANTIATE_TEST_SUITE_P(
    Table, NotRegularFile,
    testing::Values(
        FormCase{"link_good", Form::link_to_file, Form::good,
                 {kNotRegular + " file=config.json form=symbolic link", kRestoredLine}},
        FormCase{"link_to_dir_good", Form::link_to_dir, Form::good,
                 {kNotRegular + " file=config.json form=symbolic link", kRestoredLine}},
        FormCase{"dir_good", Form::directory, Form::good,
                 {kNotRegular + " file=config.json form=directory", kRestoredLine}},
        FormCase{"fifo_good", Form::fifo, Form::good, {kNotRegular + " file=config.json form=fifo", kRestoredLine}},
        FormCase{"link_none", Form::link_to_file, Form::absent,
                 {kNotRegular + " file=config.json form=symbolic link", kDefaultsLine + " quarantined=true"}},
        FormCase{"link_to_dir_none", Form::link_to_dir, Form::absent,
                 {kNotRegular + " file=config.json form=symbolic link", kDefaultsLine + " quarantined=true"}},
        FormCase{"dir_none", Form::directory, Form::absent,
                 {kNotRegular + " file=config.json form=directory", kDefaultsLine + " quarantined=true"}},
        FormCase{"fifo_none", Form::fifo, Form::absent,
                 {kNotRegular + " file=config.json form=fifo", kDefaultsLine + " quarantined=true"}},
        FormCase{"link_link", Form::link_to_file, Form::link_to_file,
                 {kNotRegular + " file=config.json form=symbolic link",
                  kNotRegular + " file=config.json.bak form=symbolic link", kDefaultsLine + " quarantined=true"}},
        FormCase{"fifo_fifo", Form::fifo, Form::fifo,
                 {kNotRegular + " file=config.json form=fifo", kNotRegular + " file=config.json.bak form=fifo",
                  kDefaultsLine + " quarantined=true"}},
        FormCase{"none_dir", Form::absent, Form::directory,
                 {kNotRegular + " file=config.json.bak form=directory", kDefaultsLine + " quarantined=false"}}),
    [](const auto& info) { return info.param.name; });

TEST(ConfigStoreSeed, FallbackSeedStillRefusesADirectoryInPlaceOfConfig) {
  // Only the open recovers from the form; the fallback seed never writes over something it cannot read.
  vq_test::TempDir dir;
  fs::create_directory(dir / "config.json");
  auto refused = cs::apply_fallback_seed(dir.path(), ConfigDocument{});
  ASSERT_FALSE(refused);
  // The caller gets the case as well as the text, so it can tell this refusal from a config that
  // is regular but unreadable.
  EXPECT_EQ(refused.error().error, Case::NotRegularFile);
  EXPECT_EQ(refused.error().display(), "config.json is not a regular file; left untouched");
}

// A copy is removed only when it is both outside the three newest and past the age limit. At day
// 100 the copies of days 4 and 5 are far too old, yet they stay as two of the three newest.
TEST(ConfigStorePrune, KeepsTheThreeNewestAndWhateverIsYoungerThanThirtyDays) {
  vq_test::TempDir dir;
  const std::uint64_t day = 86'400'000;
  const std::uint64_t now = 100 * day;
  // Oldest first; the three newest stay whatever their age.
  const std::vector<std::uint64_t> ms = {1 * day, 2 * day, 3 * day, 4 * day, 5 * day};
  for (auto m : ms) write_file(dir / ("config.corrupt-" + std::to_string(m) + ".json"), "x");
  // The -2 suffix must be understood as part of a quarantine name. If this file were not counted,
  // day 3 would be among the three newest and only two copies would be removed.
  write_file(dir / ("config.corrupt-" + std::to_string(now - cs::kQuarantineMaxAgeMs) + "-2.json"), "exactly 30 days");
  // These are not names the store gives: a leading zero, suffix 0 and suffix 16, where only 1 to
  // 15 occur. Read as times they would be very old, so the expected count of three also shows that
  // they are passed over.
  for (const char* ignored : {"config.corrupt-0012.json", "config.corrupt-12-0.json", "config.corrupt-12-16.json"}) {
    write_file(dir / ignored, "x");
  }
  // The name is valid, but a directory is never pruned, however old its name makes it.
  fs::create_directory(dir / "config.corrupt-12.json");
  // Newest: exactly-30-days, 5d, 4d stay; 3d, 2d, 1d are past 30 days and go.
  EXPECT_EQ(cs::prune_quarantine(dir.path(), now), (cs::PruneCount{3, 0}));
  EXPECT_FALSE(fs::exists(dir / ("config.corrupt-" + std::to_string(1 * day) + ".json")));
  // This is day 4, the oldest of the three copies that are kept.
  EXPECT_TRUE(fs::exists(dir / ("config.corrupt-" + std::to_string(3 * day + day) + ".json")));
  EXPECT_TRUE(fs::exists(dir / "config.corrupt-0012.json"));
  EXPECT_TRUE(fs::exists(dir / "config.corrupt-12.json"));
  // The three that remain are protected by their rank, so a second run removes nothing.
  EXPECT_EQ(cs::prune_quarantine(dir.path(), now), (cs::PruneCount{0, 0}));
  // A directory that does not exist is an empty result and not an error.
  EXPECT_EQ(cs::prune_quarantine(dir / "missing", now), (cs::PruneCount{0, 0}));
}

// The clock ends with this function while the store lives on, so later updates must do without it.
// In an empty directory the open creates no file, and the first update is the one that does.
std::shared_ptr<cs::ConfigStore> open_store(const fs::path& dir) {
  vq_test::FixedWallClock clock(kNow);
  auto store = cs::open(dir, clock);
  EXPECT_TRUE(store);
  return *store;
}

TEST(ConfigStoreUpdate, BackupGetsThePreviousContentAndAnUpdateWithoutOneWritesBoth) {
  vq_test::TempDir dir;
  auto fresh = open_store(dir.path());
  // There is no previous content yet, so the backup gets the new bytes as well and both files are
  // equal.
  ASSERT_TRUE(cs::update(*fresh, [](ConfigDocument& d) { d.ui_lang = "a"; }));
  EXPECT_EQ(read_file(dir / "config.json"), config_with_lang("a"));
  EXPECT_EQ(read_file(dir / "config.json.bak"), config_with_lang("a"));
  // From the second update on, the backup takes what config.json held before, here "a", while
  // config.json takes "b".
  ASSERT_TRUE(cs::update(*fresh, [](ConfigDocument& d) { d.ui_lang = "b"; }));
  EXPECT_EQ(read_file(dir / "config.json"), config_with_lang("b"));
  EXPECT_EQ(read_file(dir / "config.json.bak"), config_with_lang("a"));
  // A change that alters nothing still rewrites both files.
  ASSERT_TRUE(cs::update(*fresh, [](ConfigDocument&) {}));
  // The empty change has moved the previous content, "b", into the backup, where "a" had been.
  EXPECT_EQ(read_file(dir / "config.json.bak"), config_with_lang("b"));
}

TEST(ConfigStoreUpdate, AFailedBackupChangesNothing) {
  vq_test::TempDir dir;
  auto store = open_store(dir.path());
  ASSERT_TRUE(cs::update(*store, [](ConfigDocument& d) { d.ui_lang = "a"; }));
  fs::remove(dir / "config.json.bak");
  fs::create_directory(dir / "config.json.bak");
  write_file(dir / "config.json.bak" / "keep", "x");  // a directory that a rename cannot replace
  auto failed = cs::update(*store, [](ConfigDocument& d) { d.ui_lang = "b"; });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "writing config.json.bak failed");
  // The backup is written first, so its failure comes before config.json is touched. The document
  // in memory is replaced only after the writes succeed, which is why the next line still finds
  // "a".
  EXPECT_EQ(read_file(dir / "config.json"), config_with_lang("a"));
  EXPECT_EQ(store->lock().document().ui_lang, "a");
}

TEST(ConfigStoreUpdate, AFailedConfigWriteMarksTheBackupAsNewer) {
  vq_test::TempDir dir;
  auto store = open_store(dir.path());
  ASSERT_TRUE(cs::update(*store, [](ConfigDocument& d) { d.ui_lang = "a"; }));
  ASSERT_TRUE(cs::set_plaintext_ws_token(*store, "protected-text"));
  // config.json becomes a directory that a rename cannot replace.
  fs::remove(dir / "config.json");
  fs::create_directory(dir / "config.json");
  write_file(dir / "config.json" / "keep", "x");

  // Without a secret change the backup takes the last written bytes and no mark is set.
  auto plain = cs::update(*store, [](ConfigDocument& d) { d.ui_lang = "b"; });
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().display(), "writing config.json failed");
  // The backup was written, but config.json failed after it, so memory stays with the last state
  // that reached config.json.
  EXPECT_EQ(store->lock().document().ui_lang, "a");

  // A token removal sends the new bytes to the backup; config.json then fails again.
  auto removal = cs::update(*store, [](ConfigDocument& d) {
    d.plaintext.ws_auth_token.reset();
    d.ui_lang = "c";
  });
  ASSERT_FALSE(removal);
  // The whole content is compared, so this also proves that the token is no longer in the backup.
  EXPECT_EQ(read_file(dir / "config.json.bak"), config_with_lang("c"));
  EXPECT_TRUE(store->plaintext_ws_token());  // memory unchanged

  // The next update must not put the older last written bytes (with the token) over that newer backup.
  fs::remove_all(dir / "config.json");
  ASSERT_TRUE(cs::update(*store, [](ConfigDocument& d) { d.ui_lang = "d"; }));
  // Memory still holds the token because the removal failed, so the file has more than a language
  // and is searched instead of compared whole.
  EXPECT_NE(read_file(dir / "config.json")->find("\"uiLang\": \"d\""), std::string::npos);
  // Equal files show that the backup got the new bytes too, as on a first update, and not the
  // older ones.
  EXPECT_EQ(read_file(dir / "config.json.bak"), read_file(dir / "config.json"));
}

TEST(ConfigStoreUpdate, PlaintextNeedsTheProofAndItsRemovalLeavesNoCopyBehind) {
  vq_test::TempDir dir;
  auto store = open_store(dir.path());
  // The plain update has no proof to offer, so setting the token in the change is refused;
  // set_plaintext_ws_token below is the way that succeeds.
  auto refused = cs::update(*store, [](ConfigDocument& d) { d.plaintext.ws_auth_token.emplace(std::string_view("t")); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "plaintext secret field set without the fallback proof; nothing written");
  EXPECT_FALSE(fs::exists(dir / "config.json"));

  ASSERT_TRUE(cs::set_plaintext_ws_token(*store, "protected-text"));
  // One more update turns the token's bytes into the previous content, so the backup holds it by
  // the ordinary rule before the removal is tried.
  ASSERT_TRUE(cs::update(*store, [](ConfigDocument& d) { d.ui_lang = "x"; }));
  EXPECT_NE(read_file(dir / "config.json.bak")->find("protected-text"), std::string::npos);
  ASSERT_TRUE(cs::update(*store, [](ConfigDocument& d) { d.plaintext.ws_auth_token.reset(); }));
  EXPECT_EQ(read_file(dir / "config.json")->find("protected-text"), std::string::npos);
  // By the ordinary rule the backup would now receive the previous bytes, token included. A
  // removal must send the new bytes to both files instead.
  EXPECT_EQ(read_file(dir / "config.json.bak")->find("protected-text"), std::string::npos);
}

TEST(ConfigStoreUpdate, ScrubRemovesOnlyAnEqualTokenAndRewritesBothFiles) {
  vq_test::TempDir dir;
  auto store = open_store(dir.path());
  ASSERT_TRUE(cs::set_plaintext_ws_token(*store, "value-one"));
  // It has the same length as the stored token, so only a comparison of the content can tell them
  // apart.
  const std::string other = "value-two";
  ASSERT_TRUE(cs::update_scrubbed(*store, std::span(reinterpret_cast<const std::uint8_t*>(other.data()), other.size())));
  EXPECT_EQ(store->plaintext_ws_token()->view(), "value-one");
  const std::string same = "value-one";
  ASSERT_TRUE(cs::update_scrubbed(*store, std::span(reinterpret_cast<const std::uint8_t*>(same.data()), same.size())));
  EXPECT_FALSE(store->plaintext_ws_token());
  // An equal token leaves the backup too, as with a removal through the plain update.
  EXPECT_EQ(read_file(dir / "config.json.bak")->find("value-one"), std::string::npos);
}

TEST(ConfigStoreUpdate, SizeCapIsCheckedBeforeAnyWrite) {
  vq_test::TempDir dir;
  auto store = open_store(dir.path());
  auto with_big = [](std::size_t n) {
    // Each 'x' is one byte in the JSON text and needs no escape, so the file grows by exactly n.
    // The value is replaced by the next update, not added to.
    return [n](ConfigDocument& d) { d.other.insert_or_assign("big", desktop_core::json::Value(std::string(n, 'x'))); };
  };
  ConfigDocument probe;
  // An empty value measures everything around the string. The rest up to 1,048,576 bytes is the
  // length that hits the cap exactly; one more must be refused.
  with_big(0)(probe);
  const std::size_t room = 1'048'576 - probe.to_json()->size();
  ASSERT_TRUE(cs::update(*store, with_big(room)));  // exactly the cap
  EXPECT_EQ(fs::file_size(dir / "config.json"), 1'048'576u);
  // The backup is the first file an update writes, so its continued absence shows that the size
  // was checked before any write.
  fs::remove(dir / "config.json.bak");
  auto huge = cs::update(*store, with_big(room + 1));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().display(), "config.json would exceed the size cap; nothing written");
  EXPECT_FALSE(fs::exists(dir / "config.json.bak"));
}

TEST(ConfigStoreReaders, ThemeTokenAndSettings) {
  vq_test::TempDir dir;
  write_file(dir / "config.json", R"({"theme": "Dark", "wsAuthToken": "short token", "autoStart": true})");
  auto store = open_store(dir.path());
  // Theme names are matched exactly: the capital letter makes this one unknown, and an unknown
  // theme reads as System.
  EXPECT_EQ(store->theme(), cs::Theme::System);
  // Only one of the two flags has a key in the file, yet both are true, so the one without a key
  // defaults to true.
  EXPECT_EQ(store->dashboard_settings(), (cs::DashboardSettings{cs::Theme::System, true, true}));
  // The short token is still readable as stored, but it does not pass the check for a usable one.
  EXPECT_FALSE(store->usable_plaintext_ws_token());
  EXPECT_EQ(store->plaintext_ws_token()->view(), "short token");
  // Sixteen characters pass and fifteen do not. The last example is long enough but ends in a
  // two-byte UTF-8 character, which is refused.
  EXPECT_TRUE(cs::is_usable_token("0123456789abcdef"));
  EXPECT_FALSE(cs::is_usable_token("0123456789abcde"));
  EXPECT_FALSE(cs::is_usable_token("0123456789abcdef\xc3\xa9"));
}

TEST(ConfigStoreChanges, DeviceIdThatIsNoUuidIsReplaced) {
  vq_test::TempDir dir;
  write_file(dir / "config.json", R"({"deviceId": ""})");
  auto store = open_store(dir.path());
  vq_test::CountingRandom random;
  auto id = cs::ensure_device_id(*store, random);
  ASSERT_TRUE(id && *id);
  // The generator yields the bytes 01, 02, 03 and so on. The version turns 07 into 47, and the
  // variant bits turn 09 into 89; the other bytes appear unchanged.
  EXPECT_EQ(**id, "01020304-0506-4708-890a-0b0c0d0e0f10");
  auto again = cs::ensure_device_id(*store, random);
  EXPECT_EQ(**again, **id);

  vq_test::TempDir other;
  // The nil UUID is well formed but does not count as an id. If it were accepted, the failing
  // generator would never be asked.
  write_file(other / "config.json", R"({"deviceId": "00000000-0000-0000-0000-000000000000"})");
  auto nil_store = open_store(other.path());
  random.failure = 65538;
  auto failed = cs::ensure_device_id(*nil_store, random);
  // The result has two layers: the outer one is good because the store did not fail, and the inner
  // one carries the generator's error code.
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->error(), 65538u);
}

TEST(ConfigStoreChanges, SettingsMigrationRunsOnceAndDropsObsoleteKeys) {
  vq_test::TempDir dir;
  write_file(dir / "config.json", R"({"startServerOnLaunch": false, "updatePolicy": "x", "installUpdateOnQuit": true})");
  auto store = open_store(dir.path());
  ASSERT_TRUE(cs::migrate_settings(*store));
  auto guard = store->lock();
  // The migration sets this to true although the file says false, and records in
  // settings_migrated_v1 that it has been done.
  EXPECT_EQ(guard.document().start_server_on_launch, true);
  EXPECT_EQ(guard.document().settings_migrated_v1, true);
  EXPECT_TRUE(guard.document().other.empty());
}

TEST(ConfigStoreSetup, ProgressIsMergedAndARepeatWritesNothing) {
  vq_test::TempDir dir;
  auto store = open_store(dir.path());
  std::atomic<bool> recorded{false};
  cs::SetupRecorder recorder{*store, recorded};
  // An empty optional means that the step was not reported. It leaves the stored flag as it is,
  // and a flag that was never stored reads as false below.
  auto first = cs::record_setup_progress(recorder, {true, std::nullopt, true, std::nullopt});
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (cs::SetupChange{true, true, true}));
  EXPECT_TRUE(recorded.load());
  EXPECT_EQ(cs::setup_flags(*store), (cs::SetupFlags{true, false, true, false}));

  // With the file gone, any write by the next call would bring it back.
  fs::remove(dir / "config.json");
  // Reporting false for a step that is not done alters nothing, so the whole call counts as a
  // repeat.
  auto repeat = cs::record_setup_progress(recorder, {true, false, true, std::nullopt});
  EXPECT_EQ(*repeat, cs::SetupChange{});
  EXPECT_FALSE(fs::exists(dir / "config.json"));
}

TEST(ConfigStoreSeed, RefusesAnOccupiedTargetAndFallbackSeedReplacesOnlyUnusedSettings) {
  vq_test::TempDir dir;
  // The backup alone makes the target occupied, even though config.json is missing; seeding beside
  // it would mix two configs.
  write_file(dir / "config.json.bak", "{}");
  ConfigDocument doc;
  auto refused = cs::seed(dir.path(), doc.clone());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "seed target already holds a config; nothing written");
  EXPECT_FALSE(fs::exists(dir / "config.json"));

  vq_test::TempDir gen;
  doc.ui_lang = "fr";
  // The seed drops this member: both files below hold the language only.
  doc.other.insert_or_assign("wsAuthTokenEnc", desktop_core::json::Value("x"));
  auto seeded = cs::seed(gen.path(), doc.clone());
  ASSERT_TRUE(seeded);
  EXPECT_EQ(read_file(gen / "config.json"), config_with_lang("fr"));
  EXPECT_EQ(read_file(gen / "config.json.bak"), config_with_lang("fr"));

  ConfigDocument fallback;
  fallback.ui_lang = "it";
  // The seeded config has nothing but settings, so the fallback may replace it. A fingerprint
  // marks a config as used and makes the same call fail.
  ASSERT_TRUE(cs::apply_fallback_seed(gen.path(), fallback.clone()));
  EXPECT_EQ(read_file(gen / "config.json"), config_with_lang("it"));
  write_file(gen / "config.json", R"({"fingerprintV1": "f"})");
  EXPECT_EQ(cs::apply_fallback_seed(gen.path(), fallback.clone()).error().error, Case::SeedTargetOccupied);
  // Content that does not parse cannot be shown to be unused, so it is refused and not replaced.
  write_file(gen / "config.json", "{");
  auto unusable = cs::apply_fallback_seed(gen.path(), fallback.clone());
  EXPECT_EQ(unusable.error().display(), "config.json could not be read");
}

}  // namespace
