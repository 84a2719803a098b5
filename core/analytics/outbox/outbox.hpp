#pragma once

// The outbox: every analytics event of one process waits here, in a queue of at most 200 items kept in the outbox
// file, until the analytics service has it. Reporters on any thread hand events to `enqueue`, which only changes
// memory under the state lock and wakes the owner; the owner (one loop per outbox, handed in by the builder)
// reads and writes the file and delivers. At exit `close_and_flush` closes the outbox to new events and waits,
// until a deadline on the monotonic clock, for the owner's last write and delivery.
//
//   auto outbox = Outbox::create(std::move(parts));
//   outbox->enqueue(DesktopEvent(record));             // true: queued
//   FlushWait flush = outbox->close_and_flush(3s);     // closed from here on; the owner is asked for its last pass
//   FlushStatus status = co_await flush.wait();

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/analytics/flush.hpp"
#include "core/analytics/outbox/document.hpp"
#include "core/analytics/outbox/file_reader.hpp"
#include "core/analytics/outbox/item.hpp"
#include "core/net/http/port.hpp"
#include "core/net/url.hpp"
#include "core/rt/blocking.hpp"
#include "core/rt/cancel.hpp"
#include "core/rt/clock.hpp"
#include "core/rt/notify.hpp"
#include "core/rt/oneshot.hpp"
#include "core/rt/spawn.hpp"
#include "core/store/config_store.hpp"
#include "core/util/ids.hpp"
#include "core/util/secret.hpp"

namespace desktop_core::analytics::outbox {

namespace asio = boost::asio;

// The read state of the outbox file; the file is written only once it is ready, and ready never goes back.
enum class FileState : std::uint8_t { not_read = 0, unreadable = 1, ready = 2 };

// The open request of the exit flush: the owner answers through `reply` (dropping it unanswered closes the
// waiter's channel).
struct FlushRequest {
  rt::OneShotSender<FlushStatus> reply;
  rt::Instant deadline;
};

// The root file to delete once an outbox file that holds its events (change value `change` or later) is written,
// and only while it still reads as `expected`: the file as the take-over read or rewrote it.
struct PendingRootRemoval {
  std::filesystem::path root_file;
  std::uint64_t change = 0;
  RootSnapshot expected;
};

// Guarded by the outbox's one state lock, which is held only to read or change memory: never across a file job,
// a request, a wait or a log call.
struct OutboxState {
  OutboxDocument document;
  std::optional<PendingRootRemoval> pending_root_removal;
  std::optional<FlushRequest> flush_request;
  std::optional<FlushStatus> final_status;       // stored by the owner at its end
  std::unordered_set<std::string> persisted_ids;  // the items of the last outbox file written
  std::uint64_t change = 0;                       // raised (saturating) by every change the file does not hold yet
  std::uint64_t written = 0;                      // the largest change value whose document is on disk
  bool last_write_failed = false;
  FileState file_state = FileState::not_read;
};

// The run time the outbox works on: the owner's executor, the blocking pool of its file jobs (required with a file;
// it outlives the outbox) and the monotonic clock of the flush deadline.
struct OutboxRuntime {
  rt::Executor executor;
  rt::BlockingPool* blocking = nullptr;
  std::shared_ptr<rt::Clock> clock = rt::steady_clock();
};

class StartSource;

// What the owner gets once, for its take-over step: the root file's path, when the data directory is known, and
// the start report source of a normal start after a migration.
struct OwnerStartInput {
  std::optional<std::filesystem::path> root_file;
  std::shared_ptr<const StartSource> source;
};

class Outbox;

// Starts the owner loop and the watch that reports its end (`Outbox::owner_ended`), with the strong reference the
// loop keeps. Called once per outbox, again only after a call that threw (which must have started nothing).
using OwnerStarter = std::function<void(std::shared_ptr<Outbox>, OwnerStartInput)>;

// What the delivery sends with: the client, the application secret of the x-app-secret header (never logged;
// wiped when dropped) and the time one event's request may take, body included.
struct DeliveryParts {
  std::shared_ptr<net::http::HttpPort> http = net::http::HttpPort::null_object();
  util::secret::SecretBytes app_secret;
  rt::Duration item_time = std::chrono::seconds(5);
};

struct OutboxParts {
  OutboxRuntime runtime;
  net::url::Url ingest;                       // the delivery's address (https only: no other is sent to)
  DeliveryParts delivery;
  std::optional<std::filesystem::path> file;  // none: the queue lives in memory only
  std::shared_ptr<const util::ids::RandomSource> random = std::make_shared<const util::ids::OsRandom>();
  std::shared_ptr<const store::config_store::WallClock> wall = store::config_store::system_wall_clock();
  bool root = false;  // the root outbox: its file carries a rootId
  std::shared_ptr<const FileReader> reader = capped_file_reader();
  OwnerStarter owner;  // none: no owner ever runs, and a flush ends by its deadline
};

// Counts one blocking file job of an outbox for as long as it lives (moved along with the job).
class FileJobCount {
 public:
  explicit FileJobCount(std::shared_ptr<std::atomic<std::uint64_t>> counter);
  FileJobCount(FileJobCount&& other) noexcept = default;
  FileJobCount& operator=(FileJobCount&&) = delete;
  FileJobCount(const FileJobCount&) = delete;
  ~FileJobCount() { release(); }
  // Ends the count now; the destructor then does nothing.
  void release();

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> counter_;
};

// The exit flush as its waiter sees it: the owner's reply, a channel closed without one (the owner ended), or the
// deadline, whichever comes first. The first answer sticks. Owned and polled by one waiter at a time.
class FlushWait {
 public:
  // A flush that answers `status` at once.
  static FlushWait ready(FlushStatus status);
  FlushWait(rt::Instant deadline, rt::OneShotReceiver<FlushStatus> reply, std::weak_ptr<Outbox> outbox,
            std::shared_ptr<rt::Clock> clock);

