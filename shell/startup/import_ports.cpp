/*
 * Connects the import's transactions and start-up decision to the hooks of the gate and the start
 * sequence. A decision is mapped straight to an ImportDecision for the gate, or packed into plain
 * codes by scan_decision, carried through the first install and unpacked by classify_scan. The
 * opener wraps a locked context in ContextTxn, and the install and the sweep share that opener.
 * The hooks own copies of the environment parts they need and share one record of bridge
 * confirmations, which the decision and the scans receive and the hand-back later consults.
 */
#include "shell/startup/import_ports.hpp"

#include <utility>

#include "core/app/housekeeping.hpp"
#include "core/import/fallback.hpp"
#include "core/log/log.hpp"
#include "core/store/atomic_file.hpp"
#include "core/store/generation.hpp"
#include "core/store/launch_state.hpp"
#include "core/util/ids.hpp"
#include "shell/import_env/checks.hpp"
#include "shell/startup_builders.hpp"

namespace velquarin_desktop_lib::startup {

namespace fs = std::filesystem;
namespace gen = desktop_core::store::generation;
namespace ls = desktop_core::store::launch_state;
namespace af = desktop_core::store::atomic_file;
namespace ctx = desktop_core::import::txn::context;
using Outcome = import_startup::StartupDecision::Outcome;

namespace {

// Upper bound for the codes classify_scan accepts. It is right only while hand_back is the last
// enumerator of Outcome.
constexpr std::uint8_t kLastOutcome = static_cast<std::uint8_t>(Outcome::hand_back);

// The first install's view of a locked context. The context stays inside for the whole install (the listing
// checks point into it).
class ContextTxn final : public first_install::ImportTxn {
 public:
  // checks_ is built from the listing of the member context_, not of the parameter, which has been
  // moved from by then.
  ContextTxn(ctx::TxnContext context, std::shared_ptr<import_env::BridgeConfirmations> bridges)
      : context_(std::move(context)), checks_(context_.listing()), bridges_(std::move(bridges)) {}
  // A copy's checks_ would still point into the source's context. Declaring these also leaves the
  // class without an implicit move, so it is handed around by unique_ptr.
  ContextTxn(const ContextTxn&) = delete;
  ContextTxn& operator=(const ContextTxn&) = delete;

  const fs::path& data_dir() const override { return context_.data_root(); }
  void load_launch_state() override { context_.load_launch_state(); }
  bool launch_recorded() const override { return context_.profile_not_fresh(); }
  ls::LaunchStateStore& launch_state() override {
    // Loads on first use, so a caller need not call load_launch_state before asking for the store.
    if (!context_.launch_store()) context_.load_launch_state();
    return *context_.launch_store();
  }
  gen::GenerationChecks& checks() override { return checks_; }
  first_install::ScanDecision scan_journals() override {
    // nullopt means no hand-off: the scan judges only what it finds through the context this
    // object already holds.
    return scan_decision(import_startup::scan_journals(context_, std::nullopt, *bridges_));
  }

