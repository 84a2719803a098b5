#include "shell/worker_command.hpp"

namespace velquarin_desktop_lib::worker_command {

// The caller's thread is no runtime thread and may block on file work, so the note is written right here.
void write_log_note(const std::filesystem::path& logs_dir, desktop_core::worker::log::NoteReason reason) {
  desktop_core::worker::log::write_note(logs_dir, reason);
}

}  // namespace velquarin_desktop_lib::worker_command
