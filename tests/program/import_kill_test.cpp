// The program's final import killed at every crash point it passes: after each kill the program's own status
// answers the state the import had reached, the data root is settled, the start-up decision over that root (in
// this process, on a copy, so that the import can be run again over the original) answers a start it can act on,
// and the import run again gives its answer.

#include <signal.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/import/startup/startup.hpp"
#include "core/json/reader.hpp"
#include "core/store/file_credential_store.hpp"
#include "core/store/os_vault.hpp"
#include "tests/support/data_root_builder.hpp"
#include "tests/support/journal_builder.hpp"
#include "tests/support/kill_matrix.hpp"
#include "tests/support/program/program_case.hpp"
#include "tests/support/temp_dir.hpp"

namespace program_suite {
namespace {

namespace fs = std::filesystem;
namespace km = vq_test::kill_matrix;
namespace su = desktop_core::import::startup;
namespace json = desktop_core::json;

// The import mode's answer document as vq_import_kill's line: "ok <state>" or "refused <code> <state>".
std::string answer_line(const std::string& out) {
  const auto answer = json::parse(out.substr(0, out.find('\n')));
  if (!answer || !answer->if_object()) return "no answer: " + out;
  const json::Object& object = *answer->if_object();
  const json::Value* ok = object.find("ok");
  const json::Value* state = object.find("state");
  if (!ok || !ok->if_bool() || !state) return "no answer: " + out;
  std::string line = "ok ";
  if (!*ok->if_bool()) {
    const json::Value* code = object.find("code");
    line = "refused " + (code && code->if_string() ? *code->if_string() : std::string("?")) + " ";
  }
  return line + (state->if_string() ? *state->if_string() : std::string("null"));
}

class FixedBridge final : public su::BridgePort {
 public:
  std::expected<fs::path, desktop_core::util::io::IoError> current_exe() const override { return exe; }
  bool lies_in_own_place(const fs::path&) const override { return false; }
  bool confirm_bridge(const fs::path&, std::string_view) override { return true; }
  fs::path exe;
};

class ProgramKills : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(c_.setup_error(), ""); }

  // One stage of the program's import mode with the variables added; none when it was killed.
  std::optional<std::string> stage(std::vector<std::string> words, std::optional<std::string> input,
                                   const std::map<std::string, std::string>& env) {
    vq_test::LaunchOptions options = vq_test::import_stage(std::move(words), std::move(input));
    options.env = env;
    options.sigkill_expected = env.contains("VQ_CRASH_KILL_AT");
    vq_test::ProgramRun& run = c_.launch(std::move(options));
    const auto end = run.wait();
    EXPECT_TRUE(end) << "the stage did not end\n" << run.err();
    if (!end) return "did not end";
    if (end->signal == SIGKILL) return std::nullopt;
    EXPECT_EQ(end->signal, 0) << end->err;
    return answer_line(run.out());
  }

  // The decision over a copy of the place's root and vault, and the copy settled after it.
  void decide_on_a_copy(const km::Place& place, const std::string& at) {
    const fs::path copy = work_.path() / "decided";
    fs::remove_all(copy);
    const km::Place copied{copy / "root", copy / "vault", place.package, place.migration};
    for (const auto& [from, to] : {std::pair{place.root, copied.root}, std::pair{place.vault, copied.vault}}) {
      fs::create_directories(to);
      if (fs::exists(from)) fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
    namespace fcs = desktop_core::store::file_credential_store;
    const auto store =
        std::make_shared<fcs::FileCredentialStore>(copied.vault, desktop_core::store::os_vault::vault_modifiers());
    FixedBridge bridge;
    bridge.exe = c_.exe();
    const su::StartupDecision decision = su::decide(vq_test::import_env(copied.root, store), std::nullopt, bridge);
    using O = su::StartupDecision::Outcome;
    EXPECT_TRUE(decision.outcome == O::start || decision.outcome == O::first_install ||
                decision.outcome == O::hand_back)
        << at << ": the decision answered " << static_cast<int>(decision.outcome) << " reason "
        << static_cast<int>(decision.reason);
    km::expect_settled(copied, at + ", decided");
  }

  vq_test::ProgramCase c_;
  vq_test::TempDir work_;
};

// Four shares of the points, each a test of its own: one program start per run makes the whole matrix minutes long
// under the sanitizers on a loaded machine.
constexpr std::size_t kShares = 4;

class ProgramKillShare : public ProgramKills, public testing::WithParamInterface<std::size_t> {};

TEST_P(ProgramKillShare, TheFinalImportKilledAtEveryPointIsSettledAndDecided) {
  const km::Scenario* scenario = nullptr;
  for (const km::Scenario& s : km::scenarios()) {
    if (std::string_view(s.name) == "FinalFirstImport") scenario = &s;
  }
  ASSERT_NE(scenario, nullptr);

  const km::Runner runner = [this](km::Stage, const km::Place& place, const std::map<std::string, std::string>& env) {
    return stage({"final"}, vq_test::read_file(place.package), env);
  };
  km::Probes probes;
  probes.status = [this](const km::Place& place) {
    return stage({"status", place.migration.text()}, std::nullopt, {}).value_or("killed");
  };
  probes.after_kill = [this](const km::Place& place, const std::string& at) { decide_on_a_copy(place, at); };
  probes.shares = kShares;
  probes.share_index = GetParam();
  const km::Place place{c_.data_dir(), c_.home() / ".local/share/velquarin/credentials", {}, vq_test::migration_id(1)};
  km::run(*scenario, runner, place, work_.path(), probes);
}

INSTANTIATE_TEST_SUITE_P(Shares, ProgramKillShare, testing::Range<std::size_t>(0, kShares));

}  // namespace
}  // namespace program_suite
