#pragma once

// The owner's take-over step: once per process, the start intake and then the root file of an earlier start are
// taken into this outbox. Run by the owner in its ordinary passes while the outbox is open and the start input is
// still there; it consumes the input once it has run.

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/analytics/outbox/file.hpp"
#include "core/analytics/outbox/outbox.hpp"

namespace desktop_core::analytics::outbox {

// Takes over what the start input names and resets `input` once that is done. This build takes nothing over yet:
// the input is consumed at the first call.
asio::awaitable<void> take_over_root(Outbox& outbox, OwnerContext& context, std::optional<OwnerStartInput>& input);

}  // namespace desktop_core::analytics::outbox
