/*
 * Decides whether this process may run the clean-up and joins the shell's services to what the
 * clean-up expects. The runner asks its factory for a port and hands it to the pass, which calls
 * run_pass with the inputs it holds. cleanup_port goes through the latch, the elevation and the
 * installed path in that order, and builds the port only when none of them refuses.
 */
#include "shell/wiring/cleanup_port.hpp"

#include <future>

#include "core/app/electron_cleanup/run/pass.hpp"
#include "core/app/windows/link_rules.hpp"
#include "core/log/log.hpp"
#include "core/updater/nsis/path_form.hpp"
#include "shell/startup/sequence.hpp"

namespace velquarin_desktop_lib::wiring {

namespace {

namespace cleanup = desktop_core::app::electron_cleanup;
namespace win = desktop_core::app::windows;

void not_in_this_process(std::string_view reason) {
  VQ_INFO(startup::kWiringTarget, "electron cleanup: not in this process", {"reason", reason});
}

}  // namespace

CleanupPortLatch& process_cleanup_latch() {
  static CleanupPortLatch latch;
  return latch;
}

std::shared_ptr<const cleanup::CleanupPort> cleanup_port(CleanupPortLatch& latch, const std::string& running_exe,
                                                         import_env::CleanupServices services, CleanupPortHost host) {
  if (!latch.take()) return nullptr;
  // A missing function and an empty answer both count as unknown, and unknown refuses just as
  // elevated does.
  const std::optional<bool> elevated = host.elevated ? host.elevated() : std::nullopt;
  if (!elevated) {
    not_in_this_process("elevation_unknown");
    return nullptr;
  }
  if (*elevated) {
    not_in_this_process("elevated");
    return nullptr;
  }
  // `host.location` is dereferenced here, so it must not be null.
  auto installed = autostart::installed_app_path(running_exe, *host.location);
  if (!installed) {
    not_in_this_process(autostart::reason_name(installed.error()));
    return nullptr;
  }
  import_env::CleanupPortParts parts;
  parts.installed_exe = std::move(*installed);
  parts.registry = std::move(host.registry);
  parts.links = std::move(host.links);
  parts.roots = std::move(host.roots);
  parts.services = std::move(services);
  return std::make_shared<const import_env::CleanupOsPort>(std::move(parts));
}

std::uint8_t NativeConfirmDialog::confirm(std::string_view title, std::string_view message, std::string_view first,
                                          std::string_view second) {
  switch (dialogs_->confirm_tristate(title, message, first, second)) {
    case win::ConfirmAnswer::yes: return 1;
    case win::ConfirmAnswer::no: return 0;
    case win::ConfirmAnswer::not_shown: break;
  }
  if (closing_ && closing_()) {
    // Nothing fulfils this promise, and it stays alive in the blocked frame, so neither a value
    // nor a broken promise can end the wait.
    std::promise<void> never;
    never.get_future().wait();
  }
  return 2;
}

bool WindowLinkOpener::open(std::uint8_t kind, std::string_view link) {
  // The cast does not check the number: callers must pass the kind as the value of a LinkRule.
  const auto rule = static_cast<win::LinkRule>(kind);
  const auto admitted = win::match_link_rule(rule, link);
  // What is opened is the link that the rule gave back, not the caller's text; without a match the
  // opener is not called.
  return admitted && links_->open_window_link(rule, *admitted);
}

CleanupPass cleanup_pass(CleanupPassInputs inputs) {
  return [inputs = std::move(inputs)](const desktop_core::app::electron_cleanup::CleanupPort& port) {
    // The reporter gets its own copy of the service handle, apart from the inputs that the closure
    // holds.
    const auto analytics = inputs.analytics;
    (void)desktop_core::app::electron_cleanup::run::run_pass(
        inputs.data_dir, inputs.import, port,
        [analytics](const desktop_core::app::electron_cleanup::run::CleanupReport& report) {
          return analytics->report_electron_cleanup(report);
        },
        desktop_core::updater::nsis::posix_form());
  };
}

void CleanupRunner::run_pass() {
  // The factory is asked before `pass_` is looked at, so a latch it takes is used up even without
  // a pass.
  const auto port = factory_();
  if (port && pass_) pass_(*port);
}

}  // namespace velquarin_desktop_lib::wiring
