#pragma once

// The native dialogs as the core asks them: the shell's dialog port, the one-at-a-time guard that keeps a second
// dialog of the same kind off the screen, and the confirmation asked before an action that would interrupt a
// translation session.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace desktop_core::app::windows {

class WindowState;

// The translated text of a key in a language; an empty one gives the key itself (the last fallback of every
// lookup).
using TextLookup = std::function<std::string(std::string_view language, std::string_view key)>;
// The translations' text of the key: in the language, else in English, else the key.
std::string translated(std::string_view language, std::string_view key);

// What confirm_tristate answers.
enum class ConfirmAnswer : std::uint8_t { yes, no, not_shown };

// The shell's native dialogs. Shared between threads; every operation blocks its thread until the dialog is
// closed, so the core calls them only from jobs of the blocking pool. The texts are borrowed for the call.
class DialogPort {
 public:
  virtual ~DialogPort() = default;
  // Two buttons, the declining one first: yes when the user chose the second, no otherwise (also when the dialog
  // could not be shown).
  virtual bool confirm(std::string_view title, std::string_view body, std::string_view first,
                       std::string_view second) = 0;
  virtual ConfirmAnswer confirm_tristate(std::string_view title, std::string_view body, std::string_view first,
                                         std::string_view second) = 0;
  // One OK button.
  virtual void inform(std::string_view title, std::string_view body) = 0;
  // One button with the given label.
  virtual void inform_with_label(std::string_view title, std::string_view body, std::string_view label) = 0;
  // No dialogs in this process: nothing is shown; confirm answers no, confirm_tristate not shown.
  static std::shared_ptr<DialogPort> null_object();
};

// The one-byte flag a DialogGuard holds. Clear at start; shared by the guards taken on it.
class DialogFlag {
 public:
  bool is_set() const { return set_.load() != 0; }

 private:
  friend class DialogGuard;
  std::atomic<std::uint8_t> set_{0};
};

// Holds a DialogFlag set. Copies share the hold (a dialog's blocking job takes one); when the last copy goes, the
// flag is cleared, on every path, panics and cancellations included.
class DialogGuard {
 public:
  // A guard when the flag was clear (one atomic exchange decides between racing callers), none when it was set.
  static std::optional<DialogGuard> try_acquire(const std::shared_ptr<DialogFlag>& flag);

 private:
  struct Hold;
  explicit DialogGuard(std::shared_ptr<Hold> hold) : hold_(std::move(hold)) {}
  std::shared_ptr<Hold> hold_;
};

// Asks the confirmation of an action that would interrupt a translation session: shows the confirmation texts of
// `language` through `dialogs` and answers whether the action may go ahead. Blocks; `interrupts_session` false
// answers true at once.
using ConfirmStep = std::function<bool(DialogPort& dialogs, std::string_view language, bool interrupts_session)>;
// The confirm step with the translations' confirmation texts, shown through the port's confirm (the cancelling
// label first).
bool ask_interrupt(DialogPort& dialogs, std::string_view language, bool interrupts_session);

// Runs the confirmation on the blocking pool with a clone of `guard` and of the dialog port, and awaits it: its
// answer, or no when the job panicked or was cancelled. `sessions` is the live session count (above 0 whenever
// the windows ask).
boost::asio::awaitable<bool> confirm_interrupt(const WindowState& state, std::string language,
                                               std::uint32_t sessions, DialogGuard guard);

}  // namespace desktop_core::app::windows
