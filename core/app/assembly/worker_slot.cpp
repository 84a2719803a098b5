/*
 * Builds the slot that holds either a supervisor or the form that says why there is none, and
 * answers the app's and the core's questions through it. Readers test both the form and the
 * supervisor pointer, so a slot lacking either reads as not up, with no sessions and the status
 * (error, start_failed). Starts and stops go through the shared helpers start_worker and
 * stop_worker, which make the same tests.
 */
#include "core/app/assembly/worker_slot.hpp"

#include "core/app/assembly/tasks.hpp"
#include "core/util/service.hpp"

namespace desktop_core::app::assembly {

namespace {
constexpr sv::StatusPair kNoWorker{sv::WorkerStatus::error, sv::WorkerErrorCode::start_failed};

asio::awaitable<void> finished_at_once() { co_return; }
}  // namespace

NoWorkerChannels no_worker_channels() {
  // The first receivers go at once; later ones are subscribed from the senders.
  auto status = rt::make_watch<sv::StatusPair>(kNoWorker);
  // The pair repeats the status channel's first value with 0 sessions, so a reader of either
  // channel sees the same state.
  auto state = rt::make_watch<WorkerSnapshot>(WorkerSnapshot{kNoWorker, 0});
  return NoWorkerChannels{std::move(status.first), std::move(state.first)};
}

sv::StatusPair WorkerSlot::status() const {
  if (form == WorkerSlotForm::Supervisor && supervisor) return supervisor->status();
  return kNoWorker;
}

std::optional<rt::WatchReceiver<sv::StatusPair>> WorkerSlot::status_receiver() const {
  if (!channels) return std::nullopt;
  return channels->status.subscribe();
}

std::optional<rt::WatchReceiver<WorkerSnapshot>> WorkerSlot::state_receiver() const {
  if (!channels) return std::nullopt;
  return channels->state.subscribe();
}

std::shared_ptr<WorkerSlot> build_worker(std::optional<WorkerLaunch> launch, WorkerInputs inputs) {
  auto slot = std::make_shared<WorkerSlot>();
  // Tests the optional and then the function inside it, since calling an empty
  // std::move_only_function is undefined.
  if (launch && *launch) {
    // Must be set before the launch runs, which gets the inputs as const and could not fill in the
    // path itself.
    inputs.analytics_buffer = inputs.data_dir / kAnalyticsBufferFile;
    if (auto supervisor = (*launch)(inputs)) {
      slot->form = WorkerSlotForm::Supervisor;
      slot->supervisor = std::move(supervisor);
      return slot;
    }
  }
  slot->form = WorkerSlotForm::NoWorkerBuilt;
  slot->channels.emplace(no_worker_channels());
  return slot;
}

// Readers see the same channels and status as without a built worker; the form differs, and with
// it the line that start_worker logs.
std::shared_ptr<WorkerSlot> token_refused_slot() {
  auto slot = std::make_shared<WorkerSlot>();
  slot->form = WorkerSlotForm::TokenRefused;
  slot->channels.emplace(no_worker_channels());
  return slot;
}

namespace {
bool slot_is_up(const WorkerSlot* slot) {
  if (!slot || slot->form != WorkerSlotForm::Supervisor || !slot->supervisor) return false;
  // Only running counts as up; any other status reads as down.
  return slot->supervisor->status().status == sv::WorkerStatus::running;
}

// Made through the protected default constructor, so its slot stays null; the overrides answer
// without touching it.
class PlaceholderControl final : public WorkerControl {
 public:
  bool is_up() const override { return false; }
  asio::awaitable<void> stop() const override { return finished_at_once(); }
  bool start() const override { return true; }
};
}  // namespace

bool WorkerControl::is_up() const { return slot_is_up(slot_.get()); }

asio::awaitable<void> WorkerControl::stop() const { return stop_worker(slot_); }

// True does not say that the worker runs: the supervisor's answer is dropped, and a null slot also
// gives true. Use WorkerPort::start where the answer matters.
bool WorkerControl::start() const {
  if (slot_) start_worker_detached(*slot_);
  return true;
}

std::shared_ptr<WorkerControl> WorkerControl::null_object() {
  return util::service::shared_null<WorkerControl, PlaceholderControl>();
}

std::shared_ptr<WorkerControl> placeholder_worker_control() { return WorkerControl::null_object(); }

bool WorkerPort::is_up() const { return slot_is_up(slot_.get()); }

std::uint32_t WorkerPort::active_sessions() const {
  if (!slot_ || slot_->form != WorkerSlotForm::Supervisor || !slot_->supervisor) return 0;
  return slot_->supervisor->active_sessions();
}

std::optional<bool> WorkerPort::start() const {
  // A null slot answers none without a log line, unlike a slot whose form says there is no worker.
  if (!slot_) return std::nullopt;
  return start_worker(*slot_);
}

// The coroutine gets its own copy of the slot pointer, so this port may go while the stop is still
// running.
asio::awaitable<void> WorkerPort::stop() const { return stop_worker(slot_); }

}  // namespace desktop_core::app::assembly
