// The pass's store over a real data directory: the import it acts on, as the import's context answers it, and
// the writes of its files.

#include "core/app/electron_cleanup/run/state_store.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/rt/clock.hpp"
#include "core/util/ids.hpp"
#include "tests/core/app/electron_cleanup/run/state_fixtures.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace cleanup_test;
using namespace std::chrono_literals;
namespace context = desktop_core::import::txn::context;
namespace journal = desktop_core::import::journal;
namespace os_vault = desktop_core::store::os_vault;
using context::CleanupSource;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ImportSource, IsTheImportsAnswerAsTheCleanUpTakesIt) {
  CleanupSource bridge = CleanupSource::of(CleanupSource::Kind::bridge, std::string(kSourceId));
  bridge.install_dir = "C:\\Old";
  bridge.uninstaller_path = "C:\\Old\\Uninstall.exe";
  // The copies are taken after the paths are set, so user and machine differ from bridge in their
  // scope, and machine also in having no uninstaller.
  CleanupSource user = bridge;
  user.install_scope = journal::InstallScope::user;
  CleanupSource machine = bridge;
  machine.install_scope = journal::InstallScope::machine;
  machine.uninstaller_path.reset();
  CleanupSource fallback = CleanupSource::of(CleanupSource::Kind::fallback, std::string(kSourceId));

  // Builds the expected source of a bridge import; the scope and the uninstaller are all that
  // varies between the three cases.
  const auto source = [](std::optional<run::InstallScope> scope, std::optional<std::string> uninstaller) {
    return run::ImportSource{std::string(kSourceId), "C:\\Old", std::move(uninstaller), run::CleanupRoute::bridge,
                             scope};
  };
  const auto answer = [](run::ImportSource source) { return run::SourceAnswer(std::move(source)); };
  EXPECT_EQ(run::import_source_of(bridge), answer(source(std::nullopt, "C:\\Old\\Uninstall.exe"))) << "no scope";
  EXPECT_EQ(run::import_source_of(user), answer(source(run::InstallScope::user, "C:\\Old\\Uninstall.exe")));
  EXPECT_EQ(run::import_source_of(machine), answer(source(run::InstallScope::machine, std::nullopt)));
  EXPECT_EQ(run::import_source_of(fallback), answer({std::string(kSourceId), std::nullopt, std::nullopt,
                                                     run::CleanupRoute::fallback, std::nullopt}));
  // No import is a successful answer that holds an empty value, while unknown is an error, so a
  // caller can tell that there is nothing to act on from a question that could not be answered.
  EXPECT_EQ(run::import_source_of(CleanupSource::of(CleanupSource::Kind::none)), run::SourceAnswer(std::nullopt));
  const auto unknown = run::import_source_of(CleanupSource::of(CleanupSource::Kind::unknown));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(run::display(unknown.error()), "the import journals cannot be read");
}

class FileStore : public testing::Test {
 protected:
  context::ImportEnv env() const {
    // Each call builds a new environment over the same directory, so the store and a lock taken
    // separately meet on the same data. The deadline of 0 s leaves no time to wait for a held
    // lock, and the clock gives a fixed time, so the results do not hang on timing.
    return context::ImportEnv{
        .data_root = dir.path(),
        .vault = os_vault::VaultProvider("app.velquarin.desktop", os_vault::store_factory()),
        .random = std::make_shared<desktop_core::util::ids::OsRandom>(),
        .clock = [] { return std::uint64_t{1'700'000'000'000}; },
        .lock_deadline = 0s,
        .platform = journal::Platform::win32,
        .lock_clock = std::make_shared<desktop_core::rt::VirtualClock>(),
    };
  }

  vq_test::TempDir dir;
};

TEST_F(FileStore, AsksTheImportsContextForItsSource) {
  run::FileStateStore store(dir.path(), env());
  EXPECT_EQ(store.import_source(), run::SourceAnswer(std::nullopt)) << "no import in a fresh data root";
  // An import that holds the migration lock leaves the source unknown.
  auto held = context::TxnContext::lock(env());
  // The context lives to the end of the test, so the lock is still taken when the store asks
  // again.
  ASSERT_TRUE(held.has_value());
  // The same store answered that there was no import a moment before, so the source is asked for
  // anew and not remembered from the first call.
  EXPECT_EQ(store.import_source(), (run::SourceAnswer(std::unexpect, run::SourceError::unavailable)));
}

TEST_F(FileStore, WritesTheFilesOfItsDirectory) {
  run::FileStateStore store(dir.path(), env());
  EXPECT_EQ(store.blocked_marker_present(), run::Presence::absent);
  ASSERT_TRUE(store.write_state(full_state()).written());
  EXPECT_EQ(read_file(dir / "electron-cleanup.json"), full_document());
  run::CleanupState broken = full_state();
  // The list already starts with declined, so appending its first entry makes a duplicate, which
  // the rules refuse. The refused write has to leave the earlier document in place.
  broken.reported.push_back(broken.reported.front());
  EXPECT_FALSE(store.write_state(broken).written());
  EXPECT_EQ(read_file(dir / "electron-cleanup.json"), full_document());

  ASSERT_TRUE(store.write_blocked_marker(run::CleanupCode::state_damaged).written());
  EXPECT_EQ(store.blocked_marker_present(), run::Presence::present);
  EXPECT_EQ(read_file(dir / "electron-cleanup.blocked"), R"({"code":"state_damaged"})");
  // The state on disk is a valid document here, so the move does not judge the content: it takes
  // what it finds, and deciding that a state is damaged is left to the caller.
  ASSERT_TRUE(store.move_damaged_state().has_value());
  EXPECT_EQ(read_file(dir / "electron-cleanup.damaged.json"), full_document());
  EXPECT_FALSE(std::filesystem::exists(dir / "electron-cleanup.json"));
}

}  // namespace
