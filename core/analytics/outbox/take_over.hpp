#pragma once

// The owner's take-over step: once per process, in the first ordinary pass that finds the outbox file read, the
// start intake and then the root file of an earlier start (launch-analytics.json) are taken into this outbox.
//
// The root half takes the root file's items not queued yet and its drops not counted yet, records them in the
// adoptedRoot marker and asks for the file's deletion once an outbox file holding them is written. A root file
// without a rootId is first given one and rewritten. The rewrite and the deletion hold the process's root file
// lock and act only on a file that still reads as the take-over read (or wrote) it, so that a root write landing
// meanwhile waits for the next start instead of being lost.

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/analytics/outbox/file.hpp"
#include "core/analytics/outbox/outbox.hpp"

namespace desktop_core::analytics::outbox {

// Does nothing while `input` is empty. A root outbox drops the input. Otherwise it waits, leaving `input` in place,
// until the outbox has a file in the ready state; then it takes `input` and runs both halves, so that it runs once
// per process whatever their outcome. The file jobs run on the blocking pool; the state lock is held only for the
// merges.
asio::awaitable<void> take_over_root(Outbox& outbox, OwnerContext& context, std::optional<OwnerStartInput>& input);

}  // namespace desktop_core::analytics::outbox
