// The clipboard gate and write on the virtual clock: one write at a time, 250 ms between grants, and a caller that
// waits 2 s at most while a slow call keeps the gate shut until it ends.

#include "shell/clipboard.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/rt/spawn.hpp"
#include "tests/support/clipboard_fakes.hpp"
#include "tests/support/io_drive.hpp"
#include "tests/support/log_capture.hpp"

namespace velquarin_desktop_lib::clipboard {
namespace {

namespace rt = desktop_core::rt;
using namespace std::chrono_literals;
using testing::ElementsAre;

constexpr std::string_view kRefusedLine =
    "DEBUG velquarin_desktop_lib::clipboard: a clipboard write was refused: too soon or another in flight";
constexpr std::string_view kFailedLine = "WARN velquarin_desktop_lib::clipboard: the clipboard could not be written";

class ClipboardWrite : public testing::Test {
 protected:
  // Starts a write of `text` now; its answer once it has one.
  std::shared_ptr<std::optional<bool>> write(std::string text) {
    auto answer = std::make_shared<std::optional<bool>>();
    rt::spawn(io_.get_executor(), record(context_, std::move(text), answer), {"test", "the write panicked"});
    settle();
    return answer;
  }
  static boost::asio::awaitable<void> record(ClipboardContext context, std::string text,
                                             std::shared_ptr<std::optional<bool>> answer) {
    *answer = co_await write_clipboard(std::move(context), std::move(text));
  }
  void settle() { ASSERT_TRUE(vq_test::settle(io_, pool_, &hold_)); }
  void at(rt::Duration since_start) {
    clock_->advance_to(start_ + since_start);
    settle();
  }

  boost::asio::io_context io_;
  std::shared_ptr<rt::VirtualClock> clock_ = std::make_shared<rt::VirtualClock>();
  const rt::Instant start_ = clock_->now();
  rt::BlockingPool pool_{4, "clip-test"};
  vq_test::Gate hold_{&pool_};
  std::shared_ptr<vq_test::FakeClipboard> board_ = std::make_shared<vq_test::FakeClipboard>();
  ClipboardContext context_{
      vq_test::inline_port(board_),
      std::make_shared<ClipboardGate>(clock_port(clock_)), kWriteLimit, &pool_, clock_};
  vq_test::LogCapture logs_;
};

TEST_F(ClipboardWrite, GrantsTheFirstWriteAndThenOnePer250ms) {
  struct Step {
    rt::Duration at;
    bool fails;
    bool answer;
    std::vector<std::string> lines;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"the first write of the process", {{0ms, false, true, {}}}},
      {"100 ms apart", {{0ms, false, true, {}}, {100ms, false, false, {std::string(kRefusedLine)}}}},
      {"300 ms apart", {{0ms, false, true, {}}, {300ms, false, true, {}}}},
      {"a failed write, then 250 ms after its grant",
       {{0ms, true, false, {std::string(kFailedLine)}}, {250ms, false, true, {}}}},
  };
  for (const auto& c : cases) {
    context_.gate = std::make_shared<ClipboardGate>(clock_port(clock_));
    const rt::Instant base = clock_->now();
    for (const auto& step : c.steps) {
      clock_->advance_to(base + step.at);
      board_->fails = step.fails;
      logs_.clear();
      const std::size_t before = board_->texts().size();
      const auto answer = write("text");
      EXPECT_EQ(*answer, std::optional<bool>(step.answer)) << c.name;
      EXPECT_EQ(logs_.lines(), step.lines) << c.name;
      // A refused write never reaches the clipboard.
      EXPECT_EQ(board_->texts().size(), before + (step.lines.empty() || step.fails ? 1u : 0u)) << c.name;
    }
    clock_->advance(1s);
  }
}

TEST_F(ClipboardWrite, ASlowCallAnswersFalseAt2sAndKeepsTheGateShutUntilItEnds) {
  board_->hold = &hold_;
  const auto slow = write("slow");
  EXPECT_EQ(*slow, std::nullopt);

  // While it runs, later writes are refused as in flight, before and after its caller gave up.
  at(400ms);
  EXPECT_EQ(*write("second"), std::optional<bool>(false));
  at(2s - 1ms);
  EXPECT_EQ(*slow, std::nullopt);
  logs_.clear();
  at(2s);
  EXPECT_EQ(*slow, std::optional<bool>(false));
  EXPECT_THAT(logs_.lines(), ElementsAre(kFailedLine));
  at(2500ms);
  EXPECT_EQ(*write("third"), std::optional<bool>(false));

  // The call ends at 3 s; the next write is granted.
  board_->hold = nullptr;
  at(3s);
  hold_.open();
  settle();
  EXPECT_EQ(*write("fourth"), std::optional<bool>(true));
  EXPECT_THAT(board_->texts(), ElementsAre("slow", "fourth"));
}

// A clock that the test sets, earlier than before if it likes.
class SetClock final : public ClockPort {
 public:
  rt::Instant now() const override { return rt::Instant(std::chrono::milliseconds(ms.load())); }
  std::atomic<std::int64_t> ms = 1000;
};

TEST(ClipboardGate, AClockThatReadsEarlierRefusesAndARefusalChangesNothing) {
  auto clock = std::make_shared<SetClock>();
  auto gate = std::make_shared<ClipboardGate>(clock);
  struct Step {
    std::int64_t ms;
    bool release_first;
    bool granted;
  };
  // Granted at 1000; in flight at 1300; released, then earlier (900) and too soon (1249) refused; at 1250 granted,
  // since the refusals did not move the last grant.
  const std::vector<Step> steps = {
      {1000, false, true}, {1300, false, false}, {900, true, false}, {1249, false, false}, {1250, false, true}};
  std::optional<ClipboardPermit> held;
  for (const auto& step : steps) {
    if (step.release_first) held.reset();
    clock->ms = step.ms;
    auto permit = gate->try_acquire();
    EXPECT_EQ(permit.has_value(), step.granted) << step.ms;
    if (permit) held = std::move(permit);
  }
}

}  // namespace
}  // namespace velquarin_desktop_lib::clipboard
