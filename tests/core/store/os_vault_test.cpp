/*
 * Covers the secret vault from naming rules down to the bytes on disk: service names, error
 * mapping, opening with a probe, records, imports, the file-backed credential store and the
 * key-based protector. Vault and import tests run over a fake store whose recorded calls show what
 * reached it and which can be told to fail. The file store is tested directly and then beneath a
 * vault, so the two layers' answers can be compared. The protector tests feed it a key from a
 * callback or from a file in a temporary directory.
 */
#include "core/store/os_vault.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <vector>

#include "core/store/data_protection.hpp"
#include "core/store/file_credential_store.hpp"
#include "core/store/import_records.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/store_fakes.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace v = desktop_core::store::os_vault;
namespace cred = desktop_core::store::credential_store;
namespace dp = desktop_core::store::data_protection;
namespace fcs = desktop_core::store::file_credential_store;
namespace fs = std::filesystem;
using cred::StoreErrorCase;

// Views the text's bytes without copying, so the string has to outlive the span. A temporary
// passed within a call lasts until that statement ends, which is enough here.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Three forms pass: the bare release name, its ".dev" variant, and ".test-" followed by lower-case
// hex digits and dashes. An empty suffix, a capital A and the letter g are each refused.
TEST(VaultNaming, ServiceNameRule) {
  for (const char* ok : {"app.velquarin.desktop", "app.velquarin.desktop.dev", "app.velquarin.desktop.test-0a-f9"}) {
    EXPECT_TRUE(v::check_service_name(ok)) << ok;
  }
  for (const char* refused : {"app.velquarin.desktop.test-", "app.velquarin.desktop.test-A1", "app.velquarin.desktop.test-g",
                              "app.velquarin", "app.velquarin.desktop.dev2", ""}) {
    auto r = v::check_service_name(refused);
    ASSERT_FALSE(r) << refused;
    EXPECT_EQ(r.error(), (v::VaultError{v::VaultErrorKind::Invalid, std::nullopt}));
  }
  EXPECT_EQ(v::release_service_name(), "app.velquarin.desktop");
  const auto record = v::VaultRecord::make("app.velquarin.desktop", v::RecordKind::ImportCheck, "x");
  // The target is service, a dot, then the record name, which itself is the kind, a slash and the
  // id. "Local" leaves no trace in it.
  EXPECT_EQ(cred::target_name(v::vault_modifiers(), {record.service, record.name, "Local"}),
            "app.velquarin.desktop.import-check/x");
}

TEST(VaultErrors, PlatformTextsGiveCodes) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> code;
  };
  // Parsing is exact. 4294967295 is the largest 32-bit value and passes; one more gives no code
  // instead of wrapping to 0. A trailing space, missing digits or a lower-case "windows" also give
  // none.
  for (const Case& c : {Case{"Windows ERROR_NOT_FOUND", 1168}, Case{"Windows ERROR_BAD_USERNAME", 2202},
                        Case{"Windows ERROR_INVALID_FLAGS", 1004}, Case{"Windows ERROR_INVALID_PARAMETER", 87},
                        Case{"Windows ERROR_NO_SUCH_LOGON_SESSION", 1312}, Case{"Windows error code 1312", 1312},
                        Case{"Windows error code 4294967295", 4294967295u}, Case{"Windows error code 4294967296", {}},
                        Case{"Windows error code x", {}}, Case{"Windows error code ", {}},
                        Case{"Windows error code 12 ", {}}, Case{"windows ERROR_NOT_FOUND", {}}}) {
    EXPECT_EQ(v::code_from_platform_text(c.text), c.code) << c.text;
  }
}

