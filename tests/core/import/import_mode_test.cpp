/*
 * Exercises the command-line import from its arguments to the JSON answer and the returned code.
 * The first tests call argument parsing, answer building and the check rules as plain functions.
 * The fixture tests send scripted standard input through drive_import on a runtime of their own,
 * or call run_checks directly, with fakes for the worker launcher, the OS probe and the vault. The
 * test and the mode it drives share these fakes, so a test sets them up first, runs, and then
 * reads the answer text, the recorded directories and the log.
 */
#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/import/checks.hpp"
#include "core/import/cli/run.hpp"
#include "core/rt/runtime.hpp"
#include "tests/core/import/txn_fixture.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/package_builder.hpp"
#include "tests/support/patience.hpp"

namespace import_test {
namespace {

namespace cli = desktop_core::import::cli;
namespace checks = desktop_core::import::checks;
namespace io = desktop_core::util::io;
namespace rt = desktop_core::rt;
using checks::CheckCode;
using checks::CheckId;
using checks::CheckResult;
using cli::AnswerCode;
using cli::ImportAnswer;
using cli::Stage;
using desktop_core::import::txn::StageState;

// A lower-case version 4 UUID. The argument tests depend on its layout: index 14 is the version
// digit ('4') and index 19 the variant digit ('a').
constexpr std::string_view kMigration = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Standard input as a list of reads: bytes or a failure.
class ScriptedInput final : public cli::InputReader {
 public:
  // When error is set it wins and the bytes of the step are never delivered.
  struct Step {
    std::string bytes;
    std::optional<io::ErrorKind> error;
  };
  explicit ScriptedInput(std::deque<Step> steps) : steps_(std::move(steps)) {}
  static ScriptedInput of(std::string text) { return ScriptedInput({{std::move(text), {}}}); }
  // One read never crosses into the next step, so a test decides where reads are split. A 10-byte
  // step read through a 4-byte buffer gives 4, 4 and 2 bytes. Once the steps run out each read
  // returns 0, the end of input.
  std::expected<std::size_t, io::ErrorKind> read(std::span<std::uint8_t> buffer) override {
    ++reads;
    if (steps_.empty()) return 0;
    Step& step = steps_.front();
    if (step.error) {
      // Copied out before the pop, because step refers to the front element that pop_front
      // destroys.
      const auto error = *step.error;
      steps_.pop_front();
      return std::unexpected(error);
    }
    const std::size_t n = std::min(buffer.size(), step.bytes.size() - offset_);
    std::memcpy(buffer.data(), step.bytes.data() + offset_, n);
    offset_ += n;
    // A step leaves the queue only when its last byte is out; the offset then restarts at 0 for
    // the next one. An empty step without an error is dropped at once and reads as 0 bytes, which
    // a reader takes for the end of input.
    if (offset_ == step.bytes.size()) {
      steps_.pop_front();
      offset_ = 0;
    }
    return n;
  }
  int reads = 0;

