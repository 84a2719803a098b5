#include "core/import/migration_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace desktop_core::import::migration_lock {

namespace {

namespace asio = boost::asio;
namespace dir = journal::dir;

// Blocks the calling thread until `clock` reaches `until`: the clock's own sleep, driven by an io_context of its
// own, so a virtual clock's test moves time for it like for any other sleeper.
void sleep_until(rt::Clock& clock, rt::Instant until) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  asio::co_spawn(io, clock.sleep_until(until), [&work](std::exception_ptr, rt::WaitStatus) { work.reset(); });
  io.run();
}

}  // namespace

std::string_view name(LockFailure failure) { return failure == LockFailure::busy ? "busy" : "failed"; }

std::expected<MigrationLock, LockFailure> acquire(const std::filesystem::path& data_root, rt::Duration deadline,
                                                 rt::Clock& clock) {
  const std::string_view levels[] = {dir::kMigrationDir};
  auto chain = dir::open_dir_chain(data_root, levels, true);
  if (!chain) return std::unexpected(LockFailure::failed);
  const std::string file_name(kLockFile);
  struct stat info {};
  if (::fstatat(chain->dir.get(), file_name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(info.st_mode)) return std::unexpected(LockFailure::failed);
  } else if (errno != ENOENT) {
    return std::unexpected(LockFailure::failed);
  }
  // O_NONBLOCK: whatever stands there is never waited on at the open.
  const int fd = ::openat(chain->dir.get(), file_name.c_str(),
                          O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(LockFailure::failed);
  dir::OwnedFd file(fd);
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::unexpected(LockFailure::failed);

  const rt::Instant start = clock.now();
  for (;;) {
    if (::flock(file.get(), LOCK_EX | LOCK_NB) == 0) return MigrationLock(std::move(file));
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return std::unexpected(LockFailure::failed);
    const rt::Instant now = clock.now();
    const rt::Duration elapsed = now - start;
    if (elapsed >= deadline) return std::unexpected(LockFailure::busy);
    sleep_until(clock, rt::saturating_add(now, std::min(kPollPause, deadline - elapsed)));
  }
}

}  // namespace desktop_core::import::migration_lock
