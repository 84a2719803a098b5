// vq_import_kill DATA_ROOT VAULT_DIR STAGE ARGUMENT [ACTOR]: runs one import transaction under the migration
// lock, as a stage of the import mode would, and prints its result on standard output as one line
// (answer_line.hpp): "ok <state>" or "refused <code> <state>".
// STAGE and ARGUMENT: final PACKAGE_FILE, approve ID, revoke ID, rollback ID bridge|zelmo, status ID. The vault
// is the file-backed credential store under VAULT_DIR, so that its records outlive a killed run. The crash points
// are armed from VQ_CRASH_TRACE and VQ_CRASH_KILL_AT (core/util/crash_point.hpp): a test lists the points a run
// passes, then kills a run at each. Exit status 0 for ok, 1 for refused, 2 for a bad command line or arming.

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/import/package/package.hpp"
#include "core/import/txn/approve.hpp"
#include "core/import/txn/context.hpp"
#include "core/import/txn/final_import.hpp"
#include "core/import/txn/rollback/rollback.hpp"
#include "core/import/txn/status.hpp"
#include "core/store/atomic_file.hpp"
#include "core/store/file_credential_store.hpp"
#include "core/store/os_vault.hpp"
#include "core/util/crash_point.hpp"
#include "core/util/ids.hpp"
#include "tests/support/import_kill/answer_line.hpp"

namespace {

namespace txn = desktop_core::import::txn;
namespace jr = desktop_core::import::journal;
namespace os_vault = desktop_core::store::os_vault;
using txn::StageResult;

// The largest package the import mode reads.
constexpr std::size_t kPackageCap = 67'108'864;

int usage() {
  std::fputs("usage: vq_import_kill DATA_ROOT VAULT_DIR final PACKAGE_FILE | approve|revoke|status ID | "
             "rollback ID bridge|zelmo\n",
             stderr);
  return 2;
}

int answer(const StageResult& result) {
  std::printf("%s\n", vq_test::answer_line(result).c_str());
  return result.is_ok() ? 0 : 1;
}

std::optional<StageResult> run(txn::context::TxnContext& context, std::string_view stage, std::string_view argument,
                               std::optional<std::string_view> actor) {
  if (stage == "final") {
    auto bytes = desktop_core::store::atomic_file::read_capped(std::string(argument), kPackageCap);
    if (!bytes || !*bytes) return std::nullopt;
    auto package = desktop_core::import::package::parse_package((*bytes)->bytes());
    if (!package) return std::nullopt;
    return txn::final_import::final_import(context, *package);
  }
  const auto migration = jr::MigrationId::parse(argument);
  if (!migration) return std::nullopt;
  if (stage == "rollback") {
    if (!actor) return std::nullopt;
    const auto by = txn::rollback::rollback_by_from_name(*actor);
    if (!by) return std::nullopt;
    return txn::rollback::rollback(context, *migration, *by);
  }
  if (actor) return std::nullopt;
  if (stage == "approve") return txn::approve::approve(context, *migration);
  if (stage == "revoke") return txn::rollback::revoke(context, *migration);
  if (stage == "status") return txn::status::status(context, *migration);
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) return usage();
  if (!desktop_core::util::crash_point::arm_from_environment()) return usage();
  txn::context::ImportEnv env{
      .data_root = argv[1],
      .vault = os_vault::VaultProvider(
          os_vault::release_service_name(),
          os_vault::store_factory(desktop_core::store::file_credential_store::store_maker_at(argv[2]))),
      .random = std::make_shared<desktop_core::util::ids::OsRandom>(),
      .clock =
          [] {
            const auto now = std::chrono::system_clock::now().time_since_epoch();
            return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
          },
      // The runs of a test follow one another: a lock still held is a fault to see, not to wait out.
      .lock_deadline = std::chrono::seconds(0),
  };
  auto context = txn::context::TxnContext::open(std::move(env));
  if (!context) {
    using desktop_core::import::cli::AnswerCode;
    const bool busy = context.error() == txn::context::TxnContext::LockFailure::busy;
    return answer(StageResult::refused(txn::StageState::unset(), busy ? AnswerCode::lock_busy : AnswerCode::io_error));
  }
  std::optional<std::string_view> actor;
  if (argc == 6) actor = argv[5];
  const std::optional<StageResult> result = run(*context, argv[3], argv[4], actor);
  if (!result) return usage();
  return answer(*result);
}
