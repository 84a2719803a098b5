#pragma once

// A scripted install flow for the installs the user asks for: admissions answered in order from a script, a
// switch for the session question, the dialog port it is handed, and an install task that answers a set result or
// panics. Records "admit", "attempt <version>" and "spawn" in order; its state is a real one under its own lock.

#include <atomic>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/app/update_install/flow_port.hpp"

namespace vq_test {

namespace ui = desktop_core::app::update_install;

class FakeInstallFlow final : public ui::InstallFlowPort, public ui::SessionPort {
 public:
  using Admission = std::expected<desktop_core::util::version::Version, ui::Refusal>;

  FakeInstallFlow(desktop_core::app::RuntimeHandle runtime, std::shared_ptr<desktop_core::app::windows::DialogPort> dialogs)
      : runtime_(std::move(runtime)), dialogs_(std::move(dialogs)) {}

  ui::LockedFlowState lock_state() override { return ui::LockedFlowState(std::unique_lock(state_mutex_), state_); }
  // The script's first answer, taken; the last one stays for every later admission.
  Admission admit_install() override;
  ui::SessionPort& session() override { return *this; }
  bool is_translation_on() override { return translation_on.load(); }
  boost::asio::awaitable<void> pause_for_install() override { co_return; }
  void hand_back() override {}
  std::shared_ptr<desktop_core::app::windows::DialogPort> dialog_port() override { return dialogs_; }
  std::string language() override { return "de"; }
  const desktop_core::app::RuntimeHandle& runtime() const override { return runtime_; }
  std::shared_ptr<desktop_core::app::lifecycle::ExitWatch> user_attempt(
      const desktop_core::util::version::Version& version) override;
  desktop_core::rt::JoinHandle<ui::InstallResult> spawn_install(
      std::shared_ptr<desktop_core::app::lifecycle::ExitWatch> attempt) override;

  // Replaces the admission script; any thread.
  void script(std::deque<Admission> admissions);
  std::vector<std::string> calls() const;

  std::atomic<bool> translation_on{false};
  std::atomic<ui::InstallResult> install_result{ui::InstallResult::started};
  std::atomic<bool> install_panics{false};

 private:
  desktop_core::app::RuntimeHandle runtime_;
  std::shared_ptr<desktop_core::app::windows::DialogPort> dialogs_;
  std::mutex state_mutex_;
  ui::InstallFlowState state_;  // guarded by state_mutex_
  mutable std::mutex mutex_;
  std::deque<Admission> admissions_;  // guarded by mutex_
  std::vector<std::string> calls_;    // guarded by mutex_
};

}  // namespace vq_test
