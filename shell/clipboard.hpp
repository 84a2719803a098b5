#pragma once

// The dashboard's clipboard write: one gate for the whole process lets at most one write run at a time and at most
// one start per 250 ms, so a page that copies in a loop cannot hammer the system clipboard. The write itself runs
// on the blocking pool; its caller waits at most the context's limit. Log target velquarin_desktop_lib::clipboard.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/rt/blocking.hpp"
#include "core/rt/clock.hpp"
#include "core/rt/deadline.hpp"
#include "shell/clipboard_port.hpp"

namespace velquarin_desktop_lib::clipboard {

inline constexpr std::string_view kLogTarget = "velquarin_desktop_lib::clipboard";
inline constexpr std::chrono::milliseconds kGrantInterval{250};
inline constexpr std::chrono::seconds kWriteLimit{2};

// The monotonic clock the gate reads before each grant decision. Thread-safe.
class ClockPort {
 public:
  virtual ~ClockPort() = default;
  virtual desktop_core::rt::Instant now() const = 0;
};

// The clock port over a runtime clock.
std::shared_ptr<const ClockPort> clock_port(std::shared_ptr<desktop_core::rt::Clock> clock);

class ClipboardGate;

// A granted write's hold on the gate; releasing it (its destruction) clears the in-flight flag. Move-only.
class ClipboardPermit {
 public:
  explicit ClipboardPermit(std::shared_ptr<ClipboardGate> gate) : gate_(std::move(gate)) {}
  ClipboardPermit(ClipboardPermit&&) noexcept = default;
  ClipboardPermit& operator=(ClipboardPermit&&) noexcept = default;
  ~ClipboardPermit();

 private:
  std::shared_ptr<ClipboardGate> gate_;  // null once moved from
};

// One write in flight, 250 ms between grants. Made only as a shared object (make_shared). Thread-safe; its mutex is
// held for the decision alone.
class ClipboardGate : public std::enable_shared_from_this<ClipboardGate> {
 public:
  explicit ClipboardGate(std::shared_ptr<const ClockPort> clock) : clock_(std::move(clock)) {}

  // A permit, or none while a write is in flight or within 250 ms of the last grant. A clock that reads earlier
  // than the last grant counts as no time passed, so it refuses too. A refusal changes nothing.
  std::optional<ClipboardPermit> try_acquire();

 private:
  friend class ClipboardPermit;
  void release();

  std::shared_ptr<const ClockPort> clock_;
  std::mutex mutex_;
  std::optional<desktop_core::rt::Instant> last_grant_;  // guarded by mutex_
  bool in_flight_ = false;                               // guarded by mutex_
};

// What every clipboard write is given: the port, the gate, the limit, and the pool and clock the write runs and
// waits on. The pool must outlive every write.
struct ClipboardContext {
  std::shared_ptr<const ClipboardPort> port;
  std::shared_ptr<ClipboardGate> gate;
  desktop_core::rt::Duration limit = kWriteLimit;
  desktop_core::rt::BlockingPool* pool = nullptr;
  std::shared_ptr<desktop_core::rt::Clock> clock;

  // A context under the process's one gate, which the first call builds over `clock` (later calls share it and
  // ignore theirs).
  static ClipboardContext create(std::shared_ptr<const ClipboardPort> port, desktop_core::rt::BlockingPool& pool,
                                 std::shared_ptr<desktop_core::rt::Clock> clock);
};

// Places `text` on the clipboard: true when it was placed. A refused grant answers false with a DEBUG line; a
// failed, panicked or late write (the limit counted from the hand-over to the pool) answers false with a WARN
// line. A late job is not stopped: it keeps its permit until it ends.
boost::asio::awaitable<bool> write_clipboard(ClipboardContext context, std::string text);

}  // namespace velquarin_desktop_lib::clipboard