 private:
  std::deque<Step> steps_;
  std::size_t offset_ = 0;
};

// Collects the answer in memory. While broken is set, both write and flush fail and the text stays
// as it was.
class Output final : public cli::AnswerOutput {
 public:
  bool write_all(std::string_view t) override {
    if (broken) return false;
    text += t;
    return true;
  }
  bool flush() override { return !broken; }
  std::string text;
  bool broken = false;
};

class Launcher final : public checks::ProbeLauncher {
 public:
  // Starts no process: it notes the directory it was given and answers with a copy of outcome, so
  // the same outcome serves later launches until a test replaces it.
  boost::asio::awaitable<desktop_core::worker::probe::ProbeOutcome> launch_probe(std::filesystem::path dir) override {
    dirs.push_back(dir);
    co_return outcome;
  }
  // One passed check by default. An empty list would not do, since worker_result counts that as a
  // failure.
  desktop_core::worker::probe::ProbeOutcome outcome = std::vector<desktop_core::worker::probe::ProbeCheck>{{"a", true, {}}};
  std::vector<std::filesystem::path> dirs;
};

class Os final : public checks::OsProbe {
 public:
  checks::Verdict os_version_verdict() override { return os; }
  std::optional<checks::Verdict> webview_verdict() override { return webview; }
  checks::Verdict os;
  // Two levels: an empty outer optional means no verdict could be given, an empty inner one means
  // the check passed. The default is therefore a pass.
  std::optional<checks::Verdict> webview = checks::Verdict();
};

TEST(ImportArgs, RefusalsCarryTheStageWhenOneWasRecognised) {
  struct Case {
    cli::Args args;
    std::optional<Stage> stage;  // none: accepted
    bool accepted;
  };
  const std::string id(kMigration);
  std::string upper = id;
  // Only the hex letters change, so the row that uses this differs from the valid id in case alone
  // and shows that upper case is refused.
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // Gives the valid id with one character replaced. At index 14 the rows accept '1' and '8' but
  // refuse '0' and '9', the values just outside the UUID version range; at index 19, 'c' lies
  // outside the variant digits 8, 9, a and b.
  auto with = [&](std::size_t at, char c) {
    std::string t = id;
    t[at] = c;
    return t;
  };
  // The stage is known as soon as the second argument matches a stage name exactly, even if what
  // follows is refused: "probe x" is an error that still names probe, while "Probe" names no
  // stage.
  const std::vector<Case> cases = {
      {{"--import-electron"}, std::nullopt, false},
      {{"--import-electron", "unknown"}, std::nullopt, false},
      {{"probe", "--import-electron"}, std::nullopt, false},
      {{"--import-electron", "Probe"}, std::nullopt, false},
      {{"--import-electron", "pro\xff"}, std::nullopt, false},
      {{"--import-electron", "probe", "x"}, Stage::probe, false},
      {{"--import-electron", "probe"}, Stage::probe, true},
      {{"--import-electron", "status"}, Stage::status, false},
      {{"--import-electron", "status", upper}, Stage::status, false},
      {{"--import-electron", "status", with(14, '0')}, Stage::status, false},
      {{"--import-electron", "status", with(14, '9')}, Stage::status, false},
      {{"--import-electron", "status", with(19, 'c')}, Stage::status, false},
      {{"--import-electron", "status", with(14, '1')}, Stage::status, true},
      {{"--import-electron", "status", with(14, '8')}, Stage::status, true},
      {{"--import-electron", "approve", id, "x"}, Stage::approve, false},
  };
  for (const Case& c : cases) {
    const auto parsed = cli::parse_import_args(c.args);
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] + " " + (c.args.size() > 2 ? c.args[2] : "") : "");
    // Must stop the test on a mismatch: the branches below read either the value or the error, and
    // only one of them exists.
    ASSERT_EQ(parsed.has_value(), c.accepted);
    if (c.accepted) {
      // An accepted row has to carry a stage, because it is dereferenced here.
      EXPECT_EQ(parsed->stage, *c.stage);
    } else {
      EXPECT_EQ(parsed.error().stage, c.stage);
    }
  }
}

TEST(ImportAnswer, RefusedCommandLineText) {
  // In a failure an unset state and a missing id are both written as null; the keys stay present.
  const auto answer = ImportAnswer::failure(Stage::status, std::nullopt, AnswerCode::bad_arguments, StageState::unset());
  EXPECT_EQ(answer.to_json(),
            R"({"ok":false,"schema":"velquarin.import-answer/v1","migrationId":null,"stage":"status",)"
            R"("code":"bad_arguments","state":null,"checks":[]})");
  EXPECT_EQ(cli::fallback_answer_text(Stage::final),
            R"({"ok":false,"schema":"velquarin.import-answer/v1","migrationId":null,"stage":"final",)"
            R"("code":"io_error","state":null,"checks":[]})");
}

