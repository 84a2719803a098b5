#pragma once

// The short-lived threads that every shell-link and known-folder step runs on, and the rules that turn the
// shell's HRESULTs into errors. A step gets a new thread named "shortcuts-com" that enters a single-threaded
// apartment, does the one step and ends, while the caller blocks on it; only the step's answer comes back.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/util/io.hpp"
#include "shell/import_env/shell_links.hpp"

namespace velquarin_desktop_lib::import_env {

inline constexpr std::string_view kComThreadName = "shortcuts-com";

// The HRESULTs that the rules tell apart.
inline constexpr std::int32_t kSOk = 0;
inline constexpr std::int32_t kSFalse = 1;
inline constexpr std::int32_t kRpcEChangedMode = static_cast<std::int32_t>(0x80010106u);
// What an interface pointer that comes back null counts as.
inline constexpr std::int32_t kEPointer = static_cast<std::int32_t>(0x80004003u);

// A Windows error code, the payload of the errors that carry one.
struct WindowsError {
  std::uint32_t code = 0;
  friend bool operator==(const WindowsError&, const WindowsError&) = default;
};
// "Windows error <code>".
std::string display(const WindowsError& error);
// The error of a Windows error code, its kind as the code means it (2 and 3 NotFound, 5 PermissionDenied, 80 and
// 183 AlreadyExists, 87 InvalidInput, 145 DirectoryNotEmpty, any other Uncategorized).
IoError windows_error(std::uint32_t code);

// A failed HRESULT as an error: one of the Win32 facility (0x8007xxxx) is that Windows error code (the low 16
// bits), any other a general error (kind Other).
IoError hresult_error(std::int32_t hr);

// What the apartment entry's HRESULT means for the step: the step runs, leaving the apartment afterwards (true)
// for S_OK and S_FALSE, or without leaving it (false) for RPC_E_CHANGED_MODE (the thread already has another
// apartment) and any other success; any other failure is the step's answer and the step does not run.
std::expected<bool, IoError> apartment_entered(std::int32_t hr);

// The error of a step that threw on its thread.
IoError com_thread_panic();

namespace detail {
// Runs `step` on a new "shortcuts-com" thread inside the shell's apartment and joins it: the apartment's error,
// the error of a thread that cannot start, or com_thread_panic() when anything on the thread throws.
std::expected<void, IoError> run_com_step(const ShellLinks& shell, const std::function<void()>& step);
}  // namespace detail

// Runs `work` as one step on its own "shortcuts-com" thread and answers its result; the thread's own failures
// (start, apartment, a throw) are the outer error, so that a caller tells them apart from the work's answer.
template <class T>
std::expected<T, IoError> run_on_com_thread(const ShellLinks& shell, const std::function<T()>& work) {
  std::optional<T> answer;
  auto done = detail::run_com_step(shell, [&] { answer.emplace(work()); });
  if (!done) return std::unexpected(std::move(done.error()));
  return std::move(*answer);
}

}  // namespace velquarin_desktop_lib::import_env
