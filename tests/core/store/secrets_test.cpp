/*
 * Drives the secret store through ws_auth_token and checks what ends up in the vault, in
 * config.json and in the log. With the keystore, a token comes from the vault record, else from
 * plaintext in the config that is moved into the vault, else from fresh random bytes. In the
 * plaintext fallback the token lives in the config in protected form, and in blocked mode the call
 * answers an error. The fixture's fakes and config store are shared by the secret stores built
 * from it, so what one leaves behind the next one finds. The last tests cover changes of mode, a
 * real key file and the lock order.
 */
#include "core/store/secrets.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/log_capture.hpp"
#include "tests/support/store_fakes.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace cs = desktop_core::store::config_store;
namespace sec = desktop_core::store::secrets;
namespace vault = desktop_core::store::os_vault;
namespace fs = std::filesystem;
using desktop_core::store::credential_store::StoreErrorCase;

constexpr const char* kService = "app.velquarin.desktop";
// The vault entry name joins the service, ".ws-token/" and the record id "rec-1". It must match
// what the store derives from its constructor arguments, or value_of looks up a different entry.
constexpr const char* kTarget = "app.velquarin.desktop.ws-token/rec-1";
// 64 hex digits, so the store accepts it as a token when it finds it in the clear; the text
// "short" further down is not accepted.
constexpr const char* kClearToken = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

std::optional<std::string> read_file(const fs::path& path) {
  // Binary mode keeps the bytes as they are on disk, without line end conversion on Windows. A
  // file that cannot be opened gives nullopt, an empty one an empty string.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A profile directory with its config store, a fake vault store and the other ports.
struct Fixture {
  // Declared first and so destroyed last, after the fixture has let go of its config store.
  vq_test::TempDir dir;
  std::shared_ptr<vq_test::FakeCredentialStore> store = std::make_shared<vq_test::FakeCredentialStore>();
  std::shared_ptr<vq_test::FakeDataProtector> protector = std::make_shared<vq_test::FakeDataProtector>();
  std::shared_ptr<vq_test::CountingRandom> random = std::make_shared<vq_test::CountingRandom>();
  std::shared_ptr<cs::ConfigStore> config;

  Fixture() {
    vq_test::FixedWallClock clock(1);
    config = *cs::open(dir.path(), clock);
  }

  vault::OsVault open_vault() {
    // The factory ignores its argument and hands out the same fake each time. A vault opened again
    // therefore still holds earlier entries, and tests can look at them through store.
    auto factory = vault::store_factory([s = store](const auto&) {
      return std::expected<std::shared_ptr<desktop_core::store::credential_store::CredentialStore>,
                           desktop_core::store::credential_store::StoreError>(s);
    });
    return *vault::OsVault::open(kService, "probe-1", factory);
  }

  sec::SecretStore keystore() { return {sec::SecretMode::keystore(open_vault()), config, "rec-1", kService, random, protector}; }
  sec::SecretStore fallback() {
    return {sec::SecretMode::plaintext_fallback(), config, "rec-1", kService, random, protector};
  }

  // Stores the token as the fallback writes it, or in the clear.
  void put_plaintext(std::string_view text) { ASSERT_TRUE(cs::set_plaintext_ws_token(*config, text)); }
  // Builds the text the fallback writes: the protected bytes in base64. Comparing it with stored
  // text works only while the fake protector gives equal output for equal input, which a real
  // protector need not do.
  std::string protected_form(std::string_view token) {
    auto blob = protector->protect(std::span(reinterpret_cast<const std::uint8_t*>(token.data()), token.size()));
    return desktop_core::store::data_protection::to_base64(*blob);
  }
  std::optional<std::string> plaintext() const {
    auto t = config->plaintext_ws_token();
    if (!t) return std::nullopt;
    // Copied into a string, so the result does not depend on t, which ends with this call.
    return std::string(t->view());
  }
};

bool is_hex64(std::string_view t) { return sec::is_token_form(t); }

TEST(SecretsKeystore, FirstStartMakesATokenInTheVaultOnly) {
  Fixture f;
  auto store = f.keystore();
  auto token = sec::ws_auth_token(store);
  ASSERT_TRUE(token);
  EXPECT_TRUE(is_hex64(token->view()));
  EXPECT_EQ(f.store->value_of(kTarget), std::string(token->view()));
  // No file at all: neither opening the config store nor making the token in the vault writes one.
  EXPECT_FALSE(fs::exists(f.dir / "config.json"));
  EXPECT_EQ(sec::ws_auth_token(store)->view(), token->view());
}

struct MoveCase {
  const char* name;
  bool protect;  // the plaintext is in protected form, else in the clear
};

TEST(SecretsKeystore, APlaintextTokenMovesIntoTheVaultAndLeavesConfig) {
  for (const MoveCase& c : {MoveCase{"protected", true}, MoveCase{"clear", false}}) {
    // A new fixture for each case, since the vault record left by the first would win over the
    // plaintext of the second.
    Fixture f;
    f.put_plaintext(c.protect ? f.protected_form(kClearToken) : std::string(kClearToken));
    auto store = f.keystore();
    auto token = sec::ws_auth_token(store);
    ASSERT_TRUE(token) << c.name;
    EXPECT_EQ(token->view(), kClearToken) << c.name;
    EXPECT_EQ(f.store->value_of(kTarget), kClearToken) << c.name;
    EXPECT_FALSE(f.plaintext()) << c.name;
    // The backup is checked too, because a copy of the earlier config would still hold the token
    // after config.json has lost it.
    EXPECT_EQ(read_file(f.dir / "config.json.bak")->find("wsAuthToken"), std::string::npos) << c.name;
  }
}

TEST(SecretsKeystore, AFailedMoveAnswersThePlaintextAndWarnsOnce) {
  Fixture f;
  f.put_plaintext(f.protected_form(kClearToken));
  // The number at the end of this platform text comes back as "(os code 5)" in the warning below.
  f.store->fail_next_set(StoreErrorCase::PlatformFailure, "Windows error code 5");
  auto store = f.keystore();
  vq_test::LogCapture logs;
  EXPECT_EQ(sec::ws_auth_token(store)->view(), kClearToken);
  EXPECT_EQ(sec::ws_auth_token(store)->view(), kClearToken);
  const auto calls = f.store->calls();
  // Two reads but one write attempt: after a failed move this store keeps answering from the
  // config and does not try the vault again, so the warning comes once as well.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), std::string("set ") + kTarget), 1);
  EXPECT_EQ(logs.count("WARN ws_auth_token: desktop_core::store::secrets: moving a plaintext secret into the OS "
                       "keystore failed; kept in config.json record=WsToken error=secret vault: platform failure "
                       "(os code 5)"),
            1u);
  EXPECT_TRUE(f.plaintext());
}

TEST(SecretsKeystore, AMoveThatDoesNotReadBackIsRolledBack) {
  Fixture f;
  f.put_plaintext(kClearToken);
  auto store = f.keystore();
  // The vault now keeps something other than what it is given, so the write succeeds and only the
  // comparison after reading back can notice.
  f.store->corrupt_writes("something else");
  vq_test::LogCapture logs;
  auto token = sec::ws_auth_token(store);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().display(), "migrated secret did not read back equal");
  // The wrong record has to be removed. A vault record wins over plaintext, so a record left here
  // would be taken for the token on a later read while the good plaintext is dropped.
  EXPECT_FALSE(f.store->value_of(kTarget));
  EXPECT_EQ(logs.find("a moved secret did not read back equal; plaintext kept")->field("rolled_back"), "true");
  EXPECT_TRUE(f.plaintext());
}

