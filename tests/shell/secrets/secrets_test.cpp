// The secrets on a real Secret Service (gnome-keyring-daemon, unlocked, on a bus of the test's own) and without one:
// the choice made once and said why, the vault's records and the data-protection key as items of the program's
// schema, the files of a session without a Secret Service moving in (a kill at any step of the move loses nothing),
// and a service that goes away answering errors, never a switch to files.
//
// libsecret keeps one connection to the session bus for the whole process, so the cases of this program share one
// service; each begins with none of the program's items in it.

#include <libsecret/secret.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/store/data_protection.hpp"
#include "core/store/file_credential_store.hpp"
#include "core/store/os_vault.hpp"
#include "shell/platform/linux/secret_service.hpp"
#include "shell/platform/linux/secrets_home.hpp"
#include "shell/platform/linux/session_bus.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/keyring.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/patience.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace cs = desktop_core::store::credential_store;
namespace dp = desktop_core::store::data_protection;
namespace fcs = desktop_core::store::file_credential_store;
namespace vault = desktop_core::store::os_vault;
namespace lp = velquarin_desktop_lib::platform::linux_ports;
namespace ss = lp::secret_service;
using cs::StoreErrorCase;

constexpr std::string_view kTarget = "velquarin_desktop_lib::platform::linux_ports";
constexpr std::string_view kKept = "INFO velquarin_desktop_lib::platform::linux_ports: secrets: kept in the session's "
                                   "Secret Service";
constexpr std::string_view kInFiles = "INFO velquarin_desktop_lib::platform::linux_ports: secrets: kept in files of "
                                      "mode 0600; the session has no Secret Service reason=";
constexpr std::string_view kService = "app.velquarin.desktop";

vq_test::Keyring& shared_keyring() {
  static vq_test::Keyring keyring;
  return keyring;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The program's schema as another program that reads the keyring knows it.
const SecretSchema* program_schema() {
  static const SecretSchema kSchema = [] {
    SecretSchema s{};
    s.name = ss::kSchemaName.data();
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0].name = "target";
    s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return s;
  }();
  return &kSchema;
}

// The item's secret as a reader of the keyring finds it by the schema and the target; none when there is none.
std::optional<std::string> item(const std::string& target) {
  GError* error = nullptr;
  SecretValue* value = secret_password_lookup_binary_sync(program_schema(), nullptr, &error, "target",
                                                          target.c_str(), nullptr);
  if (error != nullptr) g_error_free(error);
  if (value == nullptr) return std::nullopt;
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  std::string out(bytes, length);
  secret_value_unref(value);
  return out;
}

// The record's value as text; "(none)" or "(error)" when there is none to read.
std::string value_of(const vault::OsVault& vault, const vault::VaultRecord& record) {
  const auto got = vault.get(record);
  if (!got) return "(error)";
  if (!*got) return "(none)";
  return std::string((*got)->view());
}

std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Secrets : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(shared_keyring().error(), "");
    env_.emplace(std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", shared_keyring().address()}});
    // None of the program's items from another case.
    secret_password_clear_sync(program_schema(), nullptr, nullptr, nullptr);
  }

  // A home over this case's files and `address` as the session bus (the shared keyring's by default).
  std::shared_ptr<lp::SecretsHome> home(std::optional<std::string> address) {
    return lp::SecretsHome::create({credentials(), key_file()}, [address] { return address; });
  }
  std::shared_ptr<lp::SecretsHome> keyring_home() { return home(shared_keyring().address()); }
  fs::path credentials() const { return dir_ / "velquarin/credentials"; }
  fs::path key_file() const { return dir_ / "velquarin/protect.key"; }

  // The vault over the home's store, as the program opens it.
  static vault::OsVault open_vault(lp::SecretsHome& home) {
    auto opened = vault::OsVault::open(kService, "probe-id", vault::store_factory(home.store_maker()));
    EXPECT_TRUE(opened);
    return std::move(*opened);
  }
  static vault::VaultRecord token_record() {
    return vault::VaultRecord::make(kService, vault::RecordKind::WsToken, "p1");
  }
  static std::string token_target() { return std::string(kService) + ".ws-token/p1"; }
  // A file of the file store, as a session without a Secret Service leaves it.
  fs::path file_credential(std::string_view name, std::string_view value) const {
    fcs::FileCredentialStore files(credentials(), vault::vault_modifiers());
    const cs::EntrySpec entry{std::string(kService), std::string(name), "Local"};
    EXPECT_TRUE(files.set(entry, bytes_of(value)));
    return files.entry_path(entry);
  }

  vq_test::TempDir dir_;
  std::optional<vq_test::ScopedEnv> env_;
};