TEST(VaultErrors, StoreErrorsMapToTheirKindAndOnlyThreeCarryACode) {
  // Walks the enum by number, so NotSupportedByStore must remain the last case and VaultErrorKind
  // must keep the same order for the shared cases. A case added after it would not be visited.
  for (int i = 0; i <= static_cast<int>(StoreErrorCase::NotSupportedByStore); ++i) {
    const auto c = static_cast<StoreErrorCase>(i);
    // Each error gets the same text with code 5, so a missing code can only come from the kind of
    // error.
    auto e = v::VaultError::from_store_error(cred::StoreError{c, "Windows error code 5", {}});
    EXPECT_EQ(static_cast<int>(e.kind), i);
    const bool carries = c == StoreErrorCase::PlatformFailure || c == StoreErrorCase::NoStorageAccess ||
                         c == StoreErrorCase::BadDataFormat;
    EXPECT_EQ(e.os_code, carries ? std::optional<std::uint32_t>(5) : std::nullopt) << v::kind_name(e.kind);
  }
  EXPECT_EQ((v::VaultError{v::VaultErrorKind::NoEntry, std::nullopt}).display(), "secret vault: no entry");
  EXPECT_EQ((v::VaultError{v::VaultErrorKind::NoStorageAccess, 5}).display(), "secret vault: no storage access (os code 5)");
  EXPECT_EQ((v::VaultError{v::VaultErrorKind::WrongService, std::nullopt}).display(), "secret vault: key of another service");
  EXPECT_EQ((v::VaultError{v::VaultErrorKind::Io, std::nullopt}).debug(), "VaultError { kind: Io, os_code: None }");
}

// Hands out the same fake on each call and ignores the modifiers. Sharing it lets a test inspect
// the calls and plan failures while a vault is using it.
v::StoreFactory factory_of(std::shared_ptr<vq_test::FakeCredentialStore> store) {
  return v::store_factory([store](const cred::Modifiers&) {
    return std::expected<std::shared_ptr<cred::CredentialStore>, cred::StoreError>(store);
  });
}

// Opening does one read of a probe record. The new fake holds no such record and the open still
// succeeds, so an absent entry counts as a working store.
TEST(VaultOpen, ProbeDecidesBetweenWorksUnsupportedAndFailed) {
  auto store = std::make_shared<vq_test::FakeCredentialStore>();
  EXPECT_TRUE(v::OsVault::open("app.velquarin.desktop", "p", factory_of(store)));
  EXPECT_EQ(store->calls(), std::vector<std::string>{"get app.velquarin.desktop.probe/p"});

  // A store that does not exist gives Unsupported, a separate alternative of the error variant,
  // while a store that fails gives a VaultError with its code, here 1312.
  store->fail_next_get(StoreErrorCase::NoDefaultStore);
  auto unsupported = v::OsVault::open("app.velquarin.desktop", "p", factory_of(store));
  ASSERT_FALSE(unsupported);
  EXPECT_TRUE(std::holds_alternative<v::Unsupported>(unsupported.error()));

  store->fail_next_get(StoreErrorCase::PlatformFailure, "Windows error code 1312");
  auto failed = v::OsVault::open("app.velquarin.desktop", "p", factory_of(store));
  ASSERT_FALSE(failed);
  EXPECT_EQ(std::get<v::VaultError>(failed.error()), (v::VaultError{v::VaultErrorKind::PlatformFailure, 1312}));

  // The unchanged call count shows that a bad service name is refused before the store is touched.
  const auto before = store->calls().size();
  EXPECT_FALSE(v::OsVault::open("bad", "p", factory_of(store)));
  EXPECT_EQ(store->calls().size(), before);
}

TEST(VaultRecords, GetSetDeleteAndAnotherServiceIsRefusedUntouched) {
  auto store = std::make_shared<vq_test::FakeCredentialStore>();
  auto vault = *v::OsVault::open("app.velquarin.desktop", "p", factory_of(store));
  const auto record = v::VaultRecord::make("app.velquarin.desktop", v::RecordKind::WsToken, "id");
  // An absent record is no error at this level: get succeeds with an empty optional and remove
  // succeeds too.
  EXPECT_EQ(*vault.get(record), std::nullopt);
  EXPECT_TRUE(vault.remove(record));
  vq_test::LogCapture logs;
  ASSERT_TRUE(vault.set(record, bytes_of("value")));
  EXPECT_EQ((*vault.get(record))->view(), "value");
  EXPECT_TRUE(logs.contains("INFO desktop_core::store::os_vault: vault: read ws-token"));
  // One byte over the 2560 that the file store below still accepts.
  EXPECT_EQ(vault.set(record, std::vector<std::uint8_t>(2561, 1)).error().kind, v::VaultErrorKind::TooLong);

  const auto before = store->calls().size();
  // The service is a valid one but not this vault's. Both calls must fail before reaching the
  // store, or one build could read or delete another's secrets.
  const auto foreign = v::VaultRecord::make("app.velquarin.desktop.dev", v::RecordKind::WsToken, "id");
  EXPECT_EQ(vault.get(foreign).error().kind, v::VaultErrorKind::WrongService);
  EXPECT_EQ(vault.remove(foreign).error().kind, v::VaultErrorKind::WrongService);
  EXPECT_EQ(store->calls().size(), before);
}

