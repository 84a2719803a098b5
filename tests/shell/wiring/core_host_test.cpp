/*
 * Checks a CoreHost whose core is assembled from little more than an executor and closing flags,
 * with no store. The test runs the io_context by hand, so an accepted surface task does its work
 * only inside io.run(), and it flips the shared flags to put the app into closing.
 */
#include "shell/wiring/core_host.hpp"

#include <memory>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/app/lifecycle/lifecycle.hpp"

namespace {

namespace w = velquarin_desktop_lib::wiring;
namespace app = desktop_core::app;
namespace lc = desktop_core::app::lifecycle;
namespace rt = desktop_core::rt;
using namespace std::chrono_literals;

boost::asio::awaitable<void> mark(std::shared_ptr<int> runs) {
  ++*runs;
  co_return;
}

struct HostFixture : testing::Test {
  std::shared_ptr<w::CoreHost> host() {
    app::ServiceSet services;
    services.runtime = {io.get_executor(), nullptr};
    // The fixture keeps a pointer to the same flags, so set_closing() in a test is seen by the
    // host already built.
    services.closing = flags;
    auto core = std::make_shared<app::assembly::AssembledCore>(app::assembly::AssembledCore{app::App::make(services)});
    return std::make_shared<w::CoreHost>(std::move(core));
  }

  boost::asio::io_context io;
  std::shared_ptr<lc::ClosingFlags> flags = std::make_shared<lc::ClosingFlags>();
};

TEST_F(HostFixture, SurfaceTasksRunOnlyWhileTheAppIsNotClosing) {
  const auto h = host();
  auto runs = std::make_shared<int>(0);
  EXPECT_FALSE(h->closing());
  EXPECT_TRUE(h->surface_task(mark(runs)));
  io.run();
  EXPECT_EQ(*runs, 1);

  flags->set_closing();
  EXPECT_TRUE(h->closing());
  EXPECT_FALSE(h->surface_task(mark(runs)));
  // Without the restart this run would return at once, and the count would stay 1 even if the
  // refused task had been queued.
  io.restart();
  io.run();
  EXPECT_EQ(*runs, 1);
}

TEST_F(HostFixture, AnOpenerWithinTheIntervalOfThePreviousOneIsRefused) {
  const auto h = host();
  const rt::Instant t0{std::chrono::hours(1)};
  EXPECT_TRUE(h->opener_interval(t0, 2s));
  EXPECT_FALSE(h->opener_interval(t0 + 1999ms, 2s));
  // Exactly two seconds after t0 is enough. It is also only 1 ms after the refused call, so a
  // refusal does not start a new interval.
  EXPECT_TRUE(h->opener_interval(t0 + 2s, 2s));
  // Three seconds after t0 but one second after the opener accepted at t0 + 2s, hence refused.
  EXPECT_FALSE(h->opener_interval(t0 + 3s, 2s)) << "the interval counts from the last opener that ran";
}

TEST_F(HostFixture, WithoutAStoreTheReadersAnswerTheirDefaults) {
  const auto h = host();
  EXPECT_EQ(h->state_text(), "null");
  EXPECT_FALSE(h->intro_shown());
  EXPECT_EQ(h->theme(), desktop_core::store::config_store::Theme::System);
  EXPECT_EQ(h->diagnostics_text(), "Velquarin 3.0.2\nworker: error (start_failed)\n");
  h->surface_flag(1, true);
  EXPECT_EQ(h->surface_flag_value(1), true);
  // A flag that was never set reads as no value, which differs from false.
  EXPECT_EQ(h->surface_flag_value(2), std::nullopt);
  h->surface_flag(200, true);  // out of range: ignored
  EXPECT_EQ(h->surface_flag_value(200), std::nullopt);
}

}  // namespace
