/*
 * Carries a normal start from the gate's plan to a started app, one awaited step after another.
 * The plan either settles on safe mode at once or leads to a generation id, from the first install
 * or from the profile, which the seed's application and the wiring then use. Blocking steps go
 * through run_blocking, whose empty answer means that the job did not finish and sends the start
 * to safe mode through unfinished. An error goes back to the caller only where the start ends
 * without an app.
 */
#include <utility>

#include "core/app/activation_request.hpp"
#include "core/app/tracker.hpp"
#include "core/log/log.hpp"
#include "core/store/generation.hpp"
#include "core/store/launch_state.hpp"
#include "shell/startup/run_blocking.hpp"
#include "shell/startup/sequence.hpp"

namespace velquarin_desktop_lib::startup {

using safe_mode::SafeModeReason;
namespace tracker = desktop_core::app::tracker;

namespace {

// The safe-mode app is returned as a value, not an error, so start_task does not report a failed
// start.
asio::awaitable<StartAnswer> safe(const StartSequence& sequence, SafeModeReason reason) {
  co_return StartAnswer(co_await sequence.ports.safe_mode(std::move(reason)));
}

asio::awaitable<StartAnswer> unfinished(const StartSequence& sequence, SafeModeReason reason) {
  co_return StartAnswer(co_await step_unfinished(sequence, std::move(reason)));
}

void spawn_activation_watch(const StartSequence& sequence) {
  if (!sequence.lifecycle) return;
  auto wall = sequence.wall;
  desktop_core::app::activation_request::WatchPorts ports{sequence.clock, [wall] { return wall->now_ms(); },
                                                          sequence.pool};
  rt::spawn(sequence.executor,
            desktop_core::app::activation_request::watch(sequence.data_dir, std::move(ports),
                                                         sequence.lifecycle->exit_token(),
                                                         sequence.ports.on_second_launch),
            {kLogTarget, "the second-launch watcher panicked"});
}

}  // namespace

asio::awaitable<StartedApp> step_unfinished(const StartSequence& sequence, SafeModeReason reason) {
  VQ_WARN(kLogTarget, "a start step did not finish; safe mode");
  co_return co_await sequence.ports.safe_mode(std::move(reason));
}

// Takes the shared pointer by value: the coroutine frame keeps the sequence alive, so seq and
// ports stay valid across each suspension.
asio::awaitable<StartAnswer> run_start(std::shared_ptr<const StartSequence> sequence, StartPlan plan) {
  const StartSequence& seq = *sequence;
  const StartPorts& ports = seq.ports;
  rt::BlockingPool& pool = *seq.pool;

  // 1. Runtime versions; never fails the start.
  const std::string webview = co_await bounded_webview_version(pool, *seq.clock, ports.webview_version);
  VQ_INFO(kLogTarget, "runtime versions", {"app", kAppVersion}, {"zelmo", ports.zelmo_version},
          {"webview", webview});

  // 2. The start plan.
  std::optional<std::string> generation;
  bool resolve = false;
  if (std::holds_alternative<StartPlan::ImportSettled>(plan.value)) {
    resolve = true;
  } else if (const auto* damaged = std::get_if<StartPlan::StoreDamaged>(&plan.value)) {
    co_return co_await safe(seq, SafeModeReason::store_damaged(damaged->store));
  } else if (const auto* fallback = std::get_if<StartPlan::Fallback>(&plan.value)) {
    co_return co_await safe(seq, SafeModeReason::fallback(fallback->reason));
  } else {
    std::optional<FallbackSeed> seed;
    const auto* profile = std::get_if<StartPlan::Profile>(&plan.value);
    if (profile) {
      auto read_seed = ports.read_seed;
      // The job owns copies of the port and the path. An unset port reads as a profile that gives
      // no seed.
      auto job = [read_seed, dir = profile->dir]() -> std::expected<std::optional<FallbackSeed>, std::string> {
        if (!read_seed) return std::optional<FallbackSeed>();
        return read_seed(dir);
      };
      auto read = co_await run_blocking(pool, std::move(job));
      // Three layers are told apart: no answer means the job did not finish, an error means the
      // profile could not be read, and an empty inner optional is a good read without a seed,
      // which still goes on to the first install.
      if (!read) co_return co_await unfinished(seq, SafeModeReason::store_damaged(2));
      if (!read->has_value()) {
        VQ_WARN(kLogTarget, "the Electron profile cannot be read now; safe mode", {"error", read->error()});
        co_return co_await safe(seq, SafeModeReason::fallback(2));
      }
      seed = std::move(**read);
    }
    // The profile flag goes separately because a profile that gives no seed also leaves seed
    // empty; only the flag tells it from a start without a profile.
    FirstInstallAnswer installed = co_await run_first_install(sequence, std::move(seed), profile != nullptr);
    if (auto* ended = std::get_if<FirstInstallAnswer::Ended>(&installed.value)) co_return std::move(ended->answer);
    if (auto* to_safe = std::get_if<FirstInstallAnswer::SafeMode>(&installed.value)) {
      co_return co_await safe(seq, std::move(to_safe->reason));
    }
    generation = std::move(std::get<FirstInstallAnswer::GoOn>(installed.value).generation_id);
    // No id from the first install means the profile is resolved in step 4, as after a settled
    // import.
    resolve = !generation;
  }

  // 3. First-install leftovers.
  {
    auto sweep = ports.sweep;
    auto job = [sweep]() -> std::expected<bool, first_install::FirstInstallError> {
      return sweep ? sweep() : std::expected<bool, first_install::FirstInstallError>(false);
    };
    auto swept = co_await run_blocking(pool, std::move(job));
    // Only a job that did not finish stops the start here. A sweep that answers an error is logged
    // and the start goes on.
    if (!swept) co_return co_await unfinished(seq, SafeModeReason::store_damaged(2));
    if (!swept->has_value()) {
      VQ_WARN(kLogTarget, "first install leftovers not swept; the next launch retries",
              {"error", swept->error().display()});
    }
  }

  // 4. The profile's generation, when the first install did not give one.
  if (resolve) {
    auto resolve_profile = ports.resolve_profile;
    auto job = [resolve_profile] { return resolve_profile ? resolve_profile() : ResolveAnswer{}; };
    auto resolved = co_await run_blocking(pool, std::move(job));
    if (!resolved) co_return co_await unfinished(seq, SafeModeReason::store_damaged(2));
    if (resolved->kind == ResolveAnswer::Kind::busy) {
      VQ_INFO(kLogTarget, "an import holds the import lock; exiting", {"code", "import_busy"});
      // start_task does not count ImportBusy as a failure, so the exit it requests carries code 0
      // rather than 1.
      co_return std::unexpected(StartError::of(StartError::Case::ImportBusy));
    }
    // Only adds a log line: the kind is not generation either, so the next check sends the start
    // to safe mode.
    if (resolved->kind == ResolveAnswer::Kind::unavailable) {
      VQ_WARN(kWiringTarget, "the import lock cannot be created to resolve the profile");
    }
    if (resolved->kind != ResolveAnswer::Kind::generation) {
      VQ_WARN(kWiringTarget, "the profile does not resolve to a generation; safe mode");
      co_return co_await safe(seq, SafeModeReason::store_damaged(2));
    }
    generation = std::move(resolved->generation_id);
  }

  // 5. A pending fallback seed.
  {
    auto apply = ports.apply_seed;
    // generation is set on each path to here: by the first install, or by step 4 when resolve was
    // true. The job copies the id because the wiring still needs the original.
    auto job = [apply, id = *generation] { return apply ? apply(id) : SeedApplyAnswer{}; };
    auto applied = co_await run_blocking(pool, std::move(job));
    if (!applied) co_return co_await unfinished(seq, SafeModeReason::store_damaged(2));
    switch (applied->outcome) {
      case SeedApply::applied_now: VQ_INFO(kLogTarget, "the fallback seed was applied"); break;
      case SeedApply::applied_before:
        VQ_INFO(kLogTarget, "the fallback seed was applied before; it is not applied again");
        break;
      case SeedApply::no_seed: break;
      case SeedApply::failed:
        VQ_WARN(kLogTarget, "the fallback seed could not be applied; safe mode", {"error", applied->error});
        co_return co_await safe(seq, SafeModeReason::store_damaged(2));
    }
  }

  // 6. The launch-state store and the tracker over it.
  auto open = [dir = seq.data_dir] { return desktop_core::store::launch_state::LaunchStateStore::open(dir); };
  auto opened = co_await run_blocking(pool, std::move(open));
  if (!opened) co_return co_await unfinished(seq, SafeModeReason::store_damaged(2));
  auto launches = tracker::LaunchTracker::create(opened->store, seq.wall, seq.clock);
  const bool no_data = opened->unusable;

  // 7. The launch id and the launch record.
  std::optional<std::string> launch_id;
  // A missing source or a failed draw leaves the id empty and does not end the start yet; the
  // record job gets the empty id, and a no_launch_id answer leads to safe mode.
  if (seq.random) {
    if (auto drawn = desktop_core::util::ids::new_uuid_v4(*seq.random)) launch_id = std::move(*drawn);
  }
  auto record = [life = seq.lifecycle, launches, launch_id, no_data] {
    std::optional<std::string_view> id;
    // The view points into the job's own copy of launch_id, which lives as long as the job.
    if (launch_id) id = *launch_id;
    return tracker::record_launch_job(*life, launches, kAppVersion, id, no_data);
  };
  auto recorded = co_await run_blocking(pool, std::move(record));
  if (!recorded) co_return co_await unfinished(seq, SafeModeReason::unrecorded());
  using RecordKind = tracker::RecordJobAnswer::Kind;
  switch (recorded->kind) {
    case RecordKind::recorded: break;
    case RecordKind::no_launch_id:
      VQ_WARN(kLogTarget, "no launch id could be drawn; safe mode");
      co_return co_await safe(seq, SafeModeReason::unrecorded());
    case RecordKind::failed:
      VQ_WARN(kLogTarget, "the launch could not be recorded; safe mode",
              {"error", recorded->error ? recorded->error->display() : std::string("unknown")});
      co_return co_await safe(seq, SafeModeReason::unrecorded());
    // An exit has begun, so no safe mode is opened; the start ends with an error.
    case RecordKind::exit_under_way: co_return std::unexpected(StartError::of(StartError::Case::StepUnfinished));
  }

  // 8-9. A start that goes to safe mode by the counter is never marked stable: the stable mark would reset the
  // streak that sent it there. So the check comes first and the stable-mark task runs for normal starts only.
  if (recorded->safe_mode) co_return co_await safe(seq, SafeModeReason::counter(launches));
  rt::spawn(seq.executor,
            tracker::run_stable_mark(launches, launches->started(), launches->clock(), pool),
            {kLogTarget, "the stable-mark task panicked"});

  // 10-11.
  if (ports.mark_normal_start) ports.mark_normal_start();
  // Steps 10 and 11 come after the last check before the wiring, so a start already sent to safe
  // mode neither allows the dashboard window nor watches for second launches.
  spawn_activation_watch(seq);

  // 12. The shell wiring and the core assembly. A config store that cannot be opened or written even after its
  // own recovery leaves nothing to start the core on: the start goes to the store-damaged safe mode with its notice
  // instead of ending.
  auto wiring = ports.wire_core(std::move(*generation), std::move(launches));
  StartAnswer wired = co_await std::move(wiring);
  // Store codes are 0-9: an assembly code of 9 opens safe mode, while 10, or NoTransport, skips
  // this branch and ends the start with its error.
  if (!wired && wired.error().store_failed()) {
    VQ_WARN(kLogTarget, "the config store cannot be used; safe mode", {"error", wired.error().cause});
    co_return co_await safe(seq, SafeModeReason::store_damaged(2));
  }
  co_return std::move(wired);
}

}  // namespace velquarin_desktop_lib::startup
