/*
 * Both fakes write to the one journal that Parts creates, so a test sees the order of reads across
 * the supervisor and the updater, not just within one of them. A test sets the fakes' public
 * fields, calls sources() to get the structure the code under test takes, and then compares the
 * journal with the reads it expects. The fakes are shared with the sources, so a field changed
 * later is seen by the next read. The store is new with each call to sources().
 */
#pragma once

// The live parts the dashboard state and the diagnostics read, as fakes: a configuration store in memory, a
// supervisor port and an updater whose answers the test sets. Each read is written to one journal with whether
// the reading thread held the configuration store's lock at that moment.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/app/assembly/ports.hpp"
#include "core/app/assembly/worker_slot.hpp"
#include "core/app/windows/state_builder.hpp"
#include "core/store/config_store.hpp"

namespace vq_test::dashboard {

namespace as = desktop_core::app::assembly;
namespace sv = desktop_core::worker::supervisor;
namespace cs = desktop_core::store::config_store;

// The mutex makes notes from several threads safe to combine; it is mutable so that the const
// reads() can lock it too.
class Journal {
 public:
  void note(std::string read) {
    // Asked on the calling thread, before the journal's own mutex is taken. A read made under the
    // store's lock gets a different text, so a plain comparison with the expected names fails if
    // the lock was held.
    if (cs::lock_held_by_this_thread()) read += " under the config lock";
    std::lock_guard lock(mutex_);
    reads_.push_back(std::move(read));
  }
  // Returns a copy, so the caller can go through it while further reads are noted.
  std::vector<std::string> reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> reads_;
};

class FakeSupervisor final : public as::SupervisorPort {
 public:
  explicit FakeSupervisor(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
  desktop_core::rt::WatchReceiver<std::uint8_t> queue_shutdown() override {
    // The sender is dropped on return, so the receiver keeps the value 1 and sees no further one.
    return desktop_core::rt::make_watch<std::uint8_t>(1).second;
  }
  bool start_from_app() override { return false; }
  sv::StatusPair status() const override {
    journal_->note("status");
    return status_;
  }
  std::optional<desktop_core::ipc::messages::Presence> presence() const override {
    journal_->note("presence");
    return presence_;
  }
  bool port_in_use() const override {
    journal_->note("port flag");
    return port_in_use_;
  }

  // The answers are plain fields without a lock, so a test sets them before the read that should
  // see them.
  sv::StatusPair status_{sv::WorkerStatus::stopped, sv::WorkerErrorCode::none};
  std::optional<desktop_core::ipc::messages::Presence> presence_;
  bool port_in_use_ = false;

 private:
  std::shared_ptr<Journal> journal_;
};

// Stands in for the whole host, not for a port below it, so the host's own mapping from status to
// summary is not involved: a test sets the summary directly. That summary is the one read it
// journals.
class FakeUpdater final : public as::UpdaterHost {
 public:
  explicit FakeUpdater(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
  boost::asio::awaitable<desktop_core::app::shutdown::DrainOutcome> drain(desktop_core::rt::Duration) override {
    co_return desktop_core::app::shutdown::DrainOutcome::drained;
  }
  boost::asio::awaitable<void> sweep_at_start() override { co_return; }
  boost::asio::awaitable<void> sweep(std::uint8_t) override { co_return; }
  void bind(as::UpdaterBinding) override {}
  desktop_core::rt::WatchReceiver<desktop_core::updater::machine::UpdaterStatus> status_receiver() override {
    return status_.subscribe();
  }
  boost::asio::awaitable<void> check(bool) override { co_return; }
  desktop_core::ui::windows_export::UpdateSummary dashboard_summary() const override {
    journal_->note("update summary");
    return summary_;
  }

  desktop_core::ui::windows_export::UpdateSummary summary_;

 private:
  std::shared_ptr<Journal> journal_;
  // The sender is a member, so the channel lasts as long as the fake and its receivers can be made
  // at any time.
  desktop_core::rt::WatchSender<desktop_core::updater::machine::UpdaterStatus> status_ =
      desktop_core::rt::make_watch<desktop_core::updater::machine::UpdaterStatus>({}).first;
};

// A configuration store over `config_json` held in memory; nothing is read from or written to disk.
inline std::shared_ptr<cs::ConfigStore> config_store(std::string_view config_json) {
  // JSON that the document refuses gives a null store rather than a test failure, so a mistake in
  // a test's configuration shows up as sources without a store.
  auto document = desktop_core::store::config::ConfigDocument::from_json(config_json);
  if (!document) return nullptr;
  return std::make_shared<cs::ConfigStore>("/nonexistent", cs::StoreState{std::move(*document), std::nullopt, false},
                                           cs::OpenOutcome{});
}

struct Parts {
  // Comes first because the initializers of both fakes copy this pointer.
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::shared_ptr<FakeSupervisor> supervisor = std::make_shared<FakeSupervisor>(journal);
  std::shared_ptr<FakeUpdater> updater = std::make_shared<FakeUpdater>(journal);

  // The sources over a store of `config_json` and the fake supervisor.
  desktop_core::app::windows::DashboardSources sources(std::string_view config_json = "{}",
                                                       std::string system_locale = "en-US") const {
    // The worker slot is built anew around the same supervisor, so two results of this function
    // differ in their stores but read the same fakes.
    desktop_core::app::windows::DashboardSources out;
    out.config = config_store(config_json);
    out.worker = std::make_shared<as::WorkerSlot>(as::WorkerSlotForm::Supervisor, supervisor);
    out.updater = updater;
    out.app_version = "3.0.2";
    out.system_locale = std::move(system_locale);
    return out;
  }
};

}  // namespace vq_test::dashboard
