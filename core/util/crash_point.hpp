#pragma once

// The test points of the durable steps. Only a test build (one configured with the tests, which defines
// VQ_CRASH_POINTS) compiles them; every other build holds none, and their arguments are not even evaluated.
//
//   VQ_CRASH_POINT("undo.moved");               a durable step is done: the installed observer may record the
//                                               point or end the process here
//   if (const int code = VQ_FILE_FAULT(rename)) the errno value the installed fault layer makes this file
//                                               operation fail with, or 0 to go on
//
// Each has one process-wide slot, empty by default (the points then do nothing). Observers are called on the
// thread that reaches the point, with no lock held.
//
// A test that runs a whole program arms the points through its environment (arm_from_environment):
//   VQ_CRASH_TRACE=<file>    every point reached is appended to the file as one line, in order
//   VQ_CRASH_KILL_AT=<n>     the process ends by SIGKILL at the n-th point reached (1 is the first), after the
//                            trace line of that point: no destructor, exit handler or buffered write runs, and the
//                            system drops the process's locks as it would after any crash

#ifdef VQ_CRASH_POINTS

#include <cstdint>
#include <functional>
#include <string_view>

namespace desktop_core::util::crash_point {

// The file operations that the fault layer can make fail.
enum class FileOp : std::uint8_t {
  create = 0,    // a file created (the temporary file of a replace)
  write = 1,     // bytes written to it
  sync = 2,      // the file flushed to disk
  dir_sync = 3,  // the directory synced after a rename
  rename = 4,    // a rename, with its retries
  remove = 5,    // a file, a link or an empty directory removed
  make_dir = 6,  // one directory created
};
// "create", "write", "sync", "dir_sync", "rename", "remove", "make_dir".
std::string_view name(FileOp op);

using Observer = std::function<void(std::string_view point)>;
using FileFaults = std::function<int(FileOp op)>;

// Installs the observer (an empty one removes it) and answers the one it replaced.
Observer set_observer(Observer observer);
FileFaults set_file_faults(FileFaults faults);

// Installs the observer the two variables above ask for (the one it replaces is dropped), or nothing when
// neither is set. False, with nothing installed, when VQ_CRASH_KILL_AT is not a whole number from 1 on or the
// trace file cannot be opened. Call it once, before the work whose points count.
bool arm_from_environment();

void reached(std::string_view point);
// 0, or the errno value the operation fails with.
int file_fault(FileOp op);

}  // namespace desktop_core::util::crash_point

#define VQ_CRASH_POINT(point) ::desktop_core::util::crash_point::reached(point)
#define VQ_FILE_FAULT(op) ::desktop_core::util::crash_point::file_fault(::desktop_core::util::crash_point::FileOp::op)

#else

#define VQ_CRASH_POINT(point) static_cast<void>(0)
#define VQ_FILE_FAULT(op) 0

#endif
