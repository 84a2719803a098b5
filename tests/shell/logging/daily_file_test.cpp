/*
 * Checks the daily log file against real temporary folders and a clock set by hand. Some tests go
 * through open_daily_file, which gives a LogWriter its file or answers with an error; others open
 * DailyFileSink directly to watch the change of day and the pruning of old files. The clock is
 * shared with the sink, so a test can move time after opening, and the sink acts on it at its next
 * write_line. The verdict comes from what the folder then holds, by name and by content.
 */
#include "shell/logging/daily_file.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/shell/logging/fakes.hpp"
#include "tests/support/in_the_way.hpp"
#include "tests/support/temp_dir.hpp"

namespace velquarin_desktop_lib::logging {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing_fakes::LinesSink;
using testing_fakes::ManualClock;
using testing_fakes::utc_micros;

// A path that can't be opened reads as an empty string, so a comparison with "" doesn't show
// whether the file exists.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// directory_iterator promises no order; sorting makes the result comparable element by element.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

void touch(const fs::path& path) { std::ofstream(path) << "old\n"; }

// The last case needs the day rounded down: -1 is one microsecond before the epoch, and a division
// that truncates toward zero would give day 0, 1970-01-01.
TEST(DailyFile, NameIsTheUtcDate) {
  EXPECT_EQ(daily_file_name(utc_micros(2026, 1, 2, 23, 59, 59, 999'999)), "velquarin.2026-01-02.log");
  EXPECT_EQ(daily_file_name(utc_micros(2026, 1, 3)), "velquarin.2026-01-03.log");
  EXPECT_EQ(daily_file_name(-1), "velquarin.1969-12-31.log");
}

TEST(DailyFile, LinesBeforeTheFileAreOnStandardErrorOnlyThenOnBoth) {
  vq_test::TempDir temp;
  // None of these folders exists yet, so opening the file has to create the whole chain.
  const fs::path logs = temp / "local" / "app.velquarin.desktop" / "logs";
  auto err = std::make_shared<LinesSink::Lines>();
  LogWriter writer(std::make_unique<LinesSink>(err));
  auto clock = std::make_shared<ManualClock>(utc_micros(2026, 12, 21, 12));

  writer.write_line("before\n");
  ASSERT_TRUE(open_daily_file(writer, logs, clock).has_value());
  writer.write_line("after\n");

  EXPECT_THAT(err->snapshot(), ElementsAre("before\n", "after\n"));
  EXPECT_EQ(read_file(logs / "velquarin.2026-12-21.log"), "after\n");
}

TEST(DailyFile, OpensAtMostOnce) {
  vq_test::TempDir temp;
  LogWriter writer(nullptr);
  auto clock = std::make_shared<ManualClock>(utc_micros(2026, 12, 21));
  ASSERT_TRUE(open_daily_file(writer, temp.path(), clock).has_value());
  // The refusal must come before any work on the new path, so its folder isn't even created.
  const auto again = open_daily_file(writer, temp / "elsewhere", clock);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), OpenDailyFileError::already_set);
  EXPECT_FALSE(fs::exists(temp / "elsewhere"));
}

TEST(DailyFile, UnusableLogsDirectoryAnswersCannotOpen) {
  vq_test::TempDir temp;
  touch(temp / "blocker");
  LogWriter writer(nullptr);
  auto clock = std::make_shared<ManualClock>(utc_micros(2026, 12, 21));
  // The first path is itself a file; the second has a file as its parent, so the folder can't be
  // created.
  for (const fs::path& dir : {temp / "blocker", temp / "blocker" / "logs"}) {
    const auto opened = open_daily_file(writer, dir, clock);
    ASSERT_FALSE(opened.has_value()) << dir;
    EXPECT_EQ(opened.error(), OpenDailyFileError::cannot_open);
  }
  EXPECT_FALSE(writer.file_sink_set());
}

TEST(DailyFile, NothingInTheWayOfTodaysFileIsOpenedOrWrittenThrough) {
  for (const auto kind : vq_test::InTheWay::kAll) {
    vq_test::TempDir temp;
    const fs::path logs = temp / "logs";
    fs::create_directories(logs);
    const vq_test::InTheWay planted(kind, logs / "velquarin.2026-12-21.log", temp / "outside.txt");
    LogWriter writer(nullptr);
    auto clock = std::make_shared<ManualClock>(utc_micros(2026, 12, 21, 12));
    const auto opened = open_daily_file(writer, logs, clock);
    ASSERT_FALSE(opened.has_value()) << planted.name();
    EXPECT_EQ(opened.error(), OpenDailyFileError::cannot_open) << planted.name();
    EXPECT_FALSE(writer.file_sink_set()) << planted.name();
    // With the open refused, this line has no file to go to; the check after it covers both the
    // attempt to open and this write.
    writer.write_line("a line\n");
    EXPECT_TRUE(planted.untouched()) << planted.name();
  }
}

TEST(DailyFile, AtMidnightANewDaysFileThatIsNotARegularFileLeavesTheLinesInTheOldOne) {
  for (const auto kind : vq_test::InTheWay::kAll) {
    vq_test::TempDir temp;
    const vq_test::InTheWay planted(kind, temp / "velquarin.2026-12-22.log", temp / "outside");
    auto clock = std::make_shared<ManualClock>(utc_micros(2026, 12, 21, 23, 59, 59));
    auto sink = DailyFileSink::open(temp.path(), clock);
    ASSERT_TRUE(sink.has_value()) << planted.name();
    (*sink)->write_line("late\n");
    // 23:59:59 plus 1000 ms is 00:00:00 on the 22nd, so the next write wants the new file, finds
    // the planted entry there and has to stay with the old one rather than lose the line.
    clock->advance_ms(1000);
    (*sink)->write_line("after midnight\n");
    EXPECT_EQ(read_file(temp / "velquarin.2026-12-21.log"), "late\nafter midnight\n") << planted.name();
    EXPECT_TRUE(planted.untouched()) << planted.name();
  }
}

TEST(DailyFile, NextLineAfterUtcMidnightGoesToTheNewDaysFile) {
  vq_test::TempDir temp;
  // One millisecond short of midnight: after advance_ms(1) the time is exactly 00:00:00.000000,
  // which already counts as the new day.
  auto clock = std::make_shared<ManualClock>(utc_micros(2026, 12, 21, 23, 59, 59, 999'000));
  auto sink = DailyFileSink::open(temp.path(), clock);
  ASSERT_TRUE(sink.has_value());
  (*sink)->write_line("late\n");
  clock->advance_ms(1);
  (*sink)->write_line("midnight\n");
  EXPECT_EQ(read_file(temp / "velquarin.2026-12-21.log"), "late\n");
  EXPECT_EQ(read_file(temp / "velquarin.2026-12-22.log"), "midnight\n");
}

TEST(DailyFile, KeepsSevenFilesAndOnlyRemovesItsOwn) {
  vq_test::TempDir temp;
  for (int day = 14; day <= 20; ++day) {
    touch(temp / ("velquarin.2026-12-" + std::to_string(day) + ".log"));
  }
  // Near misses of the daily name. The one ending in 1x has the right prefix, suffix and length
  // but no valid day, so it must be neither counted nor removed.
  for (const char* other : {"start-refused.log", "velquarin.notes.log", "velquarin.2026-12-1x.log", "server.log"}) {
    touch(temp / other);
  }
  auto clock = std::make_shared<ManualClock>(utc_micros(2026, 12, 21, 10));
  auto sink = DailyFileSink::open(temp.path(), clock);  // the eighth daily file
  ASSERT_TRUE(sink.has_value());
  // Seven daily files, the 15th to the 21st, and the four others make eleven. The order is by
  // character, which puts 1x after 19 and before 20.
  EXPECT_THAT(names_in(temp.path()),
              ElementsAre("server.log", "start-refused.log", "velquarin.2026-12-15.log", "velquarin.2026-12-16.log",
                          "velquarin.2026-12-17.log", "velquarin.2026-12-18.log", "velquarin.2026-12-19.log",
                          "velquarin.2026-12-1x.log", "velquarin.2026-12-20.log", "velquarin.2026-12-21.log",
                          "velquarin.notes.log"));

  clock->set_wall(utc_micros(2026, 12, 22, 0, 0, 1));  // the day changes while running
  (*sink)->write_line("x\n");
  EXPECT_FALSE(fs::exists(temp / "velquarin.2026-12-15.log"));
  EXPECT_TRUE(fs::exists(temp / "velquarin.2026-12-22.log"));
  EXPECT_EQ(names_in(temp.path()).size(), 11u);
}

TEST(DailyFile, PruningCountsAndRemovesOnlyRegularFiles) {
  vq_test::TempDir temp;
  const fs::path logs = temp / "logs";
  fs::create_directories(logs);
  for (int day = 14; day <= 20; ++day) {
    touch(logs / ("velquarin.2026-12-" + std::to_string(day) + ".log"));
  }
  // Older by their names than every file of ours.
  std::vector<vq_test::InTheWay> planted;
  // The names run 01, 02 and so on; the fixed leading zero gives a valid day only while there are
  // fewer than ten kinds.
  int day = 1;
  for (const auto kind : vq_test::InTheWay::kAll) {
    const std::string name = "0" + std::to_string(day++);
    planted.emplace_back(kind, logs / ("velquarin.2026-12-" + name + ".log"), temp / ("outside-" + name));
  }
  auto clock = std::make_shared<ManualClock>(utc_micros(2026, 12, 21, 10));
  auto sink = DailyFileSink::open(logs, clock);  // the eighth regular daily file
  ASSERT_TRUE(sink.has_value());
  // Counted as daily files, the planted entries would be the first to go, being the oldest by
  // name.
  for (const auto& p : planted) {
    EXPECT_TRUE(p.untouched()) << p.name();
  }
  EXPECT_FALSE(fs::exists(logs / "velquarin.2026-12-14.log"));
  EXPECT_TRUE(fs::exists(logs / "velquarin.2026-12-15.log"));
  EXPECT_EQ(names_in(logs).size(), 7u + planted.size());
}

TEST(DailyFile, ClockGoingBackNeverRemovesTheOpenFile) {
  vq_test::TempDir temp;
  for (int day = 14; day <= 20; ++day) {
    touch(temp / ("velquarin.2026-12-" + std::to_string(day) + ".log"));
  }
  // The new file is the eighth and, dated the 1st, also the oldest by name. Pruning by name alone
  // would delete the file just opened; the 14th has to go instead, which leaves seven.
  auto clock = std::make_shared<ManualClock>(utc_micros(2026, 12, 1));
  auto sink = DailyFileSink::open(temp.path(), clock);
  ASSERT_TRUE(sink.has_value());
  (*sink)->write_line("back in time\n");
  EXPECT_EQ(read_file(temp / "velquarin.2026-12-01.log"), "back in time\n");
  EXPECT_FALSE(fs::exists(temp / "velquarin.2026-12-14.log"));
  EXPECT_EQ(names_in(temp.path()).size(), 7u);
}

}  // namespace
}  // namespace velquarin_desktop_lib::logging
