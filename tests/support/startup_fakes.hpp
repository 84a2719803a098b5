#pragma once

// Fakes for the start task, the start sequence and safe mode: an io_context on a virtual clock with a real
// blocking pool (driven by io_drive.hpp, whose Gate a blocking job can wait on), a scripted updater host and a
// plain started app.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "core/app/assembly/ports.hpp"
#include "core/app/lifecycle/lifecycle.hpp"
#include "core/rt/blocking.hpp"
#include "core/rt/clock.hpp"
#include "core/rt/watch.hpp"
#include "tests/support/io_drive.hpp"

namespace vq_test {

class StartupUpdaterHost final : public desktop_core::app::assembly::UpdaterHost {
 public:
  boost::asio::awaitable<desktop_core::app::shutdown::DrainOutcome> drain(desktop_core::rt::Duration share) override;
  boost::asio::awaitable<void> sweep_at_start() override;
  boost::asio::awaitable<void> sweep(std::uint8_t pass) override;
  void bind(desktop_core::app::assembly::UpdaterBinding binding) override;
  desktop_core::rt::WatchReceiver<desktop_core::updater::machine::UpdaterStatus> status_receiver() override {
    return status_.subscribe();
  }
  desktop_core::ui::windows_export::UpdateSummary dashboard_summary() const override {
    desktop_core::ui::windows_export::UpdateSummary summary;
    summary.updates_supported = true;
    return summary;
  }
  boost::asio::awaitable<void> check(bool) override { co_return; }

  std::mutex lock;  // guards the records below
  std::vector<desktop_core::rt::Duration> drains;
  int sweeps = 0;
  std::vector<desktop_core::app::assembly::UpdaterBinding> bindings;

 private:
  desktop_core::rt::WatchSender<desktop_core::updater::machine::UpdaterStatus> status_ =
      desktop_core::rt::make_watch<desktop_core::updater::machine::UpdaterStatus>({}).first;
};

// A started app whose shutdown finishes at once; counts its starts.
class PlainRunner final : public desktop_core::app::lifecycle::ExitRunner {
 public:
  explicit PlainRunner(std::shared_ptr<int> starts = std::make_shared<int>(0)) : starts_(std::move(starts)) {}
  boost::asio::awaitable<std::uint8_t> start(std::shared_ptr<desktop_core::app::lifecycle::ClosingFlags>,
                                             std::optional<desktop_core::app::lifecycle::CleanExitMark> mark,
                                             desktop_core::rt::Duration) override;
  std::shared_ptr<int> starts_;
};

}  // namespace vq_test