// Whatever list, code or id goes in, the built answer must be consistent with itself. Each row
// compares the whole JSON text, so key order counts too, as does the absence of "code" in a
// success.
TEST(ImportAnswer, Normalisation) {
  const auto pass = [](CheckId id) { return CheckResult::pass(id); };
  const auto fail = [](CheckId id, CheckCode code) { return CheckResult::fail(id, code); };
  const std::vector<CheckResult> four = {pass(CheckId::vault), pass(CheckId::data_dir), pass(CheckId::worker),
                                         pass(CheckId::os_version)};
  const std::string id(kMigration);
  struct Case {
    std::string name;
    ImportAnswer made;
    std::string json;
  };
  const std::string head = R"({"ok":)";
  // The canonical order of the four checks that make a complete list. It is a plain character
  // pointer, which is why the rows wrap it in std::string before joining it to other literals.
  auto checks_json = R"([{"id":"vault","ok":true,"code":null},{"id":"data_dir","ok":true,"code":null},)"
                     R"({"id":"worker","ok":true,"code":null},{"id":"os_version","ok":true,"code":null}])";
  // Vault now appears three times: pass, vault_put, pass. The expected answer has it once, failed
  // with vault_put and still in first place, so six entries come down to four.
  std::vector<CheckResult> duplicate = four;
  duplicate.push_back(fail(CheckId::vault, CheckCode::vault_put));
  duplicate.push_back(pass(CheckId::vault));
  // The reverse order: data_dir fails in its own place and passes at the end of the list, and the
  // failure must stay.
  std::vector<CheckResult> failed_then_pass = four;
  failed_then_pass[1] = fail(CheckId::data_dir, CheckCode::data_dir_unwritable);
  failed_then_pass.push_back(pass(CheckId::data_dir));
  // Vault, data_dir and worker only. All three pass, yet the missing os_version makes the list
  // incomplete, so the answer becomes io_error with an empty list rather than a success.
  const std::vector<CheckResult> no_os(four.begin(), four.begin() + 3);
  const std::vector<Case> cases = {
      {"probe drops its id", ImportAnswer::from_checks(Stage::probe, id, StageState::none(), four),
       R"({"ok":true,"schema":"velquarin.import-answer/v1","migrationId":null,"stage":"probe","state":"none","checks":)" +
           std::string(checks_json) + "}"},
      {"final's checks_failed", ImportAnswer::make(Stage::final, id, StageState::unset(), AnswerCode::checks_failed, four),
       R"({"ok":false,"schema":"velquarin.import-answer/v1","migrationId":")" + id +
           R"(","stage":"final","code":"io_error","state":null,"checks":[]})"},
      {"a failed duplicate replaces a pass, a later pass does not",
       ImportAnswer::from_checks(Stage::preflight, id, StageState::none(), duplicate),
       R"({"ok":false,"schema":"velquarin.import-answer/v1","migrationId":")" + id +
           R"(","stage":"preflight","code":"checks_failed","state":"none","checks":[{"id":"vault","ok":false,"code":"vault_put"},)"
           R"({"id":"data_dir","ok":true,"code":null},{"id":"worker","ok":true,"code":null},{"id":"os_version","ok":true,"code":null}]})"},
      {"a pass never replaces a failure",
       ImportAnswer::from_checks(Stage::probe, std::nullopt, StageState::none(), failed_then_pass),
       R"({"ok":false,"schema":"velquarin.import-answer/v1","migrationId":null,"stage":"probe","code":"checks_failed","state":"none","checks":[)"
       R"({"id":"vault","ok":true,"code":null},{"id":"data_dir","ok":false,"code":"data_dir_unwritable"},)"
       R"({"id":"worker","ok":true,"code":null},{"id":"os_version","ok":true,"code":null}]})"},
      {"preflight without os_version", ImportAnswer::from_checks(Stage::preflight, id, StageState::none(), no_os),
       R"({"ok":false,"schema":"velquarin.import-answer/v1","migrationId":")" + id +
           R"(","stage":"preflight","code":"io_error","state":"none","checks":[]})"},
      {"the code is recomputed from the list",
       ImportAnswer::make(Stage::probe, std::nullopt, StageState::none(), AnswerCode::checks_failed, four),
       R"({"ok":true,"schema":"velquarin.import-answer/v1","migrationId":null,"stage":"probe","state":"none","checks":)" +
           std::string(checks_json) + "}"},
      {"a success without an id", ImportAnswer::from_stage_result(Stage::status, std::nullopt,
                                                                  desktop_core::import::txn::StageResult::ok(StageState::none())),
       R"({"ok":false,"schema":"velquarin.import-answer/v1","migrationId":null,"stage":"status","code":"io_error","state":"none","checks":[]})"},
      {"unset reads none", ImportAnswer::from_stage_result(Stage::status, id,
                                                           desktop_core::import::txn::StageResult::ok(StageState::unset())),
       R"({"ok":true,"schema":"velquarin.import-answer/v1","migrationId":")" + id +
           R"(","stage":"status","state":"none","checks":[]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.made.to_json(), c.json) << c.name;
  // Without webview the list is complete.
  EXPECT_TRUE(ImportAnswer::from_checks(Stage::preflight, id, StageState::none(), four).ok());
}

