#include "core/app/app.hpp"

namespace desktop_core::app {

namespace {
constexpr std::uint8_t kLoopEnded = static_cast<std::uint8_t>(lifecycle::ExitCause::loop_ended);
}

bool AppState::bind_install_flow(std::shared_ptr<update_install::InstallFlow> flow) {
  std::lock_guard guard(install_lock_);
  if (install_flow_) return false;
  install_flow_ = std::move(flow);
  return true;
}

std::shared_ptr<update_install::InstallFlow> AppState::install_flow() const {
  std::lock_guard guard(install_lock_);
  return install_flow_;
}

App App::make(ServiceSet services) { return App(std::make_shared<AppState>(std::move(services))); }

NoteAnswer App::note_exit_request(ExitRequest& request, std::uint8_t cause, ExitWait wait, bool session) {
  if (request.handed_over) return {NoteOutcome::absorbed, nullptr};
  if (request.session_ending) {
    request.handed_over = true;
    request.companion_mark = true;
    return {NoteOutcome::session_ended, nullptr};
  }
  if (request.watch) {
    if (request.cause == 255) request.cause = cause;
    // An installer not yet started must not start once the session ends.
    if (cause == kLoopEnded && session) (void)request.watch->close_gate();
    return {NoteOutcome::joined, request.watch};
  }
  if (wait.kind == ExitWait::Kind::none) {
    request.handed_over = true;
    request.companion_mark = true;
    return {NoteOutcome::handed_over, nullptr};
  }
  std::optional<rt::Instant> deadline;
  if (wait.kind == ExitWait::Kind::until) deadline = wait.deadline;
  request.watch = lifecycle::ExitWatch::create(cause, deadline);
  return {NoteOutcome::created, request.watch};
}

}  // namespace desktop_core::app
