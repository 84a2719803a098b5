#pragma once

// The outbox's owner: the one task that reads and writes the outbox file and sends its events, and the watch that
// reports the owner's end. The owner works in passes: one at once, one after every wake that changed something,
// one on every tick of its pass timer so that queued events are tried again; at exit it serves the one flush
// request and ends.
//
//   OutboxParts parts;
//   parts.owner = owner_starter();            // the builder's starter: loop and watch on the outbox's executor
//   auto outbox = Outbox::create(std::move(parts));
//   outbox->ensure_owner_started({root_file});

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/analytics/outbox/file.hpp"
#include "core/analytics/outbox/outbox.hpp"
#include "core/analytics/outbox/take_over.hpp"
#include "core/rt/clock.hpp"
#include "core/rt/spawn.hpp"

namespace desktop_core::analytics::outbox {

// The take-over step of an ordinary pass (take_over_root in the program).
using TakeOverStep =
    std::function<asio::awaitable<void>(Outbox&, OwnerContext&, std::optional<OwnerStartInput>&)>;

struct OwnerSettings {
  // The pass timer's period; its first tick comes this long after the owner's start.
  rt::Duration pass_interval = std::chrono::seconds(300);
  TakeOverStep take_over = take_over_root;
};

// How the owner loop ended, as its watch learns it: by its own end (a served flush, or stopped), or by a panic,
// whose payload was dropped.
enum class OwnerEnd : std::uint8_t { ended, panicked };

// The owner loop, run as a task of its own holding the strong reference. It sweeps the file's leftover temp
// files (a file job; WARN "analytics outbox: the temp files of the outbox file were not swept" when that fails),
// then runs turns until it has served the flush request or finds the outbox stopped. An ordinary turn loads the
// file, starts a write, takes over (while open and until the step consumed the input), finishes the write and,
// while open, delivers under a child of the outbox's token; then it goes on at once when a flush waits or the wake
// generation moved during the pass, else it waits for a wake that moves it or for a tick (no tick once closed). The
// flush turn loads, finishes the write, delivers until flush_delivery_deadline under a token of its own, writes,
// stores the final status and sends it; with the outbox stopped by then, it drops the request unanswered.
asio::awaitable<void> run_owner(std::shared_ptr<Outbox> outbox, OwnerStartInput input, OwnerSettings settings);

// The loop with its panic caught: OwnerEnd::panicked for an exception, a cancellation passed on as one.
asio::awaitable<OwnerEnd> run_owner_caught(std::shared_ptr<Outbox> outbox, OwnerStartInput input,
                                           OwnerSettings settings);

// Awaits the loop's end; logs ERROR "analytics outbox: the owner task panicked" for a panic (nothing for a
// cancellation), then, while the outbox exists, marks its owner gone, which releases a waiting flush at once.
asio::awaitable<void> watch_owner(rt::JoinHandle<OwnerEnd> loop, std::weak_ptr<Outbox> outbox);

// The starter the builders give an outbox: spawns the caught loop and its watch on the outbox's executor.
OwnerStarter owner_starter(OwnerSettings settings = {});

// The flush delivery's deadline: three quarters of the time from `now` to the flush deadline X, that is
// X - (X - now) / 4 to the nanosecond, X itself once it has passed, and `now` when X - now does not fit.
rt::Instant flush_delivery_deadline(rt::Instant flush_deadline, rt::Instant now);

}  // namespace desktop_core::analytics::outbox
