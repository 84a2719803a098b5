#pragma once

// The core assembly of a normal start: builds and starts every core service in a fixed order, registering each
// part with the lifecycle as a named teardown the moment it exists, so that a start that fails or is dropped
// before its hand-over is unwound part by part. It never hands the start over itself.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/app/app.hpp"
#include "core/app/assembly/ports.hpp"
#include "core/app/assembly/tasks.hpp"
#include "core/app/assembly/worker_slot.hpp"
#include "core/app/effects/effects.hpp"
#include "core/app/electron_cleanup/run.hpp"
#include "core/app/housekeeping.hpp"
#include "core/app/lifecycle/lifecycle.hpp"
#include "core/app/shutdown/shutdown.hpp"
#include "core/app/windows/dialogs.hpp"
#include "core/app/windows/window_state.hpp"
#include "core/bridge/bridges/bridge_set.hpp"
#include "core/net/endpoints.hpp"
#include "core/net/http/port.hpp"
#include "core/rt/clock.hpp"
#include "core/rt/spawn.hpp"
#include "core/store/config_store.hpp"
#include "core/store/data_protection.hpp"
#include "core/store/secrets.hpp"
#include "core/util/ids.hpp"
#include "core/util/service.hpp"

namespace desktop_core::app::assembly {

namespace asio = boost::asio;

struct CleanupInputs {
  std::shared_ptr<electron_cleanup::run::PassRunner> port;
  ThreadStarter start_thread = detached_thread_starter();
};

// Builds the bridge set from its inputs (the shell wiring's factory makes the Bridges).
using BridgeFactory =
    std::move_only_function<std::shared_ptr<bridge::bridges::BridgeSet>(bridge::bridges::BridgeInputs)>;

// Starts the resume detector on the runtime and answers its task.
using WakeStarter = std::move_only_function<rt::JoinHandle<void>(const rt::Executor&)>;

// Registers a callback that the UI runs once the tray is shown (at once when it is shown already).
using TrayShownRegistration = std::function<void(std::function<void()>)>;

// Turns a language code stored in uiLang (or none) and the system locale into the UI language.
using LanguageResolver = std::function<std::string(std::optional<std::string_view>, std::string_view)>;
// The translations' choice (i18n::resolve_language) as a resolver.
std::string resolve_ui_language(std::optional<std::string_view> stored, std::string_view locale);

// The record the wiring moves into the assembly.
struct AssemblyInputs {
  std::shared_ptr<lifecycle::Lifecycle> lifecycle;
  // With a null blocking pool the blocking jobs run inline on the assembly's task; a real supervisor needs a pool,
  // since it must not be started from a runtime thread.
  RuntimeHandle runtime;
  std::filesystem::path generation_dir;
  std::filesystem::path data_dir;
  std::shared_ptr<const store::config_store::WallClock> clock;
  std::shared_ptr<rt::Clock> monotonic = rt::steady_clock();  // the teardowns' waits
  std::shared_ptr<const util::ids::RandomSource> random;
  util::service::Service<VaultOpener> vault_opener;
  std::string vault_service;
  std::string vault_record;  // the record id the secrets store keeps beside the service name
  std::shared_ptr<store::data_protection::DataProtector> protector;
  FingerprintFactory fingerprint_factory;
  std::shared_ptr<tracker::LaunchTracker> tracker;
  // The launch state's publication watch (1 once published); the late sweep and the clean-up wait for it.
  std::optional<rt::WatchReceiver<std::uint8_t>> launch_published;
  std::string system_locale;
  LanguageResolver resolve_language = resolve_ui_language;
  std::string app_version;
  util::service::Service<effects::UiPort> ui;
  TrayShownRegistration when_tray_shown;  // empty: the tray never reports, so the launch is never marked started
  util::service::Service<effects::NoticeBackend> notices;
  util::service::Service<windows::DialogPort> dialogs;
  // The shell's opener of the dashboard's links.
  util::service::Service<windows::LinkOpener> links;
  // The shell's start-at-login port; the install flow the dashboard's install goes through; the reader of the
  // speech usage. Their null objects: no login item, nothing admitted, nothing to read.
  util::service::Service<windows::LoginItemPort> login_item;
  util::service::Service<update_install::InstallFlowPort> install_flow;
  util::service::Service<windows::UsageProvider> usage;
  // The texts of the windows' dialogs and the confirmation before a stop that would interrupt a session.
  windows::TextLookup lookup = windows::translated;
  windows::ConfirmStep confirm = windows::ask_interrupt;
  util::service::Service<UpdaterHost> updater;
  util::service::Service<AnalyticsClient> analytics;
  // Settles the update attempt (reporting through the analytics outbox it was bound with); none settles nothing.
  AttemptSettler settle;
  WakeStarter wake;
  std::optional<WorkerLaunch> worker_launch;
  std::optional<CleanupInputs> cleanup;
  BridgeFactory bridges;  // empty, or answering null: no bridges in this build
  // Handed to the bridge set; null: endpoints with no hosts and no secrets.
  std::shared_ptr<const net::CloudEndpoints> endpoints;
  util::service::Service<net::http::HttpPort> http;
};

struct AssemblyError {
  enum class Kind : std::uint8_t { store, no_device_id, fingerprint, task };
  Kind kind = Kind::task;
  std::optional<store::config_store::ConfigStoreError> store_error;  // store
  std::uint8_t fingerprint_code = 0;                                 // fingerprint

