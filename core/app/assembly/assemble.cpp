/*
 * Builds the running core in one coroutine, from the configuration store through device id,
 * analytics, updater, secrets and worker to the app handle. Parts register their teardown with the
 * lifecycle as they are made, so a start that stops half-way can be unwound. Blocking work goes
 * through blocking_job, and a step that cannot go on ends the start with an AssemblyError. The
 * order carries meaning: the device id comes before the analytics and the bridges, and the
 * worker's hooks before its start. A refused worker token does not end the start; the later steps
 * then work with a slot that has no worker.
 */
#include "core/app/assembly/assemble.hpp"

#include "core/app/assembly/install_flow.hpp"

#include <exception>

#include <boost/asio/this_coro.hpp>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/analytics/event_id.hpp"
#include "core/analytics/health/start.hpp"
#include "core/app/assembly/tasks.hpp"
#include "core/app/assembly/usage_provider.hpp"
#include "core/app/effects/event_table.hpp"
#include "core/app/tracker.hpp"
#include "core/i18n/languages.hpp"
#include "core/i18n/tray_texts.hpp"
#include "core/log/log.hpp"
#include "core/rt/blocking.hpp"
#include "core/util/version.hpp"

namespace desktop_core::app::assembly {

namespace cs = store::config_store;
namespace ls = store::launch_state;
using effects::NoticeRequest;

namespace {

const rt::PanicNote kTaskNote{kLogTarget, "an assembly task panicked"};

// Whether the assembly's task was cut (an exit overtook the start): it then goes no further.
asio::awaitable<bool> was_cut() {
  co_return (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
}

// A blocking job of the assembly: on the pool when there is one, else inline; none when it panicked or was
// cancelled, or when the assembly was cut before or while it ran. A cut leaves the job running, so it owns
// everything it uses.
template <class F, class R = std::invoke_result_t<F&>>
asio::awaitable<std::optional<R>> blocking_job(const RuntimeHandle& runtime, F fn) {
  // Asked before the job is handed over, so a cut assembly starts no further work.
  if (co_await was_cut()) co_return std::nullopt;
  if (runtime.blocking) {
    auto done = co_await rt::spawn_blocking(*runtime.blocking, std::move(fn));
    // The job may have finished although the assembly was cut meanwhile; its result is then
    // dropped, so that the caller stops instead of building on it.
    if (!done || co_await was_cut()) co_return std::nullopt;
    co_return std::move(*done);
  }
  // Without a pool the job runs on the calling thread and holds it until done. An exception
  // becomes an empty answer here, so callers handle both ways alike.
  try {
    co_return fn();
  } catch (...) {
    co_return std::nullopt;
  }
}

// Returns a copy made while the guard is held; the guard is gone before the caller resolves the
// language.
std::optional<std::string> stored_ui_lang(const cs::ConfigStore& store) {
  auto guard = store.lock();
  return guard.document().ui_lang;
}

// Reads the store anew on each call, so callbacks that go through here follow a changed setting
// without being wired again.
std::string ui_language(const cs::ConfigStore& store, const std::string& locale, const LanguageResolver& resolve) {
  const std::optional<std::string> stored = stored_ui_lang(store);
  if (stored) return resolve(std::string_view(*stored), locale);
  return resolve(std::nullopt, locale);
}

void show_notice(effects::NoticeBackend& notices, const NoticeRequest& request, const std::string& language) {
  effects::run_effect("notice", [&] { notices.show(request, language); });
}

// Tests the same three signs that config_outcome turns into reset or restored. A sign added to one
// belongs in the other too, or the user's notice and the reported start fact would disagree.
bool damaged(const cs::OpenOutcome& outcome) {
  return outcome.started_with_defaults || outcome.quarantined_copy || outcome.restored_from_backup;
}

i18n::ServerStatus server_status(sv::WorkerStatus status) {
  switch (status) {
    case sv::WorkerStatus::running: return i18n::ServerStatus::running;
    case sv::WorkerStatus::stopped: return i18n::ServerStatus::stopped;
    case sv::WorkerStatus::error: return i18n::ServerStatus::failed;
  }
  // Reached by a value outside the enum; the switch has no default, so compilers can warn when a
  // new status is left out.
  return i18n::ServerStatus::failed;
}

// The effects' state source: the tray model and the worker status pair from the stores, the slot and the updater.
class CoreState final : public effects::StateSource {
 public:
  CoreState(std::string locale, LanguageResolver resolve, std::shared_ptr<cs::ConfigStore> config,
            std::shared_ptr<const WorkerSlot> worker, util::service::Service<UpdaterHost> updater)
      : locale_(std::move(locale)),
        resolve_(std::move(resolve)),
        config_(std::move(config)),
        worker_(std::move(worker)),
        updater_(std::move(updater)) {}

  // Puts the model together from fresh reads of the configuration, the updater and the worker
  // slot. Language and update state are filled in before update_label, which is made from both.
  i18n::TrayModel tray_model() override {
    i18n::TrayModel model;
    model.language = ui_language(*config_, locale_, resolve_);
    const ui::windows_export::UpdateSummary updates = updater_->dashboard_summary();
    model.updates_supported = updates.updates_supported;
    model.update = tray_update_of(updates);
    model.update_label = i18n::tray_update_menu_label(model.language, model.update);
    // No worker in this process: failed and unavailable together, so the red tray and the failed line agree.
    model.worker_unavailable = effects::no_worker(worker_->form);
    model.server = server_status(worker_state().status);
    // Sessions are counted by a supervisor; with another form of slot the field keeps its default.
    if (worker_->form == WorkerSlotForm::Supervisor && worker_->supervisor) {
      model.active_sessions = worker_->supervisor->active_sessions();
    }
    return model;
  }

  // The form is asked before the slot's own status, so that a process without a worker shows the
  // fixed no-worker pair. tray_model goes through here as well, which keeps the tray and the
  // status pair in step.
  sv::StatusPair worker_state() override {
    if (effects::no_worker(worker_->form)) return effects::no_worker_state();
    return worker_->status();
  }

 private:
  std::string locale_;
  LanguageResolver resolve_;
  std::shared_ptr<cs::ConfigStore> config_;
  std::shared_ptr<const WorkerSlot> worker_;
  util::service::Service<UpdaterHost> updater_;
};

// Runs the settler as a blocking job and answers a default SettleOutcome when the settler or the
// tracker is missing or the job yields nothing, so a failed settlement looks to the caller like
// one with nothing to tell.
asio::awaitable<SettleOutcome> settle_job(RuntimeHandle runtime, AttemptSettler settle,
                                          std::shared_ptr<tracker::LaunchTracker> tracker, std::string version,
                                          std::uint64_t now_ms, rt::WatchSender<std::uint8_t> done) {
  // The cell's sender goes with this frame, so a settlement that panics or is cut still ends the teardown's wait.
  rt::WatchSender<std::uint8_t> cell = std::move(done);
  SettleOutcome outcome;
  if (settle && tracker) {
    // The job owns its captures because it can outlive this frame after a cut. The lambda is not
    // mutable, so a settler held by value would be const inside it; behind the shared pointer it
    // can be called even if its call operator is not const.
    auto job = [settle = std::make_shared<AttemptSettler>(std::move(settle)), tracker, version, now_ms] {
      return (*settle)(*tracker, version, now_ms);
    };
    auto answer = co_await blocking_job(runtime, std::move(job));
    if (answer) outcome = std::move(*answer);
  }
  // Sent whether or not there was an outcome: the teardown waits for the end of the settlement,
  // not for its success.
  cell.send(1);
  co_return outcome;
}

}  // namespace

void register_part(lifecycle::Lifecycle& lifecycle, lifecycle::Teardown teardown) {
  VQ_DEBUG(kLogTarget, "a start part registered", {"teardown", teardown.name});
  lifecycle.register_teardown(std::move(teardown));
}

// Adapts the analytics' registry interface to the lifecycle, so that the analytics can register a
// drain without knowing the lifecycle's types.
void PartRegistry::register_drain(std::string_view name, analytics::DrainTeardown teardown) {
  register_part(lifecycle_, lifecycle::Teardown::make_drain(name, std::move(teardown)));
}

// A reset outranks a restore: with quarantined_copy and restored_from_backup both set, the answer
// is reset.
analytics::ConfigState config_outcome(const cs::OpenOutcome& outcome) {
  if (outcome.started_with_defaults || outcome.quarantined_copy) return analytics::ConfigState::reset;
  if (outcome.restored_from_backup) return analytics::ConfigState::restored;
  return analytics::ConfigState::ok;
}

// The bucket is computed first because the id is moved into the Device in the next statement;
// after that there would be no id left to compute it from.
analytics::Device analytics_device(std::string device_id) {
  const std::uint8_t bucket = analytics::cohort_bucket(device_id);
  return analytics::Device{std::move(device_id), bucket};
}

// Without a tracker the launch id and both streak fields keep their defaults. A tracker without a
// launch id still passes its streak on, but streak_known is false, so the number must not be read
// as known.
analytics::StartFacts normal_start_facts(const tracker::LaunchTracker* tracker, analytics::ConfigState config) {
  analytics::StartFacts facts;
  facts.mode = analytics::StartMode::normal;
  facts.config = config;
  if (tracker) {
    facts.launch_id = tracker->launch_id();
    facts.streak_known = facts.launch_id.has_value();
    facts.streak = tracker->unstable_streak();
  }
  return facts;
}

std::string resolve_ui_language(std::optional<std::string_view> stored, std::string_view locale) {
  return std::string(i18n::resolve_language(stored, locale));
}

// Store errors give the store's own number and the other kinds 10, 11 and 12. A store error
// numbered 10 to 12 could not be told from those, so the two ranges must stay apart. A store kind
// without its error gives 0.
std::uint8_t AssemblyError::code() const {
  switch (kind) {
    case Kind::store: return store_error ? static_cast<std::uint8_t>(store_error->error) : 0;
    case Kind::no_device_id: return 10;
    case Kind::fingerprint: return 11;
    case Kind::task: return 12;
  }
  return 12;
}

std::string AssemblyError::display() const {
  switch (kind) {
    case Kind::store: return store_error ? store_error->display() : std::string("the configuration store failed");
    case Kind::no_device_id: return "the configuration yielded no device id";
    case Kind::fingerprint: return "the machine fingerprint could not be built";
    case Kind::task: return "a blocking job of the assembly panicked or was cancelled";
  }
  return {};
}

// Copies the core's shared handles into the target, so that the parts stay alive for as long as
// the shutdown holds it, even if the core is released first.
shutdown::FullTarget AssembledCore::shutdown_target() const {
  shutdown::FullTarget target;
  for (const rt::AbortHandle& task : {phase_refresh, late_sweep, wake}) {
    // The handle is captured by value: task refers to an element of the temporary list, which is
    // gone after the loop.
    target.followers.emplace_back([task] { task.abort(); });
  }
  target.updater = updater;
  target.analytics = analytics;
  target.intro_flag = windows;
  target.worker = worker;
  target.bridges = bridges;
  return target;
}

// Registers the teardown before the task is spawned, so an unwind cannot meet a running settlement
// that it does not wait for. The watch starts at 0, and settle_job sends 1 through it at its end.
rt::JoinHandle<SettleOutcome> spawn_attempt_record(lifecycle::Lifecycle& lifecycle, std::shared_ptr<rt::Clock> clock,
                                                   const RuntimeHandle& runtime, AttemptSettler settle,
                                                   std::shared_ptr<tracker::LaunchTracker> tracker,
                                                   std::string version, std::uint64_t now_ms) {
  auto [done_tx, done_rx] = rt::make_watch<std::uint8_t>(0);
  register_part(lifecycle, attempt_record_teardown(std::move(clock), std::move(done_rx)));
  return rt::spawn(runtime.executor,
                   settle_job(runtime, std::move(settle), std::move(tracker), std::move(version), now_ms,
                              std::move(done_tx)),
                   kTaskNote);
}

namespace {

using Answer = std::expected<std::shared_ptr<AssembledCore>, AssemblyError>;

AssemblyError task_error() { return AssemblyError{AssemblyError::Kind::task, std::nullopt, 0}; }
AssemblyError store_error(cs::ConfigStoreError error) {
  return AssemblyError{AssemblyError::Kind::store, std::move(error), 0};
}

}  // namespace

// Runs the numbered steps in order and returns at the first one that cannot go on, leaving what
// was registered so far to the lifecycle. The inputs are taken by value and live in the coroutine
// frame, so they remain valid across the awaits, but the lifecycle is reached by pointer and must
// outlive the call.
asio::awaitable<Answer> assemble(AssemblyInputs in) {
  lifecycle::Lifecycle& life = *in.lifecycle;
  const RuntimeHandle runtime = in.runtime;
  const rt::Executor& executor = runtime.executor;

  // 1. Configuration store.
  // Each job is a named local: a capturing temporary inside the await expression is not destroyed reliably.
  auto open_job = [dir = in.generation_dir, clock = in.clock] { return open_config_store(dir, *clock); };
  auto opened = co_await blocking_job(runtime, std::move(open_job));
  // Two layers are told apart: an empty optional means the job panicked or was cut (a task error),
  // while an error inside it is the store's own and keeps its details.
  if (!opened) co_return std::unexpected(task_error());
  if (!*opened) co_return std::unexpected(store_error(std::move(opened->error())));
  const std::shared_ptr<cs::ConfigStore> config = std::move(**opened);
  register_part(life, lifecycle::Teardown::marker("config"));
  // Captures the store by shared pointer and the rest by copy, because the updater's binding
  // receives this callable and may use it after the coroutine has ended.
  const auto language = [config, locale = in.system_locale, resolve = in.resolve_language] {
    return ui_language(*config, locale, resolve);
  };

  // 2. Recovery notice.
  if (damaged(config->outcome())) {
    show_notice(*in.notices, NoticeRequest{NoticeRequest::Kind::config_recovered, {}, {}}, language());
  }

  // 3. Device id.
  auto device_job = [config, random = in.random] { return cs::ensure_device_id(*config, *random); };
  auto ensured = co_await blocking_job(runtime, std::move(device_job));
  if (!ensured) co_return std::unexpected(task_error());
  if (!*ensured) co_return std::unexpected(store_error(std::move(ensured->error())));
  // The store can succeed and still yield no id. The analytics, the worker inputs and the bridges
  // need one, so the start ends here with code 10.
  if (!**ensured) co_return std::unexpected(AssemblyError{AssemblyError::Kind::no_device_id, std::nullopt, 0});
  // The three dereferences pass the job's optional, the store's expected and the id's own
  // optional, each tested above.
  const std::string device_id = ***ensured;

  // 4. Cohort bucket.
  if (in.tracker) {
    // The job returns true because blocking_job wraps the result in an optional, which cannot hold
    // void.
    auto bucket_job = [tracker = in.tracker, device_id] {
      tracker->set_cohort_bucket(device_id);
      return true;
    };
    auto bucket_set = co_await blocking_job(runtime, std::move(bucket_job));
    if (!bucket_set) co_return std::unexpected(task_error());
  }

  // 5. Update-attempt settlement; the time is read now, not when the job runs.
  auto settlement = spawn_attempt_record(life, in.monotonic, runtime, std::move(in.settle), in.tracker,
                                         in.app_version, in.clock->now_ms());
  SettleOutcome settled;
  // When the settlement task itself fails, settled keeps its defaults and the start goes on; a
  // lost settlement is no reason to refuse the launch.
  if (auto joined = co_await settlement.join(); joined) settled = std::move(*joined);
  if (co_await was_cut()) co_return std::unexpected(task_error());
  // The lowest bit alone decides on the notice: a kind of 3 (binary 11) shows it, a kind of 2
  // (binary 10) does not.
  if ((settled.kind & 1) != 0) {
    show_notice(*in.notices, NoticeRequest{NoticeRequest::Kind::install_failed, {}, {}}, language());
  }

  // 6. Analytics.
  const std::uint8_t cohort = tracker::cohort_bucket_of(device_id);
  {
    // The registry lives in this block and holds a reference to the lifecycle, so begin has to
    // register during the call and must not keep it.
    PartRegistry parts(life);
    in.analytics->begin(parts, analytics_device(device_id),
                        normal_start_facts(in.tracker.get(), config_outcome(config->outcome())),
                        analytics::health::migration_activation_from_profile(config->migrated_from()));
  }

  // 7. Updater.
  register_part(life, updater_teardown(in.updater));
  // The updater's teardown is registered before this wait, so a start cut during the sweep still
  // has it to run.
  co_await in.updater->sweep_at_start();
  // The sweep answers nothing, so a cut that came during it has to be asked for here, before the
  // updater is bound.
  if (co_await was_cut()) co_return std::unexpected(task_error());
  {
    // The callbacks own what they use, the notices directly and the configuration store through
    // language, so that they can be called after this block.
    UpdaterBinding binding;
    binding.notice = [notices = in.notices](const NoticeRequest& request, const std::string& language) {
      show_notice(*notices, request, language);
    };
    binding.language = language;
    binding.cohort = cohort;
    in.updater->bind(std::move(binding));
  }

  // 8. Secrets.
  auto vault_job = [opener = in.vault_opener] { return opener->open(); };
  auto vault = co_await blocking_job(runtime, std::move(vault_job));
  if (!vault) co_return std::unexpected(task_error());
  // Whatever open answered goes into the secret mode without a test here; of the vault's outcomes,
  // just a job that panicked or was cut ends the start.
  auto secrets = std::make_shared<store::secrets::SecretStore>(store::secrets::SecretMode::from_open(std::move(*vault)),
                                                              config, in.vault_record, in.vault_service, in.random,
                                                              in.protector);
  register_part(life, lifecycle::Teardown::marker("secrets"));

  // 9. Machine fingerprint.
  auto built = in.fingerprint_factory([weak = std::weak_ptr<cs::ConfigStore>(config)]() -> std::optional<std::string> {
    // The store is held weakly, so a fingerprint source that outlives the core does not keep the
    // store alive; it then finds no stored value.
    const auto store = weak.lock();
    if (!store) return std::nullopt;
    auto guard = store->lock();
    return guard.document().fingerprint_v1;
  });
  // The factory's own error travels in the last field, while code() answers 11 whatever it was.
  if (!built) co_return std::unexpected(AssemblyError{AssemblyError::Kind::fingerprint, std::nullopt, built.error()});
  const std::shared_ptr<bridge::identity::FingerprintSource> fingerprint = std::move(*built);
  register_part(life, lifecycle::Teardown::marker("fingerprint"));

  // 10. Setup progress.
  auto setup_progress = std::make_shared<SetupProgress>(config);
  register_part(life, lifecycle::Teardown::marker("setup_progress"));

  // 11. The worker's auth token.
  auto token_job = [secrets] { return store::secrets::ws_auth_token(*secrets); };
  auto token = co_await blocking_job(runtime, std::move(token_job));
  // This covers a job that did not finish. A token that could not be had is an ordinary answer,
  // which the next step turns into a slot without a worker.
  if (!token) co_return std::unexpected(task_error());

  // 12. Worker slot.
  std::shared_ptr<WorkerSlot> slot;
  bool worker_built = true;
  if (*token) {
    WorkerInputs worker_inputs{std::move(**token), device_id, in.generation_dir, in.data_dir, {}, setup_progress,
                               executor};
    slot = build_worker(std::move(in.worker_launch), std::move(worker_inputs));
  } else {
    const std::string error = token->error().display();
    VQ_WARN(kLogTarget, "the WS token is not available; the worker is not built in this process", {"error", error});
    // The refused slot takes the worker's place, so that the later steps have a slot to share:
    // step 21 leaves it unstarted and step 23 shows the notice.
    slot = token_refused_slot();
    worker_built = false;
  }

  // 13. Worker status report.
  const sv::StatusPair status = slot->form == WorkerSlotForm::TokenRefused ? effects::no_worker_state() : slot->status();
  // The hooks are not installed until step 20, so an error already present after the slot was
  // built is reported by hand. One without a code is left out, as the report consists of the code.
  if (status.status == sv::WorkerStatus::error && status.code != sv::WorkerErrorCode::none) {
    effects::run_effect("worker_error", [&] { in.analytics->report_worker_error(status.code); });
  }

  // 14. Worker teardown.
  register_part(life, worker_teardown(slot));

  // 15. Bridge set.
  util::service::Service<bridge::bridges::BridgeSet> bridges;
  if (in.bridges) {
    auto endpoints = in.endpoints ? in.endpoints : std::make_shared<const net::CloudEndpoints>();
    bridges = in.bridges(
        bridge::bridges::BridgeInputs{executor, device_id, fingerprint, in.clock, std::move(endpoints), in.http,
                                      in.monotonic, runtime.blocking});
  }
  // Both a missing factory and one that gives a null set end here. The marker keeps the step's
  // place among the registered parts although there is nothing to tear down.
  if (bridges.is_null()) {
    register_part(life, lifecycle::Teardown::marker("bridges"));
  } else {
    register_part(life, bridges_teardown(in.monotonic, bridges));
  }

  // 16. Effects.
  auto state = std::make_shared<CoreState>(in.system_locale, in.resolve_language, config, slot, in.updater);
  const std::shared_ptr<effects::Effects> fx = effects::Effects::create(executor, in.ui, state, in.notices, in.analytics);
  // The phase refresh task and the refresh_views callback use this weak pointer, so that neither
  // keeps the effects alive.
  const std::weak_ptr<effects::Effects> weak_fx = fx;

  // 17. Resume detector.
  rt::AbortHandle wake;
  if (in.wake) wake = in.wake(executor).abort_handle();
  register_part(life, abort_teardown("wake", {wake}));

  // 18. Updater tasks.
  rt::WatchReceiver<std::uint8_t> published = in.launch_published ? *in.launch_published
                                                                  : rt::make_watch<std::uint8_t>(1).second;
  const rt::AbortHandle phase_refresh =
      rt::spawn(executor, refresh_on_phase(in.updater->status_receiver(), weak_fx), kTaskNote).abort_handle();
  // When the caller gave no launch_published, published holds 1 from the start. Its sender is
  // already gone by then, so no later send could bring this task or the clean-up the value.
  const rt::AbortHandle sweep =
      rt::spawn(executor, late_sweep(in.app_version, in.tracker, in.clock, in.updater, published), kTaskNote)
          .abort_handle();
  register_part(life, abort_teardown("updater_tasks", {phase_refresh, sweep}));

  // 19. Electron clean-up.
  std::optional<rt::AbortHandle> cleanup;
  if (in.cleanup) {
    // The port and the thread starter are moved into the task, so in.cleanup must not be used
    // after this. Without a clean-up the core's handle stays empty.
    cleanup = rt::spawn(executor,
                        launch_electron_cleanup(published, std::move(in.cleanup->port),
                                                std::move(in.cleanup->start_thread)),
                        kTaskNote)
                  .abort_handle();
    register_part(life, abort_teardown("electron_cleanup", {*cleanup}));
  }

  // 20. Worker event table, installed before any start so that the first events reach the effects.
  sv::WorkerHooks hooks = effects::worker_hooks(fx);
  hooks.transport = [weak = std::weak_ptr<bridge::bridges::BridgeSet>(bridges.shared())](
                        std::shared_ptr<ipc::transport::Transport> link) {
    // The hook holds the bridge set weakly: a transport that arrives after the set is gone, or
    // when there was none, is released unused.
    if (const auto set = weak.lock()) set->attach(std::move(link));
  };
  if (slot->form == WorkerSlotForm::Supervisor && slot->supervisor) {
    slot->supervisor->set_hooks(std::move(hooks));
    slot->supervisor->set_sink(lifecycle::ClosingFlags::closing_reader(life.closing_flags()));
  }

  // 21. Worker start at launch (absent counts as true).
  const bool start_on_launch = config->read([](const auto& doc) { return doc.start_server_on_launch != false; });
  if (start_on_launch && slot->form != WorkerSlotForm::TokenRefused) {
    auto start_job = [slot] {
      if (slot->form == WorkerSlotForm::Supervisor && slot->supervisor) slot->supervisor->start_from_app();
      return true;
    };
    // Just the job's completion is tested, since it returns true whatever the supervisor did; a
    // worker that fails to start does not stop the assembly here.
    auto started = co_await blocking_job(runtime, std::move(start_job));
    if (!started) co_return std::unexpected(task_error());
  }

  // 22. The app's services, the install flow over them, the window state, then the app handle and the core.
  ServiceSet services{
      runtime,
      std::move(settled.open),
      util::version::Version::parse(in.app_version),
      in.updater,
      life.closing_flags(),
      life.exit_notice_port(),
      std::make_shared<WorkerControl>(slot),
      in.dialogs,
      in.notices,
      in.tracker,
      in.analytics,
      in.random,
      in.clock,
      [fx] { return fx->language(); },
      [weak_fx] {
        // Does nothing once the effects are gone. The language callback above holds them strongly
        // instead, since it must return a text.
        if (const auto effects = weak_fx.lock()) {
          effects->render_tray();
          effects->refresh_dashboard();
        }
      },
  };
  // Built while services is still whole, because App::make below moves it away; setting this line
  // after that would hand the flow an emptied set.
  const std::shared_ptr<update_install::InstallFlow> install_flow = build_install_flow(services, slot, in.monotonic);
  windows::WindowInputs window_inputs;
  window_inputs.runtime = runtime;
  window_inputs.exit = life.closing_flags();
  window_inputs.worker = slot;
  window_inputs.effects = fx;
  window_inputs.config = config;
  window_inputs.updater = in.updater;
  window_inputs.dialogs = in.dialogs;
  window_inputs.links = in.links;
  window_inputs.login_item = in.login_item;
  // The dashboard's install goes through this flow unless the caller hands in its own.
  window_inputs.install_flow = in.install_flow.is_null()
                                   ? util::service::Service<update_install::InstallFlowPort>(install_flow)
                                   : in.install_flow;
  // Without a reader of its own the window state reads the usage through the bridge set.
  window_inputs.usage = in.usage.is_null() ? bridge_usage_provider(bridges.shared(), device_id, in.monotonic)
                                           : in.usage;
  window_inputs.clock = in.monotonic;
  window_inputs.lookup = in.lookup;
  window_inputs.confirm = in.confirm;
  window_inputs.app_version = in.app_version;
  window_inputs.system_locale = in.system_locale;
  const std::shared_ptr<windows::WindowState> window_state = windows::WindowState::create(std::move(window_inputs));
  // The fields are given by position and must follow the order of the struct's declaration.
  // phase_refresh, sweep and wake have the same type, so swapping them would compile and abort the
  // wrong task.
  auto core = std::make_shared<AssembledCore>(AssembledCore{
      App::make(std::move(services)),
      fx, state, slot, std::make_shared<WorkerPort>(slot), in.updater, phase_refresh, sweep, cleanup, wake, config,
      secrets, fingerprint, setup_progress, bridges, in.analytics, in.vault_opener, in.dialogs, device_id,
      window_state});

  // The slot lives in the AppState, which exists only now. This is the first bind on a fresh
  // state, so its answer is not needed.
  core->app.state().bind_install_flow(install_flow);

  // 23. Last acts.
  fx->render_tray();
  // Hooks are installed on a supervisor alone, so with a refused token this call is what tells the
  // user that the worker is missing. It follows the first tray render.
  if (!worker_built) fx->notice(NoticeRequest::worker(sv::WorkerErrorCode::start_failed));
  if (in.when_tray_shown) {
    effects::run_effect("when_tray_shown", [&] {
      // The callback may run after this coroutine has ended, so it holds the tracker weakly. With
      // no tracker the weak pointer is empty, and nothing is marked as started.
      in.when_tray_shown([weak = std::weak_ptr<tracker::LaunchTracker>(in.tracker)] {
        if (const auto tracker = weak.lock()) tracker->mark_started();
      });
    });
  }
  co_return core;
}

}  // namespace desktop_core::app::assembly
