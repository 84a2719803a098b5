/*
 * Checks two sharing rules of the app core: copies of an app handle see one state, which accepts a
 * single install flow, and a worker slot gives matching answers through its control and its port.
 * A table drives the slot cases. Each row builds one form of slot, wraps it in both views, and
 * calls is_up, start and stop through each, so the effects on the fake supervisor are counted in
 * pairs. The last test covers the placeholder control, which has no slot behind it.
 */
#include "core/app/app.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/app/assembly/tasks.hpp"
#include "tests/core/app/lifecycle_fixture.hpp"
#include "tests/support/assembly_fakes.hpp"

namespace {

namespace app = desktop_core::app;
namespace as = desktop_core::app::assembly;
namespace sv = desktop_core::worker::supervisor;
namespace rt = desktop_core::rt;
namespace asio = boost::asio;
TEST(AppState, BindsTheInstallFlowOnce) {
  auto handle = app::App::make({});
  auto copy = handle;
  EXPECT_EQ(&copy.state(), &handle.state());
  // Stand-ins for two install flows: only their identity matters here.
  const auto owner = std::make_shared<std::pair<int, int>>();
  // The aliasing constructor gives both pointers one owner but different addresses, so they
  // compare unequal although neither points at a real InstallFlow. They may be compared and stored
  // here, but must not be dereferenced.
  const std::shared_ptr<app::update_install::InstallFlow> first(
      owner, reinterpret_cast<app::update_install::InstallFlow*>(&owner->first));
  const std::shared_ptr<app::update_install::InstallFlow> second(
      owner, reinterpret_cast<app::update_install::InstallFlow*>(&owner->second));
  EXPECT_TRUE(handle.state().bind_install_flow(first));
  // The refused bind goes through the copy, which proves that the guard lives in the shared state
  // and not in the handle. The first flow must survive the refusal.
  EXPECT_FALSE(copy.state().bind_install_flow(second));
  EXPECT_EQ(handle.state().install_flow(), first);
}

struct SlotFixture : testing::Test, lifecycle_test::Harness {};

TEST_F(SlotFixture, WorkerControlAndPortAnswerForEachSlotForm) {
  struct Case {
    const char* name;
    as::WorkerSlotForm form;
    sv::WorkerStatus status;
    bool up;
    std::uint32_t sessions;
    // What the port's start answers: the supervisor's own answer, or nullopt where there is no
    // supervisor to ask.
    std::optional<bool> start;
    const char* start_line;  // logged by each start, or none
  };
  const std::vector<Case> cases = {
      {"running supervisor", as::WorkerSlotForm::Supervisor, sv::WorkerStatus::running, true, 3, true, nullptr},
      {"stopped supervisor", as::WorkerSlotForm::Supervisor, sv::WorkerStatus::stopped, false, 3, true, nullptr},
      {"supervisor in error", as::WorkerSlotForm::Supervisor, sv::WorkerStatus::error, false, 3, true, nullptr},
      {"no worker built", as::WorkerSlotForm::NoWorkerBuilt, sv::WorkerStatus::running, false, 0, std::nullopt,
       "INFO velquarin_desktop_lib::wiring: no worker in this build; nothing started"},
      {"token refused", as::WorkerSlotForm::TokenRefused, sv::WorkerStatus::running, false, 0, std::nullopt,
       "INFO desktop_core::app::assembly: no worker in this process (its token was refused); not started"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    auto supervisor = std::make_shared<vq_test::SlotSupervisor>();
    // The fake reports its status and 3 sessions in every row, but the last two rows never hand it
    // to the slot, so they must still answer down with 0 sessions.
    supervisor->pair = {c.status, sv::WorkerErrorCode::none};
    supervisor->sessions = 3;
    std::shared_ptr<as::WorkerSlot> slot;
    if (c.form == as::WorkerSlotForm::Supervisor) {
      slot = as::build_worker(as::WorkerLaunch([&](const as::WorkerInputs&) { return supervisor; }), {});
    } else if (c.form == as::WorkerSlotForm::NoWorkerBuilt) {
      slot = as::build_worker(std::nullopt, {});
    } else {
      slot = as::token_refused_slot();
    }
    ASSERT_EQ(slot->form, c.form);
    const as::WorkerControl control(slot);
    const as::WorkerPort port(slot);
    EXPECT_EQ(control.is_up(), c.up);
    EXPECT_EQ(port.is_up(), c.up);
    EXPECT_EQ(port.active_sessions(), c.sessions);
    // The control answers true even where nothing can start; the port is the view that tells these
    // cases apart.
    EXPECT_TRUE(control.start());
    EXPECT_EQ(port.start(), c.start);
    EXPECT_TRUE(run([](const as::WorkerControl& w) -> asio::awaitable<bool> {
      co_await w.stop();
      co_return true;
    }(control)));
    EXPECT_TRUE(run([](const as::WorkerPort& w) -> asio::awaitable<bool> {
      co_await w.stop();
      co_return true;
    }(port)));
    const bool with_supervisor = c.form == as::WorkerSlotForm::Supervisor;
    // One start and one stop came through the control and one of each through the port, hence 2.
    EXPECT_EQ(supervisor->starts, with_supervisor ? 2 : 0);
    EXPECT_EQ(supervisor->stops, with_supervisor ? 2 : 0);
    if (c.start_line) {
      EXPECT_EQ(logs.count(c.start_line), 2u);
    }
    if (!with_supervisor) {
      // The stand-in channels stay open at (error, start_failed) and never change.
      auto status = slot->status_receiver();
      auto state = slot->state_receiver();
      ASSERT_TRUE(status && state);
      EXPECT_EQ(status->get(), (sv::StatusPair{sv::WorkerStatus::error, sv::WorkerErrorCode::start_failed}));
      EXPECT_EQ(state->get().status, status->get());
      EXPECT_FALSE(status->has_changed() || state->has_changed() || status->sender_gone());
      EXPECT_EQ(slot->status(), status->get());
    }
  }
}

TEST_F(SlotFixture, ThePlaceholderControlIsNeverUpAndDoesNothing) {
  auto control = as::placeholder_worker_control();
  EXPECT_FALSE(control->is_up());
  EXPECT_TRUE(control->start());
  // The control is passed by value, so the coroutine frame shares ownership of it while stop is
  // awaited.
  EXPECT_TRUE(run([](std::shared_ptr<as::WorkerControl> w) -> asio::awaitable<bool> {
    co_await w->stop();
    co_return true;
  }(control)));
  // Unlike a slot without a supervisor, the placeholder logs no line when it is started.
  EXPECT_TRUE(logs.lines().empty());
}

}  // namespace