TEST(ImportChecks, OsAndWebviewRules) {
  using V = checks::OsVersion;
  // Build 17763 is the lowest accepted with the flag true, so 17762 and 17763 test both sides of
  // the limit.
  EXPECT_EQ(checks::os_version_rule(V{10, 0, 17762}, true), CheckCode::os_too_old);
  EXPECT_EQ(checks::os_version_rule(V{10, 0, 17763}, true), std::nullopt);
  EXPECT_EQ(checks::os_version_rule(V{10, 0, 22000}, true), std::nullopt);
  EXPECT_EQ(checks::os_version_rule(std::nullopt, true), CheckCode::os_unknown);
  // The flag selects the rule: 12.9.0 is above 10.0.17763 as a number and is still too old when
  // the flag is false.
  EXPECT_EQ(checks::os_version_rule(V{12, 9, 0}, false), CheckCode::os_too_old);
  // A version of blanks only counts as no version at all.
  EXPECT_EQ(checks::webview_rule(std::string(" \t"), true), checks::Verdict(CheckCode::webview_missing));
  EXPECT_EQ(checks::webview_rule(std::nullopt, true), checks::Verdict(CheckCode::webview_missing));
  // The in_place form builds an outer optional that holds an empty verdict, which is a pass. The
  // next line expects the outer optional itself to be empty, which is no verdict; mixing up the
  // two would hide a check that never decided.
  EXPECT_EQ(checks::webview_rule(std::string("2.42.5"), true), std::optional<checks::Verdict>(std::in_place));
  EXPECT_EQ(checks::webview_rule(std::string("2.42.5"), false), std::nullopt);
}

TEST(ImportChecks, WorkerOutcomes) {
  namespace wp = desktop_core::worker::probe;
  using SE = desktop_core::worker::process::SpawnError;
  // No checks reported is a failure: a worker that tested nothing has proved nothing.
  EXPECT_EQ(checks::worker_result(std::vector<wp::ProbeCheck>{}).code, CheckCode::worker_failed_check);
  EXPECT_EQ(checks::worker_result(std::vector<wp::ProbeCheck>{{"a", true, {}}, {"b", false, {}}}).code,
            CheckCode::worker_failed_check);
  EXPECT_TRUE(checks::worker_result(std::vector<wp::ProbeCheck>{{"a", true, {}}}).ok);
  // Only an already existing probe directory has a spawn code of its own; a missing worker gets
  // the general worker_spawn.
  EXPECT_EQ(checks::worker_result(std::unexpected(wp::ProbeFailure::spawn(SE::probe_dir_exists))).code,
            CheckCode::worker_spawn_dir_exists);
  EXPECT_EQ(checks::worker_result(std::unexpected(wp::ProbeFailure::spawn(SE::missing))).code, CheckCode::worker_spawn);
  EXPECT_EQ(checks::worker_result(std::unexpected(wp::ProbeFailure::timeout())).code, CheckCode::worker_timeout);
}

