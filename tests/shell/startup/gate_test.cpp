/*
 * Calls acquire_app_lock on a real temporary directory and checks which of Go, Exit or Refused
 * comes back and which side effects went with it. The callbacks built by input() count decisions
 * and log openings and record bridge moves, so a launch that fails to get the lock must leave them
 * untouched. The lock travels inside the returned Go: a test that wants a second launch to collide
 * keeps the first result alive, and one that runs launches in turn drops each result first.
 */
#include "shell/startup/gate.hpp"

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace velquarin_desktop_lib::startup {
namespace {

namespace fs = std::filesystem;
namespace lock = desktop_core::app::instance_lock;

class Gate : public testing::Test {
 protected:
  // The callbacks capture this, so a GateInput must not outlive the fixture. The older profile
  // directory is named but not created; a test that needs it makes it.
  GateInput input(ImportDecision decision = {ImportDecision::NothingPending{}}) {
    GateInput in;
    in.older_profile_dir = tmp_ / "Velquarin";
    in.decide = [this, decision] {
      ++decisions_;
      return decision;
    };
    in.bridge = [this](std::string_view move) {
      bridged_.emplace_back(move);
      return bridge_answer_;
    };
    in.open_log_file = [this] { ++log_opens_; };
    in.data_dir = data_dir();
    return in;
  }
  fs::path data_dir() const { return tmp_ / "app.velquarin.desktop"; }

  vq_test::TempDir tmp_;
  vq_test::LogCapture logs_;
  int decisions_ = 0;
  int log_opens_ = 0;
  std::vector<std::string> bridged_;
  // 255 is the answer for a move the bridge took over; the table below uses 7 for a failed start,
  // which ends in safe mode.
  std::uint8_t bridge_answer_ = 255;
};

TEST_F(Gate, AFirstLaunchCreatesAndHoldsTheLock) {
  auto out = acquire_app_lock(input());
  auto* go = std::get_if<GateOutcome::Go>(&out.value);
  ASSERT_NE(go, nullptr);
  EXPECT_TRUE(std::holds_alternative<StartPlan::NoProfile>(go->plan.value));
  EXPECT_TRUE(go->lock.held());
  EXPECT_TRUE(fs::is_regular_file(data_dir() / "app.lock"));
  EXPECT_EQ(log_opens_, 1);
  EXPECT_EQ(decisions_, 1);
  // The lock conflicts within one process too: out still owns it here, so a second acquire on the
  // same directory answers Held.
  EXPECT_TRUE(std::holds_alternative<lock::Held>(lock::acquire(data_dir())));
}

// The fault this guards against: the import decision (which may finish or undo an import and switch the profile)
// ran before the lock, so a second launch changed the profile under the running instance.
TEST_F(Gate, ASecondLaunchNeverRunsTheImportDecision) {
  auto first = acquire_app_lock(input());
  ASSERT_TRUE(std::holds_alternative<GateOutcome::Go>(first.value));
  decisions_ = 0;
  log_opens_ = 0;

  auto second = acquire_app_lock(input({ImportDecision::Move{"move"}}));
  auto* exit = std::get_if<GateOutcome::Exit>(&second.value);
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->code, 0);
  EXPECT_EQ(decisions_, 0);
  EXPECT_TRUE(bridged_.empty());
  EXPECT_EQ(log_opens_, 0);
  EXPECT_TRUE(fs::is_regular_file(data_dir() / "activate-request"));
  EXPECT_TRUE(logs_.contains("INFO velquarin_desktop_lib::startup: another instance holds the app lock; exiting"));

  // The request left by the second launch has to go first, or the check below could not show that
  // a handoff launch writes none.
  fs::remove(data_dir() / "activate-request");
  auto in = input();
  in.handoff = true;
  auto handoff = acquire_app_lock(std::move(in));
  EXPECT_TRUE(std::holds_alternative<GateOutcome::Exit>(handoff.value));
  EXPECT_FALSE(fs::exists(data_dir() / "activate-request"));
  EXPECT_EQ(decisions_, 0);
}

TEST_F(Gate, ALockThatCannotBeCreatedIsRefused) {
  // A directory in the place of the lock file makes the file impossible to create, which is
  // Refused and not the Exit of a lock held elsewhere.
  fs::create_directories(data_dir() / "app.lock");
  auto out = acquire_app_lock(input());
  EXPECT_TRUE(std::holds_alternative<GateOutcome::Refused>(out.value));
  EXPECT_EQ(decisions_, 0);
  EXPECT_EQ(log_opens_, 0);
  EXPECT_TRUE(logs_.contains(
      "ERROR velquarin_desktop_lib::startup: the app lock could not be created; the app cannot start"));
}

TEST_F(Gate, TheDecisionChoosesThePlanOrEndsThisProcess) {
  struct Case {
    const char* name;
    ImportDecision decision;
    std::uint8_t bridge;
    // Index in StartPlan's variant: 3 is StoreDamaged, whose store number is then compared with
    // byte.
    std::optional<std::size_t> plan_index;  // none: Exit
    std::optional<std::uint8_t> byte;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"handed back", {ImportDecision::Move{"m"}}, 255, std::nullopt, std::nullopt,
       "INFO velquarin_desktop_lib::startup: the move was handed back to the bridge; exiting"},
      {"bridge failed", {ImportDecision::Move{"m"}}, 7, 3, 2,
       "WARN velquarin_desktop_lib::startup: the bridge could not be started; safe mode error=7"},
      {"settled", {ImportDecision::Start{}}, 0, 0, std::nullopt, nullptr},
      {"revoked", {ImportDecision::Revoked{}}, 0, std::nullopt, std::nullopt,
       "INFO velquarin_desktop_lib::startup: the handoff of this launch was revoked; exiting"},
      {"busy", {ImportDecision::Busy{}}, 0, std::nullopt, std::nullopt,
       "INFO velquarin_desktop_lib::startup: an import holds the import lock; exiting code=import_busy"},
      {"journal damaged", {ImportDecision::StoreDamaged{1}}, 0, 3, 1, nullptr},
  };
  for (const auto& c : cases) {
    logs_.clear();
    bridge_answer_ = c.bridge;
    auto out = acquire_app_lock(input(c.decision));
    if (!c.plan_index) {
      EXPECT_TRUE(std::holds_alternative<GateOutcome::Exit>(out.value)) << c.name;
    } else {
      auto* go = std::get_if<GateOutcome::Go>(&out.value);
      ASSERT_NE(go, nullptr) << c.name;
      EXPECT_EQ(go->plan.value.index(), *c.plan_index) << c.name;
      if (c.byte) {
        EXPECT_EQ(std::get<StartPlan::StoreDamaged>(go->plan.value).store, *c.byte) << c.name;
      }
    }
    if (c.line) {
      EXPECT_TRUE(logs_.contains(c.line)) << c.name;
    }
    // Each outcome leaves the lock free again once it is dropped: the next case takes it.
  }
  // Only the two moves among the cases call the bridge, and the one that fails is recorded as
  // well.
  EXPECT_EQ(bridged_, (std::vector<std::string>{"m", "m"}));
}

