/*
 * Carries a normal start from its WiringContext to an assembled core and on to the shell.
 * wire_core registers the failed-start teardown, builds the cloud clients, fills the assembly's
 * inputs and awaits it; a failure offers its reason to the record shared with that teardown and
 * returns a StartError. A success only parks the core host and the install flow in the HostSlots.
 * finish_start_handoff must therefore run after it: it takes both out again and either puts them
 * into service or lets them go.
 */
#include "shell/wiring/wire_core.hpp"

#include <utility>

#include "core/app/shutdown/shutdown.hpp"
#include "core/app/wake.hpp"
#include "core/bridge/bridges/bridges.hpp"
#include "core/bridge/translate/stream/translate_bridge.hpp"
#include "core/i18n/languages.hpp"
#include "core/log/log.hpp"
#include "core/rt/spawn.hpp"
#include "core/util/ids.hpp"
#include "core/worker/process_linux.hpp"
#include "shell/startup_builders.hpp"
#include "shell/wiring/device_identity.hpp"
#include "shell/wiring/wall_clock.hpp"

namespace velquarin_desktop_lib::wiring {
namespace {

namespace rt = desktop_core::rt;
namespace lc = desktop_core::app::lifecycle;
namespace sd = desktop_core::app::shutdown;
namespace bridges = desktop_core::bridge::bridges;
namespace identity = desktop_core::bridge::identity;
using desktop_core::app::App;

const rt::PanicNote kPostStartNote{kLogTarget, "the post-start task panicked"};

}  // namespace

void HostSlots::set_install_flow(std::shared_ptr<desktop_core::app::update_install::InstallFlow> flow) {
  // Declared outside the locked block so the replaced flow is released after the mutex is: a
  // destructor that came back to this slot would otherwise deadlock.
  std::shared_ptr<desktop_core::app::update_install::InstallFlow> old;
  {
    std::lock_guard guard(install_lock_);
    old = std::exchange(install_flow_, std::move(flow));
  }
}

std::shared_ptr<desktop_core::app::update_install::InstallFlow> HostSlots::take_install_flow() {
  std::lock_guard guard(install_lock_);
  // Leaves the slot null, so a flow has one taker and a second call gets null until another is
  // set.
  return std::exchange(install_flow_, nullptr);
}

bool AppCell::set(App app) {
  std::lock_guard guard(mutex_);
  if (app_) return false;
  app_.emplace(std::move(app));
  return true;
}

std::optional<App> AppCell::get() const {
  std::lock_guard guard(mutex_);
  // Hands out a copy, so callers use the app without holding the cell's lock.
  return app_;
}

std::string resolve_locale(const AppCell& cell, std::string_view system_locale) {
  // An app without a language source counts like an empty cell: both fall through to the system
  // locale.
  if (auto app = cell.get(); app && app->services().language) return app->services().language();
  return std::string(desktop_core::i18n::resolve_language(std::nullopt, system_locale));
}

FailedStart failed_start_of(const as::AssemblyError& error) {
  switch (error.kind) {
    case as::AssemblyError::Kind::store: return FailedStart::store;
    case as::AssemblyError::Kind::no_device_id: return FailedStart::device_id;
    case as::AssemblyError::Kind::fingerprint: return FailedStart::fingerprint;
    case as::AssemblyError::Kind::task: return FailedStart::task;
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new kind is not mapped.
  return FailedStart::task;
}

asio::awaitable<WireOutcome> wire_core(std::string generation_id, std::shared_ptr<const WiringContext> context,
                                       std::shared_ptr<desktop_core::app::tracker::LaunchTracker> tracker,
                                       std::shared_ptr<lc::Lifecycle> lifecycle, ClientBuilder client_builder) {
  // The reference stays valid across the co_await below because the coroutine's frame owns
  // `context`, which is taken by value.
  const WiringContext& ctx = *context;

  // 1-3. The recorder of a failed start and its teardown, registered before anything can fail.
  std::shared_ptr<const StartRecorder> recorder;
  // Without analytics settings the recorder stays null and no failed-start teardown is registered,
  // though the reasons below are still offered.
  if (const auto settings = build_analytics_settings(ctx.analytics, ctx.data_dir)) {
    auto made = std::make_shared<StartRecorder>();
    made->data_path = settings->data_dir;
    if (tracker) {
      made->launch_id = tracker->launch_id();
      made->unstable_streak = tracker->unstable_streak();
    }
    made->write = ctx.root_outbox;
    recorder = std::move(made);
  }
  const desktop_core::app::RuntimeHandle runtime = ctx.runtime;
  // The teardown holds this same object, which is why it can be registered now and still see a
  // reason offered further down.
  auto reason = std::make_shared<FailedStartReason>();
  if (recorder) lifecycle->register_teardown(launch_record_teardown(runtime, ctx.clock, reason, recorder));

  // 4. The cloud client.
  std::optional<CloudClients> clients;
  // A missing builder and a builder that answers none end the same way, as a start without a
  // transport.
  if (client_builder) clients = client_builder();
  if (!clients) {
    reason->offer(FailedStart::transport);
    co_return std::unexpected(startup::StartError::of(startup::StartError::Case::NoTransport));
  }

  // 5-6. The device identity source and the generation directory.
  as::FingerprintFactory fingerprints = [](std::function<std::optional<std::string>()> stored)
      -> std::expected<std::shared_ptr<identity::FingerprintSource>, std::uint8_t> {
    // Creating the source reports no error, so the error side of the result is never used here.
    return std::make_shared<DeviceIdentitySource>(std::move(stored));
  };
  // A generation id of "g1" gives <data_dir>/gen/g1; the worker's analytics buffer is placed in
  // the same directory.
  const std::filesystem::path generation_dir = ctx.data_dir / "gen" / generation_id;

  // 7. The analytics port over the generation's outbox file; the assembly begins it.
  std::shared_ptr<desktop_core::analytics::AnalyticsPort> analytics =
      build_outbox(ctx.analytics, generation_dir, ctx.data_dir, ctx.bridge_state, runtime, ctx.clock);

  // 8. The app cell and the clean-up's runner, whose removal window speaks the language the cell resolves and whose
  // reports go to the analytics port the assembly gets.
  auto cell = std::make_shared<AppCell>();
  const std::string locale = desktop_core::i18n::system_locale();
  std::optional<as::CleanupInputs> cleanup;
  if (ctx.cleanup_builder) {
    // The runner can be built before there is an app: its language source reads the cell at each
    // call, so it switches to the app's language once the cell is set. `analytics` must be passed
    // here, before it is moved into the inputs.
    auto runner = ctx.cleanup_builder([cell, locale] { return resolve_locale(*cell, locale); }, analytics);
    // A builder that answers null leaves `cleanup` empty, the same as having no builder.
    if (runner) cleanup.emplace(as::CleanupInputs{std::move(runner)});
  }

  // 9. The real updater's schedule.
  if (ctx.spawn_updater_schedule) ctx.spawn_updater_schedule();

  // 10-11. Everything else the assembly takes.
  auto wall = std::make_shared<const WallClock>();
  as::AssemblyInputs in;
  in.lifecycle = lifecycle;
  in.runtime = runtime;
  in.generation_dir = generation_dir;
  in.data_dir = ctx.data_dir;
  in.clock = wall;
  in.monotonic = ctx.clock;
  in.random = std::make_shared<const desktop_core::util::ids::OsRandom>();
  in.vault_opener = vault_opener(ctx.vault, generation_id);
  in.vault_service = ctx.vault ? ctx.vault->service() : desktop_core::store::os_vault::release_service_name();
  in.vault_record = generation_id;
  in.protector = ctx.protector;
  in.fingerprint_factory = std::move(fingerprints);
  in.tracker = tracker;
  in.system_locale = locale;
  in.app_version = std::string(kAppVersionText);
  in.ui = ctx.ui;
  // Adapts a callback that takes a flag to one that takes none: `shown` runs only for true, and a
  // false is dropped. Without the registration the input keeps its default.
  if (ctx.on_tray_created) {
    in.when_tray_shown = [created = ctx.on_tray_created](std::function<void()> shown) {
      created([shown = std::move(shown)](bool up) {
        if (up) shown();
      });
    };
  }
  in.notices = ctx.notices;
  in.dialogs = ctx.dialogs;
  in.links = ctx.links;
  in.login_item = ctx.login_item;
  in.updater = ctx.updater;
  // An ended attempt of an earlier process is reported into the root outbox while the analytics are on.
  {
    // Built again because the first settings ended with their if block. With settings the sink
    // gets false and the root outbox, without them true and no outbox.
    const auto settings = build_analytics_settings(ctx.analytics, ctx.data_dir);
    in.settle = as::reporting_settler(
        as::StartReportSink{!settings, settings ? as::root_outbox_of(*settings) : nullptr});
  }
  in.analytics = std::move(analytics);
  // The clocks are captured as shared owners, so the function can still be called after this
  // coroutine's frame is gone.
  in.wake = [wall, clock = ctx.clock](const rt::Executor& executor) {
    return desktop_core::app::wake::WakePort(wall, clock).spawn(executor, desktop_core::app::wake::ResumeHooks::null_object());
  };
  if (ctx.worker_launch) {
    auto settings = std::make_shared<WorkerSettings>();
    settings->launch = *ctx.worker_launch;
    // Without a logs directory the worker runs with its log off: a log never costs the local server.
    settings->logs_dir = ctx.logs_dir.value_or(std::filesystem::path());
    // Without an analytics client the endpoint and the secret keep their defaults, while the
    // buffer path below is set either way.
    if (const AnalyticsClient* client = ctx.analytics.client()) {
      settings->analytics_endpoint = client->base_address;
      settings->analytics_secret = client->app_secret;
    }
    settings->analytics_buffer = generation_dir / kAnalyticsBufferFile;
    settings->app_version = std::string(kAppVersionText);
    settings->env = desktop_core::worker::process::capture_env();
    settings->fixed_extension_rules = true;
    SupervisorHost host;
    host.blocking = runtime.blocking;
    host.clock = ctx.clock;
    host.processes = ctx.processes ? ctx.processes : desktop_core::worker::process_linux::linux_process_port();
    host.port_probe = ctx.port_probe;
    in.worker_launch = supervisor_launch(std::move(settings), std::move(host));
  }
  in.cleanup = std::move(cleanup);
  in.endpoints = std::move(clients->endpoints);
  in.http = std::move(clients->http);
  in.bridges = [relay_dialer = std::move(clients->relay_dialer)](bridges::BridgeInputs inputs)
      -> std::shared_ptr<bridges::BridgeSet> {
    desktop_core::bridge::bridges::CloudBridges cloud;
    // Must come before the return below, which moves `inputs` away; the translate member needs its
    // endpoints, HTTP port and clock first.
    cloud.translate = std::make_shared<desktop_core::bridge::translate::stream::TranslateMember>(
        desktop_core::bridge::translate::stream::TranslateServices{inputs.endpoints, inputs.http, inputs.monotonic});
    return desktop_core::bridge::bridges::Bridges::make(std::move(inputs), std::move(cloud), {},
                                                        desktop_core::bridge::relay::session::dial_with(relay_dialer));
  };

  // 12. The assembly.
  auto assembling = as::assemble(std::move(in));
  auto assembled = co_await std::move(assembling);

  // 13. Its outcome.
  if (!assembled) {
    // The analytics of this build never begin before the assembly answers, so the reason is always offered.
    reason->offer(failed_start_of(assembled.error()));
    // The store's own text with its I/O source, so that the line names the file and why it failed.
    const as::AssemblyError& failure = assembled.error();
    std::string cause = failure.store_error ? failure.store_error->with_source() : failure.display();
    co_return std::unexpected(startup::StartError::normal_start(failure.code(), std::move(cause)));
  }
  std::shared_ptr<as::AssembledCore> core = std::move(*assembled);
  // From here on the clean-up's language source answers from the app; it is set before the tray
  // handler and the host are given the core.
  cell->set(core->app);
  if (ctx.set_tray_click_handler) ctx.set_tray_click_handler(core);
  // The host is only pending: finish_start_handoff attaches or clears it, so a start that is not
  // handed over never puts it into service.
  ctx.slots->core_link->pending.set(std::make_shared<CoreHost>(core->windows));
  if (auto flow = core->app.state().install_flow()) ctx.slots->set_install_flow(std::move(flow));
  WiredCore wired{core->app, core, sd::make_runner(ctx.clock, core->shutdown_target())};
  co_return std::move(wired);
}

void finish_start_handoff(const WiringContext& context, bool handed_over) {
  // Taken whether or not the start was handed over, so the slot does not keep a flow from a start
  // that ended early.
  auto flow = context.slots->take_install_flow();
  if (handed_over && flow) {
    // The tray's install entry reaches the same flow from now on.
    context.slots->tray_flow->fill(flow);
    if (context.exit_adapter) {
      desktop_core::app::update_install::bind(*context.exit_adapter, std::move(flow));
    } else {
      VQ_DEBUG(kLogTarget, "no exit wrapper in this process; the install flow stays unattached");
    }
  }
  // Drops what this function still holds of the flow before the core link is touched. For a start
  // not handed over, this is where the reference taken from the slot ends.
  flow.reset();
  windows::commands::CoreLink& link = *context.slots->core_link;
  if (!handed_over) {
    link.pending.clear();
    return;
  }
  // When nothing attaches, the shell hears no_core instead of core_serves and no post-start task
  // is spawned, even though the start was handed over.
  if (!link.attach()) {
    if (context.no_core) context.no_core();
    return;
  }
  if (context.core_serves) context.core_serves();
  if (auto host = link.core_host()) {
    // Spawned after core_serves, and not awaited, so a slow login item sync does not hold up the
    // hand-off.
    rt::spawn(context.runtime.executor, run_post_start(std::move(host)), kPostStartNote);
  }
}

// Takes the host by value: the coroutine's frame then keeps it alive until the sync has ended,
// whatever the core link does meanwhile.
asio::awaitable<void> run_post_start(std::shared_ptr<CoreHost> host) {
  auto sync = host->sync_login_item();
  co_await std::move(sync);
}

}  // namespace velquarin_desktop_lib::wiring