TEST(SecretsKeystore, RecordPresentWinsAndAnUnusableRecordIsReplaced) {
  Fixture f;
  // 22 characters and not in the generated hex form, yet accepted: a vault record is held to
  // looser rules than a token found in the config.
  f.store->put(kTarget, "vault-token-0123456789");
  f.put_plaintext(kClearToken);
  auto store = f.keystore();
  EXPECT_EQ(sec::ws_auth_token(store)->view(), "vault-token-0123456789");
  EXPECT_FALSE(f.plaintext());

  // One record is too short at 15 characters. The other has 22 bytes, which is long enough, but
  // begins with 0xFF 0xFE and so is not UTF-8. Both count as no record, and a new token overwrites
  // them.
  for (std::string bad : {std::string(15, 'a'), std::string("\xff\xfe") + std::string(20, 'a')}) {
    Fixture g;
    g.store->put(kTarget, bad);
    auto s = g.keystore();
    auto token = sec::ws_auth_token(s);
    ASSERT_TRUE(token);
    EXPECT_TRUE(is_hex64(token->view()));
    EXPECT_EQ(g.store->value_of(kTarget), std::string(token->view()));
  }
}

TEST(SecretsKeystore, VaultAndRandomFailuresAreAnswered) {
  Fixture f;
  auto store = f.keystore();
  f.store->fail_next_get(StoreErrorCase::NoStorageAccess, "Windows error code 5");
  EXPECT_EQ(sec::ws_auth_token(store).error().display(),
            "secret vault operation failed: secret vault: no storage access (os code 5)");
  // The get failure was used up by the call above. This call finds no record, goes on to make a
  // token and fails for lack of random bytes, before anything is written to the vault.
  f.random->failure = 65538;
  EXPECT_EQ(sec::ws_auth_token(store).error().display(), "random source unavailable");
  EXPECT_FALSE(f.store->value_of(kTarget));
}

