#pragma once

// The notices on screen that a click can still reach: each shown notice gets a token (counting from 1) and is kept,
// with its click action, in a set of at most 32; the oldest goes when a 33rd comes. Settling a token (clicked,
// dismissed, not shown) removes it and, for a click, runs its action.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/notify/notice.hpp"

namespace desktop_core::notify::retention {

inline constexpr std::string_view kLogTarget = "desktop_core::notify::retention";
inline constexpr std::size_t kRetainedCap = 32;

// Where a click leads: the dashboard opened at a section (0 status, 1 updates).
class ClickSink {
 public:
  virtual ~ClickSink() = default;
  virtual void open_dashboard(std::uint8_t reveal) = 0;
  // Opens nothing: a process without a dashboard.
  static std::shared_ptr<ClickSink> null_object();
};

// The platform's half: hands a numbered notice on to the screen.
class NoticeShower {
 public:
  virtual ~NoticeShower() = default;
  // None once queued, else why it was not.
  virtual std::optional<NotifyFailure> show(const Notice& notice, std::uint64_t token) = 0;
  // Told of an evicted notice; a toast already on screen may stay there.
  virtual void withdraw(std::uint64_t token) = 0;
};

class RetainedSet {
 public:
  struct Numbered {
    std::uint64_t token;
    std::optional<std::uint64_t> evicted;
  };
  // The next token, kept with `click`; the oldest token makes room once 32 are kept.
  Numbered number(ClickAction click);
  // Removes the token, answering its click action; none when it is not kept (settled or evicted).
  std::optional<ClickAction> take(std::uint64_t token);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, ClickAction> kept_;
};

// Builds the notice, numbers and keeps it, and hands it to `shower`; a notice that was not queued, or whose showing
// panicked, is settled as not shown. Only the text's own panic reaches the caller; the set's lock is never held
// while showing.
void show_notice(RetainedSet& set, NoticeShower& shower, ClickSink& clicks, const NoticeKind& kind,
                 std::string_view language);

// Removes the token and, for a click on a notice whose action opens something, runs that action through `clicks`.
void settle(RetainedSet& set, ClickSink& clicks, std::uint64_t token, Outcome outcome);

}  // namespace desktop_core::notify::retention