TEST_F(Secrets, TheVaultsRecordsAreItemsOfTheProgramsSchemaInTheKeyring) {
  const auto chosen = keyring_home();
  vault::OsVault vault = open_vault(*chosen);
  EXPECT_EQ(vault.get(token_record()).value(), std::nullopt);
  const std::string value("bin\0ary\xff", 8);
  ASSERT_TRUE(vault.set(token_record(), bytes_of(value)));
  EXPECT_EQ(value_of(vault, token_record()), value);
  EXPECT_EQ(item(token_target()), value);
  ASSERT_TRUE(vault.set(token_record(), bytes_of("replaced")));
  EXPECT_EQ(item(token_target()), "replaced");
  ASSERT_TRUE(vault.remove(token_record()));
  EXPECT_EQ(item(token_target()), std::nullopt);
  ASSERT_TRUE(vault.remove(token_record()));  // a missing record counts as removed

  // The Credential Manager's limits, as the file store answers them.
  ss::KeyringStore store(vault::vault_modifiers(), credentials());
  const cs::EntrySpec entry{std::string(kService), "ws-token/p1", "Local"};
  EXPECT_EQ(store.get(entry).error().error, StoreErrorCase::NoEntry);
  EXPECT_EQ(store.remove(entry).error().error, StoreErrorCase::NoEntry);
  EXPECT_EQ(store.set(entry, std::vector<std::uint8_t>(2561, 1)).error().error, StoreErrorCase::TooLong);
  EXPECT_TRUE(store.set(entry, std::vector<std::uint8_t>(2560, 1)));
  EXPECT_EQ(store.set({"s", "n", "Session"}, bytes_of("x")).error().error, StoreErrorCase::Invalid);
  EXPECT_EQ(store.set({"s", "n\n", "Local"}, bytes_of("x")).error().error, StoreErrorCase::Invalid);
  EXPECT_FALSE(fs::exists(credentials()));
}