  // The answer once there is one. A closed channel sets stopped and answers flush_status(); the deadline sets
  // stopped and answers the counts with written false and unfinished true (0s without the outbox).
  std::optional<FlushStatus> poll();
  // Ready once poll() has an answer, cancelled when the wait is cut.
  asio::awaitable<rt::WaitStatus> answered();
  // poll() once it answers. A cut wait answers the counts with unfinished true.
  asio::awaitable<FlushStatus> wait();

 private:
  explicit FlushWait(FlushStatus status) : answer_(status) {}

  std::optional<FlushStatus> answer_;
  std::optional<rt::OneShotReceiver<FlushStatus>> reply_;
  rt::Instant deadline_{};
  std::weak_ptr<Outbox> outbox_;
  std::shared_ptr<rt::Clock> clock_;
};

// The state under its lock, for as long as this lives.
class StateLock {
 public:
  OutboxState& operator*() const { return *state_; }
  OutboxState* operator->() const { return state_; }

 private:
  friend class Outbox;
  StateLock(std::mutex& lock, OutboxState& state) : lock_(lock), state_(&state) {}
  std::unique_lock<std::mutex> lock_;
  OutboxState* state_;
};

// Shared: reporters, the owner and the analytics client hold it; it holds a weak reference to itself, from which
// the owner's strong one is made. Thread-safe.
class Outbox final : public OutboxClient, public std::enable_shared_from_this<Outbox> {
  struct Made {};

 public:
  // Builds the outbox with an empty state; starts nothing.
  static std::shared_ptr<Outbox> create(OutboxParts parts);
  Outbox(Made, OutboxParts parts);
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Queues one event and wakes the owner; true when it was queued. Refused without a line once closed; refused
  // with a warning when no id can be drawn or the shared contract refuses the event. Never waits but for the
  // state lock. When the queue is over 200, the oldest items give way (each warned and counted).
  bool enqueue(OutboxEvent event);