class ImportMode : public TxnTest {
 protected:
  // The mode takes its environment from the base fixture, which is built first. Tests change
  // mode.import afterwards, before they drive a run.
  ImportMode() : mode{env(), launcher, os} {
    auto built = rt::Runtime::build();
    if (!built) throw std::runtime_error("no runtime");
    runtime = std::move(*built);
  }
  // Runs in the destructor body, so the runtime is shut down while the fakes and the mode are
  // still alive.
  ~ImportMode() override { runtime->shutdown(); }

  // The text is cleared first because Output appends, so assertions see this run alone. The tests
  // expect 0 for a successful answer, 1 for a failed one that was written, and 70 when no answer
  // could be given.
  std::uint32_t drive(const cli::Args& args, cli::InputReader& input) {
    out.text.clear();
    return cli::drive_import(*runtime, args, input, out, mode);
  }
  // Feeds the text as one step followed by the end of input; without text the input ends at once.
  std::uint32_t drive(const cli::Args& args, std::string stdin_text = {}) {
    auto input = ScriptedInput::of(std::move(stdin_text));
    return drive(args, input);
  }
  // Skips the command line and the lock and tells the checks directly whether the lock is held.
  // The results come in a fixed order that tests index by: vault, data_dir, worker, os_version,
  // webview.
  std::vector<CheckResult> checks_of(bool lock_held) {
    return *runtime->block_on(checks::run_checks(mode, lock_held, runtime->blocking()), rt::PanicNote{"t", "t"});
  }

  // Counts over the whole life of the fixture, as the log is not cleared between runs; a test with
  // several runs has to add them up.
  std::size_t failed_events() const {
    const auto events = logs.events();
    return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [](const auto& e) {
      return e.message == "import check failed";
    }));
  }
  std::string all_lines() const {
    std::string text;
    for (const auto& line : logs.lines()) text += line + "\n";
    return text;
  }

  std::unique_ptr<rt::Runtime> runtime;
  std::shared_ptr<Launcher> launcher = std::make_shared<Launcher>();
  std::shared_ptr<Os> os = std::make_shared<Os>();
  // Has to stay below launcher and os: members are initialised in declaration order, and the
  // constructor passes both pointers on to this one.
  cli::ImportModeEnv mode;
  Output out;
  vq_test::LogCapture logs;
};

