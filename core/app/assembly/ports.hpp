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
#include "core/json/value.hpp"
#include "core/rt/watch.hpp"
#include "core/store/os_vault.hpp"

namespace desktop_core::app::lifecycle {
class Lifecycle;
}

namespace desktop_core::app::assembly {

namespace asio = boost::asio;

// What the updater is bound with once the core exists.
struct UpdaterBinding {
  std::function<void(const effects::NoticeRequest&)> notice;
  std::function<std::string()> language;  // read at each call
  std::uint8_t cohort = 0;
};

// The updater host; a build without updater hands in a null updater whose operations finish at once.
class UpdaterHost : public shutdown::UpdaterPort {
 public:
  // The start-time sweep of stale update candidates.
  virtual asio::awaitable<void> sweep_at_start() = 0;
  // The sweep of the updater's leftovers with a pass byte (the late sweep passes 1); logs its own outcome.
  virtual asio::awaitable<void> sweep(std::uint8_t pass) = 0;
  virtual void bind(UpdaterBinding binding) = 0;
  // A receiver of the published phase byte; its sender goes with the updater.
  virtual rt::WatchReceiver<std::uint8_t> status_receiver() = 0;
  virtual bool supported() const = 0;
  // The dashboard summary, copied from the published state under the updater's read lock. This default is the
  // null updater's answer: idle, not supported, not checked.
  virtual ui::windows_export::UpdateSummary dashboard_summary() const;
  // A check; `user_asked` marks one the user asked for. Ends when the updater has dealt with the request, also when
  // it refuses it; its result reaches the dashboard through the summary. This default is the null updater's: it
  // ends at once.
  virtual asio::awaitable<void> request_check(bool user_asked);
  // The updater of a build or process without one: every operation finishes at once with nothing, its phase
  // never changes and it is not supported.
  static std::shared_ptr<UpdaterHost> null_object();
};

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
