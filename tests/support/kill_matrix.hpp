#pragma once

// The kill-at-every-step matrix of the import's transactions. A real process runs one transaction over a data
// root and a file-backed vault; a first run lists the crash points it passes, and then for every index a fresh
// copy of the same data root is killed by SIGKILL at that point (no destructor runs; the system drops the
// migration lock). After each kill a status, which runs recovery first, must answer the state the transaction had
// reached at that point; the data root must be settled (settled() below); and the transaction run again must give
// its stated answer.
//
//   for (const vq_test::kill_matrix::Scenario& s : vq_test::kill_matrix::scenarios()) ...
//   vq_test::kill_matrix::run(scenario, runner, work_dir);    // gtest expectations
//
// The runner is what runs a stage in a process of its own: vq_import_kill (tests/support/import_kill), or the
// program's import mode; it answers the stage's result as vq_import_kill's line (answer_line.hpp).

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/import/journal/ids.hpp"

namespace vq_test::kill_matrix {

enum class Stage : std::uint8_t { final, approve, revoke, rollback_by_bridge, rollback_by_zelmo };

// Where a run works: the data root, the vault folder, the package file of the stage final.
struct Place {
  std::filesystem::path root;
  std::filesystem::path vault;
  std::filesystem::path package;
  desktop_core::import::journal::MigrationId migration;
};

struct Scenario {
  const char* name;
  Stage stage;
  // Plants the data root, the vault and the package before every run.
  std::function<void(const Place&)> plant;
  // What status answers after a kill before the first milestone, and from each milestone on: the first time the
  // run passes the named crash point.
  std::string before;
  std::vector<std::pair<std::string, std::string>> milestones;
  // What the transaction answers when it runs to its end, killed or not before.
  std::string answer;
};

// Final (a first import and a re-import), approve, revoke, a rollback by the older build that waits for its
// uninstall, and this program's take-over of such a rollback.
std::span<const Scenario> scenarios();

// One run of the stage with these variables added to the environment: the answer line, or none when the
// process was killed. A run that ends otherwise (no line, a crash) fails the test.
using Runner = std::function<std::optional<std::string>(Stage stage, const Place& place,
                                                        const std::map<std::string, std::string>& env)>;

// What a matrix asks after each kill besides the settled root. Empty members: status is the stage run in this
// process, and nothing more is checked.
struct Probes {
  // What status (through recovery) answers over the place, as vq_import_kill's line.
  std::function<std::string(const Place& place)> status;
  // Further expectations on the place once status has answered; `at` names the kill.
  std::function<void(const Place& place, const std::string& at)> after_kill;
  // Only the points whose index (from 0) leaves `share_index` over `shares`: a matrix of slow runs split into
  // tests that run side by side.
  std::size_t shares = 1;
  std::size_t share_index = 0;
};

// The whole matrix of one scenario, with its places under `work`.
void run(const Scenario& scenario, const Runner& runner, const std::filesystem::path& work);
// The same over the given root and vault (emptied and planted again for every run; the package and the trace go
// under `work`), with the probes.
void run(const Scenario& scenario, const Runner& runner, Place place, const std::filesystem::path& work,
         const Probes& probes);

// Expectations on a data root that recovery has settled: the migration's journal reads (or is absent); every
// migration's stage and trash are empty; "current" and "currentCopy" name the committed generation or nothing;
// gen holds no generation that is neither current nor the journal's; the vault holds records only of the
// committed or the pending generation.
void expect_settled(const Place& place, const std::string& at);

}  // namespace vq_test::kill_matrix
