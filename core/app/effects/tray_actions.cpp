/*
 * Carries out clicks on the tray menu, for the normal menu and for safe mode. TrayActions holds
 * one handler, which either switches on the item or passes its text id to the safe-mode function.
 * Quick actions call a port directly, while those that ask the user or wait are spawned as
 * coroutines and put their dialogs on the blocking pool. Both menus share the update check:
 * spawn_operation starts it and run_update_check turns its outcome into a dialog, a page or an
 * install. An atomic flag keeps safe mode to one check at a time.
 */
#include "core/app/effects/tray_actions.hpp"

#include <fmt/format.h>

#include "core/app/effects/effects.hpp"
#include "core/app/update_install/confirm.hpp"
#include "core/i18n/lookup.hpp"
#include "core/log/log.hpp"

namespace desktop_core::app::effects::tray_actions {

namespace {

using update_install::InstallResult;
using Kind = TrayCheckOutcome::Kind;

constexpr std::string_view kGeneric = "desktop.update.error.generic";

// Both questions answer false, which the callers take as a refusal, so without dialogs nothing is
// opened or installed.
class NullTrayDialogs final : public TrayDialogs {
 public:
  void show_update_result(std::string_view, std::string_view) override {}
  bool ask_manual(std::string_view, std::string_view) override { return false; }
  bool confirm_install(std::string_view) override { return false; }
};

class PortTrayDialogs final : public TrayDialogs {
 public:
  explicit PortTrayDialogs(util::service::Service<windows::DialogPort> dialogs) : dialogs_(std::move(dialogs)) {}
  void show_update_result(std::string_view language, std::string_view text_key) override {
    dialogs_->inform(i18n::lookup(language, "desktop.title"), i18n::lookup(language, text_key));
  }
  bool ask_manual(std::string_view language, std::string_view version) override {
    const std::string message = i18n::lookup_and_fill(language, "desktop.update_phase_manual", {{"version", version}});
    return update_install::show_install_dialog(*dialogs_, language, update_install::InstallDialog::download_offer,
                                               message);
  }
  bool confirm_install(std::string_view language) override {
    return update_install::show_install_dialog(*dialogs_, language,
                                               update_install::InstallDialog::confirmation_idle);
  }

 private:
  util::service::Service<windows::DialogPort> dialogs_;
};

class NullFollowUp final : public FollowUpPort {
 public:
  void follow_up(std::uint8_t, const std::string&) override {}
};

class PageOpener final : public FollowUpPort {
 public:
  explicit PageOpener(std::function<void(std::uint8_t, const std::string&)> open) : open_(std::move(open)) {}
  void follow_up(std::uint8_t value, const std::string& target) override {
    // An empty function is accepted here, and the follow-up then does nothing.
    if (open_) open_(value, target);
  }

