/*
 * Runs one import stage from the argument list to the process exit code. drive_import() blocks on
 * the guarded coroutine, which parses the arguments, dispatches to the stage and logs its answer;
 * write_answer() then prints it. Preflight and final first read a package from the input, while
 * the stages that take a migration id share one transaction path. File, lock and transaction work
 * goes to the blocking pool, and what a job refers to stays in the waiting coroutine's frame.
 * Refusals travel as ordinary answers, so a stage that ran to its end has something to print.
 */
#include "core/import/cli/run.hpp"

#include <algorithm>
#include <utility>

#include "core/import/checks.hpp"
#include "core/import/migration_lock.hpp"
#include "core/import/txn/approve.hpp"
#include "core/import/txn/final_import.hpp"
#include "core/import/txn/rollback/rollback.hpp"
#include "core/import/txn/status.hpp"
#include "core/log/log.hpp"
#include "core/util/secret.hpp"

namespace desktop_core::import::cli {
namespace {

namespace ctx = txn::context;
namespace pkg = package;
using Buffer = std::vector<std::uint8_t, util::secret::WipingAllocator<std::uint8_t>>;

inline constexpr std::string_view kEventTarget = "import";

// The unset state makes the answer print a null state, which tells the caller that the journal's
// state was not learned.
ImportAnswer refused(Stage stage, std::optional<std::string> migration, AnswerCode code) {
  return ImportAnswer::failure(stage, std::move(migration), code, StageState::unset());
}

AnswerCode lock_code(migration_lock::LockFailure failure) {
  return failure == migration_lock::LockFailure::busy ? AnswerCode::lock_busy : AnswerCode::io_error;
}

// Reads standard input to its end within the limit. Growth keeps to the larger of the need and twice the old
// capacity, never past the limit; every block released on the way is wiped by the allocator.
boost::asio::awaitable<std::expected<Buffer, AnswerCode>> read_all(InputReader& input, rt::BlockingPool& pool) {
  Buffer chunk(kReadChunk, 0);
  Buffer all;
  for (;;) {
    // The job borrows the reader and the chunk by reference; both outlive it because this
    // coroutine stays suspended until the job is done.
    auto read = co_await run_blocking(pool, [&input, &chunk] { return input.read(chunk); });
    if (!read) {
      if (read.error() == util::io::ErrorKind::Interrupted) continue;
      co_return std::unexpected(AnswerCode::io_error);
    }
    // Clamped so that a reader reporting more than the chunk holds cannot push the insert below
    // past its end.
    const std::size_t n = std::min(*read, chunk.size());
    if (n == 0) break;
    // Written as a subtraction so that the sum cannot overflow; the buffer's size never passes the
    // limit, so the difference cannot wrap either. With 10 bytes left, a read of 10 is taken and
    // one of 11 is refused.
    if (n > kPackageLimit - all.size()) co_return std::unexpected(AnswerCode::package_too_large);
    const std::size_t needed = all.size() + n;
    // With a capacity of 100, 90 bytes held and 20 new ones, the need is 110 and the reserve asks
    // for 200. Reserving first keeps the insert from choosing a growth of its own that could pass
    // the limit.
    if (needed > all.capacity()) all.reserve(std::min(std::max(needed, 2 * all.capacity()), kPackageLimit));
    all.insert(all.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
  }
  co_return all;
}

// The stage's journal state after an admission that lets it go on.
boost::asio::awaitable<ImportAnswer> checked_answer(Stage stage, std::optional<std::string> migration,
                                                    StageState state, const ImportModeEnv& env, bool lock_held,
                                                    rt::BlockingPool& pool) {
  std::vector<CheckResult> results = co_await checks::run_checks(env, lock_held, pool);
  co_return ImportAnswer::from_checks(stage, std::move(migration), state, std::move(results));
}

boost::asio::awaitable<ImportAnswer> run_preflight(InputReader& input, const ImportModeEnv& env,
                                                   rt::BlockingPool& pool) {
  auto package = co_await read_package(input, Stage::preflight, env.import.platform, env, pool);
  if (!package) co_return std::move(package.error());
  const journal::MigrationId migration = package->migration_id;
  // Shared between this coroutine and the pool jobs, so that the context can be opened in one job,
  // kept across the checks and closed in another.
  struct Opened {
    std::optional<ctx::TxnContext> context;
    std::optional<migration_lock::LockFailure> failure;
    txn::final_import::Admission admission = txn::final_import::Admission::proceed(StageState::none());
  };
  auto opened = co_await run_blocking(pool, [&env, &migration]() -> std::shared_ptr<Opened> {
    auto result = std::make_shared<Opened>();
    auto context = ctx::TxnContext::open(env.import);
    if (!context) {
      result->failure = context.error();
      return result;
    }
    // Admission is decided while the context is still in the local variable; the move into the
    // result must come after it.
    result->admission = txn::final_import::admit_preflight(*context, migration);
    result->context.emplace(std::move(*context));
    return result;
  });
  if (opened->failure == migration_lock::LockFailure::busy) {
    co_return refused(Stage::preflight, migration.text(), AnswerCode::lock_busy);
  }
  // A lock that failed for a reason other than being busy does not end preflight. Admission is
  // decided without the lock, and the checks run with lock_held false, so the caller still gets a
  // full list of results.
  if (opened->failure) {
    const txn::StageResult unlocked = co_await run_blocking(
        pool, [&env, &migration] { return txn::final_import::admit_preflight_unlocked(env.import, migration); });
    if (!unlocked.is_ok()) co_return ImportAnswer::from_stage_result(Stage::preflight, migration.text(), unlocked);
    co_return co_await checked_answer(Stage::preflight, migration.text(), unlocked.state(), env, false, pool);
  }
  if (opened->admission.kind() == txn::final_import::Admission::Kind::refuse) {
    // Copied out first, since the context is closed before the answer is built.
    const txn::StageResult result = opened->admission.result();
    auto release = [opened] { opened->context.reset(); };
    co_await run_blocking(pool, std::move(release));
    co_return ImportAnswer::from_stage_result(Stage::preflight, migration.text(), result);
  }
  // The context stays open while the checks run, which is what the true for lock_held stands for.
  // It is closed before the answer is returned, so the caller reads the answer only after the
  // release.
  ImportAnswer answer =
      co_await checked_answer(Stage::preflight, migration.text(), opened->admission.state(), env, true, pool);
  auto release = [opened] { opened->context.reset(); };
  co_await run_blocking(pool, std::move(release));
  co_return answer;
}

// Needs no package and opens no transaction context, so its answer has no migration id and its
// state is none. As in preflight, a busy lock refuses the run, while another lock failure lets the
// checks go on with lock_held false.
boost::asio::awaitable<ImportAnswer> run_probe(const ImportModeEnv& env, rt::BlockingPool& pool) {
  using Held = std::expected<migration_lock::MigrationLock, migration_lock::LockFailure>;
  auto lock = co_await run_blocking(pool, [&env]() -> std::shared_ptr<Held> {
    return std::make_shared<Held>(
        migration_lock::acquire(env.import.data_root, env.import.lock_deadline, *env.import.lock_clock));
  });
  if (!*lock && lock->error() == migration_lock::LockFailure::busy) {
    co_return refused(Stage::probe, std::nullopt, AnswerCode::lock_busy);
  }
  std::vector<CheckResult> results = co_await checks::run_checks(env, lock->has_value(), pool);
  // Overwriting the expected destroys the lock it holds, and does so on the pool. The error value
  // is only a filler that nobody reads; if the lock was never taken, it just replaces the earlier
  // error.
  auto release = [lock] { *lock = std::unexpected(migration_lock::LockFailure::failed); };
  co_await run_blocking(pool, std::move(release));
  co_return ImportAnswer::from_checks(Stage::probe, std::nullopt, StageState::none(), std::move(results));
}

boost::asio::awaitable<ImportAnswer> run_final(InputReader& input, const ImportModeEnv& env,
                                               rt::BlockingPool& pool) {
  auto package = co_await read_package(input, Stage::final, env.import.platform, env, pool);
  if (!package) co_return std::move(package.error());
  const std::string migration = package->migration_id.text();
  using Outcome = std::expected<txn::StageResult, migration_lock::LockFailure>;
  // The context lives only inside this job, so it is opened, used and closed in one go on a pool
  // thread. Unlike preflight, final has no path without the lock: each lock failure becomes a
  // refusal.
  const Outcome outcome = co_await run_blocking(pool, [&env, &package]() -> Outcome {
    auto context = ctx::TxnContext::open(env.import);
    if (!context) return std::unexpected(context.error());
    return txn::final_import::final_import(*context, *package);
  });
  if (!outcome) co_return refused(Stage::final, migration, lock_code(outcome.error()));
  co_return ImportAnswer::from_stage_result(Stage::final, migration, *outcome);
}

boost::asio::awaitable<ImportAnswer> dispatch(const Args& args, InputReader& input, const ImportModeEnv& env,
                                              rt::BlockingPool& pool) {
  const auto command = parse_import_args(args);
  // The answer must name a stage even when none was recognised. An unknown word reports status,
  // while "approve" without an id reports approve, both with bad_arguments.
  if (!command) co_return refused(command.error().stage.value_or(Stage::status), std::nullopt, AnswerCode::bad_arguments);
  switch (command->stage) {
    case Stage::preflight: co_return co_await run_preflight(input, env, pool);
    case Stage::probe: co_return co_await run_probe(env, pool);
    case Stage::final: co_return co_await run_final(input, env, pool);
    case Stage::approve:
      // The id can be dereferenced because the parser returns a command for approve, revoke,
      // rollback or status only with a parsed id.
      co_return co_await run_transaction_stage(env, Stage::approve, *command->migration_id, txn::approve::approve,
                                               pool);
    case Stage::revoke:
      co_return co_await run_transaction_stage(env, Stage::revoke, *command->migration_id, txn::rollback::revoke,
                                               pool);
    case Stage::rollback:
      co_return co_await run_transaction_stage(
          env, Stage::rollback, *command->migration_id,
          [](ctx::TxnContext& context, const journal::MigrationId& migration) {
            return txn::rollback::rollback(context, migration, txn::rollback::RollbackBy::bridge);
          },
          pool);
    case Stage::status:
      co_return co_await run_transaction_stage(env, Stage::status, *command->migration_id, txn::status::status,
                                               pool);
  }
  co_return refused(Stage::status, std::nullopt, AnswerCode::bad_arguments);
}

// The stage with every fault caught, so that the runtime's own panic note stays out of the way.
boost::asio::awaitable<std::optional<ImportAnswer>> guarded_run(const Args& args, InputReader& input,
                                                                const ImportModeEnv& env, rt::BlockingPool& pool) {
  // An exception becomes an empty optional here, which drive_import() tells apart from an answer
  // and turns into exit code 70.
  try {
    co_return co_await run(args, input, env, pool);
  } catch (...) {
    co_return std::nullopt;
  }
}

}  // namespace

// The count must match exactly: two words for preflight, probe and final, three for the rest. Once
// the stage word is known, a refusal carries it, so that the answer can name the stage.
std::expected<ImportCommand, BadCommand> parse_import_args(const Args& args) {
  // Every word compared here is ASCII, so a text that is not UTF-8 never matches one.
  if (args.size() < 2 || args[0] != kSwitch) return std::unexpected(BadCommand{});
  const auto stage = stage_from_name(args[1]);
  if (!stage) return std::unexpected(BadCommand{});
  if (!takes_migration_id(*stage)) {
    if (args.size() != 2) return std::unexpected(BadCommand{stage});
    return ImportCommand{*stage, std::nullopt};
  }
  if (args.size() != 3) return std::unexpected(BadCommand{stage});
  auto migration = journal::MigrationId::parse(args[2]);
  if (!migration) return std::unexpected(BadCommand{stage});
  return ImportCommand{*stage, std::move(*migration)};
}

// The error side is a finished answer that the caller returns as it is. The migration id is known
// only after parsing, and only the platform refusal passes it on.
boost::asio::awaitable<std::expected<package::ImportPackage, ImportAnswer>> read_package(
    InputReader& input, Stage requested, journal::Platform platform, const ImportModeEnv& /*env*/,
    rt::BlockingPool& pool) {
  auto bytes = co_await read_all(input, pool);
  if (!bytes) co_return std::unexpected(refused(requested, std::nullopt, bytes.error()));
  // The job shares ownership of the bytes, so they live until it has parsed and wiped them.
  auto shared = std::make_shared<Buffer>(std::move(*bytes));
  using Parsed = std::expected<pkg::ImportPackage, pkg::PackageRefusal>;
  auto parse = [shared]() -> std::shared_ptr<Parsed> {
    auto result = std::make_shared<Parsed>(pkg::parse_package(std::span<const std::uint8_t>(*shared)));
    // The bytes and the spare capacity behind them, whatever the parse answered.
    util::secret::wipe(shared->data(), shared->capacity());
    return result;
  };
  auto parsed = co_await run_blocking(pool, std::move(parse));
  if (!*parsed) co_return std::unexpected(refused(requested, std::nullopt, AnswerCode::unsupported_state));
  const pkg::PackageStage wanted = requested == Stage::final ? pkg::PackageStage::final : pkg::PackageStage::preflight;
  // A final package given to preflight, or the reverse, counts as a wrong call and not as a
  // damaged package.
  if ((*parsed)->stage != wanted) co_return std::unexpected(refused(requested, std::nullopt, AnswerCode::bad_arguments));
  if ((*parsed)->source.platform != platform) {
    co_return std::unexpected(refused(requested, (*parsed)->migration_id.text(), AnswerCode::unsupported_state));
  }
  co_return std::move(**parsed);
}

// Opens the context, runs the given function and closes the context within one pool job. A lock
// failure means the function was never called, so the refusal has an unset state.
boost::asio::awaitable<ImportAnswer> run_transaction_stage(const ImportModeEnv& env, Stage stage,
                                                           const journal::MigrationId& migration, StageFn fn,
                                                           rt::BlockingPool& pool) {
  using Outcome = std::expected<txn::StageResult, migration_lock::LockFailure>;
  const Outcome outcome = co_await run_blocking(pool, [&env, &migration, &fn]() -> Outcome {
    auto context = ctx::TxnContext::open(env.import);
    if (!context) return std::unexpected(context.error());
    return fn(*context, migration);
  });
  if (!outcome) co_return refused(stage, migration.text(), lock_code(outcome.error()));
  co_return ImportAnswer::from_stage_result(stage, migration.text(), *outcome);
}

boost::asio::awaitable<ImportAnswer> run(const Args& args, InputReader& input, const ImportModeEnv& env,
                                         rt::BlockingPool& pool) {
  ImportAnswer answer = co_await dispatch(args, input, env, pool);
  // Spans belong to a thread, and this task moves between threads: the span is opened around the event.
  log::Span span(log::Level::INFO, kLogTarget, "run");
  VQ_INFO(kEventTarget, "import stage answered", {"stage", name(answer.stage())}, {"ok", answer.ok()},
          {"code", answer.code() ? cli::name(*answer.code()) : std::string_view("none")});
  co_return answer;
}

// Exit code 0 is a success, 1 a refusal or failure that was written out, and 70 an answer that
// could not be delivered. The stage has already run by then, so 70 does not mean that nothing
// changed.
std::uint32_t write_answer(const ImportAnswer& answer, AnswerOutput& output) {
  const std::string text = answer.to_json();
  if (!output.write_all(text) || !output.flush()) return 70;
  return answer.ok() ? 0 : 1;
}

std::uint32_t drive_import(rt::Runtime& runtime, const Args& args, InputReader& input, AnswerOutput& output,
                           const ImportModeEnv& env) {
  auto answer = runtime.block_on(guarded_run(args, input, env, runtime.blocking()),
                                 rt::PanicNote{kEventTarget, "import stage panicked, no answer written"});
  // The outer optional is empty when the runtime caught the fault, the inner one when
  // guarded_run() did. Both end without output, so the caller has only the exit code to go by.
  if (!answer || !*answer) {
    VQ_ERROR(kEventTarget, "import stage panicked, no answer written");
    return 70;
  }
  return write_answer(**answer, output);
}

}  // namespace desktop_core::import::cli