  // 0 to 9 the store's own code, 10 no device id, 11 fingerprint, 12 task.
  std::uint8_t code() const;
  std::string display() const;
};

// The assembled core: the app handle and every part the assembly built. Inner callbacks hold it weakly.
struct AssembledCore {
  App app;
  std::shared_ptr<effects::Effects> effects;
  std::shared_ptr<effects::StateSource> state;
  std::shared_ptr<WorkerSlot> worker;
  std::shared_ptr<WorkerPort> worker_port;
  util::service::Service<UpdaterHost> updater;
  rt::AbortHandle phase_refresh;
  rt::AbortHandle late_sweep;
  std::optional<rt::AbortHandle> electron_cleanup;
  rt::AbortHandle wake;
  std::shared_ptr<store::config_store::ConfigStore> config;
  std::shared_ptr<store::secrets::SecretStore> secrets;
  std::shared_ptr<bridge::identity::FingerprintSource> fingerprint;
  std::shared_ptr<SetupProgress> setup_progress;
  util::service::Service<bridge::bridges::BridgeSet> bridges;
  util::service::Service<AnalyticsClient> analytics;
  util::service::Service<VaultOpener> vault_opener;
  util::service::Service<windows::DialogPort> dialogs;
  std::string device_id;
  // Behind the shell's core host; also the exit's intro flag write.
  std::shared_ptr<windows::WindowState> windows;

  // What the exit stops: the updater tasks and the detector as followers, then the named steps.
  shutdown::FullTarget shutdown_target() const;
};

// Registers a part of the start with the lifecycle (DEBUG "a start part registered" with teardown).
void register_part(lifecycle::Lifecycle& lifecycle, lifecycle::Teardown teardown);

// The lifecycle as the analytics' begin sees it: each teardown it registers is a drain part of the start.
class PartRegistry final : public analytics::TeardownRegistry {
 public:
  // `lifecycle` must outlive this.
  explicit PartRegistry(lifecycle::Lifecycle& lifecycle) : lifecycle_(lifecycle) {}
  void register_drain(std::string_view name, analytics::DrainTeardown teardown) override;

 private:
  lifecycle::Lifecycle& lifecycle_;
};

// The configuration store's opening as the analytics name it: reset when it started with the defaults or
// quarantined a copy, restored when it used the backup, else ok.
analytics::ConfigState config_outcome(const store::config_store::OpenOutcome& outcome);

// What the normal start's begin is given: the device (its id text exactly as held and the cohort bucket of it)
// and the start facts (the tracker's launch id and unstable streak, the streak known only with a launch id; mode
// normal; the configuration outcome).
analytics::Device analytics_device(std::string device_id);
analytics::StartFacts normal_start_facts(const tracker::LaunchTracker* tracker, analytics::ConfigState config);

// Registers the drain teardown "attempt-record" over a completion cell, then spawns the settlement (at `now_ms`)
// whose end marks the cell done. A settlement that panics or is cancelled answers nothing settled.
rt::JoinHandle<SettleOutcome> spawn_attempt_record(lifecycle::Lifecycle& lifecycle, std::shared_ptr<rt::Clock> clock,
                                                   const RuntimeHandle& runtime, AttemptSettler settle,
                                                   std::shared_ptr<tracker::LaunchTracker> tracker,
                                                   std::string version, std::uint64_t now_ms);

asio::awaitable<std::expected<std::shared_ptr<AssembledCore>, AssemblyError>> assemble(AssemblyInputs inputs);

}  // namespace desktop_core::app::assembly
