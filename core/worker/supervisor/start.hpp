#pragma once

// A start of the worker: the admission (start guard, entry, server.log, which may be off), the port check on a task
// of its own, the spawn of a generation with its transport and its generation task.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/rt/cancel.hpp"
#include "core/worker/supervisor/port.hpp"
#include "core/worker/supervisor/supervisor.hpp"

namespace desktop_core::worker::supervisor::start {

inline constexpr std::string_view kLogTarget = "desktop_core::worker::supervisor::start";

inline constexpr std::chrono::seconds kHelloTimeout{10};
inline constexpr std::chrono::seconds kHelloTimeoutAfterCrash{30};

// True when the worker is started, already running or starting, or the start is queued behind a stop; false
// when it was refused (guard, cancelled restart, missing entry). A server.log that cannot be prepared refuses
// nothing: the worker starts with its log off. The port check and the spawn follow on their own task and report
// through the status. `restart` is a scheduled restart's token.
bool start_from_app(const std::shared_ptr<Supervisor>& supervisor, bool from_app,
                    std::optional<rt::CancelToken> restart = std::nullopt);

// The admission, with the state lock held.
bool start_locked(Supervisor& supervisor, const Supervisor::StateLock& lock, bool from_app);

// True when the start must stand down; a panicking guard stands it down too (WARN "worker start guard
// panicked; the start stands down").
bool check_start_guard(const StartGuard& guard);

// The step after the port check of `generation`.
void after_port_check(Supervisor& supervisor, std::uint64_t generation, port::PortCheck result);

// Under the state lock: spawns the worker of the pending start, its transport, its server.log copy, its
// stability timer and its generation task; a failed spawn sets the error.
void spawn_generation(Supervisor& supervisor, const Supervisor::StateLock& lock, PendingStart pending);

}  // namespace desktop_core::worker::supervisor::start
