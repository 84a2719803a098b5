#pragma once

// What the lifecycle needs of the launch tracker (desktop_core::app::tracker::LaunchTracker implements it): its
// write gate, the clean-exit mark, and the mark written at once for a tracker attached during the exit.

#include <boost/asio/awaitable.hpp>

#include "core/rt/wait.hpp"

namespace desktop_core::app::lifecycle {

namespace asio = boost::asio;

// The clean-exit mark: a lazily started awaitable that holds one entry of the tracker's gate. Awaiting it writes
// the mark and leaves the gate; destroying it unstarted only leaves the gate.
using CleanExitMark = asio::awaitable<void>;

class ExitTracker {
 public:
  virtual ~ExitTracker() = default;

  // Sets the exit-under-way flag of the tracker's write gate, once, waking its waiters; never blocks.
  virtual void set_exit_under_way() = 0;
  // Ready once the gate's count of writes in flight is 0 (at once when it is); cancelled when cut.
  virtual asio::awaitable<rt::WaitStatus> writes_done() = 0;
  // A new clean-exit mark (its gate entry is taken now, counted even when the flag is set).
  virtual CleanExitMark clean_exit_mark() = 0;
  // Enters the gate, writes the clean-exit mark and leaves the gate, on the calling thread.
  virtual void mark_clean_exit_now() = 0;
};

}  // namespace desktop_core::app::lifecycle