TEST(SecretsFallback, TheTokenIsKeptProtectedAndStaysTheSame) {
  Fixture f;
  auto store = f.fallback();
  auto token = sec::ws_auth_token(store);
  ASSERT_TRUE(token);
  EXPECT_TRUE(is_hex64(token->view()));
  const std::string file = *read_file(f.dir / "config.json");
  // The file must not contain the token as it is handed to callers; the next check shows that it
  // holds the protected form instead.
  EXPECT_EQ(file.find(std::string(token->view())), std::string::npos);
  EXPECT_EQ(*f.plaintext(), f.protected_form(token->view()));
  EXPECT_EQ(sec::ws_auth_token(store)->view(), token->view());
}

TEST(SecretsFallback, AClearTokenIsWrittenBackProtected) {
  Fixture f;
  f.put_plaintext(kClearToken);
  auto store = f.fallback();
  EXPECT_EQ(sec::ws_auth_token(store)->view(), kClearToken);
  // The value handed out stays the same; only its stored form changes, on the first read.
  EXPECT_EQ(*f.plaintext(), f.protected_form(kClearToken));
}

// Protected text that no longer opens looks like a usable token; it must not become one.
TEST(SecretsFallback, ProtectedTextThatDoesNotOpenIsReplacedWithAWarning) {
  // Two kinds of unreadable text: a protected token that the protector refuses to open with code
  // 13, and "short", which is neither protected text nor a token.
  for (bool foreign : {true, false}) {
    Fixture f;
    const std::string stored = f.protected_form(kClearToken);
    f.put_plaintext(stored);
    if (foreign) {
      f.protector->unprotect_failure = 13;
    }
    f.put_plaintext(foreign ? stored : "short");
    auto store = f.fallback();
    vq_test::LogCapture logs;
    auto token = sec::ws_auth_token(store);
    ASSERT_TRUE(token);
    // The base64 text itself must not be handed out as if it were a token in the clear.
    EXPECT_NE(token->view(), stored);
    EXPECT_TRUE(is_hex64(token->view()));
    EXPECT_TRUE(logs.contains("WARN ws_auth_token: desktop_core::store::secrets: the stored fallback token could not "
                              "be read; a new token replaces it"));
    f.protector->unprotect_failure.reset();
    EXPECT_EQ(*f.plaintext(), f.protected_form(token->view()));
  }
}

TEST(SecretsFallback, AProtectionFailureWritesNothing) {
  Fixture f;
  // When protection fails the store answers an error and no token. It does not write the token in
  // the clear instead, so config.json is never made.
  f.protector->protect_failure = 1783;
  auto store = f.fallback();
  auto token = sec::ws_auth_token(store);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().display(), "secret vault operation failed: secret vault: platform failure (os code 1783)");
  EXPECT_FALSE(fs::exists(f.dir / "config.json"));
}

TEST(SecretsModes, FallbackIsRefusedForAKeystoreBuiltStoreAndABadServiceBlocks) {
  Fixture f;
  auto store = f.keystore();
  vq_test::LogCapture logs;
  // A store built with the keystore may not drop to plaintext later. The request is answered by
  // blocking the store, and reads fail until another keystore mode is put in, as happens below.
  sec::replace_mode(store, sec::SecretMode::plaintext_fallback());
  EXPECT_EQ(store.mode_kind(), sec::SecretMode::Kind::Blocked);
  EXPECT_EQ(sec::ws_auth_token(store).error().display(), "secret vault is blocked: secret vault: invalid parameter");
  EXPECT_TRUE(logs.find("the plaintext fallback was refused for a keystore-built secret store; the keystore is "
                        "blocked until the next replacement"));
  sec::replace_mode(store, sec::SecretMode::keystore(f.open_vault()));
  EXPECT_TRUE(sec::ws_auth_token(store));

  // A store built in fallback mode may be given the fallback again, so the refusal depends on how
  // the store was built and not on the new mode alone.
  auto plain = f.fallback();
  sec::replace_mode(plain, sec::SecretMode::plaintext_fallback());
  EXPECT_EQ(plain.mode_kind(), sec::SecretMode::Kind::PlaintextFallback);
  // An upper bound, since zero passes too: the check does not depend on whether the warning was
  // already given earlier in the same process.
  EXPECT_LE(logs.count("WARN replace_mode: desktop_core::store::secrets: the OS keystore is not available; secrets "
                       "are kept in config.json"),
            1u);

  // The vault was opened for kService but the store is told "app.other". The mismatch blocks the
  // store, so it cannot use entries under another service's name.
  sec::SecretStore bad(sec::SecretMode::keystore(f.open_vault()), f.config, "rec-1", "app.other", f.random, f.protector);
  EXPECT_EQ(sec::ws_auth_token(bad).error().error, desktop_core::store::secrets::SecretError::Case::Blocked);
}

