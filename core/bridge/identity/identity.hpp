#pragma once

// The device identity the bridge set holds for every cloud request: the device id (sent as "x-device-id") and
// the machine fingerprint, read on the blocking pool at most once at a time. A read that hangs past its age of
// 4 s is replaced once; while the replaced read still hangs and the new one is stuck too, no further thread is
// spent and callers are answered unavailable at once. The fingerprint is not kept: each call after a finished
// read starts a new one.
//
//   auto identity = std::make_shared<const Identity>(device_id, reader, runner);
//   auto fingerprint = co_await identity->fingerprint();   // expected<std::string, Unavailable>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/bridge/identity/fingerprint_reader.hpp"
#include "core/rt/blocking.hpp"
#include "core/rt/clock.hpp"
#include "core/rt/spawn.hpp"
#include "core/rt/watch.hpp"

namespace desktop_core::bridge::identity {

namespace asio = boost::asio;

inline constexpr std::string_view kLogTarget = "desktop_core::bridge::identity";
// The age past which a read counts as stuck, and the longest a caller waits for the read it started or joined.
inline constexpr rt::Duration kStuckAge = std::chrono::seconds(4);

// A copy of `text` when it is a lower-case UUID text (36 bytes, hyphens at 8, 13, 18 and 23, 0-9 or a-f
// elsewhere, whatever the version and variant digits say); none otherwise.
std::optional<std::string> checked_uuid(std::string_view text);

// Why no fingerprint came.
enum class Unavailable : std::uint8_t {
  stuck,      // no read could be started: a replaced read and the current one both hang
  failed,     // the read answered a failure
  closed,     // the read ended without publishing (it never ran)
  timed_out,  // the read did not publish within 4 s of its start
};

// "the fingerprint read is stuck", "the fingerprint read failed", "the fingerprint read ended without an
// answer", "the fingerprint read took too long".
std::string_view display(Unavailable reason);

// What a read publishes: nothing yet, then the fingerprint or the reader's failure.
using ReadResult = std::optional<std::expected<std::string, ReadFailure>>;

// Where the reads run: the job is handed to `pool` by a small task on `executor`; `clock` gives the reads' ages
// and the waiters' deadlines. Without a pool no read runs (every call answers closed). The pool must outlive
// every read.
struct ReadRunner {
  rt::Executor executor;
  rt::BlockingPool* pool = nullptr;
  std::shared_ptr<rt::Clock> clock = rt::steady_clock();
};

// The handle on a started or joined read.
struct ReadHandle {
  rt::WatchReceiver<ReadResult> result;
  rt::Instant deadline;  // the read's start plus 4 s
};

class Identity;

// The state of the single-flight read, guarded by the identity's slot mutex.
struct FingerprintSlot {
  struct Running {
    std::uint64_t generation = 0;
    rt::Instant started_at;
    rt::WatchReceiver<ReadResult> result;
  };
  std::optional<Running> running;     // none when idle
  std::uint64_t superseded = 0;       // replaced reads that have not ended yet
  std::uint64_t next_generation = 0;  // counts every read started

  // Joins the running read while it is younger than 4 s; replaces a stuck one once (WARN "a fingerprint read is
  // stuck past its age; a fresh one is started") and starts a read on an idle slot; answers none while a replaced
  // read still hangs (WARN "the fingerprint read is stuck; no further read is started"). Each warning goes
  // through its own throttle. The slot's mutex is held only to examine and change the slot, never across a
  // read, a wait or a log line.
  static std::optional<ReadHandle> start_or_join(const Identity& identity);
};

// Shared by every bridge of the set; thread-safe. Whatever awaits fingerprint() must hold the identity until the
// wait ends; a read itself needs nothing of it.
class Identity {
 public:
  // An idle slot: no read, nothing superseded, generation 0. A null reader fails every read with no_reader.
  Identity(std::string device_id, std::shared_ptr<const FingerprintReader> source, ReadRunner runner);
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;

  const std::string& device_id() const { return device_id_; }

  // The machine fingerprint: the published text of the read it starts or joins, or why there is none. Waits at
  // most until 4 s after that read's start; a read that outlives its waiters goes on and still marks the slot.
  asio::awaitable<std::expected<std::string, Unavailable>> fingerprint() const;

  // A copy of the slot's counters (for tests and diagnostics): running or not, superseded, next generation.
  struct SlotView {
    bool running = false;
    std::uint64_t superseded = 0;
    std::uint64_t next_generation = 0;
    friend bool operator==(const SlotView&, const SlotView&) = default;
  };
  SlotView slot_view() const;

  struct Shared;  // the slot with its mutex and the warnings' throttles; outlives the identity while reads run

 private:
  friend struct FingerprintSlot;
  const std::string device_id_;
  const std::shared_ptr<const FingerprintReader> source_;
  const ReadRunner runner_;
  const std::shared_ptr<Shared> shared_;
};

}  // namespace desktop_core::bridge::identity
