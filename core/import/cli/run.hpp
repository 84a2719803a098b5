#pragma once

// The import mode's runner: one stage per process. It reads the command line after the program path, reads the
// package from standard input for the stages that need one, runs the stage's transaction or the checks, and
// writes one answer on standard output. Log target "desktop_core::import::cli" for the span, "import" for the
// events.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/import/cli/answer.hpp"
#include "core/import/cli/mode_env.hpp"
#include "core/import/journal/ids.hpp"
#include "core/import/package/package.hpp"
#include "core/rt/blocking.hpp"
#include "core/rt/runtime.hpp"
#include "core/util/io.hpp"

namespace desktop_core::import::cli {

inline constexpr std::string_view kLogTarget = "desktop_core::import::cli";
inline constexpr std::string_view kSwitch = "--import-electron";
inline constexpr std::size_t kPackageLimit = 67'108'864;
inline constexpr std::size_t kReadChunk = 65'536;

// The arguments after the program path, as the system gave them (bytes; not necessarily UTF-8).
using Args = std::vector<std::string>;

struct ImportCommand {
  Stage stage;
  std::optional<journal::MigrationId> migration_id;  // approve, revoke, rollback and status
};
// A refused command line, with the stage when one was recognised.
struct BadCommand {
  std::optional<Stage> stage;
};
std::expected<ImportCommand, BadCommand> parse_import_args(const Args& args);

// Standard input: each read blocks, and runs on the blocking pool.
class InputReader {
 public:
  virtual ~InputReader() = default;
  // The bytes read into the front of `buffer`, 0 at the end, or the failure's kind.
  virtual std::expected<std::size_t, util::io::ErrorKind> read(std::span<std::uint8_t> buffer) = 0;
};

// Standard output.
class AnswerOutput {
 public:
  virtual ~AnswerOutput() = default;
  // Writes all of `text`; false when a write failed.
  virtual bool write_all(std::string_view text) = 0;
  virtual bool flush() = 0;
};

// A blocking job that panicked or was cut.
struct BlockingFault : std::exception {
  const char* what() const noexcept override { return "a blocking job of the import stage did not finish"; }
};

// Runs `fn` on the pool and answers its value; a job that panicked or was cut is raised again here as a
// BlockingFault.
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<R> run_blocking(rt::BlockingPool& pool, F fn) {
  auto result = co_await rt::spawn_blocking(pool, std::move(fn));
  if (!result) throw BlockingFault();
  if constexpr (std::is_void_v<R>) {
    co_return;
  } else {
    co_return std::move(*result);
  }
}

// The package of the requested stage, or the finished failure answer.
boost::asio::awaitable<std::expected<package::ImportPackage, ImportAnswer>> read_package(
    InputReader& input, Stage requested, journal::Platform platform, const ImportModeEnv& env,
    rt::BlockingPool& pool);

// A stage over an open context and the command line's migration id.
using StageFn = std::function<txn::StageResult(txn::context::TxnContext&, const journal::MigrationId&)>;
boost::asio::awaitable<ImportAnswer> run_transaction_stage(const ImportModeEnv& env, Stage stage,
                                                           const journal::MigrationId& migration, StageFn fn,
                                                           rt::BlockingPool& pool);

// The stage the arguments name, to its answer, inside the span "run". A fault escapes as an exception.
boost::asio::awaitable<ImportAnswer> run(const Args& args, InputReader& input, const ImportModeEnv& env,
                                         rt::BlockingPool& pool);

// Writes the whole text without a newline and flushes: 70 when that failed, else 0 for a success and 1 for a
// failure.
std::uint32_t write_answer(const ImportAnswer& answer, AnswerOutput& output);

// Runs `run` on the runtime until it ends and writes the answer. A fault that escaped the stage logs ERROR
// "import stage panicked, no answer written" and answers 70 without writing.
std::uint32_t drive_import(rt::Runtime& runtime, const Args& args, InputReader& input, AnswerOutput& output,
                           const ImportModeEnv& env);

}  // namespace desktop_core::import::cli