TEST_F(ImportMode, PackageRead) {
  const cli::Args final_args = {"--import-electron", "final"};
  const cli::Args preflight_args = {"--import-electron", "preflight"};
  // Exactly the limit is read in full (and refused as a package); one byte more is too large.
  EXPECT_EQ(drive(final_args, std::string(cli::kPackageLimit, ' ')), 1U);
  EXPECT_NE(out.text.find(R"("code":"unsupported_state")"), std::string::npos);
  EXPECT_EQ(drive(final_args, std::string(cli::kPackageLimit + 1, ' ')), 1U);
  EXPECT_NE(out.text.find(R"("code":"package_too_large")"), std::string::npos);

  // Interrupted reads are tried again: after two of them the text is still read and refused for
  // its content, just as it would be without them.
  ScriptedInput interrupted({{"", io::ErrorKind::Interrupted}, {"", io::ErrorKind::Interrupted}, {"not json", {}}});
  EXPECT_EQ(drive(final_args, interrupted), 1U);
  EXPECT_NE(out.text.find(R"("code":"unsupported_state")"), std::string::npos);
  // Any bytes that came before a real read error are dropped, so the answer is io_error and not a
  // verdict on the lone brace.
  ScriptedInput broken({{"{", {}}, {"", io::ErrorKind::BrokenPipe}});
  EXPECT_EQ(drive(final_args, broken), 1U);
  EXPECT_NE(out.text.find(R"("code":"io_error")"), std::string::npos);

  // The stage name alone is not a complete preflight command line. The id in the answer stays null
  // although the package on standard input carries one.
  EXPECT_EQ(drive(preflight_args, vq_test::PackageBuilder().text()), 1U);
  EXPECT_NE(out.text.find(R"("migrationId":null,"stage":"preflight","code":"bad_arguments")"), std::string::npos);
  EXPECT_EQ(drive(final_args, vq_test::PackageBuilder()
                                   .set("source.platform", R"("darwin")")
                                   .set("source.install.scope", "null")
                                   .set("source.install.uninstallerPath", "null")
                                   .text()), 1U);
  // The id comes from the package, so it was read far enough to identify the migration before its
  // platform was refused.
  EXPECT_NE(out.text.find(std::string(R"("migrationId":")") + std::string(vq_test::kPackageMigration) +
                          R"(","stage":"final","code":"unsupported_state")"),
            std::string::npos)
      << out.text;
  EXPECT_TRUE(gen_names().empty());
}

TEST_F(ImportMode, ProbeWithAndWithoutTheLock) {
  EXPECT_EQ(drive({"--import-electron", "probe"}), 0U) << out.text;
  EXPECT_EQ(out.text.find(R"("ok":false)"), std::string::npos);
  ASSERT_EQ(launcher->dirs.size(), 1U);
  // The probe directory is a direct child of probes, and nothing may be left there once the run is
  // over.
  EXPECT_EQ(launcher->dirs[0].parent_path(), root / "migration" / "probes");
  EXPECT_TRUE(vq_test::entry_names(root / "migration" / "probes").empty());
  EXPECT_TRUE(logs.contains("INFO run: import: import stage answered stage=probe ok=true code=none")) << all_lines();

  // A directory where the lock file goes: the lock fails, and the checks run without it.
  fs::remove(root / "migration" / "lock");
  // The lock file has to be removed first, since a directory cannot be created under a name that a
  // file already holds.
  fs::create_directories(root / "migration" / "lock");
  EXPECT_EQ(drive({"--import-electron", "probe"}), 1U);
  // Only the two checks that write below the data root fail without the lock; the others still run
  // and pass.
  EXPECT_NE(out.text.find(R"({"id":"data_dir","ok":false,"code":"data_dir_unwritable"},)"
                          R"({"id":"worker","ok":false,"code":"worker_spawn"})"),
            std::string::npos)
      << out.text;
  EXPECT_NE(out.text.find(R"("code":"checks_failed","state":"none")"), std::string::npos);
  // Data_dir and worker from the second run; the first run passed and added none.
  EXPECT_EQ(failed_events(), 2U);
}

