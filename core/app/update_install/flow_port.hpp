#pragma once

// The install flow as the installs the user asks for see it: its state under one lock, its admission, the
// session question, the dialog port with its language and the install task. The dashboard's install button and
// the tray's install entry reach it through confirm_then_install (confirm.hpp). The flow itself (flow.hpp)
// implements this port; a process without one hands in the null flow, which admits nothing.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/app/app.hpp"
#include "core/app/lifecycle/exit_watch.hpp"
#include "core/app/update_install/install_result.hpp"
#include "core/app/windows/dialogs.hpp"
#include "core/rt/spawn.hpp"
#include "core/util/version.hpp"

namespace desktop_core::app::update_install {

inline constexpr std::string_view kLogTarget = "desktop_core::app::update_install";

// Why the admission refused an install. store_busy (the launch state is being written) is a passing answer,
// never a result: the callers count it as held.
enum class Refusal : std::uint8_t { not_ready = 1, held = 4, store_busy = 255 };

// The flow's shared state; read and changed only through lock_state, never across an await, a port call, a log
// write or a spawn.
struct InstallFlowState {
  // The attached install attempt: the install under way or about to start; at most one.
  std::shared_ptr<lifecycle::ExitWatch> current;
  // A confirmation dialog of the dashboard or the tray is on screen; one at a time.
  bool dialog_open = false;
  // The exit was handed back to the shell: every later exit request is absorbed and no install starts any more.
  bool handed_back = false;
  // The exit kind of the first exit request that came while an install was under way; 255: none.
  std::uint8_t pending_kind = 255;
  // The outbox owner accepted the report that closes the start's waiting attempt.
  bool report_admitted = false;
  // Set with handed_back; the shell reads it at the loop's end.
  bool finalise_native = false;
  // A user install that stopped after its pause is handing the paused app back: an exit request then goes on at
  // once. Cleared when that install's task ends.
  bool hand_back_pending = false;
};

// The state with its lock held; the lock goes with this object.
class LockedFlowState {
 public:
  LockedFlowState(std::unique_lock<std::mutex> lock, InstallFlowState& state) : lock_(std::move(lock)), state_(&state) {}
  InstallFlowState* operator->() const { return state_; }
  InstallFlowState& operator*() const { return *state_; }

 private:
  std::unique_lock<std::mutex> lock_;
  InstallFlowState* state_;
};

// The app's session as an install sees it.
class SessionPort {
 public:
  virtual ~SessionPort() = default;
  // Whether a translation session runs: an install then needs the user's confirmation.
  virtual bool is_translation_on() = 0;
  // Ends the translation session and pauses the app's services before an install.
  virtual boost::asio::awaitable<void> pause_for_install() = 0;
  // Gives the paused app back after an install that stopped. Blocks: run on the blocking pool.
  virtual void hand_back() = 0;
};

// Shared (std::shared_ptr) by the dashboard, the tray and every install task; thread-safe.
class InstallFlowPort {
 public:
  virtual ~InstallFlowPort() = default;

  virtual LockedFlowState lock_state() = 0;
  // The ready version, or why no install may start now. Reads only: no state changes, no lock of the flow held.
  virtual std::expected<util::version::Version, Refusal> admit_install() = 0;
  virtual SessionPort& session() = 0;
  // The dialog port the confirmation is shown through, and the user's language for its texts (read at each call).
  virtual std::shared_ptr<windows::DialogPort> dialog_port() = 0;
  virtual std::string language() = 0;
  // The runtime whose blocking pool shows the confirmation.
  virtual const RuntimeHandle& runtime() const = 0;
  // A new install attempt of the running app for `version` (an install the user asked for: exit kind 255, the
  // version preset, so that its run admits nothing again), not yet attached.
  virtual std::shared_ptr<lifecycle::ExitWatch> user_attempt(const util::version::Version& version) = 0;
  // Starts the install task for `attempt`, which the caller attached as `current`, and answers at once with its
  // handle; the task ends with the install's end code.
  virtual rt::JoinHandle<InstallResult> spawn_install(std::shared_ptr<lifecycle::ExitWatch> attempt) = 0;

  // No install flow in this process: every admission answers not_ready.
  static std::shared_ptr<InstallFlowPort> null_object();
};

// A refusal byte refined: 1 (not_ready) and 4 (held) become 3 (busy) while an attempt is attached or the exit
// was handed back; every other byte, 255 among them, comes back as it is. Takes the state lock.
std::uint8_t refine_refusal(InstallFlowPort& flow, std::uint8_t refusal);

// A refusal as the dashboard and the tray report it: store_busy counts as held, then refined as above.
InstallResult refine_refusal(InstallFlowPort& flow, Refusal refusal);

}  // namespace desktop_core::app::update_install
