/*
 * Runs one shell step on a short-lived thread and turns failures into IoError values. run_com_step
 * starts the thread and waits for it, while apartment_entered decides from the entry's HRESULT
 * whether the step runs and whether the apartment must be left again. Outcomes come back through
 * two locals of the caller.
 */
#include "shell/import_env/com_thread.hpp"

#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/rt/thread_name.hpp"

namespace velquarin_desktop_lib::import_env {

namespace {

using desktop_core::util::io::ErrorKind;

constexpr std::uint32_t kWin32FacilityMask = 0xFFFF0000u;
constexpr std::uint32_t kWin32Facility = 0x80070000u;

ErrorKind windows_kind(std::uint32_t code) {
  switch (code) {
    case 2:
    case 3:
      return ErrorKind::NotFound;
    case 5:
      return ErrorKind::PermissionDenied;
    case 80:
    case 183:
      return ErrorKind::AlreadyExists;
    case 87:
      return ErrorKind::InvalidInput;
    case 145:
      return ErrorKind::DirectoryNotEmpty;
    default:
      return ErrorKind::Uncategorized;
  }
}

}  // namespace

std::string display(const WindowsError& error) { return fmt::format("Windows error {}", error.code); }

IoError windows_error(std::uint32_t code) { return IoError::with_payload(windows_kind(code), WindowsError{code}); }

IoError hresult_error(std::int32_t hr) {
  const auto bits = static_cast<std::uint32_t>(hr);
  // For example, 0x80070005 masks to the Win32 facility and becomes code 5, so PermissionDenied;
  // 0x80004003 does not match and keeps its full value in the message.
  if ((bits & kWin32FacilityMask) == kWin32Facility) return windows_error(bits & 0xFFFFu);
  return IoError(ErrorKind::Other, fmt::format("the shell call failed with HRESULT 0x{:08X}", bits));
}

std::expected<bool, IoError> apartment_entered(std::int32_t hr) {
  if (hr == kSOk || hr == kSFalse) return true;
  // RPC_E_CHANGED_MODE is negative as a signed value, so the sign test alone would take it for a
  // failure.
  if (hr == kRpcEChangedMode || hr >= 0) return false;
  return std::unexpected(hresult_error(hr));
}

IoError com_thread_panic() { return IoError(ErrorKind::Other, "a shortcut thread panicked"); }

namespace detail {

std::expected<void, IoError> run_com_step(const ShellLinks& shell, const std::function<void()>& step) {
  // Written by the thread and read only after the join, so neither local needs a lock.
  std::optional<IoError> failure;
  bool finished = false;
  try {
    std::thread thread([&] {
      desktop_core::rt::set_current_thread_name(kComThreadName);
      try {
        const auto entered = apartment_entered(shell.enter_apartment());
        if (!entered) {
          failure = entered.error();
          return;
        }
        // The apartment is left also after a step that threw; the throw is the step's answer all the same.
        bool threw = false;
        try {
          step();
        } catch (...) {
          threw = true;
        }
        // Entry and leaving must pair up on the same thread, so this cannot move to the caller.
        if (*entered) shell.leave_apartment();
        finished = !threw;
      } catch (...) {
        finished = false;
      }
    });
    thread.join();
  } catch (const std::system_error& error) {
    return std::unexpected(IoError::from_errno(error.code().value()));
  }
  // Tested first because a refused apartment also leaves finished false and would otherwise be
  // reported as a panic.
  if (failure) return std::unexpected(std::move(*failure));
  if (!finished) return std::unexpected(com_thread_panic());
  return {};
}

}  // namespace detail

}  // namespace velquarin_desktop_lib::import_env