TEST_F(ImportMode, StatusAndAFaultInFinal) {
  // An id that was never imported is no error: status succeeds with state none.
  EXPECT_EQ(drive({"--import-electron", "status", std::string(kMigration)}), 0U);
  EXPECT_EQ(out.text, std::string(R"({"ok":true,"schema":"velquarin.import-answer/v1","migrationId":")") +
                          std::string(kMigration) + R"(","stage":"status","state":"none","checks":[]})");
  // Parsing finds no stage here, but the answer needs one, so it reports status.
  EXPECT_EQ(drive({"--import-electron"}), 1U);
  EXPECT_NE(out.text.find(R"("stage":"status","code":"bad_arguments")"), std::string::npos);
  out.broken = true;
  // The same refused command line returned 1 a moment ago. With an output that cannot be written,
  // the code is the only thing the caller gets.
  EXPECT_EQ(drive({"--import-electron"}), 70U);
  out.broken = false;

  // A vault that throws inside the final import's blocking work.
  struct Throwing final : desktop_core::store::credential_store::CredentialStore {
    using StoreError = desktop_core::store::credential_store::StoreError;
    using EntrySpec = desktop_core::store::credential_store::EntrySpec;
    // Throws instead of returning a StoreError, so the fault bypasses the normal error results and
    // has to be caught further out.
    std::expected<desktop_core::util::secret::SecretBytes, StoreError> get(const EntrySpec&) override {
      throw std::runtime_error("vault fault");
    }
    std::expected<void, StoreError> set(const EntrySpec&, std::span<const std::uint8_t>) override {
      throw std::runtime_error("vault fault");
    }
    std::expected<void, StoreError> remove(const EntrySpec&) override { throw std::runtime_error("vault fault"); }
  };
  mode.import = vq_test::import_env(root.path(), std::make_shared<Throwing>());
  EXPECT_EQ(drive({"--import-electron", "final"}, vq_test::PackageBuilder().text()), 70U);
  // After a fault nothing is written, not even a failure answer; the code 70 and the log line are
  // the only signs.
  EXPECT_TRUE(out.text.empty());
  EXPECT_TRUE(logs.contains("ERROR import: import stage panicked, no answer written"));
}

TEST_F(ImportMode, VaultCheck) {
  vault->corrupt_writes("another value");
  std::vector<CheckResult> results = checks_of(true);
  // The check reads its entry back after writing. The fake stored another value, so the write
  // itself looked fine and only the comparison finds the fault.
  EXPECT_EQ(results[0], CheckResult::fail(CheckId::vault, CheckCode::vault_mismatch));
  for (const std::string& call : vault->calls()) {
    // Recorded calls read "set " plus the entry name, so substr(4) gives the name. The entry must
    // be gone even though the check failed.
    if (call.rfind("set ", 0) == 0) {
      EXPECT_FALSE(vault->value_of(call.substr(4)).has_value());
    }
  }
}

TEST_F(ImportMode, VaultCheckWhenTheDeleteDoesNotTake) {
  const auto removes = [this] {
    // Kept in a variable so that begin and end belong to the same vector.
    const auto calls = vault->calls();
    return std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.rfind("remove ", 0) == 0; });
  };
  // A delete that fails: vault_delete, and the check's one more delete takes the entry away.
  vault->fail_next_remove(desktop_core::store::credential_store::StoreErrorCase::PlatformFailure);
  EXPECT_EQ(checks_of(true)[0], CheckResult::fail(CheckId::vault, CheckCode::vault_delete));
  // The first delete, which fails, and the one retry.
  EXPECT_EQ(removes(), 2);
  for (const std::string& call : vault->calls()) {
    if (call.rfind("set ", 0) == 0) {
      EXPECT_FALSE(vault->value_of(call.substr(4)).has_value()) << call;
    }
  }
  // A delete that answers done and leaves the entry: the read after it tells.
  vault->keep_on_remove(true);
  EXPECT_EQ(checks_of(true)[0], CheckResult::fail(CheckId::vault, CheckCode::vault_delete));
  // The count runs on from the 2 above: this run also deletes twice, once before the read that
  // finds the entry and once more after it.
  EXPECT_EQ(removes(), 4);
  vault->keep_on_remove(false);
  EXPECT_TRUE(checks_of(true)[0].ok);
}