 private:
  std::function<void(std::uint8_t, const std::string&)> open_;
};

class NullOperations final : public OperationPort {
 public:
  // No check to offer: spawn_operation sees the empty answer and ends the click there.
  std::optional<TrayCheck> update_check() override { return std::nullopt; }
};

// A flag clearer held by the operation's frame, so a cut operation clears it too.
struct CheckRunning {
  std::shared_ptr<std::atomic<bool>> flag;
  CheckRunning(std::shared_ptr<std::atomic<bool>> f) : flag(std::move(f)) {}
  // Moving empties the source's flag pointer, so only the last holder clears the flag. The clearer
  // is moved into checked_body's parameter and again into its frame; without this, the first
  // temporary to die would mark the check as finished while it still runs.
  CheckRunning(CheckRunning&& other) noexcept : flag(std::move(other.flag)) {}
  CheckRunning(const CheckRunning&) = delete;
  ~CheckRunning() {
    if (flag) flag->store(false);
  }
};

// Offers a version to fetch by hand. Both parameters are references and must outlive the waits
// here; run_update_check keeps them in its own frame.
asio::awaitable<void> manual(const ClickContext& context, const TrayVersion& version) {
  // The job captures copies, since it runs on a pool thread and must not depend on this
  // coroutine's frame.
  auto ask = [dialogs = context.dialogs, language = context.language, text = version_text(version)] {
    return dialogs->ask_manual(language, text);
  };
  const auto accepted = co_await rt::spawn_blocking(*context.pool, std::move(ask));
  // The first test covers a job that gave no answer, the second a user who said no. Either way no
  // page opens.
  if (!accepted || !*accepted) co_return;
  context.follow_up->follow_up(1, context.target);
}

// Asks first, then installs. The caller must have checked that install_flow is set, because it is
// used here without a test.
asio::awaitable<void> safe_mode_install(const ClickContext& context) {
  auto confirm = [dialogs = context.dialogs, language = context.language] {
    return dialogs->confirm_install(language);
  };
  const auto confirmed = co_await rt::spawn_blocking(*context.pool, std::move(confirm));
  if (!confirmed || !*confirmed) co_return;
  const InstallResult outcome = co_await context.install_flow->install();
  VQ_INFO(kLogTarget, "updater: the safe-mode install ended", {"code", update_install::result_name(outcome)});
  // Four outcomes end with the generic error text. After started, declined or busy no further
  // dialog appears.
  switch (outcome) {
    case InstallResult::not_ready:
    case InstallResult::held:
    case InstallResult::changed:
    case InstallResult::failed: co_await show_update_result(context, kGeneric); break;
    case InstallResult::started:
    case InstallResult::declined:
    case InstallResult::busy: break;
  }
}

// The clearer is taken by value just to live as long as this coroutine's frame: the flag drops
// when the whole check is over, including its dialogs and any install, not when the version lookup
// returns.
asio::awaitable<void> checked_body(ClickContext context, TrayCheck check, CheckRunning running) {
  static_cast<void>(running);
  co_await run_update_check(std::move(context), std::move(check));
}

}  // namespace

asio::awaitable<void> show_update_result(const ClickContext& context, std::string_view text_key) {
  // The key is copied into a string because a view might not outlive the caller's text while the
  // job waits for a pool thread.
  auto show = [dialogs = context.dialogs, language = context.language, key = std::string(text_key)] {
    dialogs->show_update_result(language, key);
  };
  // A failed dialog is logged and goes no further, so the calling coroutine ends normally.
  const std::optional<rt::TaskEnd> failed = co_await context.pool->run(std::move(show));
  if (failed) VQ_WARN(kLogTarget, "the update result dialog failed");
}

std::shared_ptr<TrayDialogs> TrayDialogs::null_object() {
  return util::service::shared_null<TrayDialogs, NullTrayDialogs>();
}
std::shared_ptr<TrayDialogs> TrayDialogs::over(util::service::Service<windows::DialogPort> dialogs) {
  return std::make_shared<PortTrayDialogs>(std::move(dialogs));
}
std::shared_ptr<FollowUpPort> FollowUpPort::null_object() {
  return util::service::shared_null<FollowUpPort, NullFollowUp>();
}
std::shared_ptr<FollowUpPort> FollowUpPort::page_opener(std::function<void(std::uint8_t, const std::string&)> open) {
  return std::make_shared<PageOpener>(std::move(open));
}
std::shared_ptr<OperationPort> OperationPort::null_object() {
  return util::service::shared_null<OperationPort, NullOperations>();
}

std::string version_text(const TrayVersion& version) {
  return fmt::format("{}.{}.{}", version.major, version.minor, version.patch);
}

// Runs the check as its own task, then answers the user according to the outcome. Each outcome
// leads to a dialog: a result text, the manual offer or the install confirmation.
asio::awaitable<void> run_update_check(ClickContext context, TrayCheck check) {
  const std::optional<TrayCheckOutcome> answer =
      co_await run_operation("update check", context.runtime, check());
  // A check that panicked or was cancelled gives no answer and is treated as failed, so the user
  // sees the generic error instead of silence.
  const TrayCheckOutcome outcome = answer.value_or(TrayCheckOutcome{Kind::failed, {}});
  switch (outcome.kind) {
    case Kind::up_to_date: co_await show_update_result(context, "desktop.update_phase_up_to_date"); break;
    case Kind::updater_unavailable: co_await show_update_result(context, "desktop.update.error.updater_unavailable"); break;
    case Kind::failed: co_await show_update_result(context, kGeneric); break;
    case Kind::ready:
      // Without an install flow to install it, a ready update is offered as one to install by hand: ending
      // without a word would leave the user's click unanswered.
      if (context.install_allowed && context.install_flow) {
        co_await safe_mode_install(context);
      } else {
        co_await manual(context, outcome.version);
      }
      break;
    case Kind::manual: co_await manual(context, outcome.version); break;
  }
}

// Starts the check in the background and answers its join handle, or an empty handle when there is
// no updater.
rt::JoinHandle<void> spawn_operation(ClickContext context) {
  std::optional<TrayCheck> check = context.operations->update_check();
  if (!check) {
    VQ_DEBUG("desktop_core::app::null", "no updater in this build; the tray click does nothing");
    // No clearer exists yet on this path, so the flag is reset by hand; otherwise every later
    // safe-mode click would be dropped as a repeat.
    if (context.check_running) context.check_running->store(false);
    return {};
  }
  // The executor and the flag are copied out before the context is moved. Function arguments have
  // no fixed order of evaluation, so reading context.runtime inside the spawn call could hit a
  // context already moved from.
  const rt::Executor runtime = context.runtime;
  CheckRunning running(context.check_running);
  return rt::spawn(runtime, checked_body(std::move(context), std::move(*check), std::move(running)),
                   effect_note("update check"));
}

SafeModeTrayContext SafeModeTrayContext::create(ClickContext handles) {
  return SafeModeTrayContext{std::move(handles), std::make_shared<std::atomic<bool>>(false)};
}

rt::JoinHandle<void> SafeModeTrayContext::check_for_updates() const {
  // Test and set in one atomic step: the first click gets false and goes on, a second one during
  // the check gets true and is dropped. From here on spawn_operation is responsible for clearing
  // the flag.
  if (check_flag->exchange(true)) {
    VQ_DEBUG(kLogTarget, "updater: safe mode's check is under way; the click is dropped");
    return {};
  }
  // Works on a copy, so the stored handles keep their own settings for the next click.
  ClickContext context = handles;
  context.install_allowed = true;
  context.check_running = check_flag;
  return spawn_operation(std::move(context));
}

namespace {

// Arms the retry on the blocking pool and asks for the exit only once that succeeded. If arming
// fails or answers false, the process stays up in safe mode.
asio::awaitable<void> retry_then_exit(ClickContext context, SafeModeClickPorts ports) {
  auto arm = ports.arm_retry;
  const auto armed = co_await rt::spawn_blocking(*context.pool, std::move(arm));
  if (!armed || !*armed) {
    VQ_WARN(kLogTarget, "safe-mode retry could not be armed; staying in safe mode");
    co_return;
  }
  if (ports.exit_request) ports.exit_request(2);
}

}  // namespace

void on_safe_mode_click(const SafeModeTrayContext& context, const SafeModeClickPorts& ports, std::string_view item) {
  run_effect("tray menu", [&] {
    if (item == "tray:check-updates") {
      (void)context.check_for_updates();
    } else if (item == "tray:download" || item == "tray:download-installer") {
      if (ports.open_page) ports.open_page(1, context.handles.language);
    } else if (item == "tray:support") {
      if (ports.open_page) ports.open_page(2, context.handles.language);
    } else if (item == "tray:quit") {
      if (ports.exit_request) ports.exit_request(0);
    } else if (item == "tray:retry") {
      // Arming needs both the function and a pool to run it on. With either missing, the exit with
      // code 2 is requested at once, without arming.
      if (ports.arm_retry && context.handles.pool) {
        rt::spawn(context.handles.runtime, retry_then_exit(context.handles, ports), effect_note("tray menu"));
      } else if (ports.exit_request) {
        ports.exit_request(2);
      }
    } else {
      VQ_DEBUG(kLogTarget, "a tray item without a safe-mode action");
    }
  });
}

namespace {

using i18n::TrayItemId;
using UpdaterTag = i18n::UpdaterTrayStatus::Tag;

// Never running, so a toggle takes the start branch, where start does nothing; the stop question
// is not reached.
class NullServer final : public ServerPort {
 public:
  bool is_running() override { return false; }
  bool would_interrupt_session() override { return false; }
  void start() override {}
  asio::awaitable<void> stop() override { co_return; }
};

class NullUpdaterTray final : public UpdaterTrayPort {
 public:
  i18n::UpdaterTrayStatus status() override { return {}; }
  void start() override {}
  // Answers not_ready, so a restart that tries to install first still goes on to its plain exit
  // request.
  asio::awaitable<InstallResult> tray_install(std::uint8_t) override { co_return InstallResult::not_ready; }
};

void open_page(const NormalClickPorts& ports, std::uint8_t kind) {
  if (ports.open_page) ports.open_page(kind, ports.tray_model ? ports.tray_model().language : std::string("en"));
}

void exit_request(const NormalClickPorts& ports, std::uint8_t kind) {
  if (ports.exit_request) ports.exit_request(kind);
}

// Starts a stopped server at once, but stops a running one only after the user agrees. The ports
// are taken by value because the coroutine outlives the click that spawned it.
asio::awaitable<void> toggle(NormalClickPorts ports) {
  if (!ports.server->is_running()) {
    // The menu that was clicked may be older than the state: judge the click by the state.
    if (ports.tray_model && ports.tray_model().worker_unavailable) {
      VQ_DEBUG(kLogTarget, "a stale toggle under a lock starts nothing");
      co_return;
    }
    ports.server->start();
    co_return;
  }
  // Read before the question is asked, so the dialog's wording reflects the sessions at the time
  // of the click, not at the time of the answer.
  const bool interrupts = ports.server->would_interrupt_session();
  std::string language = ports.tray_model ? ports.tray_model().language : std::string("en");
  auto ask = [dialogs = ports.dialogs, language = std::move(language), interrupts] {
    return windows::ask_interrupt(*dialogs, language, interrupts);
  };
  const auto confirmed = co_await rt::spawn_blocking(*ports.check.pool, std::move(ask));
  // No answer at all is kept apart from a no: it is logged, and the server keeps running in both
  // cases.
  if (!confirmed) {
    VQ_WARN(kLogTarget, "the session confirmation failed; nothing stopped");
    co_return;
  }
  if (!*confirmed) co_return;
  // Run as a named operation, so a stop that throws or is cancelled is logged under "tray stop"
  // and does not escape this coroutine.
  co_await run_operation_void("tray stop", ports.check.runtime, ports.server->stop());
}

asio::awaitable<void> tray_install(NormalClickPorts ports) {
  const InstallResult outcome = co_await ports.updater->tray_install(0);
  VQ_INFO(kLogTarget, "updater: the tray's install ended", {"code", update_install::result_name(outcome)});
}

// Tries the install before restarting. Any outcome but started falls through to the ordinary
// restart, so a refused or failed install does not swallow the user's request.
asio::awaitable<void> restart_with_install(NormalClickPorts ports) {
  const InstallResult outcome = co_await ports.updater->tray_install(1);
  // Started: the install flow owns the exit now.
  if (outcome == InstallResult::started) co_return;
  VQ_INFO(kLogTarget, "updater: nothing was installed; restarting", {"code", update_install::result_name(outcome)});
  exit_request(ports, 1);
}

// The click's meaning follows the updater's current status, not the label the menu showed: idle or
// error starts it, ready installs, manual opens the page.
void update_click(const NormalClickPorts& ports) {
  switch (ports.updater->status().tag) {
    case UpdaterTag::idle:
    case UpdaterTag::error: ports.updater->start(); break;
    case UpdaterTag::checking:
    case UpdaterTag::downloading:
      VQ_DEBUG(kLogTarget, "updater: a check or a download is under way; the click waits");
      break;
    case UpdaterTag::ready:
      rt::spawn(ports.check.runtime, tray_install(ports), effect_note("tray menu"));
      break;
    case UpdaterTag::manual: open_page(ports, 1); break;
  }
}

void restart_click(const NormalClickPorts& ports) {
  // Only a ready update takes the detour through the install; in every other status the exit with
  // code 1 is requested directly.
  if (ports.updater->status().tag == UpdaterTag::ready) {
    rt::spawn(ports.check.runtime, restart_with_install(ports), effect_note("tray menu"));
    return;
  }
  exit_request(ports, 1);
}

void normal_click(const NormalClickPorts& ports, TrayItemId item) {
  switch (item) {
    case TrayItemId::status:
    case TrayItemId::separator:
    case TrayItemId::retry: break;  // retry is safe mode's item; a normal menu never shows it
    case TrayItemId::open:
      if (ports.open_dashboard) ports.open_dashboard(2);
      break;
    case TrayItemId::toggle:
      // The stop question runs on the pool, which toggle uses without a test, so the whole item is
      // skipped when there is none.
      if (ports.check.pool) rt::spawn(ports.check.runtime, toggle(ports), effect_note("tray menu"));
      break;
    case TrayItemId::update: update_click(ports); break;
    case TrayItemId::download:
    case TrayItemId::download_installer: open_page(ports, 1); break;
    case TrayItemId::quit: exit_request(ports, 0); break;
    case TrayItemId::restart: restart_click(ports); break;
    case TrayItemId::check_updates: {
      ClickContext context = ports.check;
      // The language is read anew for each click, so the check's dialogs and the page it may open
      // follow a changed setting.
      context.language = ports.tray_model ? ports.tray_model().language : std::string("en");
      context.target = context.language;
      // With installs off, run_update_check offers a ready version by hand, just like a manual
      // one.
      context.install_allowed = false;
      (void)spawn_operation(std::move(context));
      break;
    }
    case TrayItemId::support: open_page(ports, 2); break;
  }
}

}  // namespace

std::shared_ptr<ServerPort> ServerPort::null_object() { return util::service::shared_null<ServerPort, NullServer>(); }

std::shared_ptr<UpdaterTrayPort> UpdaterTrayPort::null_object() {
  return util::service::shared_null<UpdaterTrayPort, NullUpdaterTray>();
}

TrayActions TrayActions::normal(NormalClickPorts ports) {
  TrayActions actions;
  // The handler owns the ports, so they live as long as this object or any copy of its handler.
  actions.handler_ = [ports = std::move(ports)](TrayItemId item) { normal_click(ports, item); };
  return actions;
}

TrayActions TrayActions::safe_mode(SafeModeTrayContext context, SafeModeClickPorts ports) {
  TrayActions actions;
  actions.handler_ = [context = std::move(context), ports = std::move(ports)](TrayItemId item) {
    // Safe mode matches on text ids, so the item is converted first. An id it has no branch for is
    // only logged.
    on_safe_mode_click(context, ports, i18n::id_text(item));
  };
  return actions;
}

void TrayActions::on_click(TrayItemId item) const {
  // Catches what fails during the click itself. Spawned coroutines run outside this guard and
  // carry their own note.
  run_effect("tray menu", [&] {
    if (handler_) handler_(item);
  });
}

}  // namespace desktop_core::app::effects::tray_actions
