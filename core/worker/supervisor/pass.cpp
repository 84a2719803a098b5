/*
 * Hands each message of a worker's batch to the dispatcher and, for a live batch, picks out
 * presence and setup reports from what comes back. Presence is published under the link lock and
 * then turned into hook events under the state lock. Setup reports are folded into one set of
 * flags, which store_setup_progress merges into the config on the blocking pool, so a batch with
 * many reports needs one write.
 */
#include "core/worker/supervisor/pass.hpp"

#include <utility>
#include <variant>

#include "core/log/log.hpp"
#include "core/rt/blocking.hpp"
#include "core/store/config_store.hpp"

namespace desktop_core::worker::supervisor::pass {

namespace asio = boost::asio;
namespace cs = store::config_store;

namespace {

// A flag already true stays true; otherwise it takes the report's value, absent counting as false.
void merge_flag(std::uint8_t& running, const std::optional<bool>& reported) {
  if (running == 1) return;
  running = reported == true ? 1 : 0;
}

// The answer holds only for the moment of the call, since the link lock is released on return.
bool link_open_for(Supervisor& supervisor, std::uint64_t generation) {
  auto link_lock = supervisor.lock_link();
  const WorkerLink& link = supervisor.link(link_lock);
  return link.generation == generation && link.phase == LinkPhase::open;
}

std::optional<bool> reported(std::uint8_t flag) {
  if (flag == 2) return std::nullopt;
  return flag == 1;
}

}  // namespace

PassResult pass_batch(std::vector<json::Value> batch, bool live, Supervisor& supervisor, std::uint64_t generation,
                      ipc::dispatch::Dispatcher& dispatcher) {
  PassResult result;
  for (json::Value& message : batch) {
    ipc::dispatch::Dispatched dispatched = ipc::dispatch::dispatch_message(std::move(message), dispatcher);
    // A batch that is not live is still dispatched in full; only its presence and setup results
    // are dropped.
    if (!live) continue;
    if (auto* presence = std::get_if<ipc::messages::Presence>(&dispatched)) {
      // Read before the report is moved into publish_presence.
      const bool none_left = presence->active_sessions == 0;
      {
        auto link_lock = supervisor.lock_link();
        const WorkerLink& link = supervisor.link(link_lock);
        // Checked under the same lock as the publish, so a stop or a newer generation cannot slip
        // in between and have stale presence overwrite its own.
        if (link.generation != generation || link.phase != LinkPhase::open) continue;
        supervisor.publish_presence(std::move(*presence));
      }
      // Taken only after the link lock is released: queue_shutdown and end_link take the state
      // lock first and the link lock inside it, so nesting them the other way here could deadlock.
      auto lock = supervisor.lock_state();
      SupervisorState& st = supervisor.state(lock);
      if (none_left) st.queue(HookEvent{HookEvent::Kind::sessions_ended});
      st.queue(HookEvent{HookEvent::Kind::presence});
      supervisor.release_and_run_hooks(std::move(lock));
    } else if (auto* progress = std::get_if<ipc::messages::SetupProgress>(&dispatched)) {
      if (!link_open_for(supervisor, generation)) continue;
      // Setup stays empty unless a report is accepted. Reports of meet_joined true, then false,
      // leave flags[2] at 1.
      if (!result.setup) result.setup = SetupFlags{0, 0, 0, 0};
      SetupFlags& flags = *result.setup;
      merge_flag(flags[0], progress->extension_connected);
      merge_flag(flags[1], progress->stt_configured);
      merge_flag(flags[2], progress->meet_joined);
      merge_flag(flags[3], progress->first_subtitle);
    }
  }
  return result;
}

asio::awaitable<void> store_setup_progress(std::shared_ptr<Supervisor> supervisor, SetupFlags flags) {
  std::shared_ptr<cs::ConfigStore> config = supervisor->config().config;
  if (!config || supervisor->config().blocking == nullptr) co_return;
  const cs::SetupReport report{flags[0] == 1, reported(flags[1]), reported(flags[2]), reported(flags[3])};
  auto merge = [config, supervisor, report] {
    return cs::record_setup_progress(cs::SetupRecorder{*config, supervisor->setup_recorded()}, report);
  };
  auto merged = co_await rt::spawn_blocking(*supervisor->config().blocking, std::move(merge));
  // The outer result is empty when the pool job did not finish, the inner one when the job ran but
  // the record was not stored.
  if (!merged) {
    VQ_WARN(kLogTarget, "setup progress merge did not finish");
    co_return;
  }
  if (!*merged) {
    VQ_WARN(kLogTarget, "setup progress could not be stored");
    co_return;
  }
  if (!(*merged)->changed) co_return;
  auto lock = supervisor->lock_state();
  supervisor->state(lock).queue(HookEvent{HookEvent::Kind::setup_progress,
                                          static_cast<std::uint8_t>((*merged)->extension_newly_connected ? 1 : 0),
                                          static_cast<std::uint8_t>((*merged)->meeting_newly_joined ? 1 : 0)});
  supervisor->release_and_run_hooks(std::move(lock));
}

}  // namespace desktop_core::worker::supervisor::pass
