#include "shell/startup/local_ports.hpp"

#include <utility>

#include "core/app/housekeeping.hpp"
#include "core/import/fallback.hpp"
#include "core/log/log.hpp"
#include "core/store/atomic_file.hpp"
#include "core/store/config.hpp"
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

namespace {

constexpr std::size_t kConfigCap = 1024 * 1024;
constexpr std::uint8_t kProfileInPlace = 1;

bool config_file_parses(const fs::path& path) {
  auto bytes = af::read_capped(path, kConfigCap);
  if (!bytes || !*bytes) return false;
  return desktop_core::store::config::ConfigDocument::from_json((*bytes)->bytes()).has_value();
}

class LocalChecks final : public gen::GenerationChecks {
 public:
  explicit LocalChecks(fs::path data_dir) : data_dir_(std::move(data_dir)) {}
  std::uint8_t journal_verdict(std::string_view) override { return 0; }
  bool config_parses(std::string_view id) override {
    if (!gen::is_generation_dir(data_dir_, id)) return false;
    const fs::path dir = gen::generation_dir(data_dir_, id);
    return config_file_parses(dir / "config.json") || config_file_parses(dir / "config.json.bak");
  }
  bool named_by_journal(std::string_view) override { return false; }

 private:
  fs::path data_dir_;
};

class LocalTxn final : public first_install::ImportTxn {
 public:
  explicit LocalTxn(fs::path data_dir)
      : data_dir_(std::move(data_dir)), checks_(data_dir_), store_(ls::LaunchStateStore::open(data_dir_)) {}
  const fs::path& data_dir() const override { return data_dir_; }
  void load_launch_state() override { store_ = ls::LaunchStateStore::open(data_dir_); }
  bool launch_recorded() const override { return store_.unusable || store_.store->snapshot().started_at.has_value(); }
  ls::LaunchStateStore& launch_state() override { return *store_.store; }
  gen::GenerationChecks& checks() override { return checks_; }
  // Without journals the only thing that makes a profile no longer fresh is a generation pointer in place: the
  // profile exists, and the start resolves it instead of installing a second first generation over it.
  first_install::ScanDecision scan_journals() override {
    if (gen::read_current(data_dir_).kind == gen::CurrentState::Kind::Absent) return {};
    return {false, kProfileInPlace, "a profile is in place"};
  }

 private:
  fs::path data_dir_;
  LocalChecks checks_;
  ls::LaunchStateStore::Opened store_;
};

// The pointer could not be read as an id while the launch state's copy named a generation that is in place: the
// start uses that generation, and the pointer is rewritten to name it, so the next start reads it again. A failed
// rewrite only costs the repair; the start goes on with the generation.
void repair_current(const fs::path& data_dir, const std::string& id) {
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

first_install::TxnOpener local_txn_opener(fs::path data_dir) {
  return [data_dir = std::move(data_dir)]()
             -> std::expected<std::unique_ptr<first_install::ImportTxn>, first_install::LockFailure> {
    return std::make_unique<LocalTxn>(data_dir);
  };
}

void fill_local_ports(StartPorts& ports, const fs::path& data_dir) {
  auto opener = local_txn_opener(data_dir);
  // Reading the profile never fails the start: a profile that cannot be read now, or has no config.json, gives
  // no seed; one that cannot be used gives the cautious seed.
  ports.read_seed = [](const fs::path& profile_dir) -> std::expected<std::optional<FallbackSeed>, std::string> {
    namespace fb = desktop_core::import::fallback;
    const import_env::DirPort port;
    fb::ProfileRead read = fb::read_profile_seed(profile_dir, port);
    if (read.kind == fb::ProfileRead::Kind::seed || read.kind == fb::ProfileRead::Kind::cautious) {
      return std::optional<FallbackSeed>(std::move(read.seed));
    }
    return std::optional<FallbackSeed>();
  };
  ports.first_install = [data_dir, opener](std::optional<FallbackSeed> seed, bool profile)
      -> std::expected<std::string, first_install::FirstInstallError> {
    const desktop_core::util::ids::OsRandom random;
    // A generation made while the older build's profile is there is marked as its fallback's origin.
    const first_install::BuildStep build = [seed = std::move(seed), profile](const fs::path& generation_dir)
        -> std::expected<void, std::string> {
      const std::uint64_t now_ms = desktop_core::store::config_store::system_wall_clock()->now_ms();
      auto written = seed ? wiring::write_first_generation(generation_dir, *seed, now_ms, profile)
                          : wiring::write_default_config(generation_dir, profile);
      if (!written) return std::unexpected(written.error().display());
      return {};
    };
    return first_install::write_first_install(data_dir, random, data_dir, opener, build);
  };
  ports.classify_decision = [](const first_install::ScanDecision& scan) {
    if (scan.nothing_pending) return ImportDecision{ImportDecision::NothingPending{}};
    if (scan.code == kProfileInPlace) return ImportDecision{ImportDecision::Start{}};
    return ImportDecision{ImportDecision::StoreDamaged{2}};
  };
  ports.check_bridge = [](std::string_view) -> std::uint8_t { return 2; };
  ports.sweep = [data_dir, opener] { return first_install::sweep_at_start(data_dir, data_dir, opener); };
  ports.resolve_profile = [data_dir] {
    LocalTxn txn(data_dir);
    const auto copy = txn.launch_state().snapshot().current_copy;
    std::optional<std::string_view> candidate;
    if (copy && gen::is_generation_id(*copy)) candidate = *copy;
    const auto choice = gen::select_generation(data_dir, candidate, false, txn.checks());
    if (choice.kind != gen::GenerationChoice::Kind::Use) return ResolveAnswer{};
    if (candidate && choice.id == *candidate) repair_current(data_dir, choice.id);
    return ResolveAnswer{ResolveAnswer::Kind::generation, choice.id};
  };
  ports.apply_seed = [data_dir](std::string_view generation_id) {
    namespace gw = desktop_core::import::generation_writer;
    const auto applied = desktop_core::app::assembly::apply_fallback_seed_job(
        data_dir, generation_id, *desktop_core::store::config_store::system_wall_clock());
    if (!applied) return SeedApplyAnswer{SeedApply::failed, std::string(gw::display(applied.error()))};
    switch (*applied) {
      case gw::SeedApplication::none: return SeedApplyAnswer{};
      case gw::SeedApplication::applied: return SeedApplyAnswer{SeedApply::applied_now, {}};
      case gw::SeedApplication::applied_before: return SeedApplyAnswer{SeedApply::applied_before, {}};
    }
    return SeedApplyAnswer{};
  };
}

}  // namespace velquarin_desktop_lib::startup
