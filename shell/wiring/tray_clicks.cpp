/*
 * Connects the tray's clicks to the worker, the updater and the install flow. Small adapters turn
 * the core's services into the ports that the tray actions expect, and one object serves both as
 * the update entries and as the source of update checks. The install flow arrives through a slot
 * that can be filled after the tray is built; until then an install answers not_ready. The last
 * function gathers all of this, with the caller's callbacks, into the normal start's actions.
 */
#include "shell/wiring/tray_clicks.hpp"

#include <utility>

#include "build_settings.hpp"
#include "core/app/update_install/confirm.hpp"
#include "core/i18n/lookup.hpp"
#include "core/rt/spawn.hpp"

namespace velquarin_desktop_lib::wiring {

namespace ta = desktop_core::app::effects::tray_actions;
namespace i18n = desktop_core::i18n;
namespace ui = desktop_core::ui;
namespace ui_install = desktop_core::app::update_install;
namespace asio = boost::asio;
namespace um = desktop_core::updater::machine;

namespace {

// Narrows the worker port to what the tray's server entries need. It shares ownership, so the port
// lives as long as the actions that use it.
class CoreServer final : public ta::ServerPort {
 public:
  explicit CoreServer(std::shared_ptr<as::WorkerPort> worker) : worker_(std::move(worker)) {}
  bool is_running() override { return worker_->is_up(); }
  // One active session is enough to count as an interruption.
  bool would_interrupt_session() override { return worker_->active_sessions() > 0; }
  // The result of the start is dropped, because the tray's port has no way to return it.
  void start() override { (void)worker_->start(); }
  asio::awaitable<void> stop() override { return worker_->stop(); }

 private:
  std::shared_ptr<as::WorkerPort> worker_;
};

i18n::UpdaterTrayStatus::Tag tray_tag(ui::windows_export::UpdateSummary::Phase phase) {
  using Phase = ui::windows_export::UpdateSummary::Phase;
  using Tag = i18n::UpdaterTrayStatus::Tag;
  // With no default label, a compiler can warn when a new phase lacks a case. A value outside the
  // enumeration falls through to the error tag below.
  switch (phase) {
    case Phase::idle: return Tag::idle;
    case Phase::checking: return Tag::checking;
    case Phase::downloading: return Tag::downloading;
    case Phase::ready: return Tag::ready;
    case Phase::manual: return Tag::manual;
    case Phase::error: return Tag::error;
  }
  return Tag::error;
}

ta::TrayVersion tray_version(const desktop_core::util::version::Version& version) {
  return {version.major, version.minor, version.patch};
}

// A check the tray asked for, by the check's own reply: one that could not run (before the updater is bound, after
// its close) failed, whatever the status left by an earlier check says.
asio::awaitable<ta::TrayCheckOutcome> tray_check(desktop_core::util::service::Service<as::UpdaterHost> updater) {
  const um::CheckReply reply = co_await updater->port()->check();
  using Kind = ta::TrayCheckOutcome::Kind;
  using Reply = um::CheckReply::Kind;
  ta::TrayCheckOutcome outcome;
  switch (reply.kind) {
    case Reply::up_to_date: outcome.kind = Kind::up_to_date; break;
    case Reply::unavailable: outcome.kind = Kind::updater_unavailable; break;
    case Reply::ready: outcome.kind = Kind::ready; break;
    case Reply::manual: outcome.kind = Kind::manual; break;
    case Reply::failed: outcome.kind = Kind::failed; break;
  }
  // Only these two outcomes carry a version; for the others it keeps its default.
  if (outcome.kind == Kind::ready || outcome.kind == Kind::manual) outcome.version = tray_version(reply.version);
  co_return outcome;
}

asio::awaitable<ui_install::InstallResult> not_ready_now() { co_return ui_install::InstallResult::not_ready; }

// The tray's update entries over the updater host and the install flow's slot.
class HostTray final : public ta::UpdaterTrayPort, public ta::OperationPort {
 public:
  HostTray(desktop_core::util::service::Service<as::UpdaterHost> updater, desktop_core::rt::Executor runtime,
           std::shared_ptr<TrayFlowSlot> install_flow)
      : updater_(std::move(updater)), runtime_(std::move(runtime)), install_flow_(std::move(install_flow)) {}

