#pragma once

// Fakes of the window logic's ports: the shell's dialogs (scripted answers, a gate to hold a dialog open, a panic),
// its link opener and its start-at-login port. Each records its calls in order.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/app/windows/dialogs.hpp"
#include "core/app/windows/window_state.hpp"
#include "tests/support/io_drive.hpp"

namespace vq_test {

namespace win = desktop_core::app::windows;

// Calls recorded as "confirm <title>|<body>|<first>|<second>", "tristate ...", "inform <title>|<body>",
// "label <title>|<body>|<label>". A call waits at `gate` when one is set (the dialog stays open), then runs
// `during` (still inside the dialog), then throws when `panics`, else answers.
class FakeDialogs final : public win::DialogPort {
 public:
  bool confirm(std::string_view title, std::string_view body, std::string_view first,
               std::string_view second) override;
  win::ConfirmAnswer confirm_tristate(std::string_view title, std::string_view body, std::string_view first,
                                      std::string_view second) override;
  void inform(std::string_view title, std::string_view body) override;
  void inform_with_label(std::string_view title, std::string_view body, std::string_view label) override;

  std::vector<std::string> calls() const;
  std::size_t count() const;

  std::atomic<bool> answer{false};
  win::ConfirmAnswer tristate = win::ConfirmAnswer::not_shown;
  Gate* gate = nullptr;
  std::function<void()> during;
  bool panics = false;

 private:
  void called(std::string call);
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;  // guarded by mutex_
};

// Records "<rule> <href>" per hand-over and answers `answer`.
class FakeLinkOpener final : public win::LinkOpener {
 public:
  bool open_window_link(win::LinkRule rule, const desktop_core::net::url::Url& link) override;
  std::vector<std::string> calls() const;
  std::atomic<bool> answer{true};

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;  // guarded by mutex_
};

// Records "available" and "set 1" / "set 0". A set waits at `gate` when one is set, then runs `during`, then
// answers `answer`.
class FakeLoginItem final : public win::LoginItemPort {
 public:
  bool available() override;
  win::LoginItemAnswer set(bool enabled) override;
  std::vector<std::string> calls() const;

  std::atomic<bool> is_available{true};
  std::atomic<win::LoginItemAnswer> answer{win::LoginItemAnswer::done};
  Gate* gate = nullptr;
  std::function<void()> during;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;  // guarded by mutex_
};

}  // namespace vq_test