  // The first call closes the outbox, cancels its token, asks the owner (started here when it was not) for its
  // last write and delivery within `budget` (one day when now + budget does not fit the clock) and answers the
  // wait for it. Later calls answer at once: the final status, or the state as it stands.
  FlushWait close_and_flush(rt::Duration budget);
  // The status now: the owner's final one, else the counts with written = (no file job runs, the file is read and
  // holds every change) and unfinished = (a file job runs).
  FlushStatus flush_status() const;
  // The exit's flush: close_and_flush, answered flushed or write_runs by its unfinished flag.
  std::shared_ptr<FlushHandle> begin_flush(rt::Duration duration) override;

  // Starts the owner once through the starter given at creation; later calls drop their input. A starter that
  // throws has started nothing: the throw passes on, and a later call starts the owner.
  void ensure_owner_started(OwnerStartInput input = {});
  // Raises the wake generation and gives the owner's wake signal its one permit.
  void wake();

  // ---- for the owner, its file jobs and the delivery ----

  StateLock lock_state() { return StateLock(lock_, state_); }
  const OutboxRuntime& runtime() const { return runtime_; }
  const net::url::Url& ingest() const { return ingest_; }
  const DeliveryParts& delivery() const { return delivery_; }
  const std::optional<std::filesystem::path>& file() const { return file_; }
  const util::ids::RandomSource& random() const { return *random_; }
  const store::config_store::WallClock& wall() const { return *wall_; }
  const std::shared_ptr<const FileReader>& reader() const { return reader_; }
  bool is_root() const { return root_; }
  const rt::CancelToken& cancel_token() const { return cancel_; }
  rt::Notify& wake_signal() { return wake_signal_; }
  std::uint64_t wake_generation() const { return wake_generation_.load(); }
  // Counts a blocking file job from now until the count is released.
  FileJobCount count_file_job() const { return FileJobCount(file_jobs_); }
  std::uint64_t file_jobs() const { return file_jobs_->load(); }
  void add_settled_by_flush(std::uint64_t n);
  std::uint64_t settled_by_flush() const { return settled_by_flush_.load(); }

  bool owner_started() const { return owner_started_.load(); }
  bool closed() const { return closed_.load(); }
  bool flush_begun() const { return flush_begun_.load(); }
  bool stopped() const { return stopped_.load(); }
  bool owner_gone() const { return owner_gone_.load(); }
  // No new file job and no removal of the root file starts from now on; the owner ends at its next turn.
  void set_stopped() { stopped_.store(true); }
  // The owner's watch, once the owner has ended: sets owner gone and drops the open flush request, so that its
  // waiter wakes at once.
  void owner_ended();

 private:
  // The answer of a later close_and_flush.
  FlushStatus later_status() const;

  const OutboxRuntime runtime_;
  const net::url::Url ingest_;
  const DeliveryParts delivery_;
  const std::optional<std::filesystem::path> file_;
  const std::shared_ptr<const util::ids::RandomSource> random_;
  const std::shared_ptr<const store::config_store::WallClock> wall_;
  const rt::CancelToken cancel_;
  const std::shared_ptr<std::atomic<std::uint64_t>> file_jobs_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  mutable std::mutex lock_;
  OutboxState state_;  // guarded by lock_
  rt::Notify wake_signal_;
  std::atomic<std::uint64_t> wake_generation_{0};
  std::atomic<std::uint64_t> settled_by_flush_{0};
  const bool root_;
  const std::shared_ptr<const FileReader> reader_;
  OwnerStarter owner_;  // called once, by whoever sets owner_started_
  std::atomic<bool> owner_started_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> flush_begun_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<bool> owner_gone_{false};
};

// The flush deadline: now + budget (a negative budget counts as none), or now + 86400 s when the sum does not fit
// the clock's range.
rt::Instant flush_deadline(rt::Instant now, rt::Duration budget);

}  // namespace desktop_core::analytics::outbox
