#include "core/util/crash_point.hpp"

#ifdef VQ_CRASH_POINTS

#include <memory>
#include <mutex>
#include <utility>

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

}  // namespace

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
