#include "core/util/crash_point.hpp"

#ifdef VQ_CRASH_POINTS

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "core/util/unique_fd.hpp"

namespace desktop_core::util::crash_point {

namespace {

// The slots are shared pointers, so that a point calls its observer outside the lock while another thread
// replaces it.
struct Slots {
  std::mutex mutex;
  std::shared_ptr<const Observer> observer;      // guarded by mutex
  std::shared_ptr<const FileFaults> file_faults;  // guarded by mutex
};

Slots& slots() {
  static Slots instance;
  return instance;
}

template <class F>
F swap_slot(std::shared_ptr<const F>& slot, F next) {
  std::shared_ptr<const F> installed = next ? std::make_shared<const F>(std::move(next)) : nullptr;
  std::lock_guard lock(slots().mutex);
  std::swap(slot, installed);
  return installed ? *installed : F();
}

template <class F>
std::shared_ptr<const F> load_slot(const std::shared_ptr<const F>& slot) {
  std::lock_guard lock(slots().mutex);
  return slot;
}

// The observer of arm_from_environment: counts the points, appends each to the trace, and kills at the chosen one.
struct EnvironmentArming {
  std::mutex mutex;
  UniqueFd trace;             // guarded by mutex; not open without a trace
  std::uint64_t count = 0;    // guarded by mutex
  std::uint64_t kill_at = 0;  // set before the observer is installed; 0: never

  void reach(std::string_view point) {
    std::lock_guard lock(mutex);
    ++count;
    if (trace.valid()) {
      std::string line(point);
      line += '\n';
      // One write of an O_APPEND file: the line lands whole even when the kill follows at once.
      static_cast<void>(::write(trace.get(), line.data(), line.size()));
    }
    if (count == kill_at) ::raise(SIGKILL);
  }
};

}  // namespace

bool arm_from_environment() {
  const char* trace_path = std::getenv("VQ_CRASH_TRACE");
  const char* kill_text = std::getenv("VQ_CRASH_KILL_AT");
  if (trace_path == nullptr && kill_text == nullptr) return true;
  auto arming = std::make_shared<EnvironmentArming>();
  if (kill_text != nullptr) {
    const std::string_view text(kill_text);
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), arming->kill_at);
    if (error != std::errc() || end != text.data() + text.size() || arming->kill_at == 0) return false;
  }
  if (trace_path != nullptr) {
    arming->trace = UniqueFd(::open(trace_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (!arming->trace.valid()) return false;
  }
  set_observer([arming](std::string_view point) { arming->reach(point); });
  return true;
}

std::string_view name(FileOp op) {
  switch (op) {
    case FileOp::create: return "create";
    case FileOp::write: return "write";
    case FileOp::sync: return "sync";
    case FileOp::dir_sync: return "dir_sync";
    case FileOp::rename: return "rename";
    case FileOp::remove: return "remove";
    case FileOp::make_dir: return "make_dir";
  }
  return "file";
}

Observer set_observer(Observer observer) { return swap_slot(slots().observer, std::move(observer)); }

FileFaults set_file_faults(FileFaults faults) { return swap_slot(slots().file_faults, std::move(faults)); }

void reached(std::string_view point) {
  if (const auto observer = load_slot(slots().observer)) (*observer)(point);
}

int file_fault(FileOp op) {
  const auto faults = load_slot(slots().file_faults);
  return faults ? (*faults)(op) : 0;
}

}  // namespace desktop_core::util::crash_point

#endif
