// The real program on a virtual display: a first start on an empty data root installs the first generation and
// records the launch; three unstable starts in a row bring the fourth into safe mode.

#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/store/generation.hpp"
#include "tests/support/program/program_case.hpp"

namespace velquarin_desktop_lib {
namespace {

using testing::HasSubstr;
using testing::Not;

constexpr std::string_view kWorkerReady = "INFO desktop_core::worker::handshake: worker hello received";
constexpr std::string_view kRecorded = "INFO desktop_core::app::tracker: launch recorded";

class ProgramStart : public testing::Test {
 protected:
  // Starts the program, waits until the launch is recorded and `ready` shows on its standard error, then ends it
  // the way a crash would (SIGKILL): no clean-exit mark, so the next start counts this one as unstable. Answers
  // its standard error.
  std::string run_until(std::string_view ready) {
    vq_test::ProgramRun& program = case_.launch();
    const bool seen = program.wait_for(kRecorded) && program.wait_for(ready);
    program.kill_now();
    (void)program.wait();
    std::string err = program.err();
    EXPECT_TRUE(seen) << err;
    return err;
  }

  vq_test::ProgramCase case_;
};

TEST_F(ProgramStart, FirstStartInstallsAndTheFourthUnstableStartIsSafeMode) {
  ASSERT_EQ(case_.setup_error(), "");
  const std::string first = run_until(kWorkerReady);
  EXPECT_THAT(first, HasSubstr("INFO velquarin_desktop_lib::startup: first install committed"));
  EXPECT_THAT(first, HasSubstr("INFO velquarin_desktop_lib::startup: runtime versions app=3.0.2"));

  const std::string id = vq_test::read_file(case_.data_dir() / "current");
  ASSERT_EQ(id.size(), 37u) << id;
  EXPECT_EQ(id.back(), '\n');
  const std::string generation = id.substr(0, 36);
  EXPECT_TRUE(desktop_core::store::generation::is_generation_id(generation));
  const std::string config = vq_test::read_file(case_.data_dir() / "gen" / generation / "config.json");
  EXPECT_THAT(config, HasSubstr("\"schemaVersion\": 1"));
  const std::string state = vq_test::read_file(case_.data_dir() / "launch-state.json");
  EXPECT_THAT(state, HasSubstr("\"currentCopy\": \"" + generation + "\""));
  EXPECT_THAT(state, HasSubstr("\"version\": \"3.0.2\""));
  EXPECT_THAT(state, HasSubstr("\"unstableStreak\": 0"));
  EXPECT_NE(state.back(), '\n');

  for (int unstable = 1; unstable <= 2; ++unstable) {
    const std::string err = run_until(kWorkerReady);
    EXPECT_THAT(err, HasSubstr("reason=previous-unstable streak=" + std::to_string(unstable)));
    EXPECT_THAT(err, Not(HasSubstr("first install committed")));
  }

  // The fourth ends by its exit, which waits for the record of the safe start: every line of it is written.
  vq_test::ProgramRun& fourth = case_.launch();
  ASSERT_TRUE(fourth.wait_for("INFO velquarin_desktop_lib::safe_mode: safe mode")) << fourth.err();
  ASSERT_TRUE(fourth.signal(SIGTERM));
  const auto end = fourth.wait();
  ASSERT_TRUE(end) << fourth.err();
  EXPECT_EQ(end->exit_code, 0) << end->err;
  EXPECT_THAT(end->err, HasSubstr("reason=previous-unstable streak=3 safe_mode=true"));
  EXPECT_THAT(end->err, Not(HasSubstr(std::string(kWorkerReady))));
  EXPECT_THAT(end->err, Not(HasSubstr("window=dashboard")));
  // A build without analytics has nothing to record the safe start in, and nothing to warn about.
  EXPECT_THAT(end->err, Not(HasSubstr("the safe start could not be recorded")));
}

}  // namespace
}  // namespace velquarin_desktop_lib
