#pragma once

// The note the start writes into server.log when it runs without a worker.

#include <filesystem>

#include "core/worker/log.hpp"

namespace velquarin_desktop_lib::worker_command {

// Writes the reason's note line into server.log in `logs_dir` (rotating it as before a worker start). Blocks
// the calling thread until the note is written or has failed: call it from the start's own thread, never from a
// runtime thread. Logs its failures and answers nothing.
void write_log_note(const std::filesystem::path& logs_dir, desktop_core::worker::log::NoteReason reason);

}  // namespace velquarin_desktop_lib::worker_command
