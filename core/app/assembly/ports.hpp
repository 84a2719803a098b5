#pragma once

// The services of neighbouring parts that the core assembly takes as inputs: the updater host, the analytics
// port, the factory of the machine fingerprint source and the credential vault opener. Their owners implement
// them; tests hand in fakes. The bridge set and the fingerprint source are declared with the bridges
// (core/bridge/bridges/bridge_set.hpp, core/bridge/identity/fingerprint_reader.hpp).

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/app/effects/effects.hpp"
#include "core/app/shutdown/ports.hpp"
#include "core/app/windows/state_builder.hpp"
#include "core/bridge/identity/fingerprint_reader.hpp"
#include "core/i18n/tray_update_state.hpp"
#include "core/json/value.hpp"
#include "core/rt/watch.hpp"
#include "core/store/os_vault.hpp"
#include "core/updater/machine/port.hpp"
#include "core/updater/machine/status.hpp"
#include "core/util/service.hpp"

namespace desktop_core::app::lifecycle {
class Lifecycle;
}

namespace desktop_core::app::assembly {

namespace asio = boost::asio;

// What the updater is bound with once the core exists.
struct UpdaterBinding {
  // Shows the updater's notice in the language handed over with it.
  std::function<void(const effects::NoticeRequest&, const std::string& language)> notice;
  std::function<std::string()> language;  // read at each call
  std::uint8_t cohort = 0;
};

// The updater as the assembly, the dashboard, the tray and the exit hold it. Its one implementation is the
// adapter over the updater's port (over_port); tests hand in fakes.
class UpdaterHost : public shutdown::UpdaterPort {
 public:
  // The start-time sweep of stale update candidates and leftovers.
  virtual asio::awaitable<void> sweep_at_start() = 0;
  // The sweep of the updater's leftovers with a pass byte (the late sweep passes 1); logs its own outcome.
  virtual asio::awaitable<void> sweep(std::uint8_t pass) = 0;
  virtual void bind(UpdaterBinding binding) = 0;
  // A receiver of the published status that has seen the current value; its sender goes with the updater.
  virtual rt::WatchReceiver<updater::machine::UpdaterStatus> status_receiver() = 0;
  // The dashboard's summary of the published status.
  virtual ui::windows_export::UpdateSummary dashboard_summary() const = 0;
  // A check; `user_asked` marks one the user asked for. Ends when the updater has dealt with the request, also when
  // it refuses it; its result reaches the dashboard through the summary.
  virtual asio::awaitable<void> check(bool user_asked) = 0;

  // The updater's port itself, which the install flow takes its candidate from; the null port by default.
  virtual util::service::Service<updater::machine::UpdaterPort> port() const { return {}; }

  // Whether this installation updates itself, read from the summary.
  bool supported() const { return dashboard_summary().updates_supported; }

  // The host over an updater's port.
  static std::shared_ptr<UpdaterHost> over_port(util::service::Service<updater::machine::UpdaterPort> port);
  // The host over the null port: not supported, idle, every operation finishes at once with nothing.
  static std::shared_ptr<UpdaterHost> null_object();
};

// The tray's update state of a summary (the version as "major.minor.patch").
i18n::TrayUpdateState tray_update_of(const ui::windows_export::UpdateSummary& summary);

// The analytics port as the assembly holds it: begun once with this launch's device and facts, then handed to the
// effects, the app's services and the exit. Its null object is the inert client of a process without analytics.
using AnalyticsClient = analytics::AnalyticsPort;

// Builds the fingerprint source with a reader of the stored fingerprintV1; the error is the factory's code.
using FingerprintFactory =
    std::move_only_function<std::expected<std::shared_ptr<bridge::identity::FingerprintSource>, std::uint8_t>(
        std::function<std::optional<std::string>()> stored)>;

class VaultOpener {
 public:
  virtual ~VaultOpener() = default;
  // Opens the credential vault; blocks.
  virtual std::expected<store::os_vault::OsVault, store::os_vault::OpenError> open() = 0;
  // No vault: the secrets store's plaintext fallback.
  static std::shared_ptr<VaultOpener> null_object();
};

}  // namespace desktop_core::app::assembly
