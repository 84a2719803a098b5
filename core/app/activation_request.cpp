#include "core/app/activation_request.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "core/log/log.hpp"
#include <boost/asio/experimental/awaitable_operators.hpp>
#include "core/store/atomic_file.hpp"

namespace desktop_core::app::activation_request {
namespace {

using util::io::ErrorKind;
using util::io::IoError;

std::optional<EntryKind> entry_kind(const std::filesystem::path& path, struct stat* out = nullptr) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  if (out) *out = st;
  if (S_ISLNK(st.st_mode)) return EntryKind::link;
  if (S_ISDIR(st.st_mode)) return EntryKind::directory;
  return EntryKind::file;
}

}  // namespace

std::expected<void, IoError> write_request(const std::filesystem::path& data_dir) {
  namespace af = store::atomic_file;
  // Durable and NotDurable both count as written: the request is in place either way.
  auto outcome = af::replace_atomically(data_dir / kRequestName, std::string_view{}, /*keep_parent=*/true,
                                        /*rename_retries=*/5, af::accept_all_steps);
  if (!outcome.written()) return std::unexpected(*outcome.error());
  return {};
}

std::expected<void, IoError> remove_entry(const std::filesystem::path& path, EntryKind kind) {
  if (kind == EntryKind::directory) {
    if (::rmdir(path.c_str()) != 0) return std::unexpected(IoError::last_os_error());
    return {};
  }
  if (::unlink(path.c_str()) == 0) return {};
  IoError file_error = IoError::last_os_error();
  if (kind == EntryKind::file) return std::unexpected(file_error);
  if (::rmdir(path.c_str()) == 0) return {};
  IoError dir_error = IoError::last_os_error();
  if (dir_error.kind() == ErrorKind::NotADirectory) return std::unexpected(file_error);
  return std::unexpected(dir_error);
}

TakeOutcome take_request(const std::filesystem::path& data_dir) {
  const auto path = data_dir / kRequestName;
  auto kind = entry_kind(path);
  if (!kind) return TakeOutcome::None;
  auto removed = remove_entry(path, *kind);
  if (removed) return *kind == EntryKind::file ? TakeOutcome::Taken : TakeOutcome::RemovedOther;
  if (removed.error().kind() == ErrorKind::NotFound) return TakeOutcome::None;
  return TakeOutcome::Failed;
}

std::size_t sweep_leftovers(const std::filesystem::path& data_dir, std::uint64_t now_ms) {
  DIR* dir = ::opendir(data_dir.c_str());
  if (dir == nullptr) return 0;
  std::size_t removed = 0;
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;  // the end, or a failing entry: either ends the listing
    std::string_view name(entry->d_name);
    if (name.size() <= 20 || !name.starts_with(kTempPrefix)) continue;
    const auto path = data_dir / std::string(name);
    struct stat st{};
    auto kind = entry_kind(path, &st);
    if (!kind || *kind == EntryKind::directory) continue;
    std::int64_t written_ms =
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::int64_t>(st.st_mtim.tv_nsec / 1'000'000);
    std::uint64_t age = 0;
    if (written_ms < 0) {
      age = now_ms;
    } else if (static_cast<std::uint64_t>(written_ms) < now_ms) {
      age = now_ms - static_cast<std::uint64_t>(written_ms);
    }
    if (age > kLeftoverAgeMs && remove_entry(path, *kind)) ++removed;
  }
  ::closedir(dir);
  return removed;
}

namespace {

// Waits for the tick at deadline; false when the token was cancelled first (or with it).
boost::asio::awaitable<bool> next_tick(std::shared_ptr<rt::Clock> clock, rt::Instant deadline, rt::CancelToken token) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto won = co_await (token.cancelled() || clock->sleep_until(deadline));
  co_return won.index() == 1 && !token.is_cancelled();
}

TakeOutcome check(const std::filesystem::path& data_dir, std::optional<std::uint64_t> sweep_at) {
  if (sweep_at) sweep_leftovers(data_dir, *sweep_at);
  return take_request(data_dir);
}

}  // namespace

boost::asio::awaitable<void> watch(std::filesystem::path data_dir, WatchPorts ports, rt::CancelToken token,
                                   std::function<void()> on_second_launch) {
  rt::Instant deadline = ports.clock->now();  // the first check runs at once
  std::optional<rt::Instant> last_sweep;
  bool warned = false;
  for (;;) {
    if (token.is_cancelled()) co_return;
    // The token is checked again after the race, so a cancellation that comes with a tick wins.
    const bool ticked = co_await next_tick(ports.clock, deadline, token);
    if (!ticked) co_return;
    const rt::Instant now = ports.clock->now();
    // A late tick moves the following ones a full period after it: no burst of catch-up checks.
    deadline = now > deadline + std::chrono::milliseconds(5) ? rt::saturating_add(now, kCheckPeriod)
                                                               : rt::saturating_add(deadline, kCheckPeriod);

    std::optional<std::uint64_t> sweep_at;
    if (!last_sweep || now - *last_sweep >= kSweepPeriod) {
      last_sweep = now;
      sweep_at = ports.wall_clock();
    }
    // The outcome travels through a shared slot: the job may outlive a cut wait.
    auto slot = std::make_shared<std::optional<TakeOutcome>>();
    std::move_only_function<void()> job = [slot, dir = data_dir, sweep_at] { slot->emplace(check(dir, sweep_at)); };
    const std::optional<rt::TaskEnd> end = co_await ports.pool->run(std::move(job));
    if (end || !*slot) continue;  // the job panicked or was cut: nothing to act on
    switch (**slot) {
      case TakeOutcome::Taken:
        warned = false;
        if (on_second_launch && !token.is_cancelled()) {
          try {
            on_second_launch();
          } catch (...) {
            VQ_WARN(kLogTarget, "the second-launch request hook panicked");
          }
        }
        break;
      case TakeOutcome::None:
      case TakeOutcome::RemovedOther:
        warned = false;
        break;
      case TakeOutcome::Failed:
        if (!warned) {
          VQ_WARN(kLogTarget, "the second-launch request entry could not be removed");
          warned = true;
        }
        break;
    }
  }
}

}  // namespace desktop_core::app::activation_request
