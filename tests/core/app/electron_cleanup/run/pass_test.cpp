// The clean-up pass as one scenario table over real files in a temporary data directory: the files, the import
// source, the port's script and the reporter's answers before a pass; the three files, the reports, the WARN lines
// and the port calls after it. A row may run several passes over the same directory.

#include "core/app/electron_cleanup/run/pass.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "core/rt/clock.hpp"
#include "core/updater/nsis/path_form.hpp"
#include "core/util/ids.hpp"
#include "tests/core/app/electron_cleanup/run/state_fixtures.hpp"
#include "tests/support/cleanup_fakes.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace cleanup_test;
using namespace std::chrono_literals;
namespace cleanup = desktop_core::app::electron_cleanup;
namespace context = desktop_core::import::txn::context;
namespace fs = std::filesystem;
using cleanup::CandidateRefusal;
using cleanup::FlagAnswer;
using cleanup::InvalidRecord;
using cleanup::NoRecord;
using cleanup::UninstallRecord;
using cleanup::UninstallRun;
using desktop_core::analytics::CleanupReport;
using run::CleanupCode;
using run::CleanupOutcome;
using run::CleanupRoute;
using run::CleanupState;
using run::InstallScope;
using run::Presence;
using run::ReportOutcome;
using vq_test::ScriptedCandidate;
using vq_test::ScriptedCleanupPort;
using vq_test::ScriptedReporter;
using vq_test::ScriptedRun;
using vq_test::ScriptedStore;
using vq_test::StoreOp;
namespace kind = cleanup::uninstall_run;

// Drives the clean-up pass through scripted doubles and compares what it leaves behind. Small
// builders make states, sources and reports; the row functions combine them into scenarios, and
// one parameterised test plants a row's files, then runs its passes in turn. The passes of a row
// share the directory and its file store, while the port, the reporter and the scripted store are
// new for each pass, so what one pass knows of the last comes from the files. The closing test
// calls run_pass itself, which works without the scripted store.
constexpr std::string_view kOtherSource = "9c1d2e3f-4a5b-4c6d-8e7f-0a1b2c3d4e5f";
// The log target the pass writes under. Captured lines are filtered by it and expected lines are
// built with it, so both sides must use this one constant.
constexpr std::string_view kTarget = "desktop_core::app::electron_cleanup::run";
constexpr std::string_view kWriteFailed = "electron cleanup: the state could not be written; the pass ends";
constexpr std::string_view kDamaged = "electron cleanup: the state file is damaged; the cleanup is blocked";
constexpr std::string_view kUnproven = "electron cleanup: an earlier attempt cannot be proven over; gave up";
constexpr std::string_view kBadRefusal = "electron cleanup: the check refused with a code it cannot give";
constexpr std::string_view kNoWindow = "electron cleanup: the window did not appear; asked again later";
constexpr std::string_view kTooOften = "electron cleanup: the silent removal failed too often; gave up";

// The uninstall string quotes the path and adds /currentuser, and the location equals the one
// bridge_source gives, so the two agree unless a row changes one. The accented letter has to come
// through the state file and the port calls unchanged.
const UninstallRecord kUserRecord{"C:\\Users\\Zoé\\Old", "\"C:\\Users\\Zoé\\Old\\Uninstall Velquarin.exe\" /currentuser"};
// The machine-scope record: the same form, but without a switch after the quoted path.
const UninstallRecord kMachineRecord{"D:\\Old", "\"D:\\Old\\Uninstall Velquarin.exe\""};

// Binary mode keeps the bytes as they are on disk. Text mode could translate line ends on Windows
// and hide a difference in the exact comparison.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// symlink_status does not follow links, so a dangling link counts as present and not as absent. An
// empty file gives an empty string and an absent one gives nullopt; the marker rows depend on that
// difference.
std::optional<std::string> read_if_there(const fs::path& path) {
  if (!fs::exists(fs::symlink_status(path))) return std::nullopt;
  return read_file(path);
}

// value() throws when the state does not encode. The rows are built while the suite is registered,
// so a state that breaks the encoder's rules stops the test program before a single row runs.
std::string doc(const CleanupState& state) { return run::encode_state(state).value(); }

// Takes the state by value and returns the changed copy, so a shared starting state such as
// `pending` stays as it was for the rows that follow.
template <typename Edit>
CleanupState edit(CleanupState state, Edit change) {
  change(state);
  return state;
}

// Sets the route and the source id and leaves the other fields at their defaults: nothing decided,
// offered, installed, running or reported.
CleanupState fresh(CleanupRoute route, std::string_view source = kSourceId) {
  CleanupState state;
  state.route = route;
  state.source_id = std::string(source);
  return state;
}

// Sets the outcome and its code together and does not check the pair. A pair the rules refuse
// would show up later, when the state is encoded or compared.
CleanupState decided(CleanupState state, CleanupOutcome outcome, std::optional<CleanupCode> code) {
  state.outcome = outcome;
  state.code = code;
  return state;
}

// Turns a stored pair into the one that goes into `reported`. Pending has no report form and gives
// nullopt, so the callers add nothing for it.
std::optional<run::ReportPair> pair_of(CleanupOutcome outcome, std::optional<CleanupCode> code) {
  const auto reported = run::report_outcome_of(outcome);
  if (!reported) return std::nullopt;
  return run::ReportPair{*reported, code};
}

// The state after an offer in `install`'s scope that ended as `outcome`/`code` and was reported.
CleanupState offered(CleanupRoute route, const run::CleanupInstall& install, CleanupOutcome outcome,
                     std::optional<CleanupCode> code) {
  // The decision goes in twice, at the top of the state and in its one offer, and the two must
  // agree. `failures` keeps its default: an offer that fails ends the matter and does not count
  // towards giving up as on the bridge route.
  CleanupState state = decided(fresh(route), outcome, code);
  state.install = install;
  state.offered = true;
  // The last field is the install an offer keeps after a hand-off. The offers built here have
  // none; the hand-off row fills it in itself.
  state.offers.push_back({install.scope, install.dir_physical, outcome, code, std::nullopt});
  if (const auto pair = pair_of(outcome, code)) state.reported.push_back(*pair);
  return state;
}

// A bridge source names the install folder and the uninstaller as plain paths, without the quotes
// and the switch of the registry string. The pass compares them with the record. Passing nullopt
// as scope leads to scope_unknown.
run::SourceAnswer bridge_source(std::optional<InstallScope> scope, std::string_view id = kSourceId) {
  return run::ImportSource{std::string(id), kUserRecord.install_location,
                           "C:\\Users\\Zoé\\Old\\Uninstall Velquarin.exe", CleanupRoute::bridge, scope};
}
// The fallback route knows neither path nor scope, so the pass has to search the records itself:
// user scope first, then machine scope.
run::SourceAnswer fallback_source(std::string_view id = kSourceId) {
  return run::ImportSource{std::string(id), std::nullopt, std::nullopt, CleanupRoute::fallback, std::nullopt};
}
// An error answer, which is not the same as the default SourceAnswer other rows use for no source:
// here the pass cannot tell whether the import changed, and it leaves the state alone.
run::SourceAnswer unavailable() { return std::unexpected(run::SourceError::unavailable); }

// Scope is optional because a pass can report before it knows one, as with a marker found at the
// start. `failures` is 0 unless a bridge run has failed.
CleanupReport report(CleanupRoute route, std::optional<InstallScope> scope, ReportOutcome outcome,
                     std::optional<CleanupCode> code, std::uint8_t failures = 0, std::string_view id = kSourceId) {
  return {std::string(id), route, scope, outcome, code, failures};
}

ScriptedCandidate candidate(run::CleanupInstall install, std::array<std::uint64_t, 3> version = {2, 4, 0}) {
  // A user-scope candidate comes with two open handles, a machine-scope one with none. The scope
  // is read here because `install` is moved from on the next line.
  const std::size_t held = install.scope == InstallScope::user ? 2 : 0;
  return {std::move(install), version, held};
}