  i18n::UpdaterTrayStatus status() override {
    const ui::windows_export::UpdateSummary summary = updater_->dashboard_summary();
    // An unsupported updater gives the default status, so its phase, percentage and version are
    // not looked at.
    if (!summary.updates_supported) return {};
    return {tray_tag(summary.phase), summary.percent, summary.version};
  }
  void start() override {
    if (!updater_->supported()) return;
    // Spawned and not awaited: the click returns at once, and the check's result is not reported
    // from here. The note names the check if the task panics.
    desktop_core::rt::spawn(runtime_, updater_->check(true), {ta::kLogTarget, "updater: the tray's check panicked"});
  }
  // The restart entry (1) installs without asking: the user asked for the restart that the install brings.
  asio::awaitable<ui_install::InstallResult> tray_install(std::uint8_t asked_by) override {
    // Only the value 1 counts as confirmed; any other source goes through the confirmation step.
    return tray_install_entry(*install_flow_, asked_by == 1);
  }
  std::optional<ta::TrayCheck> update_check() override {
    // No check is offered when the updater is unsupported, so the caller must test the optional.
    if (!updater_->supported()) return std::nullopt;
    // Captures the updater service and not `this`, so the check can outlive this object.
    return ta::TrayCheck([updater = updater_] { return tray_check(updater); });
  }

 private:
  desktop_core::util::service::Service<as::UpdaterHost> updater_;
  desktop_core::rt::Executor runtime_;
  std::shared_ptr<TrayFlowSlot> install_flow_;
};

}  // namespace

bool TrayFlowSlot::fill(std::shared_ptr<ui_install::InstallFlowPort> flow) {
  // A null flow is refused before the lock and doesn't use up the slot, so a real one can still be
  // filled in later.
  if (!flow) return false;
  std::lock_guard guard(mutex_);
  // The first flow stays for the slot's life; a later one is refused and the caller learns it from
  // the false.
  if (flow_) return false;
  flow_ = std::move(flow);
  return true;
}

std::shared_ptr<ui_install::InstallFlowPort> TrayFlowSlot::flow() const {
  std::lock_guard guard(mutex_);
  return flow_;
}

asio::awaitable<ui_install::InstallResult> tray_install_entry(const TrayFlowSlot& slot, bool confirmed) {
  // Not a coroutine itself: the slot is read during the call, and the returned awaitable owns the
  // flow, so the slot reference need not outlive the call. A flow filled in after this point is
  // seen only by the next click.
  std::shared_ptr<ui_install::InstallFlowPort> flow = slot.flow();
  if (!flow) return not_ready_now();
  return ui_install::confirm_then_install(std::move(flow), confirmed);
}

// Kind 1 is the download page in the given language and kind 2 the support mail link, which
// ignores the language. Any other kind has no page.
std::optional<std::string> tray_page(std::uint8_t kind, const std::string& language) {
  if (kind == 1) return desktop_core::i18n::download_url(language);
  if (kind == 2) return std::string(build_settings::kSupportMailLink);
  return std::nullopt;
}

TrayUpdater tray_updater(desktop_core::util::service::Service<as::UpdaterHost> updater,
                         desktop_core::rt::Executor runtime, std::shared_ptr<TrayFlowSlot> install_flow) {
  // HostTray dereferences its slot without a check, so one must exist. A slot made here is empty
  // and reaches the caller in the result, to be filled later.
  if (!install_flow) install_flow = std::make_shared<TrayFlowSlot>();
  auto tray = std::make_shared<HostTray>(std::move(updater), std::move(runtime), install_flow);
  // The same object is returned in both roles, so the entries and the checks share one updater.
  // The slot is moved only now because the line above still had to copy it.
  return TrayUpdater{tray, tray, std::move(install_flow)};
}

ta::TrayActions normal_tray_actions(const as::AssembledCore& core, NormalTrayInputs inputs) {
  ta::NormalClickPorts ports;
  const desktop_core::app::RuntimeHandle& runtime = core.app.services().runtime;
  ports.check.runtime = runtime.executor;
  ports.check.pool = runtime.blocking;
  TrayUpdater tray = tray_updater(core.updater, runtime.executor, std::move(inputs.install_flow));
  ports.check.operations = std::move(tray.operations);
  ports.updater = std::move(tray.entries);
  // Captures the state pointer and not `core`, which is only a reference for this call. Without a
  // state the tray gets a default model.
  ports.tray_model = [state = core.state] { return state ? state->tray_model() : desktop_core::i18n::TrayModel{}; };
  ports.open_dashboard = std::move(inputs.open_dashboard);
  // Without a worker port the server port stays unset.
  if (core.worker_port) ports.server = std::make_shared<CoreServer>(core.worker_port);
  ports.dialogs = core.dialogs;
  ports.check.dialogs = ta::TrayDialogs::over(core.dialogs);
  // Copies the page opener, so it must come before the next line moves it away; swapped, the
  // follow-up would get a moved-from function.
  ports.check.follow_up = ta::FollowUpPort::page_opener(inputs.open_page);
  ports.open_page = std::move(inputs.open_page);
  ports.exit_request = std::move(inputs.exit_request);
  return ta::TrayActions::normal(std::move(ports));
}

}  // namespace velquarin_desktop_lib::wiring