TEST(ImportRecords, ShortTokensAreSkippedAndMismatchesRemoved) {
  auto store = std::make_shared<vq_test::FakeCredentialStore>();
  auto vault = *v::OsVault::open("app.velquarin.desktop", "p", factory_of(store));
  namespace ir = desktop_core::store::import_records;
  // The shortest token that is imported has 16 characters. One of 15 is skipped, which is an
  // answer of its own and not a failure.
  EXPECT_EQ(ir::write_imported(vault, vault.service(), "i", std::string(15, 'a')).answer, ir::ImportAnswer::skipped);
  EXPECT_EQ(ir::write_imported(vault, vault.service(), "i", std::string(16, 'a')).answer, ir::ImportAnswer::written);
  EXPECT_EQ(store->value_of("app.velquarin.desktop.ws-token/i"), std::string(16, 'a'));
  ASSERT_TRUE(ir::on_imported_targets(vault, vault.service(), "i"));
  // Repeated with the same id: the step must succeed a second time as well.
  EXPECT_TRUE(ir::on_imported_targets(vault, vault.service(), "i"));

  // From here the fake spoils what is written. The import reads its record back, sees the
  // difference, and removes the record so that no wrong token stays behind.
  store->corrupt_writes(std::nullopt);
  auto mismatch = ir::write_imported(vault, vault.service(), "j", std::string(20, 'b'));
  EXPECT_EQ(mismatch.answer, ir::ImportAnswer::failure);
  EXPECT_EQ(mismatch.read_back.kind, ir::ReadBack::Kind::mismatch);
  EXPECT_TRUE(mismatch.read_back.removed);
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // Keeps only the permission bits, without the file type. Because st starts zeroed, a path that
  // cannot be read gives 0, which matches none of the expected modes.
  return st.st_mode & 0777;
}

TEST(FileCredentialStore, KeepsPrivateFilesAndAnswersAsTheCredentialManager) {
  vq_test::TempDir dir;
  const fs::path root = dir / "cred";
  fcs::FileCredentialStore store(root, v::vault_modifiers());
  const cred::EntrySpec entry{"app.velquarin.desktop", "ws-token/abc", "Local"};
  // Here an absent entry is an error for both get and remove. The vault above turns the same case
  // into an empty result and a success.
  EXPECT_EQ(store.get(entry).error().error, StoreErrorCase::NoEntry);
  EXPECT_EQ(store.remove(entry).error().error, StoreErrorCase::NoEntry);
  ASSERT_TRUE(store.set(entry, bytes_of("secret-value")));
  EXPECT_EQ(store.get(entry)->view(), "secret-value");
  EXPECT_EQ(mode_of(root), 0700u);
  EXPECT_EQ(mode_of(store.entry_path(entry)), 0600u);
  // The record's id must not be readable from the directory listing.
  EXPECT_EQ(store.entry_path(entry).filename().string().find("abc"), std::string::npos);

  EXPECT_EQ(store.set(entry, std::vector<std::uint8_t>(2561, 1)).error().error, StoreErrorCase::TooLong);
  EXPECT_TRUE(store.set(entry, std::vector<std::uint8_t>(2560, 1)));
  // The value is tiny, so TooLong comes from the name, whose target grows further by the service
  // and the dot.
  EXPECT_EQ(store.set({"app.velquarin.desktop", std::string(32767, 'n'), "Local"}, bytes_of("x")).error().error,
            StoreErrorCase::TooLong);
  EXPECT_EQ(store.set({"", "n", "Local"}, bytes_of("x")).error().error, StoreErrorCase::Invalid);
  EXPECT_EQ(store.set({"s", "n", "Session"}, bytes_of("x")).error().error, StoreErrorCase::Invalid);

  std::ofstream(store.entry_path(entry), std::ios::binary | std::ios::trunc) << "garbage";
  EXPECT_EQ(store.get(entry).error().error, StoreErrorCase::BadStoreFormat);
  // A damaged file cannot be read but can still be removed, so an entry is never stuck.
  ASSERT_TRUE(store.remove(entry));

  // Through the vault, end to end.
  auto vault = v::OsVault::open("app.velquarin.desktop", "p", v::store_factory(fcs::store_maker_at(root)));
  ASSERT_TRUE(vault);
  const auto record = v::VaultRecord::make("app.velquarin.desktop", v::RecordKind::WsToken, "abc");
  ASSERT_TRUE(vault->set(record, bytes_of("v")));
  EXPECT_EQ((*vault->get(record))->view(), "v");
}