TEST_F(Gate, NothingPendingLeavesThePlanToTheProfileLookUp) {
  // out dies when the lambda returns and frees the lock, so the calls below can follow each other.
  // A result other than Go makes std::get throw and fails the test.
  auto plan_of = [&](GateInput in) {
    auto out = acquire_app_lock(std::move(in));
    return std::get<GateOutcome::Go>(std::move(out.value)).plan;
  };
  auto in = input();
  in.handoff = true;
  EXPECT_EQ(std::get<StartPlan::Fallback>(plan_of(std::move(in)).value).reason, 0);
  in = input();
  in.profile_lookup = false;
  // The directory exists here and is still ignored because profile_lookup is off. It stays in
  // place for the next two plans.
  fs::create_directories(tmp_ / "Velquarin");
  EXPECT_TRUE(std::holds_alternative<StartPlan::NoProfile>(plan_of(std::move(in)).value));
  in = input();
  // With no directory named, the plan is Fallback with reason 1, where the handoff above gave
  // reason 0.
  in.older_profile_dir.reset();
  EXPECT_EQ(std::get<StartPlan::Fallback>(plan_of(std::move(in)).value).reason, 1);
  auto profile = plan_of(input());
  EXPECT_EQ(std::get<StartPlan::Profile>(profile.value).dir, tmp_ / "Velquarin");
  fs::remove(tmp_ / "Velquarin");
  EXPECT_TRUE(std::holds_alternative<StartPlan::NoProfile>(plan_of(input()).value));
}

}  // namespace
}  // namespace velquarin_desktop_lib::startup