// Only a platform without a keystore leads to plaintext. A keystore that exists but refuses access
// gives a blocked mode that keeps the vault error, here with OS code 5, for the caller.
TEST(SecretsModes, OpenAnswersMapToModes) {
  EXPECT_EQ(sec::SecretMode::from_open(std::unexpected(vault::OpenError{vault::Unsupported{}})).kind(),
            sec::SecretMode::Kind::PlaintextFallback);
  auto blocked = sec::SecretMode::from_open(
      std::unexpected(vault::OpenError{vault::VaultError{vault::VaultErrorKind::NoStorageAccess, 5}}));
  EXPECT_EQ(blocked.kind(), sec::SecretMode::Kind::Blocked);
  EXPECT_EQ(blocked.error()->os_code, 5u);
}

TEST(SecretsFallback, WithTheUsersKeyTheFileNeverHoldsTheTokenAndAnotherUserCannotOpenIt) {
  Fixture f;
  vq_test::TempDir keys;
  // A real protector with its key in a file replaces the fake here. The key lies in its own
  // directory, apart from the config it protects.
  auto mine = std::make_shared<desktop_core::store::data_protection::UserKeyProtector>(keys / "mine.key");
  std::string token;
  {
    sec::SecretStore store(sec::SecretMode::plaintext_fallback(), f.config, "rec-1", kService, f.random, mine);
    token = std::string(sec::ws_auth_token(store)->view());
  }
  EXPECT_EQ(read_file(f.dir / "config.json")->find(token), std::string::npos);
  EXPECT_EQ(read_file(f.dir / "config.json.bak")->find(token), std::string::npos);
  {
    // The next start reads the same token back.
    vq_test::FixedWallClock clock(1);
    // A second config store over the same directory has to load the token from disk, so the test
    // does not just see what f.config holds in memory.
    auto reopened = *cs::open(f.dir.path(), clock);
    sec::SecretStore store(sec::SecretMode::plaintext_fallback(), reopened, "rec-1", kService, f.random, mine);
    EXPECT_EQ(sec::ws_auth_token(store)->view(), token);
  }
  {
    // Another key file stands for another user. The stored text does not open with it, so the
    // store makes a new token instead of failing or handing out the old one.
    auto theirs = std::make_shared<desktop_core::store::data_protection::UserKeyProtector>(keys / "theirs.key");
    sec::SecretStore store(sec::SecretMode::plaintext_fallback(), f.config, "rec-1", kService, f.random, theirs);
    auto other = sec::ws_auth_token(store);
    ASSERT_TRUE(other);
    EXPECT_NE(other->view(), token);
    EXPECT_TRUE(is_hex64(other->view()));
  }
}

// Taking the secrets store's lock under the config store's would deadlock in the config operations inside; every
// build ends the process at once with the reason instead.
TEST(SecretsLockOrder, TheSecretsLockIsNeverTakenUnderTheConfigLock) {
  // In this style the child process runs the test from its start instead of going on from a bare
  // fork, which is the dependable way when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Fixture f;
  auto store = f.fallback();
  // The statement runs in a child process, so the lock it takes and the abort do not touch this
  // process, and the lines after it can go on using f and store. The text is matched against what
  // the child writes to stderr.
  EXPECT_DEATH(
      {
        auto guard = f.config->lock();
        (void)sec::ws_auth_token(store);
      },
      "secrets: ws_auth_token called with a config store lock held");
  EXPECT_DEATH(
      {
        auto guard = f.config->lock();
        sec::replace_mode(store, sec::SecretMode::plaintext_fallback());
      },
      "secrets: replace_mode called with a config store lock held");
  // Once the config lock is let go, both take their lock as usual.
  { auto guard = f.config->lock(); }
  EXPECT_TRUE(sec::ws_auth_token(store));
  sec::replace_mode(store, sec::SecretMode::plaintext_fallback());
  EXPECT_EQ(store.mode_kind(), sec::SecretMode::Kind::PlaintextFallback);
}

}  // namespace
