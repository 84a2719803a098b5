/*
 * Assembles the start sequence and binds it to the plan as a start not yet run.
 * normal_start_sequence copies the shared context into the sequence and fills its ports;
 * normal_start wraps run_start over it. When run_start reaches its last step, the wire_core port
 * leads through wire to wiring::wire_core, and the assembled core comes back as a CoreRunner. The
 * safe_mode port leads to run_safe_mode from whichever step gives up.
 */
#include "shell/startup/normal_start.hpp"

#include <utility>

#include "core/util/ids.hpp"
#include "shell/startup/import_ports.hpp"

namespace velquarin_desktop_lib::startup {

namespace {

// The core's shutdown, holding the assembled core until the exit has run it.
class CoreRunner final : public lifecycle::ExitRunner {
 public:
  CoreRunner(std::shared_ptr<desktop_core::app::assembly::AssembledCore> core,
             std::unique_ptr<lifecycle::ExitRunner> runner)
      : core_(std::move(core)), runner_(std::move(runner)) {}
  asio::awaitable<std::uint8_t> start(std::shared_ptr<lifecycle::ClosingFlags> flags,
                                      std::optional<lifecycle::CleanExitMark> mark, rt::Duration budget) override {
    // The suspended coroutine reaches runner_ through this, so the CoreRunner must live until the
    // awaited shutdown ends.
    co_return co_await runner_->start(std::move(flags), std::move(mark), budget);
  }

 private:
  // Declared before runner_, so it is destroyed after it: members go in reverse order.
  std::shared_ptr<desktop_core::app::assembly::AssembledCore> core_;
  std::unique_ptr<lifecycle::ExitRunner> runner_;
};

asio::awaitable<StartAnswer> wire(std::string generation_id, std::shared_ptr<const wiring::WiringContext> context,
                                  std::shared_ptr<desktop_core::app::tracker::LaunchTracker> tracker,
                                  std::shared_ptr<lifecycle::Lifecycle> lifecycle, wiring::ClientBuilder builder) {
  auto wired = co_await wiring::wire_core(std::move(generation_id), std::move(context), std::move(tracker),
                                          std::move(lifecycle), std::move(builder));
  // The error goes back to run_start, which picks safe mode when it is a store failure.
  if (!wired) co_return std::unexpected(wired.error());
  StartedApp app = std::make_unique<CoreRunner>(std::move(wired->core), std::move(wired->runner));
  co_return StartAnswer(std::move(app));
}

asio::awaitable<StartedApp> enter_safe_mode(safe_mode::SafeModeReason reason,
                                            std::shared_ptr<const safe_mode::SafeModeContext> context) {
  co_return co_await safe_mode::run_safe_mode(std::move(reason), std::move(context));
}

}  // namespace

std::shared_ptr<const StartSequence> normal_start_sequence(NormalStartInputs inputs) {
  auto sequence = std::make_shared<StartSequence>();
  const wiring::WiringContext& ctx = *inputs.wiring;
  sequence->executor = ctx.runtime.executor;
  sequence->pool = ctx.runtime.blocking;
  sequence->clock = ctx.clock;
  sequence->data_dir = ctx.data_dir;
  sequence->lifecycle = inputs.lifecycle;
  sequence->random = std::make_shared<desktop_core::util::ids::OsRandom>();
  sequence->wall = desktop_core::store::config_store::system_wall_clock();
  StartPorts& ports = sequence->ports;
  // Without an import environment resolve_profile stays empty here, so run_start resolves a
  // settled import to none and goes to safe mode.
  if (inputs.import) fill_import_ports(ports, *inputs.import, inputs.bridges);
  ports.webview_version = std::move(inputs.webview_version);
  ports.zelmo_version = std::move(inputs.zelmo_version);
  ports.mark_normal_start = std::move(inputs.mark_normal_start);
  ports.on_second_launch = std::move(inputs.on_second_launch);
  ports.wire_core = [context = inputs.wiring, lifecycle = inputs.lifecycle, builder = inputs.client_builder](
                        std::string id, std::shared_ptr<desktop_core::app::tracker::LaunchTracker> tracker) {
    // wire takes its arguments by value, so its coroutine frame owns them and does not depend on
    // this lambda's captures.
    return wire(std::move(id), context, std::move(tracker), lifecycle, builder);
  };
  ports.safe_mode = [context = inputs.safe_mode](safe_mode::SafeModeReason reason) {
    return enter_safe_mode(std::move(reason), context);
  };
  return sequence;
}

std::function<asio::awaitable<StartAnswer>()> normal_start(std::shared_ptr<const StartSequence> sequence,
                                                           StartPlan plan) {
  // Each call copies the sequence pointer and the plan into run_start's frame, since the captures
  // of a non-mutable lambda are const.
  return [sequence = std::move(sequence), plan = std::move(plan)] { return run_start(sequence, plan); };
}

}  // namespace velquarin_desktop_lib::startup