 private:
  // Must stay declared before checks_: members are built in declaration order and destroyed in
  // reverse, so the context exists for as long as the checks that point into it.
  ctx::TxnContext context_;
  ctx::ListingChecks checks_;
  std::shared_ptr<import_env::BridgeConfirmations> bridges_;
};

// The pointer could not be read as an id while the launch state's copy named a generation that is in place: the
// start uses that generation, and the pointer is rewritten to name it, so the next start reads it again. A failed
// rewrite only costs the repair; the start goes on with the generation.
void repair_current(const fs::path& data_dir, const std::string& id) {
  // Read again here so that only an unusable pointer is replaced; one that is absent or readable
  // is left as it is.
  if (gen::read_current(data_dir).kind != gen::CurrentState::Kind::Unusable) return;
  const af::ReplaceOutcome written = gen::write_current(data_dir, id);
  if (written.written()) {
    VQ_WARN(kWiringTarget, "the current pointer was unusable; rewritten from the launch state's copy",
            {"generation", id});
  } else {
    VQ_WARN(kWiringTarget, "the current pointer was unusable and could not be rewritten; the start goes on",
            {"generation", id}, {"error", written.error()->display()});
  }
}

}  // namespace

ImportDecision import_decision(Outcome outcome, import_startup::Refusal reason, std::string_view bridge_exe) {
  switch (outcome) {
    case Outcome::hand_back: return ImportDecision{ImportDecision::Move{std::string(bridge_exe)}};
    case Outcome::start: return ImportDecision{ImportDecision::Start{}};
    case Outcome::hand_off_rolled_back: return ImportDecision{ImportDecision::Revoked{}};
    case Outcome::import_busy: return ImportDecision{ImportDecision::Busy{}};
    // The refusal's numeric value is used as the store number, so Refusal must keep the numbering
    // of StartPlan::StoreDamaged.
    case Outcome::refused: return ImportDecision{ImportDecision::StoreDamaged{static_cast<std::uint8_t>(reason)}};
    case Outcome::first_install: return ImportDecision{ImportDecision::NothingPending{}};
  }
  // Reached only by a value outside the cases above. The switch has no default label, which lets a
  // compiler warn when an enumerator is added but not mapped.
  return ImportDecision{ImportDecision::StoreDamaged{2}};
}

ImportDecision import_decision(const import_startup::StartupDecision& decision) {
  return import_decision(decision.outcome, decision.reason, decision.bridge_exe.native());
}

// Packs the decision into codes that classify_scan can unpack. For example, refused with reason 1
// keeps both numbers and comes back as StoreDamaged{1}. For first_install the reason and the path
// are dropped, as nothing is pending.
first_install::ScanDecision scan_decision(const import_startup::StartupDecision& decision) {
  if (decision.outcome == Outcome::first_install) return {};
  return {false, static_cast<std::uint8_t>(decision.outcome), decision.bridge_exe.native(),
          static_cast<std::uint8_t>(decision.reason)};
}

ImportDecision classify_scan(const first_install::ScanDecision& scan) {
  if (scan.nothing_pending) return ImportDecision{ImportDecision::NothingPending{}};
  // Only this file makes scan decisions; anything else is a store that cannot be trusted.
  if (scan.code > kLastOutcome || scan.reason > 2) return ImportDecision{ImportDecision::StoreDamaged{2}};
  // The casts rely on the range check above. A reason of 3, for example, has already become
  // StoreDamaged{2} and cannot reach the gate as an unknown store 3.
  return import_decision(static_cast<Outcome>(scan.code), static_cast<import_startup::Refusal>(scan.reason),
                         scan.text);
}

std::function<ImportDecision()> decide_hook(ctx::ImportEnv env, std::optional<std::string> handoff,
                                            std::shared_ptr<import_env::BridgeConfirmations> bridges) {
  // The closure owns all it needs and changes none of its captures, so it does not depend on the
  // caller's variables. `bridges` is dereferenced without a test and must not be null.
  return [env = std::move(env), handoff = std::move(handoff), bridges = std::move(bridges)] {
    std::optional<desktop_core::import::journal::MigrationId> migration;
    // A text that does not parse leaves the migration empty, and the decision then runs as if no
    // hand-off had been given.
    if (handoff) migration = desktop_core::import::journal::MigrationId::parse(*handoff);
    import_startup::StartupDecision decision = import_startup::decide(env, migration, *bridges);
    // Each later step takes the lock again and decides under it.
    decision.context.reset();
    // Still valid after the reset: this reads only the outcome, the reason and the path, and the
    // path is copied into the answer.
    return import_decision(decision);
  };
}

first_install::TxnOpener import_txn_opener(ctx::ImportEnv env,
                                           std::shared_ptr<import_env::BridgeConfirmations> bridges) {
  return [env = std::move(env), bridges = std::move(bridges)]()
             -> std::expected<std::unique_ptr<first_install::ImportTxn>, first_install::LockFailure> {
    // Each call locks afresh. The opener itself holds no lock, so it can be copied into several
    // ports and called more than once.
    auto locked = ctx::TxnContext::lock(env);
    if (!locked) {
      // Busy is kept apart because the first install reports it as its own error; every other
      // failure becomes unavailable.
      return std::unexpected(locked.error() == ctx::TxnContext::LockFailure::busy
                                 ? first_install::LockFailure::busy
                                 : first_install::LockFailure::unavailable);
    }
    // The context moves into the transaction, so its lock lasts until the caller destroys that
    // object. `bridges` is copied, not moved, because the opener may be called again.
    return std::make_unique<ContextTxn>(std::move(*locked), bridges);
  };
}

std::function<std::uint8_t(std::string_view)> confirmed_bridge_hand_back(
    std::shared_ptr<const import_env::BridgeConfirmations> bridges) {
  return [bridges = std::move(bridges)](std::string_view path) {
    // A null record is allowed here, unlike in decide_hook, and answers no_confirmation without
    // trying a launch.
    const auto answer = bridges ? import_env::launch_confirmed_bridge(*bridges, path, import_env::launch_detached)
                                : import_env::HandBack::no_confirmation;
    // Callers compare this number with kMoveHandedBack and treat any other value as a failed
    // hand-back, so the enum's values are part of the contract.
    return static_cast<std::uint8_t>(answer);
  };
}

// Every port captures by value, so `ports` may outlive the `env` reference passed in.
void fill_import_ports(StartPorts& ports, const ctx::ImportEnv& env,
                       std::shared_ptr<import_env::BridgeConfirmations> bridges) {
  const fs::path data_dir = env.data_root;
  auto opener = import_txn_opener(env, bridges);
  // Reading the profile never fails the start: a profile that cannot be read now, or has no config.json, gives
  // no seed; one that cannot be used gives the cautious seed.
  ports.read_seed = [](const fs::path& profile_dir) -> std::expected<std::optional<FallbackSeed>, std::string> {
    namespace fb = desktop_core::import::fallback;
    const import_env::DirPort port;
    fb::ProfileRead read = fb::read_profile_seed(profile_dir, port);
    // Both kinds carry a usable seed. The others give an empty optional, which is a successful
    // answer and not an error.
    if (read.kind == fb::ProfileRead::Kind::seed || read.kind == fb::ProfileRead::Kind::cautious) {
      return std::optional<FallbackSeed>(std::move(read.seed));
    }
    return std::optional<FallbackSeed>();
  };
  ports.first_install = [data_dir, opener, random = env.random](std::optional<FallbackSeed> seed, bool profile)
      -> std::expected<std::string, first_install::FirstInstallError> {
    // A generation made while the older build's profile is there is marked as its fallback's origin, and the
    // seed follows the origin file.
    const first_install::BuildStep build = [seed = std::move(seed), profile](const fs::path& generation_dir)
        -> std::expected<void, std::string> {
      const std::uint64_t now_ms = desktop_core::store::config_store::system_wall_clock()->now_ms();
      // Without a seed only the default config is written; `profile` is passed on either way, so
      // the origin mark does not depend on a seed having been read.
      auto written = seed ? wiring::write_first_generation(generation_dir, *seed, now_ms, profile)
                          : wiring::write_default_config(generation_dir, profile);
      if (!written) return std::unexpected(written.error().display());
      return {};
    };
    const desktop_core::util::ids::OsRandom os_random;
    // A random source set in the environment replaces the system's. os_random is declared outside
    // the choice so that the reference stays valid during the install.
    const desktop_core::util::ids::RandomSource& source = random ? *random : os_random;
    return first_install::write_first_install(data_dir, source, data_dir, opener, build);
  };
  ports.classify_decision = classify_scan;
  ports.check_bridge = confirmed_bridge_hand_back(bridges);
  // Uses the same opener as the install, so the sweep also works under a transaction it opens
  // itself.
  ports.sweep = [data_dir, opener] { return first_install::sweep_at_start(data_dir, data_dir, opener); };
  ports.resolve_profile = [env] {
    // Opens its own context, which stays in scope through the repair below and is released when
    // the port returns.
    auto opened = ctx::TxnContext::open(env);
    if (!opened) {
      const bool busy = opened.error() == ctx::TxnContext::LockFailure::busy;
      return ResolveAnswer{busy ? ResolveAnswer::Kind::busy : ResolveAnswer::Kind::unavailable, {}};
    }
    const gen::GenerationChoice choice = opened->generation_store();
    // No generation to use is not a lock failure: the answer is a default ResolveAnswer, distinct
    // from busy and unavailable.
    if (choice.kind != gen::GenerationChoice::Kind::Use) return ResolveAnswer{};
    // The pointer is repaired only when the launch state's copy names the chosen generation. A
    // choice made on other grounds is still returned, but nothing is rewritten.
    if (const auto copy = opened->current_copy(); copy && copy->text() == choice.id) {
      repair_current(env.data_root, choice.id);
    }
    return ResolveAnswer{ResolveAnswer::Kind::generation, choice.id};
  };
  ports.apply_seed = [data_dir](std::string_view generation_id) {
    namespace gw = desktop_core::import::generation_writer;
    const auto applied = desktop_core::app::assembly::apply_fallback_seed_job(
        data_dir, generation_id, *desktop_core::store::config_store::system_wall_clock());
    // A failure is returned as an answer with its text, so the caller decides what it means for
    // the start.
    if (!applied) return SeedApplyAnswer{SeedApply::failed, std::string(gw::display(applied.error()))};
    // applied_now and applied_before stay distinct, so the caller can tell a seed applied by this
    // call from one applied earlier; none gives the default answer.
    switch (*applied) {
      case gw::SeedApplication::none: return SeedApplyAnswer{};
      case gw::SeedApplication::applied: return SeedApplyAnswer{SeedApply::applied_now, {}};
      case gw::SeedApplication::applied_before: return SeedApplyAnswer{SeedApply::applied_before, {}};
    }
    return SeedApplyAnswer{};
  };
}

}  // namespace velquarin_desktop_lib::startup
