#pragma once

// How a generation ended and what follows: the exit classification (ended by itself, another protocol, crash) and
// the restart policy (1000 ms, then 15000 ms, then the crash loop until a start from the app), with the timers
// that run it and the 60 s stable run that resets the crash count.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/ipc/lifecycle.hpp"
#include "core/rt/cancel.hpp"
#include "core/worker/process.hpp"
#include "core/worker/supervisor/supervisor.hpp"

namespace desktop_core::worker::supervisor::exit {

inline constexpr std::string_view kLogTarget = "desktop_core::worker::supervisor::exit";

inline constexpr std::chrono::milliseconds kFirstRestartDelay{1000};
inline constexpr std::chrono::milliseconds kSecondRestartDelay{15000};
inline constexpr std::uint32_t kCrashLoopCount = 3;
inline constexpr std::chrono::seconds kStableRun{60};
inline constexpr std::uint32_t kOtherProtocolExitCode = 76;

enum class HelloOutcome : std::uint8_t { valid = 0, other_protocol = 1, failed = 2, none = 3 };

// What the generation task saw of the end of its worker.
struct GenerationEnd {
  process::WorkerExit exit;
  bool stopped_on_request = false;
  bool hello_seen = false;
  HelloOutcome hello = HelloOutcome::none;
};

enum class ExitClass : std::uint8_t { by_itself, other_protocol, crash };

ExitClass classify(const GenerationEnd& end, std::optional<ipc::lifecycle::DeathReason> death);

// Whether the end is abnormal enough that standard error read after it may still mark the port as in use.
bool abnormal_end(const GenerationEnd& end, std::optional<ipc::lifecycle::DeathReason> death);

// The generation task's last act: acts only while the generation was current and not stopped, no stop was asked
// for since, and the generation counter still is `seen_generation`.
void classify_exit(Supervisor& supervisor, bool still_current, std::uint64_t seen_generation,
                   const GenerationEnd& end, std::optional<ipc::lifecycle::DeathReason> death);

// Under the state lock: a crash. The port-in-use mark makes it port_in_use, the third crash the crash loop;
// otherwise a restart timer is spawned.
void schedule_restart(Supervisor& supervisor, const Supervisor::StateLock& lock);

enum class Slept : std::uint8_t { elapsed, cancelled };
boost::asio::awaitable<Slept> sleep_or_cancel(rt::Clock& clock, rt::CancelToken token, rt::Duration d);

// The timers; spawned with a child of the root token, which they look at again under the lock before acting.
boost::asio::awaitable<void> restart_timer(std::shared_ptr<Supervisor> supervisor, rt::CancelToken token,
                                           rt::Duration delay);
boost::asio::awaitable<void> stable_timer(std::shared_ptr<Supervisor> supervisor, rt::CancelToken token);

}  // namespace desktop_core::worker::supervisor::exit
