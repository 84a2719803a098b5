/*
 * Runs one update check from the manifest to a staged installer. The pass fetches the manifest,
 * compares its version and system requirement with this machine, asks the backend whether the
 * place allows an install, downloads, and stages the candidate. Each exit after the binding check
 * answers through the machine, as a failed check, a settled state, the current reply or a ready
 * candidate. File work runs on the blocking pool while the coroutine waits. A refusal mark kept in
 * a store carries stage refusals from one pass to the next, and a repeated refusal ends in an
 * install by hand.
 */
#include "core/updater/machine/check.hpp"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/log/log.hpp"
#include "core/rt/select.hpp"
#include "core/updater/machine/schedule.hpp"
#include "core/updater/offer.hpp"

namespace desktop_core::updater::machine {

using refusal_mark::Place;
using refusal_mark::RefusalMark;
using util::version::Version;

namespace {

constexpr std::string_view kByHand = "updater: the update must be installed by hand";

// Losing the mark is only logged: the pass goes on as if no mark had been read, or with the reply
// it already had.
void mark_unreached() {
  VQ_WARN(kLogTarget, "updater: the stage refusal mark was not reached", {"code", "refusal_mark_panicked"});
}

// Runs `fn` on the blocking pool holding one unit of the gate, left when the job ends or is dropped unrun.
template <class F>
auto blocking_step(UpdaterMachine& machine, F fn) {
  // Entered before the job is queued, so a job still waiting for a thread already counts in the
  // gate.
  machine.gate().enter();
  rt::GateEntry entry(machine.gate());
  auto job = [entry = std::move(entry), fn = std::move(fn)]() mutable {
    // Moved into a local, so the unit is left as soon as `fn` ends, by an exception too, rather
    // than when the job object is destroyed.
    const rt::GateEntry held(std::move(entry));
    return fn();
  };
  return rt::spawn_blocking(machine.blocking(), std::move(job));
}

asio::awaitable<std::optional<RefusalMark>> read_mark(std::shared_ptr<UpdaterMachine> machine) {
  auto store = machine->marks();
  if (!store) co_return std::nullopt;
  // The job holds its own reference to the store, which therefore outlives a coroutine dropped
  // while the read is running.
  auto job = [store] { return store->read(); };
  auto read = co_await blocking_step(*machine, std::move(job));
  if (!read) {
    mark_unreached();
    co_return std::nullopt;
  }
  co_return *read;
}

asio::awaitable<void> clear_mark(std::shared_ptr<UpdaterMachine> machine) {
  auto store = machine->marks();
  if (!store) co_return;
  auto job = [store] { store->clear(); };
  auto cleared = co_await blocking_step(*machine, std::move(job));
  if (!cleared) mark_unreached();
}

asio::awaitable<void> write_mark(std::shared_ptr<UpdaterMachine> machine, RefusalMark mark) {
  auto store = machine->marks();
  if (!store) co_return;
  auto job = [store, mark] { store->write(mark); };
  auto written = co_await blocking_step(*machine, std::move(job));
  if (!written) mark_unreached();
}

// The cached version, else one read raced against the close (the close polled first); a read that gave none,
// panicked or lost to the close leaves it missing and uncached.
asio::awaitable<std::optional<OsTriple>> os_version(std::shared_ptr<UpdaterMachine> machine) {
  if (auto cached = machine->cached_os()) co_return cached;
  auto source = machine->os_source();
  const rt::CancelToken close = machine->close_token();
  if (!source || close.is_cancelled()) co_return std::nullopt;
  auto job = [source] { return source->read(); };
  // Spawned directly and not through blocking_step: a read that lost to the close may run on, and
  // it holds no unit of the gate.
  asio::awaitable<std::expected<std::optional<OsTriple>, rt::TaskEnd>> read =
      rt::spawn_blocking(machine->blocking(), std::move(job));
  auto won = co_await rt::select_biased(close.cancelled(), std::move(read));
  if (won.index() == 0) co_return std::nullopt;
  const std::expected<std::optional<OsTriple>, rt::TaskEnd>& answer = std::get<1>(won);
  if (!answer || !*answer) co_return std::nullopt;
  // Only a version that was really read is cached, so a failed read is tried again by the next
  // pass.
  machine->cache_os(**answer);
  co_return **answer;
}

// A stage failure that the pass settles rather than fails: idle for a bundle not for this system, manual for a
// swap the location cannot hold.
bool fails_check(const FailureStage& failure) {
  using Tag = FailureStage::Tag;
  switch (failure.tag) {
    case Tag::extract:
    case Tag::layout:
    case Tag::identity:
    case Tag::version:
    case Tag::code_signature:
    case Tag::changed:
    case Tag::no_space:
    case Tag::io:
    case Tag::launch: return true;
    // Detail 1 is the swap that check_and_stage settles as manual; any other detail fails the
    // check.
    case Tag::swap: return failure.detail != 1;
    // Staging lands here as well, but check_and_stage hands it to refused_at; the tags left over
    // end idle.
    default: return false;
  }
}

// A second refusal of the same version at the same place turns it into one to install by hand.
asio::awaitable<CheckReply> refused_at(std::shared_ptr<UpdaterMachine> machine, const Version& offered,
                                       const FailureStage& failure) {
  // A refusal during the close is not counted, so shutting down cannot push a version towards the
  // manual install.
  if (machine->close_token().is_cancelled()) co_return machine->fail_check(failure.name());
  const auto place = static_cast<Place>(failure.detail);
  const RefusalMark mark = machine->with_state([&](MachineState& state) {
    // The count stops at 2. A first refusal stores 1 and fails the check; the same version at the
    // same place then finds 1, stores 2 and becomes manual. Another place or version starts again
    // at 1, and so does a stored count of 0.
    std::uint8_t count = 1;
    if (state.mark && state.mark->version == offered && state.mark->code == place) {
      count = state.mark->count != 0 ? 2 : 1;
    }
    state.mark = RefusalMark{offered, count, place};
    return *state.mark;
  });
  // Written before the reply, since the next pass takes its count from the store.
  co_await write_mark(machine, mark);
  if (mark.count > 1) {
    VQ_WARN(kLogTarget, "updater: the place refused the stage again; the update must be installed by hand",
            {"code", "stage_refused"}, {"place", failure.name()});
    co_return machine->settle_state(kinds::Manual{offered, ManualReason::stage_refused}).reply;
  }
  co_return machine->fail_check(failure.name());
}

}  // namespace

asio::awaitable<CheckReply> check_and_stage(std::shared_ptr<UpdaterMachine> machine) {
  const std::optional<Binding> binding = machine->binding();
  if (!binding) co_return CheckReply{CheckReply::Kind::failed, {}};
  machine->with_state([](MachineState& state) {
    // A ready candidate or a running install keeps its state while the check runs; only the other
    // states show as checking.
    if (!std::holds_alternative<kinds::Ready>(state.kind) && !state.installing) state.kind = kinds::Checking{};
  });
  machine->publish_status();

  std::optional<RefusalMark> mark = co_await read_mark(machine);
  // Replaces the mark in memory even when the read gave none, so a count that did not reach the
  // store is forgotten here.
  machine->with_state([&](MachineState& state) { state.mark = mark; });

  const rt::CancelToken close = machine->close_token();
  std::expected<fetch::UpdateManifest, fetch::FetchError> fetched =
      co_await machine->feed()->fetch_manifest(binding->bucket, close.child());
  if (!fetched) co_return machine->fail_check(fetched.error().code());
  // Copied now, because the manifest is moved into compare_offer below while the version is needed
  // until the end of the pass.
  const Version offered = fetched->version;

  const std::optional<OsTriple> os = co_await os_version(machine);
  offer::OfferResult offer = offer::compare_offer(std::move(*fetched), machine->running(), os);

  bool installing = false;
  std::optional<Version> held;
  // Looked at only after the awaits above, during which an install may have begun or the state may
  // have changed.
  machine->with_state([&](MachineState& state) {
    state.offer_seen = true;
    installing = state.installing;
    if (const auto* ready = std::get_if<kinds::Ready>(&state.kind)) held = ready->version;
  });
  if (installing) {
    VQ_DEBUG(kLogTarget, "updater: an install is under way; the check changes nothing");
    co_return machine->current_reply();
  }
  if (std::holds_alternative<offer::NotNewer>(offer)) {
    VQ_DEBUG(kLogTarget, "updater: nothing newer is offered", {"code", "not_newer"});
    co_return machine->settle_state(kinds::Idle{}).reply;
  }
  if (std::holds_alternative<offer::MinOsTooHigh>(offer)) {
    // An unreadable OS version ends in this branch too, and the log code tells the two cases
    // apart.
    if (os) {
      VQ_INFO(kLogTarget, "updater: the offer is not for this OS", {"code", "min_os_too_high"});
    } else {
      VQ_INFO(kLogTarget, "updater: the OS version could not be read; the next check reads it again",
              {"code", "os_unknown"});
    }
    co_return machine->settle_state(kinds::Idle{}).reply;
  }
  fetch::UpdateManifest manifest = std::move(std::get<offer::Newer>(offer).manifest);
  // The offered version is already staged, so the pass leaves it in place and downloads nothing.
  // An empty `held` equals no version.
  if (held == offered) co_return machine->current_reply();

  // A mark speaks for one version only. It is dropped from memory under the state access, and the
  // store is cleared afterwards because that step has to be awaited.
  const bool other_version = machine->with_state([&](MachineState& state) {
    if (!state.mark || state.mark->version == offered) return false;
    state.mark.reset();
    return true;
  });
  if (other_version) co_await clear_mark(machine);

  std::shared_ptr<InstallerBackend> backend = machine->installer_backend();
  auto preflight = [backend] { return backend->preflight(); };
  // Asked before the download, so a place that cannot take the update costs no transfer. The outer
  // result tells whether the job itself ran to its end.
  auto verdict = co_await blocking_step(*machine, std::move(preflight));
  if (!verdict) co_return machine->fail_check("preflight_panicked");
  switch (verdict->kind) {
    case PreflightVerdict::Kind::transient: co_return machine->fail_check("preflight_transient");
    case PreflightVerdict::Kind::refused:
      VQ_INFO(kLogTarget, kByHand, {"code", reason_name(verdict->reason)});
      co_return machine->settle_state(kinds::Manual{offered, verdict->reason}).reply;
    case PreflightVerdict::Kind::ready: break;
  }
  // Two refusals of this version were counted earlier, so downloading it again is skipped. Coming
  // after the preflight, this lets a preflight reason take precedence over stage_refused.
  const bool refused_before = machine->with_state(
      [&](MachineState& state) { return state.mark && state.mark->version == offered && state.mark->count > 1; });
  if (refused_before) {
    VQ_INFO(kLogTarget, kByHand, {"code", "stage_refused_again"});
    co_return machine->settle_state(kinds::Manual{offered, ManualReason::stage_refused}).reply;
  }

  // A held candidate of an older offer is discarded here: the newer offer supersedes it.
  const Settled downloading = machine->settle_state(kinds::Downloading{0});
  // When the machine did not take the new state, its reply ends the pass before anything is
  // downloaded.
  if (!downloading.changed) co_return downloading.reply;
  fetch::Progress progress = machine->progress_callback();
  std::expected<fetch::Downloaded, fetch::FetchError> downloaded =
      co_await machine->feed()->download_installer(manifest, std::move(progress), close.child());
  if (!downloaded) co_return machine->fail_check(downloaded.error().code());

  // Reached only with the new installer downloaded; a failed download has returned above.
  co_await discard_step(machine);

  std::optional<OsVersion> stage_os;
  // Uses what os_version cached and reads nothing again; without a cached version the stage is
  // told none.
  if (const std::optional<OsTriple> cached = machine->cached_os()) stage_os = OsVersion{*cached};
  // The job owns copies of all it uses, and its child token lets a close reach the stage on the
  // blocking thread.
  auto stage = [backend, source = downloaded->installer, manifest, stage_os, cancel = close.child()] {
    return backend->stage(source, manifest, stage_os, cancel);
  };
  auto staged = co_await blocking_step(*machine, std::move(stage));
  // Two layers of failure: the outer one means the job did not finish, the inner one is the
  // stage's own answer.
  if (!staged) co_return machine->fail_check("stage_panicked");
  if (!*staged) {
    const FailureStage failure = staged->error();
    // Must come before the swap branch, which relies on every swap with a detail other than 1
    // having failed here.
    if (fails_check(failure)) co_return machine->fail_check(failure.name());
    if (failure.tag == FailureStage::Tag::swap) {
      VQ_INFO(kLogTarget, kByHand, {"code", "swap_location"});
      co_return machine->settle_state(kinds::Manual{offered, ManualReason::parent_not_writable}).reply;
    }
    if (failure.tag == FailureStage::Tag::staging) co_return co_await refused_at(machine, offered, failure);
    VQ_INFO(kLogTarget, "updater: the bundle is not for this OS", {"code", failure.name()});
    co_return machine->settle_state(kinds::Idle{}).reply;
  }

  // A successful stage wipes the earlier refusal; left in place, a later refusal of this version
  // there would count as the second.
  const bool had_mark = machine->with_state([](MachineState& state) { return std::exchange(state.mark, {}).has_value(); });
  if (had_mark) co_await clear_mark(machine);
  nsis::CandidateToken candidate = std::move(**staged);
  // Copied out first, because the candidate is moved in the same call that takes the version.
  const Version version = candidate.version;
  co_return machine->announce_ready(std::move(candidate), version);
}

}  // namespace desktop_core::updater::machine