// What a store that takes the files over reads: every credential file with the target it holds.
TEST(FileCredentialStore, ItsFilesReadBackWhateverEntryTheyHold) {
  vq_test::TempDir dir;
  const fs::path root = dir / "cred";
  // A directory that does not exist yet gives an empty list, not an error.
  EXPECT_TRUE(fcs::credential_files(root).empty());
  fcs::FileCredentialStore store(root, v::vault_modifiers());
  const cred::EntrySpec token{"app.velquarin.desktop", "ws-token/abc", "Local"};
  const cred::EntrySpec probe{"app.velquarin.desktop.dev", "probe/p", "Local"};
  // The length 7 is given because the text holds a zero byte, where a plain C string would end.
  // The newline checks that a value may contain the byte that separates the lines of the file's
  // header.
  ASSERT_TRUE(store.set(token, bytes_of(std::string("to\0ken\n", 7))));
  ASSERT_TRUE(store.set(probe, bytes_of("")));
  std::ofstream(root / "notes.txt") << "not a credential";
  std::vector<fs::path> expected = {store.entry_path(token), store.entry_path(probe)};
  // The listing comes back sorted by path, so the expected paths are sorted too. notes.txt must
  // not appear in it.
  std::sort(expected.begin(), expected.end());
  ASSERT_EQ(fcs::credential_files(root), expected);
  auto read = fcs::read_credential_file(store.entry_path(token));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->target, "app.velquarin.desktop.ws-token/abc");
  EXPECT_EQ(read->value.view(), std::string_view("to\0ken\n", 7));
  EXPECT_EQ(fcs::read_credential_file(store.entry_path(probe))->target, "app.velquarin.desktop.dev.probe/p");
  EXPECT_EQ(fcs::read_credential_file(root / "none.cred").error().error, StoreErrorCase::NoEntry);
  // The layout is a first line VQCRED1, a line with the target, then the value. The three samples
  // have no target line, an empty target, and a different first line.
  for (const char* damaged : {"VQCRED1\n", "VQCRED1\n\nvalue", "VQCRED2\nt\nv"}) {
    std::ofstream(root / "damaged.cred", std::ios::binary | std::ios::trunc) << damaged;
    EXPECT_EQ(fcs::read_credential_file(root / "damaged.cred").error().error, StoreErrorCase::BadStoreFormat)
        << damaged;
  }
}

