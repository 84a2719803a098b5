/*
 * Checks how a failed start is recorded: a cell keeps one reason code, and an action turns that
 * code into an event sent through the recorder's writer, within a capped time. The reason has to
 * be offered before the action runs, because with an empty cell it finishes at once and writes
 * nothing. The action's bool says whether the write was cut off; a refused or panicking write
 * shows up in the log instead. The log capture is shared by the cases, so each one clears it
 * before the next looks.
 */
#include "shell/wiring/failed_start.hpp"

#include <chrono>
#include <memory>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/rt/blocking.hpp"
#include "tests/core/app/lifecycle_fixture.hpp"
#include "tests/support/wiring_fakes.hpp"

namespace {

namespace w = velquarin_desktop_lib::wiring;
namespace rt = desktop_core::rt;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "velquarin_desktop_lib::wiring";

struct FailedStartFixture : testing::Test, lifecycle_test::Harness {
  // The launch id and streak set here are the values the events are later compared with.
  std::shared_ptr<const w::StartRecorder> recorder() {
    auto made = std::make_shared<w::StartRecorder>();
    made->data_path = "/data";
    made->launch_id = "launch-1";
    made->unstable_streak = 2;
    made->write = outbox.writer();
    return made;
  }

  vq_test::RecordingOutbox outbox;
};

TEST(FailedStartReason, TheFirstReasonStaysUntilTheTeardownTakesIt) {
  w::FailedStartReason cell;
  // The first offer wins: transport is code 4, so the later store is refused and peek still sees
  // 4. The first take empties the cell.
  EXPECT_TRUE(cell.offer(w::FailedStart::transport));
  EXPECT_FALSE(cell.offer(w::FailedStart::store));
  EXPECT_EQ(cell.peek(), 4);
  EXPECT_EQ(cell.take(), 4);
  EXPECT_EQ(cell.take(), w::kNoFailedStart);
  EXPECT_EQ(w::failed_start_text(4), "transport");
  EXPECT_EQ(w::failed_start_text(255), "none");
}

TEST(FailedStartRecord, TheGrantIsCappedAtThreeSeconds) {
  EXPECT_EQ(w::capped_record_time(10s), rt::Duration(3s));
  EXPECT_EQ(w::capped_record_time(3s), rt::Duration(3s));
  EXPECT_EQ(w::capped_record_time(2500ms), rt::Duration(2500ms));
}

// A record that never ends is waited for exactly the capped grant, then left running.
TEST_F(FailedStartFixture, AHangingRecordIsCutAtItsCappedGrant) {
  struct Case {
    rt::Duration granted;
    rt::Duration waited;
  };
  for (const Case c : {Case{10s, 3s}, Case{3s, 3s}, Case{2500ms, 2500ms}}) {
    // The gate stays closed while the action runs, so the write cannot end by itself. The outbox
    // holds a pointer to this local, so each round installs its own.
    vq_test::Gate gate;
    outbox.gate = &gate;
    rt::BlockingPool pool(1);
    auto cell = std::make_shared<w::FailedStartReason>();
    cell->offer(w::FailedStart::task);
    const rt::Instant began = clock->now();
    const auto cut = run(w::launch_record_action({io.get_executor(), &pool}, clock, cell, recorder(), c.granted));
    ASSERT_TRUE(cut);
    EXPECT_TRUE(*cut);
    EXPECT_EQ(clock->now() - began, c.waited);
    EXPECT_EQ(logs.count("WARN velquarin_desktop_lib::wiring: the record of the failed start did not finish in time "
                         "reason=task"),
              1u);
    logs.clear();
    // Opened before the shutdown, so that the write left running can end while the gate and the
    // pool still exist.
    gate.open();
    pool.shutdown();
  }
}

TEST_F(FailedStartFixture, TheRecordsAnswerDecidesTheWarning) {
  struct Case {
    std::uint8_t reason;
    std::uint8_t code;
    bool panic;
    std::size_t written;
    bool warned;
  };
  // Reason 0 is a real reason (store), so an empty cell is marked by kNoFailedStart and not by
  // zero. A panic warns even with code 2, which otherwise counts as written.
  const Case cases[] = {
      {0, 2, false, 1, false},              // written
      {1, 7, false, 1, true},               // the outbox refused it
      {3, 2, true, 1, true},                // the record panicked
      {w::kNoFailedStart, 2, false, 0, false},  // nothing to record: done at once
  };
  for (const Case& c : cases) {
    vq_test::RecordingOutbox local;
    local.code = c.code;
    local.panic = c.panic;
    // A copy with just the writer replaced, so the event count belongs to this case alone.
    auto rec = std::make_shared<w::StartRecorder>(*recorder());
    rec->write = local.writer();
    auto cell = std::make_shared<w::FailedStartReason>();
    if (c.reason != w::kNoFailedStart) cell->offer(static_cast<w::FailedStart>(c.reason));
    const rt::Instant began = clock->now();
    // The write does not hang here, so none of the 10 s grant may be used: the clock has to read
    // the same afterwards.
    const auto cut = run(w::launch_record_action({io.get_executor(), nullptr}, clock, cell, rec, 10s));
    ASSERT_TRUE(cut);
    EXPECT_FALSE(*cut);
    EXPECT_EQ(clock->now(), began);
    ASSERT_EQ(local.events().size(), c.written);
    if (c.written) {
      EXPECT_EQ(local.events()[0].reason, c.reason);
      EXPECT_EQ(local.events()[0].launch_id, "launch-1");
      EXPECT_EQ(local.events()[0].unstable_streak, 2u);
    }
    EXPECT_EQ(logs.find("the failed start could not be recorded").has_value(), c.warned) << int(c.reason);
    logs.clear();
  }
}

TEST(FailedStartRecord, ABuildWithoutAnEventBuilderDeclinesEveryEvent) {
  EXPECT_EQ(w::record_failed_start(w::StartRecorder{}, 4), 2);
}

}  // namespace
