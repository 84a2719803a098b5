// The import's transactions killed at every crash point they pass, as real processes of vq_import_kill: after
// each kill, status (through recovery) answers the state the transaction had reached, the data root is settled,
// and the transaction run again gives its stated answer.

#include "tests/support/kill_matrix.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace km = vq_test::kill_matrix;

std::vector<std::string> stage_args(km::Stage stage, const km::Place& place) {
  std::vector<std::string> args = {place.root.string(), place.vault.string()};
  const std::string id = place.migration.text();
  switch (stage) {
    case km::Stage::final: args.insert(args.end(), {"final", place.package.string()}); break;
    case km::Stage::approve: args.insert(args.end(), {"approve", id}); break;
    case km::Stage::revoke: args.insert(args.end(), {"revoke", id}); break;
    case km::Stage::rollback_by_bridge: args.insert(args.end(), {"rollback", id, "bridge"}); break;
    case km::Stage::rollback_by_zelmo: args.insert(args.end(), {"rollback", id, "zelmo"}); break;
  }
  return args;
}

std::optional<std::string> run_tool(km::Stage stage, const km::Place& place,
                                    const std::map<std::string, std::string>& env) {
  vq_test::ChildOptions options;
  options.args = stage_args(stage, place);
  options.env = vq_test::current_env();
  for (const auto& [name, value] : env) options.env[name] = value;
  const vq_test::ChildResult result = vq_test::run_child(VQ_IMPORT_KILL, options);
  if (result.signal == SIGKILL && !result.timed_out) return std::nullopt;
  EXPECT_TRUE(result.exit_code == 0 || result.exit_code == 1)
      << "exit " << result.exit_code << ", signal " << result.signal << ": " << result.err;
  std::string line = result.out;
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

class KillMatrix : public testing::TestWithParam<km::Scenario> {};

TEST_P(KillMatrix, EveryKillIsResolvedByTheNextRecovery) {
  vq_test::TempDir work;
  km::run(GetParam(), run_tool, work.path());
}

INSTANTIATE_TEST_SUITE_P(Transactions, KillMatrix, testing::ValuesIn(km::scenarios().begin(), km::scenarios().end()),
                         [](const testing::TestParamInfo<km::Scenario>& info) { return std::string(info.param.name); });

}  // namespace