// The protector asks its key's source once, to make the key only when it protects, and takes no key of another size.
TEST(DataProtection, TheKeyComesFromItsSourceOnceAndOnlyAProtectMakesIt) {
  std::vector<bool> asked;
  std::optional<std::size_t> key_size;
  // Stands in for the key's origin and records each request. Without a key and without leave to
  // create one it fails, as a user who has never protected anything would see.
  const auto source = [&](bool create) -> std::expected<desktop_core::util::secret::SecretBytes, std::uint32_t> {
    asked.push_back(create);
    if (!create && !key_size) return std::unexpected(dp::kInvalidData);
    if (!key_size) key_size = dp::kKeyBytes;
    return desktop_core::util::secret::SecretBytes(std::vector<std::uint8_t>(*key_size, 7));
  };
  dp::UserKeyProtector protector(source);
  EXPECT_EQ(protector.unprotect(bytes_of("VQDP1xxxxxxxxxxxxxxxxxxxxxxxxxxxxxx")).error(), dp::kInvalidData);
  auto blob = protector.protect(bytes_of("the token"));
  ASSERT_TRUE(blob);
  EXPECT_EQ(protector.unprotect(*blob)->view(), "the token");
  // Three operations, two requests: the failed first one is not remembered, protect then asks with
  // true, and the last unprotect reuses the key it got.
  EXPECT_EQ(asked, (std::vector<bool>{false, true}));
  dp::UserKeyProtector same_key(source);
  EXPECT_EQ(same_key.unprotect(*blob)->view(), "the token");
  key_size = 31;
  // A new protector is needed, since the earlier ones already hold their key and would not ask for
  // the 31-byte one.
  dp::UserKeyProtector short_key(source);
  EXPECT_EQ(short_key.protect(bytes_of("x")).error(), dp::kInvalidData);
}

TEST(DataProtection, RoundTripsUnderTheUsersKeyAndRefusesForeignBlobs) {
  vq_test::TempDir dir;
  dp::UserKeyProtector protector(dir / "keys" / "protect.key");
  EXPECT_EQ(protector.unprotect(bytes_of("VQDP1xxxxxxxxxxxxxxxxxxxxxxxxxxxxxx")).error(), dp::kInvalidData);
  EXPECT_FALSE(fs::exists(dir / "keys" / "protect.key"));  // unprotect never makes a key

  auto blob = protector.protect(bytes_of("the token"));
  ASSERT_TRUE(blob);
  EXPECT_EQ(mode_of(dir / "keys" / "protect.key"), 0600u);
  EXPECT_EQ(protector.unprotect(*blob)->view(), "the token");
  EXPECT_NE(*protector.protect(bytes_of("the token")), *blob);  // a fresh nonce every time

  // Flipping a single bit of the last byte is enough for the blob to be refused.
  auto tampered = *blob;
  tampered.back() ^= 1;
  EXPECT_EQ(protector.unprotect(tampered).error(), dp::kInvalidData);
  EXPECT_EQ(protector.unprotect(bytes_of("not ours at all")).error(), dp::kInvalidData);
  dp::UserKeyProtector other(dir / "other.key");
  // Gives the second protector a key of its own first. Without this the next line would fail for
  // want of a key and prove nothing about a wrong one.
  ASSERT_TRUE(other.protect(bytes_of("x")));
  EXPECT_EQ(other.unprotect(*blob).error(), dp::kInvalidData);
}

TEST(DataProtection, Base64IsStandardAndStrict) {
  struct Case {
    const char* plain;
    const char* encoded;
  };
  // The last row covers both non-alphanumeric characters: 0xFB 0xFF splits into the 6-bit groups
  // 62, 63 and 60, which are "+", "/" and "8".
  for (const Case& c : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"},
                        Case{"\xfb\xff", "+/8="}}) {
    EXPECT_EQ(dp::to_base64(bytes_of(c.plain)), c.encoded);
    auto back = dp::from_base64(c.encoded);
    ASSERT_TRUE(back) << c.encoded;
    EXPECT_EQ(std::string(back->begin(), back->end()), c.plain);
  }
  // "Zh==" would decode to the same byte as "Zg==" but leaves a non-zero bit over, so accepting it
  // would give one value two spellings. The others have wrong padding, white space, or the
  // URL-safe alphabet.
  for (const char* bad : {"Zg=", "Zh==", "Zm9", "Z===", "Zm 9", "Zm9v\n", "-_8="}) {
    EXPECT_FALSE(dp::from_base64(bad)) << bad;
  }
}

}  // namespace
