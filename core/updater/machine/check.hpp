#pragma once

// The check and stage pass: the body of one check run. It reads the stage refusal mark, fetches the manifest,
// compares the offer with the running version and this system, asks the backend whether this place can install,
// downloads the installer, has the backend stage it as the held candidate and keeps the mark in step, then ends
// the run in one end state with one reply and one log event.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/updater/machine/machine.hpp"

namespace desktop_core::updater::machine {

// One pass over `machine`, whose feed, mark store and backend are set (the OS version source may be absent). It
// holds the state mutex only between its waits; each blocking step (mark read, write and clear, preflight, stage)
// runs on the blocking pool holding one unit of the gate. The fetch, the download and the stage end with the
// close token; the OS version read is given up when the close comes first. Before bind it answers failed at once.
asio::awaitable<CheckReply> check_and_stage(std::shared_ptr<UpdaterMachine> machine);

}  // namespace desktop_core::updater::machine