TEST_F(ImportMode, ProbeWhileAnotherProcessHoldsTheLock) {
  using namespace std::chrono_literals;
  // Time moves only when this test advances it, so the ten-second deadline passes without a real
  // wait.
  auto clock = std::make_shared<rt::VirtualClock>();
  mode.import.lock_clock = clock;
  mode.import.lock_deadline = 10s;
  vq_test::RunningChild holder(VQ_LOCK_HOLDER, {.args = {root.path().string()}, .env = vq_test::current_env()},
                               root.path());
  // The run may start only once the child reports that it holds the lock; otherwise the probe
  // could take the lock itself.
  ASSERT_TRUE(holder.wait_for_err([](const std::string& err) { return err.find("held\n") != std::string::npos; },
                                  vq_test::kPatience))
      << holder.err();
  const rt::Instant start = clock->now();
  // Runs on a second thread because the call blocks until this thread moves the clock. The async
  // policy matters: a deferred task would not start by itself and would never count as ready.
  auto answered = std::async(std::launch::async, [this] { return drive({"--import-electron", "probe"}); });
  const auto ready = [&] { return answered.wait_for(0s) == std::future_status::ready; };
  while (!ready()) {
    // Each round waits until the run sleeps on the clock or has answered, then jumps to the next
    // wake-up. Advancing before it sleeps could miss its timer; if neither happens in time, the
    // loop gives up and the assertion below reports it.
    if (!vq_test::eventually([&] { return clock->sleepers() == 1 || ready(); })) break;
    if (const auto wake = clock->next_wake()) clock->advance_to(*wake);
  }
  ASSERT_EQ(answered.wait_for(vq_test::kPatience), std::future_status::ready);
  // Taken before out.text is read, since the other thread writes that text until the future
  // completes.
  EXPECT_EQ(answered.get(), 1U);
  EXPECT_GE(clock->now() - start, 10s);
  EXPECT_NE(out.text.find(R"("stage":"probe","code":"lock_busy")"), std::string::npos) << out.text;
  // A busy lock ends the probe before any check starts, unlike a lock that cannot be opened, where
  // the checks still run.
  EXPECT_TRUE(launcher->dirs.empty());
}

TEST_F(ImportMode, ChecksOverTheDataRoot) {
  os->os = CheckCode::os_too_old;
  os->webview = std::nullopt;  // no verdict on a Windows build
  std::vector<CheckResult> results = checks_of(false);
  ASSERT_EQ(results.size(), 5U);
  EXPECT_TRUE(results[0].ok);
  EXPECT_EQ(results[1].code, CheckCode::data_dir_unwritable);
  EXPECT_EQ(results[2].code, CheckCode::worker_spawn);
  EXPECT_EQ(results[3].code, CheckCode::os_too_old);
  // On Windows a missing verdict must not pass unnoticed, so it is added as a failure and the list
  // still has five entries.
  EXPECT_EQ(results[4], CheckResult::fail(CheckId::webview, CheckCode::webview_missing));
  EXPECT_TRUE(logs.contains("WARN import: import webview check gave no verdict on Windows"));
  // The three are data_dir, worker and os_version.
  EXPECT_EQ(failed_events(), 3U);  // not the appended web view

  // "probes" as a link: both checks that write there refuse it.
  fs::create_directories(root / "migration");
  fs::create_directories(root / "elsewhere");
  // The link points to a real directory, so a check that followed it would succeed; the refusal is
  // about the link itself.
  fs::create_symlink(root / "elsewhere", root / "migration" / "probes");
  os->os = std::nullopt;
  os->webview = checks::Verdict();
  // With this outcome a launched worker would give worker_failed_check. The worker_spawn expected
  // below thus shows that the refusal came first.
  launcher->outcome = std::vector<desktop_core::worker::probe::ProbeCheck>{};
  results = checks_of(true);
  EXPECT_EQ(results[1].code, CheckCode::data_dir_unwritable);
  EXPECT_EQ(results[2].code, CheckCode::worker_spawn);
  EXPECT_TRUE(logs.contains("WARN import: import probe directory refused error=NotADirectory")) << all_lines();
  // Removes the link and leaves its target. With the path free again data_dir passes, and the
  // worker check gets as far as the empty outcome set above.
  fs::remove(root / "migration" / "probes");
  results = checks_of(true);
  EXPECT_TRUE(results[1].ok);
  EXPECT_EQ(results[2].code, CheckCode::worker_failed_check);
}

}  // namespace
}  // namespace import_test
