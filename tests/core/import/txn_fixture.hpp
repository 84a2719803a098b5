#pragma once

// A data root under a temporary directory with its vault in memory, and the transaction context over it, for the
// tests of the take-back, cleaning, rollback, recovery and approval.

#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "core/import/journal/dir/journal_file.hpp"
#include "core/import/txn/context.hpp"
#include "tests/core/import/journal_fixtures.hpp"
#include "tests/support/data_root_builder.hpp"
#include "tests/support/journal_builder.hpp"
#include "tests/support/store_fakes.hpp"
#include "tests/support/temp_dir.hpp"

namespace import_test {

namespace ctx = desktop_core::import::txn::context;
using AnalyticsKind = desktop_core::import::package::AnalyticsFileKind;
using vq_test::generation_id;
using vq_test::migration_id;

// The attempt's files as a journal records them.
inline const std::vector<jr::FileRecord> kAttemptFiles = {{AnalyticsKind::outbox, 12}, {AnalyticsKind::buffer, 0}};

class TxnTest : public testing::Test {
 protected:
  vq_test::DataRootBuilder data() const { return vq_test::DataRootBuilder(root.path()); }
  ctx::ImportEnv env() const { return vq_test::import_env(root.path(), vault_port); }
  // Throws (a failed test) when the lock is not taken.
  ctx::TxnContext open() const {
    auto opened = ctx::TxnContext::open(env());
    if (!opened) throw std::runtime_error("the context was not opened");
    return std::move(*opened);
  }

  // The journal on disk, which the test expects to read present.
  jr::Journal on_disk(const jr::MigrationId& migration) const {
    const auto read = jr::dir::read_journal(root.path(), migration, jr::Platform::win32);
    if (read.kind() != jr::dir::JournalRead::Kind::present) throw std::runtime_error("no readable journal");
    return *read.journal();
  }
  void put_token(const jr::GenerationId& generation) const {
    vault->put(vq_test::ws_token_target(generation), "tok-0123456789abcdef");
  }
  bool has_token(const jr::GenerationId& generation) const {
    return vault->value_of(vq_test::ws_token_target(generation)).has_value();
  }
  std::vector<std::string> gen_names() const { return vq_test::entry_names(root / "gen"); }
  fs::path working(const jr::MigrationId& migration, std::string_view name) const {
    return root / "migration" / migration.text() / name;
  }

  // Every file under the root but the migration lock, by relative path, with its bytes; links by their target.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> files;
    for (auto it = fs::recursive_directory_iterator(root.path()); it != fs::recursive_directory_iterator(); ++it) {
      const std::string relative = fs::relative(it->path(), root.path()).string();
      if (relative == "migration/lock") continue;
      if (it->is_symlink()) {
        files[relative] = "-> " + fs::read_symlink(it->path()).string();
      } else if (it->is_regular_file()) {
        files[relative] = read_file(it->path());
      } else {
        files[relative + "/"] = "";
      }
    }
    return files;
  }

  vq_test::TempDir root;
  std::shared_ptr<vq_test::FakeCredentialStore> vault = std::make_shared<vq_test::FakeCredentialStore>();
  std::shared_ptr<desktop_core::store::credential_store::CredentialStore> vault_port = vault;
};

}  // namespace import_test