// What the pass may leave in the data directory. nullopt means the file is not there, and an empty
// string means it is there with no bytes.
struct Files {
  std::optional<std::string> state;    // electron-cleanup.json
  std::optional<std::string> marker;   // electron-cleanup.blocked
  std::optional<std::string> damaged;  // electron-cleanup.damaged.json

  friend bool operator==(const Files&, const Files&) = default;
};

// GoogleTest finds this by argument-dependent lookup, so a failed comparison shows all three files
// with their contents and not a raw byte dump.
void PrintTo(const Files& files, std::ostream* out) {
  const auto show = [&](std::string_view name, const std::optional<std::string>& bytes) {
    *out << "\n  " << name << ": " << (bytes ? *bytes : std::string("(absent)"));
  };
  show("state", files.state);
  show("marker", files.marker);
  show("damaged", files.damaged);
}

// One pass's doubles, made fresh for every pass.
struct Scene {
  // The scripted store wraps the real file store: its reads and writes reach the directory unless
  // a row tells it to fail one.
  explicit Scene(run::StateStore& inner) : store(inner) {}
  ScriptedCleanupPort port;
  ScriptedStore store;
  ScriptedReporter reporter;
};

// One run of the pass with its script and what must be seen afterwards. The empty defaults let a
// row name just the fields it cares about, but an unnamed field is still checked: no reports and
// no log lines are expected unless listed.
struct Pass {
  // Scripts the port, the store and the reporter; may look at the directory.
  std::function<void(Scene&, const fs::path& dir)> arrange{};
  // Leaving this out is a strong claim: all three files must be byte for byte as they were before
  // the pass, and files that were absent must still be absent.
  std::optional<Files> after{};  // none: the files as before the pass
  // Compared as a whole and in order, so a report sent twice or one too many fails the row.
  std::vector<CleanupReport> reports{};
  // These are views and must point at text that outlives the rows, as the constants at the top do.
  std::vector<std::string_view> warns{};  // every line the pass logs, all WARN
  // An entry has to match a whole call line. Two equal entries need two separate calls, as with
  // rewrite_shortcut before and after a removal.
  std::vector<std::string> calls{};     // port calls that must come, in this order (others may come between)
  // Matched as a prefix: "ask_removal" rules out the window in either scope, while
  // "read_uninstall_record machine" rules out the machine record alone.
  std::vector<std::string> never{};     // beginnings of port calls that must not come
  std::function<void(const Scene&)> also{};  // anything else the row shows
};

