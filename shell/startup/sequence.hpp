#pragma once

// The start sequence of a normal start: runtime versions, the older build's profile and the first install, the
// leftovers sweep, the profile's generation, a pending fallback seed, the launch record, then the shell wiring.
// A step that fails sends the start into safe mode; an import holding the import lock and a move handed back to
// the bridge end the process instead.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/app/lifecycle/lifecycle.hpp"
#include "core/import/fallback.hpp"
#include "core/rt/blocking.hpp"
#include "core/rt/clock.hpp"
#include "core/store/config_store.hpp"
#include "core/store/generation/first_install.hpp"
#include "core/util/ids.hpp"
#include "shell/safe_mode/reason.hpp"
#include "shell/startup/gate.hpp"
#include "shell/startup/start_error.hpp"
#include "shell/startup/webview_version.hpp"

namespace desktop_core::app::tracker {
class LaunchTracker;
}

namespace velquarin_desktop_lib::startup {

namespace asio = boost::asio;
namespace rt = desktop_core::rt;
namespace lifecycle = desktop_core::app::lifecycle;
namespace first_install = desktop_core::store::generation::first_install;

inline constexpr std::string_view kAppVersion = "3.0.2";
inline constexpr std::string_view kWiringTarget = "velquarin_desktop_lib::wiring";

// What a start hands to the lifecycle: the core's app or the safe-mode app, behind their shutdown.
using StartedApp = std::unique_ptr<lifecycle::ExitRunner>;
using StartAnswer = std::expected<StartedApp, StartError>;

// The seed read from the older build's profile (the cautious seed carries no setting).
using FallbackSeed = desktop_core::import::fallback::ProfileSeed;

// What profile resolution finds.
struct ResolveAnswer {
  enum class Kind : std::uint8_t { generation, busy, unavailable, none };
  Kind kind = Kind::none;
  std::string generation_id;  // generation
};

enum class SeedApply : std::uint8_t { no_seed, applied_now, applied_before, failed };
struct SeedApplyAnswer {
  SeedApply outcome = SeedApply::no_seed;
  std::string error;  // failed
};

// The other subsystems the sequence calls. The blocking ones run on the pool, one at a time.
struct StartPorts {
  WebviewVersionReader webview_version;  // blocking
  std::string zelmo_version;             // the web-view shell's version, a build constant
  // Blocking: the older build's profile at the path; none when it gives no seed; the error's text.
  std::function<std::expected<std::optional<FallbackSeed>, std::string>(const std::filesystem::path&)> read_seed;
  // Blocking: the first install with the seed (or none) and the profile flag; the new generation id.
  std::function<std::expected<std::string, first_install::FirstInstallError>(std::optional<FallbackSeed>, bool)>
      first_install;
  // The import's decision carried by a profile that is no longer fresh.
  std::function<ImportDecision(const first_install::ScanDecision&)> classify_decision;
  // Blocking: hands the move back to the bridge; 255 when it was, else 0-2.
  std::function<std::uint8_t(std::string_view)> check_bridge;
  // Blocking: clears what an interrupted first install left.
  std::function<std::expected<bool, first_install::FirstInstallError>()> sweep;
  // Blocking: the generation the profile resolves to.
  std::function<ResolveAnswer()> resolve_profile;
  // Blocking: applies electron-fallback-seed.json over gen/<id>/config.json.
  std::function<SeedApplyAnswer(std::string_view generation_id)> apply_seed;
  // The shell wiring: builds the core's stores and ports and awaits the core assembly.
  std::function<asio::awaitable<StartAnswer>(std::string generation_id,
                                             std::shared_ptr<desktop_core::app::tracker::LaunchTracker>)>
      wire_core;
  // Safe mode with its context bound.
  std::function<asio::awaitable<StartedApp>(safe_mode::SafeModeReason)> safe_mode;
  std::function<void()> mark_normal_start;  // a normal start runs: the dashboard window may open from now on
  std::function<void()> on_second_launch;  // the shell handle's second-launch operation
};

struct StartSequence {
  rt::Executor executor;
  rt::BlockingPool* pool = nullptr;
  std::shared_ptr<rt::Clock> clock;
  std::filesystem::path data_dir;
  std::shared_ptr<lifecycle::Lifecycle> lifecycle;
  std::shared_ptr<const desktop_core::util::ids::RandomSource> random;
  std::shared_ptr<const desktop_core::store::config_store::WallClock> wall;
  StartPorts ports;
};

// WARN "a start step did not finish; safe mode", then safe mode with `reason`.
asio::awaitable<StartedApp> step_unfinished(const StartSequence& sequence, safe_mode::SafeModeReason reason);

// What the first install tells the sequence.
struct FirstInstallAnswer {
  struct GoOn {
    std::optional<std::string> generation_id;  // none: the sequence resolves the profile itself
  };
  struct SafeMode {
    safe_mode::SafeModeReason reason;
  };
  struct Ended {  // the sequence ends with this answer (the safe-mode app, ImportBusy or HandedBack)
    StartAnswer answer;
  };
  std::variant<GoOn, SafeMode, Ended> value;
};

asio::awaitable<FirstInstallAnswer> run_first_install(std::shared_ptr<const StartSequence> sequence,
                                                      std::optional<FallbackSeed> seed, bool profile);

// The whole sequence. Panics inside it reach the start task.
asio::awaitable<StartAnswer> run_start(std::shared_ptr<const StartSequence> sequence, StartPlan plan);

}  // namespace velquarin_desktop_lib::startup
