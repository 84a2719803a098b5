#pragma once

// The app lock: one running desktop app per user. An exclusive lock on app.lock in the data directory, held for
// the life of the process; a process that finds it held asks the running one to show itself.

#include <filesystem>
#include <string_view>
#include <variant>

namespace desktop_core::app::instance_lock {

inline constexpr std::string_view kLogTarget = "desktop_core::app::instance_lock";
inline constexpr std::string_view kLockFileName = "app.lock";

// The held lock: an open descriptor of app.lock with an exclusive flock on it. Move-only. The kernel drops the
// lock when the descriptor closes, at the latest when the process ends; the descriptor is close-on-exec, so the
// worker and a relaunched program never inherit it.
class AppLock {
 public:
  explicit AppLock(int fd) : fd_(fd) {}
  AppLock(AppLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  AppLock& operator=(AppLock&& other) noexcept;
  AppLock(const AppLock&) = delete;
  AppLock& operator=(const AppLock&) = delete;
  // release().
  ~AppLock();

  // Unlocks and closes; failures are dropped, the descriptor is closed in any case. The second call does nothing.
  void release();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_;
};

struct Acquired {
  AppLock lock;
};
struct Held {};         // another process holds the lock
struct Unavailable {};  // the directory or the file could not be created, opened, checked or locked

using LockAttempt = std::variant<Acquired, Held, Unavailable>;

// Creates the data directory (and its parents) when missing, refuses a data directory or app.lock that is a link
// or (for app.lock) a directory, opens app.lock without truncating it and tries the lock without waiting.
LockAttempt acquire(const std::filesystem::path& data_dir);

// Leaves the activation request for the running instance. A hand-off launch writes nothing and answers false;
// a failed write logs INFO "the running instance could not be asked to show itself" and answers false.
bool ask_running_instance(const std::filesystem::path& data_dir, bool handoff);

}  // namespace desktop_core::app::instance_lock