// The name becomes part of the test's name, so it has to be unique among all the rows and made of
// letters and digits.
struct Row {
  std::string name;
  Files before;
  std::vector<Pass> passes;
};

}  // namespace
namespace desktop_core::analytics {
// It has to stand in the namespace of CleanupReport for argument-dependent lookup to find it,
// which is why the unnamed namespace is closed around it. A dash stands for no scope or no code.
void PrintTo(const CleanupReport& r, std::ostream* out) {
  *out << "{" << r.source_id << " " << wire_name(r.route) << " " << (r.scope ? wire_name(*r.scope) : "-") << " "
       << wire_name(r.outcome) << " " << (r.code ? wire_name(*r.code) : "-") << " " << int{r.failures} << "}";
}
}  // namespace desktop_core::analytics
namespace {

// Prints the name alone; a failure would otherwise carry the row's files and callbacks.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

context::ImportEnv import_env(const fs::path& root) {
  namespace os_vault = desktop_core::store::os_vault;
  // Fixes what could vary between hosts and runs: the platform is win32 wherever the test runs,
  // the time is a constant, and a lock deadline of zero on a virtual clock means no real time is
  // spent waiting.
  return context::ImportEnv{
      .data_root = root,
      .vault = os_vault::VaultProvider("app.velquarin.desktop", os_vault::store_factory()),
      .random = std::make_shared<desktop_core::util::ids::OsRandom>(),
      .clock = [] { return std::uint64_t{1'700'000'000'000}; },
      .lock_deadline = 0s,
      .platform = desktop_core::import::journal::Platform::win32,
      .lock_clock = std::make_shared<desktop_core::rt::VirtualClock>(),
  };
}

// nullopt leaves the file out, while an empty string still creates it with no bytes.
// EmptyMarkerCountsAsStateDamaged needs the second case.
void plant(const fs::path& path, const std::optional<std::string>& bytes) {
  if (!bytes) return;
  std::ofstream(path, std::ios::binary) << *bytes;
}

// The order of the three reads follows the members of Files, since the result is filled by
// position.
Files files_in(const fs::path& dir) {
  return {read_if_there(dir / run::kStateFileName), read_if_there(dir / run::kBlockedMarkerName),
          read_if_there(dir / run::kDamagedStateName)};
}

// Whether `wanted` comes within `lines` in order.
bool in_order(const std::vector<std::string>& lines, const std::vector<std::string>& wanted) {
  // Looks for each wanted line after the last match and then steps past it, so calls A, B, A
  // satisfy the wanted A, A, while calls A, B do not. Other calls in between are allowed.
  auto it = lines.begin();
  for (const auto& line : wanted) {
    it = std::find(it, lines.end(), line);
    if (it == lines.end()) return false;
    ++it;
  }
  return true;
}

class PassScenario : public testing::TestWithParam<Row> {};

// Plants the row's files once, then runs its passes one after the other in the same directory. A
// pass starts from what the one before wrote, so a failure in an early pass usually makes the
// later ones fail too; the trace names the pass.
TEST_P(PassScenario, LeavesTheFilesReportsAndCallsItsRowNames) {
  const Row& row = GetParam();
  vq_test::TempDir dir;
  plant(dir / run::kStateFileName, row.before.state);
  plant(dir / run::kBlockedMarkerName, row.before.marker);
  plant(dir / run::kDamagedStateName, row.before.damaged);
  run::FileStateStore files(dir.path(), import_env(dir.path()));

  for (std::size_t n = 0; n < row.passes.size(); ++n) {
    SCOPED_TRACE(testing::Message() << "pass " << n + 1);
    const Pass& pass = row.passes[n];
    // Read again for each pass, so "files as before" means before this pass and not before the
    // row. It comes ahead of `arrange`, which is handed the directory.
    const Files before = files_in(dir.path());
    Scene scene(files);
    if (pass.arrange) pass.arrange(scene, dir.path());
    // Starts after the script is set up, so lines logged during that step do not count as the
    // pass's own.
    vq_test::LogCapture logs;

    // The Windows path form is passed in explicitly, so "d:\old" and "D:\Old" name one folder on
    // whatever system runs the test. A row about repeated offers depends on it.
    cleanup::run::CleanupPass cleanup_pass(dir.path(), scene.store, scene.port, scene.reporter.callback(),
                                           desktop_core::updater::nsis::windows_form());
    const std::vector<run::ReportPair> answered = cleanup_pass.run();

    EXPECT_EQ(files_in(dir.path()), pass.after.value_or(before));
    EXPECT_EQ(scene.reporter.reports(), pass.reports);
    // The answer counts reports made, not reports taken: a pass whose reporter answers 0 still
    // returns its pair. The contents are checked through the reporter just above.
    EXPECT_EQ(answered.size(), pass.reports.size()) << "the pass answers the pairs it reported";
    std::vector<std::string> warns;
    for (const auto w : pass.warns) warns.push_back("WARN " + std::string(kTarget) + ": " + std::string(w));
    // Exact equality, so an unexpected line under this target fails the row just as an absent one
    // does.
    EXPECT_EQ(logs.lines(kTarget), warns);
    const auto lines = scene.port.lines();
    EXPECT_TRUE(in_order(lines, pass.calls)) << testing::PrintToString(lines);
    for (const auto& prefix : pass.never) EXPECT_EQ(scene.port.count(prefix), 0u) << prefix;
    EXPECT_EQ(scene.port.open_handles(), 0u) << "every candidate handle is closed by the end of the pass";
    if (pass.also) pass.also(scene);
  }
}

// ---- the rows ----

std::string marker(std::string_view code) { return R"({"code":")" + std::string(code) + R"("})"; }

// Once the clean-up is blocked, the pass must not even check a candidate, let alone ask or run.
// Shortcut work is left out of the list on purpose of the rows: MarkerPresent expects a rewrite.
const std::vector<std::string> kNoRemoval = {"ask_removal", "run_uninstaller", "check_candidate"};

// An attempt recorded by an earlier pass on the bridge route in user scope.
CleanupState attempted(std::optional<std::uint32_t> pid, bool timed_out) {
  // Builds the record an interrupted pass leaves. With a pid it has a process to ask about;
  // without one it is the default RunningAttempt, the form written just before the start, and
  // `timed_out` is then ignored.
  return edit(fresh(CleanupRoute::bridge), [&](CleanupState& s) {
    s.install = user_install();
    s.running = pid ? run::RunningAttempt{pid, 133'500'000'000'000'000, timed_out} : run::RunningAttempt{};
  });
}

std::vector<Row> marker_rows() {
  const CleanupState pending = fresh(CleanupRoute::bridge);
  // The state a block leads to: gave_up with the marker's code and that pair reported. The install
  // stays empty because no candidate was looked at.
  const auto gave_up = [&](CleanupCode code) {
    return edit(decided(pending, CleanupOutcome::gave_up, code),
                [&](CleanupState& s) { s.reported = {{ReportOutcome::gave_up, code}}; });
  };
  const auto source = [](Scene& scene, const fs::path&) { scene.store.sources = {bridge_source(InstallScope::user)}; };
  std::vector<Row> rows;
  // The marker outranks a pending state: the first pass gives up with the marker's own code and
  // reports it once. The second finds the pair in `reported`, so it reports nothing and changes no
  // file. The shortcut is still looked after while removal is blocked.
  rows.push_back({"MarkerPresent",
                  {doc(pending), marker("attempt_unknown"), std::nullopt},
                  {{.arrange = source,
                    .after = Files{doc(gave_up(CleanupCode::attempt_unknown)), marker("attempt_unknown"), std::nullopt},
                    .reports = {report(CleanupRoute::bridge, std::nullopt, ReportOutcome::gave_up,
                                       CleanupCode::attempt_unknown)},
                    .calls = {"rewrite_shortcut"},
                    .never = kNoRemoval},
                   {.arrange = source, .never = kNoRemoval}}});
  // A marker without readable contents still blocks; the code falls back to state_damaged. The
  // marker keeps its zero bytes, so the pass does not rewrite one that is already there.
  rows.push_back({"EmptyMarkerCountsAsStateDamaged",
                  {doc(pending), "", std::nullopt},
                  {{.arrange = source,
                    .after = Files{doc(gave_up(CleanupCode::state_damaged)), "", std::nullopt},
                    .reports = {report(CleanupRoute::bridge, std::nullopt, ReportOutcome::gave_up,
                                       CleanupCode::state_damaged)},
                    .never = kNoRemoval}}});
  // The cut-off JSON is kept under the damaged name, the marker is written, and a new state takes
  // its place. That state has neither route nor source id, and no report is made even though the
  // script offers a source. The expected text is spelled out here, so it also pins the key order
  // and the nulls.
  rows.push_back(
      {"DamagedFileWithoutMarker",
       {R"({"schema":1,"route":"bridge")", std::nullopt, std::nullopt},
       {{.arrange = source,
         .after = Files{R"({"schema":1,"route":null,"sourceId":null,"outcome":"gave_up","code":"state_damaged",)"
                        R"("failures":0,"offered":false,"offers":[],"install":null,"running":null,"reported":[]})",
                        marker("state_damaged"), R"({"schema":1,"route":"bridge")"},
         .warns = {kDamaged},
         .never = kNoRemoval}}});
  // When the marker cannot be written, the damaged file must stay where it is. Replacing it first
  // would lose the sign of the damage with nothing yet blocking; left in place, the next pass
  // meets the same damage and can try again.
  rows.push_back({"DamagedFileWhoseMarkerCannotBeWritten",
                  {"{", std::nullopt, std::nullopt},
                  {{.arrange = [](Scene& scene, const fs::path&) { scene.store.fail(StoreOp::write_marker, 1); },
                    .never = kNoRemoval}}});
  // Failing to learn whether a marker exists is not the same as finding none. The pass must stop
  // with the state still pending, and here it does not touch the shortcut either.
  rows.push_back({"MarkerPresenceUnknown",
                  {doc(pending), std::nullopt, std::nullopt},
                  {{.arrange = [](Scene& scene, const fs::path&) { scene.store.fail(StoreOp::marker_present, 1); },
                    .never = {"rewrite_shortcut", "ask_removal"}}}});
  return rows;
}

std::vector<Row> attempt_rows() {
  std::vector<Row> rows;
  // A default answer, used for no source. The attempt rows show that a recorded attempt is settled
  // from the state file without an import to go by.
  const auto no_source = [](Scene& scene, const fs::path&) { scene.store.sources = {run::SourceAnswer()}; };
  // The record says a start was about to happen but names no process, so there is nothing to probe
  // and no way to show that the uninstaller is over. The pass gives up and writes the marker,
  // which keeps later passes blocked. The running record stays in the state.
  rows.push_back(
      {"AttemptWithoutPidGivesUp",
       {doc(attempted(std::nullopt, false)), std::nullopt, std::nullopt},
       {{.arrange = no_source,
         .after = Files{doc(edit(decided(attempted(std::nullopt, false), CleanupOutcome::gave_up,
                                         CleanupCode::attempt_unknown),
                                 [](CleanupState& s) {
                                   s.reported = {{ReportOutcome::gave_up, CleanupCode::attempt_unknown}};
                                 })),
                        marker("attempt_unknown"), std::nullopt},
         .reports = {report(CleanupRoute::bridge, InstallScope::user, ReportOutcome::gave_up,
                            CleanupCode::attempt_unknown)},
         .warns = {kUnproven},
         .calls = {"rewrite_shortcut"},
         .never = {"probe_attempt", "ask_removal", "run_uninstaller"}}}});
  // A probe answer of 0 means the process is still there. The pass then writes and reports nothing
  // and asks nothing more about the install, so a later pass can settle the attempt.
  rows.push_back({"AttemptStillRunning",
                  {doc(attempted(4242, false)), std::nullopt, std::nullopt},
                  {{.arrange =
                        [](Scene& scene, const fs::path&) {
                          scene.store.sources = {bridge_source(InstallScope::user)};
                          scene.port.script.probe_attempt = {0};
                        },
                    .calls = {"rewrite_shortcut", "probe_attempt 4242"},
                    .never = {"still_installed", "read_uninstall_record", "run_uninstaller"}}}});
  // The process is gone (probe 1) but the build is still installed. Because the record had
  // timed_out set, the failure is named timeout. It counts as one failure, the running record is
  // cleared, and no new run starts in the same pass.
  rows.push_back(
      {"AttemptGoneAndInstalledAfterTimingOut",
       {doc(attempted(4242, true)), std::nullopt, std::nullopt},
       {{.arrange =
             [&](Scene& scene, const fs::path& dir) {
               no_source(scene, dir);
               scene.port.script.probe_attempt = {1};
               scene.port.script.still_installed = {FlagAnswer{0, true}};
             },
         .after = Files{doc(edit(decided(fresh(CleanupRoute::bridge), CleanupOutcome::failed, CleanupCode::timeout),
                                 [](CleanupState& s) {
                                   s.install = user_install();
                                   s.failures = 1;
                                   s.reported = {{ReportOutcome::failed, CleanupCode::timeout}};
                                 })),
                        std::nullopt, std::nullopt},
         .reports = {report(CleanupRoute::bridge, InstallScope::user, ReportOutcome::failed, CleanupCode::timeout, 1)},
         .never = {"run_uninstaller", "migrate_shortcuts"}}}});
  // Gone and no longer installed means the earlier run did its work: the outcome is removed with
  // no failure counted. The shortcuts are moved after still_installed has answered, not on the
  // strength of the process having ended.
  rows.push_back(
      {"AttemptGoneAndNotInstalled",
       {doc(attempted(4242, false)), std::nullopt, std::nullopt},
       {{.arrange =
             [&](Scene& scene, const fs::path& dir) {
               no_source(scene, dir);
               scene.port.script.probe_attempt = {1};
               scene.port.script.still_installed = {FlagAnswer{0, false}};
             },
         .after = Files{doc(edit(decided(fresh(CleanupRoute::bridge), CleanupOutcome::removed, std::nullopt),
                                 [](CleanupState& s) {
                                   s.install = user_install();
                                   s.reported = {{ReportOutcome::removed, std::nullopt}};
                                 })),
                        std::nullopt, std::nullopt},
         .reports = {report(CleanupRoute::bridge, InstallScope::user, ReportOutcome::removed, std::nullopt)},
         .calls = {"probe_attempt 4242", "still_installed C:\\Users\\Zoé\\Old", "migrate_shortcuts C:\\Users\\Zoé\\Old"},
         .never = {"run_uninstaller"}}}});
  return rows;
}

// The bridge route in user scope up to the run: the record, the candidate and the checks.
void bridge_user(Scene& scene, std::array<std::uint64_t, 3> version = {2, 4, 0}) {
  // The source is asked for twice in a full pass, at the start and again just before the run,
  // hence two equal answers. Rows that test the second look replace the list.
  scene.store.sources = {bridge_source(InstallScope::user), bridge_source(InstallScope::user)};
  scene.port.script.read_record = {kUserRecord};
  scene.port.script.check_candidate = {candidate(user_install(), version)};
}

// The state after a bridge decision with its one report. `with_install` is false for refusals that
// come before a candidate is accepted, since the install is not stored then. Rows with several
// reports overwrite `reported`.
CleanupState bridge_decided(CleanupOutcome outcome, std::optional<CleanupCode> code, bool with_install,
                            std::uint8_t failures = 0) {
  return edit(decided(fresh(CleanupRoute::bridge), outcome, code), [&](CleanupState& s) {
    if (with_install) s.install = user_install();
    s.failures = failures;
    if (const auto pair = pair_of(outcome, code)) s.reported = {*pair};
  });
}

std::vector<Row> bridge_rows() {
  std::vector<Row> rows;
  // 2.1.2 is the last version refused for silent removal; the next row takes 2.1.3. The refusal
  // comes before the probe for a running build, so neither that nor the uninstaller is reached.
  rows.push_back({"BridgeVersion212IsOld",
                  {},
                  {{.arrange = [](Scene& scene, const fs::path&) { bridge_user(scene, {2, 1, 2}); },
                    .after = Files{doc(bridge_decided(CleanupOutcome::not_applicable, CleanupCode::old_version, false)),
                                   std::nullopt, std::nullopt},
                    .reports = {report(CleanupRoute::bridge, InstallScope::user, ReportOutcome::not_applicable,
                                       CleanupCode::old_version)},
                    .never = {"probe_running", "run_uninstaller"}}}});
  // The whole silent removal in order. The checks come first, the run follows, and still_installed
  // decides the outcome; the leftover uninstaller and the shortcuts are dealt with after that.
  // rewrite_shortcut is listed twice because it must happen both before and after the run.
  rows.push_back(
      {"BridgeVersion213RemovedWithoutAWindow",
       {},
       {{.arrange =
             [](Scene& scene, const fs::path&) {
               bridge_user(scene, {2, 1, 3});
               scene.port.script.run_uninstaller = {ScriptedRun{{kind::kEnded, 0}}};
               scene.port.script.still_installed = {FlagAnswer{0, false}};
             },
         .after = Files{doc(bridge_decided(CleanupOutcome::removed, std::nullopt, true)), std::nullopt, std::nullopt},
         .reports = {report(CleanupRoute::bridge, InstallScope::user, ReportOutcome::removed, std::nullopt)},
         .calls = {"rewrite_shortcut", "read_uninstall_record user", "check_candidate user C:\\Users\\Zoé\\Old",
                   "probe_running C:\\Users\\Zoé\\Old", "check_shortcut", "run_uninstaller C:\\Users\\Zoé\\Old",
                   "still_installed C:\\Users\\Zoé\\Old", "remove_uninstaller C:\\Users\\Zoé\\Old",
                   "rewrite_shortcut", "migrate_shortcuts C:\\Users\\Zoé\\Old"},
         .never = {"ask_removal"},
         .also =
             [](const Scene& scene) {
               // The recorder wrote the running record before the start, then with the process.
               const auto& written = scene.store.written();
               // A fatal check, because the lines below index the first two writes and would read
               // past the end of a shorter list.
               ASSERT_GE(written.size(), 2u);
               // This first record holds no pid. If the pass dies between the two writes, the next
               // one finds exactly this and gives up, as AttemptWithoutPidGivesUp shows.
               EXPECT_EQ(written[0].running, run::RunningAttempt{});
               EXPECT_EQ(written[0].install, user_install());
               EXPECT_EQ(written[1].running, (run::RunningAttempt{4242, 133'500'000'000'000'000, false}));
               EXPECT_EQ(scene.port.recorder_answers(), (std::vector<std::uint8_t>{1, 1}));
             }}}});
  // The record points to another folder than the source does, so the two cannot be about the same
  // install. The pass stops with registry_mismatch before it looks at either folder as a
  // candidate.
  rows.push_back(
      {"BridgeRecordUnlikeTheReceipt",
       {},
       {{.arrange =
             [](Scene& scene, const fs::path&) {
               bridge_user(scene);
               scene.port.script.read_record = {UninstallRecord{"C:\\Users\\Zoé\\Other", kUserRecord.uninstall_string}};
             },
         .after = Files{doc(bridge_decided(CleanupOutcome::not_applicable, CleanupCode::registry_mismatch, false)),
                        std::nullopt, std::nullopt},
         .reports = {report(CleanupRoute::bridge, InstallScope::user, ReportOutcome::not_applicable,
                            CleanupCode::registry_mismatch)},
         .never = {"check_candidate"}}}});
  // A running old build is a reason to wait, not a decision: the state stays undecided and holds
  // just the reported pair, so a later pass can try again without reporting the same thing twice.
  rows.push_back(
      {"BridgeOldBuildRunning",
       {},
       {{.arrange =
             [](Scene& scene, const fs::path&) {
               bridge_user(scene);
               scene.port.script.probe_running = {1};
             },
         .after = Files{doc(edit(fresh(CleanupRoute::bridge),
                                 [](CleanupState& s) {
                                   s.reported = {{ReportOutcome::skipped_running, CleanupCode::running}};
                                 })),
                        std::nullopt, std::nullopt},
         .reports = {report(CleanupRoute::bridge, InstallScope::user, ReportOutcome::skipped_running,
                            CleanupCode::running)},
         .never = {"check_shortcut", "run_uninstaller"}}}});
  // The second look finds another source id after the shortcut check. The pass stops with no
  // report and no file written, as nothing has been started for the old source.
  rows.push_back({"BridgeSourceChangedBeforeTheRun",
                  {},
                  {{.arrange =
                        [](Scene& scene, const fs::path&) {
                          bridge_user(scene);
                          scene.store.sources = {bridge_source(InstallScope::user),
                                                 bridge_source(InstallScope::user, kOtherSource)};
                        },
                    .calls = {"check_shortcut"},
                    .never = {"run_uninstaller"}}}});
  // A source that cannot be read at the second look stops the run just as a different one does.
  // Not knowing is no licence to go on.
  rows.push_back({"BridgeSourceUnavailableBeforeTheRun",
                  {},
                  {{.arrange =
                        [](Scene& scene, const fs::path&) {
                          bridge_user(scene);
                          scene.store.sources = {bridge_source(InstallScope::user), unavailable()};
                        },
                    .calls = {"check_shortcut"},
                    .never = {"run_uninstaller"}}}});
  // Three runs that leave the old build installed, each with another code.
  const auto still_there = [](ScriptedRun run) {
    // `run` is captured by value because the returned script is called long after this function
    // and its argument are gone.
    return [run](Scene& scene, const fs::path&) {
      bridge_user(scene);
      scene.port.script.run_uninstaller = {run};
      scene.port.script.still_installed = {FlagAnswer{0, true}};
    };
  };
  // The failures count up across passes: exit code 1 gives failed:exit_code with 1, an end without
  // a code gives failed:not_removed with 2, and a refused launch is the third. That third one
  // turns the outcome into gave_up, with launch_refused as its code. The fourth pass then stops
  // before it reads the record.
  rows.push_back(
      {"BridgeThreeFailuresGiveUp",
       {},
       {{.arrange = still_there(ScriptedRun{{kind::kEnded, 1}}),
         .after = Files{doc(bridge_decided(CleanupOutcome::failed, CleanupCode::exit_code, true, 1)), std::nullopt,
                        std::nullopt},
         .reports = {report(CleanupRoute::bridge, InstallScope::user, ReportOutcome::failed, CleanupCode::exit_code, 1)}},
        {.arrange = still_there(ScriptedRun{{kind::kEndedWithoutCode, 0}}),
         .after = Files{doc(edit(bridge_decided(CleanupOutcome::failed, CleanupCode::not_removed, true, 2),
                                 [](CleanupState& s) {
                                   s.reported = {{ReportOutcome::failed, CleanupCode::exit_code},
                                                 {ReportOutcome::failed, CleanupCode::not_removed}};
                                 })),
                        std::nullopt, std::nullopt},
         .reports = {report(CleanupRoute::bridge, InstallScope::user, ReportOutcome::failed, CleanupCode::not_removed,
                            2)}},
        {.arrange = still_there(ScriptedRun{{kind::kNotStarted, static_cast<std::uint32_t>(CleanupCode::launch_refused)},
                                            false}),
         .after = Files{doc(edit(bridge_decided(CleanupOutcome::gave_up, CleanupCode::launch_refused, true, 3),
                                 [](CleanupState& s) {
                                   s.reported = {{ReportOutcome::failed, CleanupCode::exit_code},
                                                 {ReportOutcome::failed, CleanupCode::not_removed},
                                                 {ReportOutcome::gave_up, CleanupCode::launch_refused}};
                                 })),
                        std::nullopt, std::nullopt},
         .reports = {report(CleanupRoute::bridge, InstallScope::user, ReportOutcome::gave_up,
                            CleanupCode::launch_refused, 3)},
         .warns = {kTooOften}},
        {.arrange = [](Scene& scene, const fs::path&) { bridge_user(scene); }, .never = {"read_uninstall_record"}}}});
  // The running record must be on disk before the uninstaller starts, so a failed first write
  // answers 0 and the run is called off. On this route nothing is left behind: no state file, no
  // report and no failure counted.
  rows.push_back({"BridgeRecorderFirstWriteFails",
                  {},
                  {{.arrange =
                        [](Scene& scene, const fs::path&) {
                          bridge_user(scene);
                          scene.port.script.run_uninstaller = {ScriptedRun{{kind::kEnded, 0}}};
                          scene.store.fail(StoreOp::write_state, 1);
                        },
                    .never = {"still_installed", "migrate_shortcuts"},
                    .also =
                        [](const Scene& scene) {
                          EXPECT_EQ(scene.port.recorder_answers(), std::vector<std::uint8_t>{0});
                          EXPECT_EQ(scene.port.count("rewrite_shortcut"), 1u) << "no rewrite after a stopped run";
                        }}}});
  // A failed write after the start is ignored: the process runs, and a later pass that finds only the first
  // record gives up rather than guess.
  rows.push_back(
      {"BridgeRecorderSecondWriteIgnored",
       {},
       {{.arrange =
             [](Scene& scene, const fs::path&) {
               bridge_user(scene);
               scene.port.script.run_uninstaller = {ScriptedRun{{kind::kEnded, 0}}};
               scene.port.script.still_installed = {FlagAnswer{0, false}};
               // The count picks the second state write, the one that would add the process to the
               // record.
               scene.store.fail(StoreOp::write_state, 2);
             },
         .after = Files{doc(bridge_decided(CleanupOutcome::removed, std::nullopt, true)), std::nullopt, std::nullopt},
         .reports = {report(CleanupRoute::bridge, InstallScope::user, ReportOutcome::removed, std::nullopt)},
         .calls = {"run_uninstaller C:\\Users\\Zoé\\Old", "still_installed C:\\Users\\Zoé\\Old"},
         .also = [](const Scene& scene) {
           // The recorder still answers 1 for the write that failed. The process has already
           // started, so refusing at this point could not take it back; the pass goes on to see
           // how the run ended.
           EXPECT_EQ(scene.port.recorder_answers(), (std::vector<std::uint8_t>{1, 1}));
         }}}});
  // A running build is found by probe_running, so a candidate refusal with that code makes no
  // sense. The pass warns and leaves everything as it was, and does not store a decision drawn
  // from a wrong answer.
  rows.push_back(
      {"BridgeRefusalItCannotGive",
       {},
       {{.arrange =
             [](Scene& scene, const fs::path&) {
               bridge_user(scene);
               scene.port.script.check_candidate = {CandidateRefusal{static_cast<std::uint8_t>(CleanupCode::running)}};
             },
         .warns = {kBadRefusal}}}});
  // Without a scope there is no telling which record to read, so the pass decides before reading
  // one. The report carries no scope either.
  rows.push_back({"BridgeScopeUnknown",
                  {},
                  {{.arrange = [](Scene& scene,
                                  const fs::path&) { scene.store.sources = {bridge_source(std::nullopt)}; },
                    .after = Files{doc(bridge_decided(CleanupOutcome::not_applicable, CleanupCode::scope_unknown,
                                                      false)),
                                   std::nullopt, std::nullopt},
                    .reports = {report(CleanupRoute::bridge, std::nullopt, ReportOutcome::not_applicable,
                                       CleanupCode::scope_unknown)},
                    .never = {"read_uninstall_record"}}}});
  return rows;
}

// The fallback route into machine scope (no user record), the machine record and candidate.
void fallback_machine(Scene& scene) {
  // The record answers are used in order: none for user scope, then the machine record, then the
  // machine record again at the second look after the user accepts. The candidate is scripted
  // twice for the same reason. Version 2.0.0, too old for the bridge, is still offered here.
  scene.store.sources = {fallback_source(), fallback_source()};
  scene.port.script.read_record = {NoRecord{}, kMachineRecord, kMachineRecord};
  scene.port.script.check_candidate = {candidate(machine_install(), {2, 0, 0}),
                                       candidate(machine_install(), {2, 0, 0})};
}

// The fallback route into user scope: the user record whose old executable is present.
void fallback_user(Scene& scene) {
  // probe_old_exe is left at the script's default, which has to count as present; otherwise the
  // pass would move on to machine scope.
  scene.store.sources = {fallback_source(), fallback_source()};
  scene.port.script.read_record = {kUserRecord, kUserRecord, kUserRecord};
  scene.port.script.check_candidate = {candidate(user_install()), candidate(user_install())};
}

std::vector<Row> fallback_rows() {
  std::vector<Row> rows;
  const CleanupState pending = fresh(CleanupRoute::fallback);
  // ask_removal is not scripted, and its default answer counts as declined. The old executable is
  // probed for a user record, and there is none here, so that call must not come.
  rows.push_back(
      {"FallbackMachine200OfferedAndDeclined",
       {},
       {{.arrange = [](Scene& scene, const fs::path&) { fallback_machine(scene); },
         .after = Files{doc(offered(CleanupRoute::fallback, machine_install(), CleanupOutcome::declined, std::nullopt)),
                        std::nullopt, std::nullopt},
         .reports = {report(CleanupRoute::fallback, InstallScope::machine, ReportOutcome::declined, std::nullopt)},
         .calls = {"read_uninstall_record user", "read_uninstall_record machine", "check_candidate machine D:\\Old",
                   "ask_removal machine"},
         .never = {"probe_old_exe", "run_uninstaller", "open_apps_settings"}}}});
  // A user record whose executable is gone is a leftover, so the search goes on to machine scope.
  // Nothing is there either, and the result is no_install, reported for machine scope, where the
  // search ended.
  rows.push_back(
      {"FallbackUserRecordWithoutItsExecutable",
       {},
       {{.arrange =
             [](Scene& scene, const fs::path&) {
               scene.store.sources = {fallback_source()};
               scene.port.script.read_record = {kUserRecord, NoRecord{}};
               scene.port.script.probe_old_exe = {Presence::absent};
             },
         .after = Files{doc(edit(decided(pending, CleanupOutcome::not_applicable, CleanupCode::no_install),
                                 [](CleanupState& s) {
                                   s.reported = {{ReportOutcome::not_applicable, CleanupCode::no_install}};
                                 })),
                        std::nullopt, std::nullopt},
         .reports = {report(CleanupRoute::fallback, InstallScope::machine, ReportOutcome::not_applicable,
                            CleanupCode::no_install)},
         .calls = {"read_uninstall_record user", "probe_old_exe C:\\Users\\Zoé\\Old", "read_uninstall_record machine"}}}});
  // An invalid user record ends the search, unlike an absent one. Going on to machine scope could
  // offer a removal while the state of the user install is unknown.
  rows.push_back(
      {"FallbackInvalidUserRecord",
       {},
       {{.arrange =
             [](Scene& scene, const fs::path&) {
               scene.store.sources = {fallback_source()};
               scene.port.script.read_record = {InvalidRecord{}};
             },
         .after = Files{doc(edit(decided(pending, CleanupOutcome::not_applicable, CleanupCode::registry_invalid),
                                 [](CleanupState& s) {
                                   s.reported = {{ReportOutcome::not_applicable, CleanupCode::registry_invalid}};
                                 })),
                        std::nullopt, std::nullopt},
         .reports = {report(CleanupRoute::fallback, InstallScope::user, ReportOutcome::not_applicable,
                            CleanupCode::registry_invalid)},
         .never = {"read_uninstall_record machine"}}}});
  // Answer 2 means no window was shown. The user decided nothing, so the state goes back to plain
  // pending without a trace of the offer. The second pass may therefore ask again, and it ends
  // with a single offer and not two.
  rows.push_back(
      {"FallbackWindowDidNotAppear",
       {doc(pending), std::nullopt, std::nullopt},
       {{.arrange =
             [](Scene& scene, const fs::path&) {
               fallback_machine(scene);
               scene.port.script.ask_removal = {2};
             },
         .warns = {kNoWindow},
         .calls = {"ask_removal machine"}},
        {.arrange = [](Scene& scene, const fs::path&) { fallback_machine(scene); },
         .after = Files{doc(offered(CleanupRoute::fallback, machine_install(), CleanupOutcome::declined, std::nullopt)),
                        std::nullopt, std::nullopt},
         .reports = {report(CleanupRoute::fallback, InstallScope::machine, ReportOutcome::declined, std::nullopt)},
         .calls = {"ask_removal machine"}}}});
  // What is on disk while the window is open: the offer is stored as pending before the question
  // is put. A pass that ends before the answer leaves exactly this behind.
  const CleanupState left_pending = edit(pending, [](CleanupState& s) {
    s.install = machine_install();
    s.offered = true;
    s.offers = {{InstallScope::machine, "D:\\Old", CleanupOutcome::pending, std::nullopt, std::nullopt}};
  });
  // An offer that was open when its pass ended is taken as declined. The user may have seen the
  // window, so it is not shown again, and the records are not read.
  rows.push_back(
      {"FallbackOfferLeftPendingIsDeclined",
       {doc(left_pending), std::nullopt, std::nullopt},
       {{.arrange = [](Scene& scene, const fs::path&) { fallback_machine(scene); },
         .after = Files{doc(offered(CleanupRoute::fallback, machine_install(), CleanupOutcome::declined, std::nullopt)),
                        std::nullopt, std::nullopt},
         .reports = {report(CleanupRoute::fallback, InstallScope::machine, ReportOutcome::declined, std::nullopt)},
         .never = {"ask_removal", "read_uninstall_record"}}}});
  // The eight folders run from D:\Old0 to D:\Old7 and none is D:\Old. The offer would thus be a
  // new one, and what stops it is the number of offers and not a repeat.
  const CleanupState eight = edit(pending, [](CleanupState& s) {
    for (int i = 0; i < 8; ++i) {
      s.offers.push_back({InstallScope::machine, "D:\\Old" + std::to_string(i), CleanupOutcome::declined,
                          std::nullopt, std::nullopt});
    }
  });
  rows.push_back({"FallbackEightOffersNoWindow",
                  {doc(eight), std::nullopt, std::nullopt},
                  {{.arrange = [](Scene& scene, const fs::path&) { fallback_machine(scene); },
                    .calls = {"check_candidate machine D:\\Old", "probe_running D:\\Old"},
                    .never = {"ask_removal"}}}});
  // The stored "d:\old" and the found "D:\Old" are one folder in the Windows path form, so the
  // earlier answer is taken over without a window. The pair is entered in `reported` but not sent,
  // and the offer keeps its first spelling.
  rows.push_back(
      {"FallbackRepeatOfferTakesItsOutcome",
       {doc(edit(pending, [](CleanupState& s) {
          s.offers = {{InstallScope::machine, "d:\\old", CleanupOutcome::declined, std::nullopt, std::nullopt}};
        })),
        std::nullopt, std::nullopt},
       {{.arrange = [](Scene& scene, const fs::path&) { fallback_machine(scene); },
         .after = Files{doc(edit(decided(pending, CleanupOutcome::declined, std::nullopt),
                                 [](CleanupState& s) {
                                   s.install = machine_install();
                                   s.offers = {{InstallScope::machine, "d:\\old", CleanupOutcome::declined,
                                                std::nullopt, std::nullopt}};
                                   s.reported = {{ReportOutcome::declined, std::nullopt}};
                                 })),
                        std::nullopt, std::nullopt},
         .never = {"ask_removal"}}}});
  // The user accepted, the uninstaller ended with 1 and the build is still there. On this route a
  // single failure is final: the outcome is failed with a count of 0, where the bridge would count
  // to three.
  rows.push_back(
      {"FallbackUserRemoveExitCode1IsFinal",
       {},
       {{.arrange =
             [](Scene& scene, const fs::path&) {
               fallback_user(scene);
               scene.port.script.ask_removal = {0};
               scene.port.script.run_uninstaller = {ScriptedRun{{kind::kEnded, 1}}};
               scene.port.script.still_installed = {FlagAnswer{0, true}};
             },
         .after = Files{doc(offered(CleanupRoute::fallback, user_install(), CleanupOutcome::failed,
                                    CleanupCode::exit_code)),
                        std::nullopt, std::nullopt},
         .reports = {report(CleanupRoute::fallback, InstallScope::user, ReportOutcome::failed, CleanupCode::exit_code)},
         .calls = {"probe_old_exe C:\\Users\\Zoé\\Old", "ask_removal user", "check_candidate user C:\\Users\\Zoé\\Old",
                   "run_uninstaller C:\\Users\\Zoé\\Old"},
         .also =
             [](const Scene& scene) {
               // A call remembers how many handles were open when it came. None may be held while
               // the user is thinking, so the candidate is checked again after the answer, and its
               // two handles then stay open through the run.
               for (const auto& call : scene.port.calls()) {
                 if (call.line.starts_with("ask_removal")) {
                   EXPECT_EQ(call.open_handles, 0u) << "during the window";
                 }
                 if (call.line.starts_with("run_uninstaller")) {
                   EXPECT_EQ(call.open_handles, 2u) << "during the run";
                 }
               }
             }}}});
  // The same failed write as on the bridge, but here the user has already accepted an offer, so
  // the result has to be kept: the offer ends as failed:state_write and is reported. The
  // uninstaller is not started and still_installed is not asked.
  rows.push_back(
      {"FallbackUserRecorderFirstWriteFails",
       {},
       {{.arrange =
             [](Scene& scene, const fs::path&) {
               fallback_user(scene);
               scene.port.script.ask_removal = {0};
               scene.port.script.run_uninstaller = {ScriptedRun{{kind::kEnded, 0}}};
               scene.store.fail(StoreOp::write_state, 2);  // the offer's write, then the recorder's first
             },
         .after = Files{doc(offered(CleanupRoute::fallback, user_install(), CleanupOutcome::failed,
                                    CleanupCode::state_write)),
                        std::nullopt, std::nullopt},
         .reports = {report(CleanupRoute::fallback, InstallScope::user, ReportOutcome::failed, CleanupCode::state_write)},
         .never = {"still_installed", "migrate_shortcuts"},
         .also = [](const Scene& scene) { EXPECT_EQ(scene.port.recorder_answers(), std::vector<std::uint8_t>{0}); }}}});
  // The offer must be stored before the window opens, or a pass that ended early would forget that
  // it asked. When that write fails, the window does not open and nothing is left on disk.
  rows.push_back({"FallbackFailedStoreEndsThePass",
                  {},
                  {{.arrange =
                        [](Scene& scene, const fs::path&) {
                          fallback_machine(scene);
                          scene.store.fail(StoreOp::write_state, 1);
                        },
                    .warns = {kWriteFailed},
                    .never = {"ask_removal"}}}});
  return rows;
}

// Remove in machine scope on the fallback route, then `change` to the second look before the hand-off.
std::function<void(Scene&, const fs::path&)> machine_remove(std::function<void(Scene&)> change) {
  return [change](Scene& scene, const fs::path&) {
    // The common script goes first, so `change` can replace parts of it. Answer 0 to ask_removal
    // is the user choosing to remove.
    fallback_machine(scene);
    scene.port.script.ask_removal = {0};
    if (change) change(scene);
  };
}

std::vector<Row> accepted_rows() {
  // One way the second look can differ from the first, with the code the accepted offer must then
  // fail with.
  struct Recheck {
    std::string name;
    std::function<void(Scene&)> change;
    CleanupCode code;
  };
  // In each entry the first look is left good, so the window appears, and just the answer for the
  // second look changes: in NoRecord the first two record answers serve the first look and the
  // third the second. A refusal with 255, which is no code, comes out as busy.
  const std::vector<Recheck> rechecks = {
      {"AnotherSource", [](Scene& s) { s.store.sources = {fallback_source(), fallback_source(kOtherSource)}; },
       CleanupCode::source_changed},
      {"SourceUnavailable", [](Scene& s) { s.store.sources = {fallback_source(), unavailable()}; },
       CleanupCode::busy},
      {"NoRecord", [](Scene& s) { s.port.script.read_record = {NoRecord{}, kMachineRecord, NoRecord{}}; },
       CleanupCode::no_install},
      {"SecondCheckStops",
       [](Scene& s) { s.port.script.check_candidate = {candidate(machine_install()), CandidateRefusal{255}}; },
       CleanupCode::busy},
      {"WideDirInMachineScope",
       [](Scene& s) {
         // The check itself says wide_dir, but the offer fails with ownership: the refusal's own
         // code is not passed on here.
         s.port.script.check_candidate = {candidate(machine_install()),
                                          CandidateRefusal{static_cast<std::uint8_t>(CleanupCode::wide_dir)}};
       },
       CleanupCode::ownership},
      {"AnotherExecutable",
       [](Scene& s) {
         // Scope and folder are as before and just the file id differs, so this shows that the
         // second look compares the executable's identity and not merely its path.
         auto other = machine_install();
         other.exe_id.file_id_low = 99;
         s.port.script.check_candidate = {candidate(machine_install()), candidate(other)};
       },
       CleanupCode::ownership},
      {"OldBuildRunning", [](Scene& s) { s.port.script.probe_running = {0, 1}; }, CleanupCode::running},
  };
  std::vector<Row> rows;
  // Whatever the reason, an accepted offer that fails its second look ends the same way: failed
  // with that code, one report, and neither the settings page nor the uninstaller reached.
  for (const auto& recheck : rechecks) {
    rows.push_back({"Accepted" + recheck.name,
                    {},
                    {{.arrange = machine_remove(recheck.change),
                      .after = Files{doc(offered(CleanupRoute::fallback, machine_install(), CleanupOutcome::failed,
                                                 recheck.code)),
                                     std::nullopt, std::nullopt},
                      .reports = {report(CleanupRoute::fallback, InstallScope::machine, ReportOutcome::failed,
                                         recheck.code)},
                      .never = {"open_apps_settings", "run_uninstaller"}}}});
  }

  // Unlike other offers, a handed-off one keeps the full install. The removal happens outside the
  // pass, and a later pass has to know what to look for.
  const CleanupState handed_off = edit(fresh(CleanupRoute::fallback), [](CleanupState& s) {
    s.outcome = CleanupOutcome::handed_off;
    s.install = machine_install();
    s.offered = true;
    s.offers = {{InstallScope::machine, "D:\\Old", CleanupOutcome::handed_off, std::nullopt, machine_install()}};
    s.reported = {{ReportOutcome::handed_off, std::nullopt}};
  });
  rows.push_back(
      {"AcceptedHandOff",
       {},
       {{.arrange = machine_remove([handed_off](Scene& scene) {
           // The hook runs inside the port call, so it sees what had been written at that moment.
           // Holding `scene` by reference is fine because the port that owns the hook is a member
           // of that scene.
           scene.port.on_call = [&scene, handed_off](std::string_view line) {
             if (line != "open_apps_settings") return;
             ASSERT_FALSE(scene.store.written().empty());
             // `reported` is still empty here because the report follows the opening. If the pass
             // ended in between, the next one would find handed_off on disk with its report still
             // to make.
             EXPECT_EQ(scene.store.written().back(), edit(handed_off, [](CleanupState& s) { s.reported.clear(); }))
                 << "handed_off is written before the settings page opens";
           };
         }),
         .after = Files{doc(handed_off), std::nullopt, std::nullopt},
         .reports = {report(CleanupRoute::fallback, InstallScope::machine, ReportOutcome::handed_off, std::nullopt)},
         .calls = {"ask_removal machine", "rewrite_shortcut", "check_shortcut", "open_apps_settings"},
         .never = {"run_uninstaller"}},
        // The user removed the old build from the apps list: its key and its executable are gone.
        {.arrange =
             [](Scene& scene, const fs::path&) {
               // The second pass works from the stored offer, so it needs one source answer and no
               // uninstall record. Both the key and the executable have to be gone before it
               // counts as removed.
               scene.store.sources = {fallback_source()};
               scene.port.script.still_installed = {FlagAnswer{0, false}};
               scene.port.script.probe_old_exe = {Presence::absent};
             },
         .after = Files{doc(edit(handed_off,
                                 [](CleanupState& s) {
                                   // The offer's own install is dropped once it is settled, while
                                   // the top-level install stays. The new pair is appended, so the
                                   // list reads handed_off and then removed.
                                   s.outcome = CleanupOutcome::removed;
                                   s.offers[0].outcome = CleanupOutcome::removed;
                                   s.offers[0].install.reset();
                                   s.reported.push_back({ReportOutcome::removed, std::nullopt});
                                 })),
                        std::nullopt, std::nullopt},
         .reports = {report(CleanupRoute::fallback, InstallScope::machine, ReportOutcome::removed, std::nullopt)},
         .calls = {"still_installed D:\\Old", "rewrite_shortcut", "migrate_shortcuts D:\\Old"},
         .never = {"ask_removal", "read_uninstall_record"}}}});
  // The opener answers 0 after handed_off was already written, so the pass has to write again: the
  // offer becomes failed with settings_open_failed, its kept install is gone, and the user is not
  // left waiting on a page that did not open.
  rows.push_back(
      {"AcceptedOpenerFails",
       {},
       {{.arrange = machine_remove([](Scene& scene) { scene.port.script.open_apps_settings = {0}; }),
         .after = Files{doc(offered(CleanupRoute::fallback, machine_install(), CleanupOutcome::failed,
                                    CleanupCode::settings_open_failed)),
                        std::nullopt, std::nullopt},
         .reports = {report(CleanupRoute::fallback, InstallScope::machine, ReportOutcome::failed,
                            CleanupCode::settings_open_failed)}}}});
  return rows;
}

std::vector<Row> source_rows() {
  std::vector<Row> rows;
  // A decision stored without its pair in `reported`, as happens when the report was not taken or
  // the pass ended before noting it.
  const CleanupState decided_once =
      decided(fresh(CleanupRoute::bridge), CleanupOutcome::not_applicable, CleanupCode::no_install);
  // The reporter's answer for one pass. In these rows 1 means the report was queued; 0 and 2 mean
  // it was not, and the pair must not be noted as reported.
  const auto answering = [](std::uint8_t answer) {
    return [answer](Scene& scene, const fs::path&) {
      scene.store.sources = {run::SourceAnswer()};
      scene.reporter.answers = {answer};
    };
  };
  const CleanupReport made =
      report(CleanupRoute::bridge, std::nullopt, ReportOutcome::not_applicable, CleanupCode::no_install);
  // Passes one and two get 0 and 2, so the same report is made again and the file stays as it was.
  // Pass three gets 1 and adds the pair. Pass four finds it there and makes no report.
  rows.push_back({"ReportsNotQueuedAreMadeAgain",
                  {doc(decided_once), std::nullopt, std::nullopt},
                  {{.arrange = answering(0), .reports = {made}},
                   {.arrange = answering(2), .reports = {made}},
                   {.arrange = answering(1),
                    .after = Files{doc(edit(decided_once,
                                            [](CleanupState& s) {
                                              s.reported = {{ReportOutcome::not_applicable, CleanupCode::no_install}};
                                            })),
                                   std::nullopt, std::nullopt},
                    .reports = {made}},
                   {.arrange = answering(1)}}});
  const CleanupState declined =
      offered(CleanupRoute::fallback, machine_install(), CleanupOutcome::declined, std::nullopt);
  // The declined offer's report never got through, and now the import has another source. The old
  // report is tried first, under the old id; since it fails again, the old state stays and the new
  // source is not looked at yet. Switching over would lose the report.
  rows.push_back(
      {"SourceChangeWithALostReport",
       {doc(edit(declined, [](CleanupState& s) { s.reported.clear(); })), std::nullopt, std::nullopt},
       {{.arrange =
             [](Scene& scene, const fs::path&) {
               scene.store.sources = {fallback_source(kOtherSource)};
               scene.reporter.answers = {0};
             },
         .reports = {report(CleanupRoute::fallback, InstallScope::machine, ReportOutcome::declined, std::nullopt)},
         .never = {"read_uninstall_record", "ask_removal"}}}});
  // With the old report done, the state starts afresh for the new id but carries the offers over,
  // so a folder the user declined is not offered again because of a new import. No record is
  // scripted, so the search ends with no_install, and `reported` holds just the new pair.
  rows.push_back(
      {"SourceChangeKeepsTheOffers",
       {doc(declined), std::nullopt, std::nullopt},
       {{.arrange = [](Scene& scene, const fs::path&) { scene.store.sources = {fallback_source(kOtherSource)}; },
         .after = Files{doc(edit(fresh(CleanupRoute::fallback, kOtherSource),
                                 [&](CleanupState& s) {
                                   s.offers = declined.offers;
                                   s.outcome = CleanupOutcome::not_applicable;
                                   s.code = CleanupCode::no_install;
                                   s.reported = {{ReportOutcome::not_applicable, CleanupCode::no_install}};
                                 })),
                        std::nullopt, std::nullopt},
         .reports = {report(CleanupRoute::fallback, InstallScope::machine, ReportOutcome::not_applicable,
                            CleanupCode::no_install, 0, kOtherSource)}}}});
  // Without knowing the source the pass can neither go on nor start afresh, so it makes no port
  // call the row names and keeps the pending state.
  rows.push_back({"UnavailableSourceKeepsTheState",
                  {doc(fresh(CleanupRoute::fallback)), std::nullopt, std::nullopt},
                  {{.arrange = [](Scene& scene, const fs::path&) { scene.store.sources = {unavailable()}; },
                    .never = {"rewrite_shortcut", "read_uninstall_record", "ask_removal"}}}});
  return rows;
}

std::vector<Row> all_rows() {
  std::vector<Row> rows;
  // Rows from a function not listed here would not run, and no test would fail for it; a new group
  // has to be added to this list.
  for (auto group : {marker_rows(), attempt_rows(), bridge_rows(), fallback_rows(), accepted_rows(), source_rows()}) {
    rows.insert(rows.end(), group.begin(), group.end());
  }
  return rows;
}

// The row's name replaces the default index, so a single scenario can be picked with a test filter
// and keeps its name when rows are added before it.
INSTANTIATE_TEST_SUITE_P(Rows, PassScenario, testing::ValuesIn(all_rows()),
                         [](const testing::TestParamInfo<Row>& info) { return info.param.name; });

// Goes through the free function, which works from the directory and the import environment and
// not from a store given by the test. It shows that marker, state, report and sweep work together
// on real files.
TEST(RunPass, RunsOverTheDataDirectorysFiles) {
  vq_test::TempDir dir;
  const CleanupState pending = fresh(CleanupRoute::bridge);
  plant(dir / run::kStateFileName, doc(pending));
  plant(dir / run::kBlockedMarkerName, marker("attempt_unknown"));
  plant(dir / "electron-cleanup.json.tmp-1-1", "left by a killed write");
  // Backdated by a day, so that by its age the file cannot pass for a write still in progress.
  fs::last_write_time(dir / "electron-cleanup.json.tmp-1-1", fs::file_time_type::clock::now() - 24h);
  ScriptedCleanupPort port;
  ScriptedReporter reporter;

  const auto pairs = run::run_pass(dir.path(), import_env(dir.path()), port, reporter.callback(),
                                   desktop_core::updater::nsis::windows_form());

  // The code comes from the marker, while the route and the source id come from the stored state,
  // so the report can be made without an import to ask.
  EXPECT_EQ(pairs, (std::vector<run::ReportPair>{{ReportOutcome::gave_up, CleanupCode::attempt_unknown}}));
  EXPECT_EQ(reporter.reports().size(), 1u);
  EXPECT_EQ(read_file(dir / run::kStateFileName),
            doc(edit(decided(pending, CleanupOutcome::gave_up, CleanupCode::attempt_unknown), [](CleanupState& s) {
              s.reported = {{ReportOutcome::gave_up, CleanupCode::attempt_unknown}};
            })));
  EXPECT_FALSE(fs::exists(dir / "electron-cleanup.json.tmp-1-1")) << "the leftover temporary file is swept";
  // MarkerPresent expects this same call with a source scripted. Here the data root holds no
  // import and the state no attempt, so the shortcut is left alone.
  EXPECT_EQ(port.count("rewrite_shortcut"), 0u) << "no import in a fresh data root and no attempt";
}

}  // namespace