// The choice, once per home, and why the files were kept.
TEST_F(Secrets, TheHomeIsChosenOnceAndSaysWhy) {
  vq_test::Keyring without_default(false);
  ASSERT_EQ(without_default.error(), "");
  auto bare = lp::PrivateSessionBus::start("/usr/bin/dbus-daemon");
  ASSERT_TRUE(bare);
  struct Case {
    std::optional<std::string> address;
    std::string_view reason;  // empty: the keyring
  };
  const Case cases[] = {
      {std::nullopt, "no_session_bus"},
      {"unix:path=" + (dir_ / "no-bus").string(), "bus_unreachable"},
      {bare->address(), "no_service"},
      {without_default.address(), "no_default_keyring"},
      {shared_keyring().address(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    vq_test::LogCapture logs;
    const auto chosen = home(c.address);
    EXPECT_EQ(chosen->keyring(), c.reason.empty());
    vault::OsVault vault = open_vault(*chosen);
    ASSERT_TRUE(vault.set(token_record(), bytes_of("the token")));
    EXPECT_EQ(chosen->keyring(), c.reason.empty());
    const std::vector<std::string> expected = {c.reason.empty() ? std::string(kKept)
                                                                : std::string(kInFiles) + std::string(c.reason)};
    EXPECT_EQ(logs.lines(kTarget), expected);
    // Files of mode 0600 without the keyring, the keyring's item with it.
    EXPECT_EQ(fs::exists(credentials()), !c.reason.empty());
    EXPECT_EQ(item(token_target()), c.reason.empty() ? std::optional<std::string>("the token") : std::nullopt);
    std::error_code ec;
    fs::remove_all(credentials(), ec);
    secret_password_clear_sync(program_schema(), nullptr, nullptr, nullptr);
  }
}

TEST_F(Secrets, TheFilesSecretsMoveIntoTheKeyringAtTheFirstUse) {
  const fs::path token = file_credential("ws-token/p1", "token from the files");
  file_credential("import-check/p1", "another");
  // The protector's key file and a blob made with it, as the fallback copy keeps the token.
  auto blob = dp::UserKeyProtector(key_file()).protect(bytes_of("protected"));
  ASSERT_TRUE(blob);
  const std::string key = std::string(read_all(key_file()).substr(8));

  vq_test::LogCapture logs;
  const auto chosen = keyring_home();
  vault::OsVault vault = open_vault(*chosen);
  EXPECT_EQ(value_of(vault, token_record()), "token from the files");
  EXPECT_EQ(item(std::string(kService) + ".import-check/p1"), "another");
  EXPECT_EQ(item(std::string(ss::kProtectKeyTarget)), key);
  EXPECT_TRUE(fcs::credential_files(credentials()).empty());
  EXPECT_FALSE(fs::exists(key_file()));
  EXPECT_EQ(chosen->protector()->unprotect(*blob).value().view(), "protected");
  EXPECT_EQ(logs.lines(kTarget),
            (std::vector<std::string>{std::string(kKept),
                                      "INFO velquarin_desktop_lib::platform::linux_ports: secrets: moved from files "
                                      "into the Secret Service count=3"}));
  EXPECT_FALSE(fs::exists(key_file()));
}

// A process killed after any step of a move leaves the secret in its file, in the keyring or both, never neither;
// the next use finishes the move with the same secret.
TEST_F(Secrets, AKillAfterAnyStepOfTheMoveLosesNothing) {
  for (const std::string_view kind : {"credential", "key"}) {
    for (const char* step : {"read", "stored", "verified", "removed"}) {
      SCOPED_TRACE(std::string(kind) + " " + step);
      secret_password_clear_sync(program_schema(), nullptr, nullptr, nullptr);
      std::string secret;
      std::string target;
      fs::path file;
      if (kind == "credential") {
        secret = "token of the kill at " + std::string(step);
        file = file_credential("ws-token/p1", secret);
        target = token_target();
      } else {
        ASSERT_TRUE(dp::UserKeyProtector(key_file()).protect(bytes_of("x")));
        file = key_file();
        secret = read_all(file).substr(8);
        target = std::string(ss::kProtectKeyTarget);
      }
      vq_test::RunningChild mover(VQ_SECRET_MOVER,
                                  {.args = {std::string(kind), file.string(), step}, .env = vq_test::current_env()},
                                  dir_.path());
      ASSERT_TRUE(mover.wait_for_err([&](const std::string& err) { return err == "at " + std::string(step) + "\n"; },
                                     vq_test::kPatience))
          << mover.err();
      ASSERT_EQ(::kill(mover.pid(), SIGKILL), 0);
      ASSERT_TRUE(mover.wait(vq_test::kPatience));

      const bool in_file = fs::exists(file);
      const std::optional<std::string> in_keyring = item(target);
      EXPECT_TRUE(in_file || in_keyring);
      if (in_file) {
        const std::string kept = kind == "credential" ? std::string(fcs::read_credential_file(file)->value.view())
                                                      : read_all(file).substr(8);
        EXPECT_EQ(kept, secret);
      }
      if (in_keyring) {
        EXPECT_EQ(*in_keyring, secret);
      }

      const auto chosen = keyring_home();
      if (kind == "credential") {
        EXPECT_EQ(value_of(open_vault(*chosen), token_record()), secret);
      } else {
        ASSERT_TRUE(chosen->keyring());
      }
      EXPECT_FALSE(fs::exists(file));
      EXPECT_EQ(item(target), secret);
    }
  }
}

// A file written later by a session without the keyring moves in when the entry is used; a write removes a stale one.
TEST_F(Secrets, AFileOfAnEntryMovesInWhenTheEntryIsUsed) {
  const auto chosen = keyring_home();
  vault::OsVault vault = open_vault(*chosen);
  ASSERT_TRUE(vault.set(token_record(), bytes_of("in the keyring")));
  const fs::path file = file_credential("ws-token/p1", "written without the keyring");
  EXPECT_EQ(value_of(vault, token_record()), "written without the keyring");
  EXPECT_FALSE(fs::exists(file));
  file_credential("ws-token/p1", "stale");
  ASSERT_TRUE(vault.set(token_record(), bytes_of("newest")));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(value_of(vault, token_record()), "newest");
  file_credential("ws-token/p1", "stale");
  ASSERT_TRUE(vault.remove(token_record()));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(vault.get(token_record()).value(), std::nullopt);
}

TEST_F(Secrets, TheDataProtectionKeyIsAnItemAndNoFile) {
  const auto chosen = keyring_home();
  const auto protector = chosen->protector();
  ASSERT_TRUE(protector);
  EXPECT_EQ(protector->unprotect(bytes_of("VQDP1xxxxxxxxxxxxxxxxxxxxxxxxxxxxxx")).error(), dp::kInvalidData);
  EXPECT_EQ(item(std::string(ss::kProtectKeyTarget)), std::nullopt);  // an unprotect makes no key
  auto blob = protector->protect(bytes_of("the token"));
  ASSERT_TRUE(blob);
  EXPECT_FALSE(fs::exists(key_file()));
  EXPECT_EQ(item(std::string(ss::kProtectKeyTarget))->size(), dp::kKeyBytes);
  // Another process of the same user, another home: the same key.
  EXPECT_EQ(keyring_home()->protector()->unprotect(*blob).value().view(), "the token");
  EXPECT_EQ(home(std::nullopt)->protector()->unprotect(*blob).error(), dp::kInvalidData);
}

// The service answered at the choice and goes away: the vault and the protector answer errors, and nothing is
// written to files in its place.
TEST_F(Secrets, AServiceThatGoesAwayAfterTheChoiceIsAnErrorNeverAFile) {
  const auto chosen = keyring_home();
  vault::OsVault vault = open_vault(*chosen);
  ASSERT_TRUE(vault.set(token_record(), bytes_of("the token")));
  shared_keyring().stop_service();
  const auto set = vault.set(token_record(), bytes_of("other"));
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().kind, vault::VaultErrorKind::PlatformFailure);
  EXPECT_FALSE(vault.get(token_record()));
  const auto reopened = vault::OsVault::open(kService, "probe-id", vault::store_factory(chosen->store_maker()));
  ASSERT_FALSE(reopened);
  EXPECT_TRUE(std::holds_alternative<vault::VaultError>(reopened.error()));
  EXPECT_EQ(chosen->protector()->protect(bytes_of("x")).error(), dp::kGenFailure);
  EXPECT_FALSE(fs::exists(credentials()));
  EXPECT_FALSE(fs::exists(key_file()));

  ASSERT_TRUE(shared_keyring().start_service()) << shared_keyring().error();
  // libsecret's own state of the service that went; the next call meets the new one.
  secret_service_disconnect();
  EXPECT_EQ(value_of(vault, token_record()), "the token");
}

}  // namespace
