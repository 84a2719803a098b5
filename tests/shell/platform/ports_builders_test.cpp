/*
 * Drives the start-up builders for the updater, analytics, the vault and the first generation's
 * files, and checks what each returns, logs and leaves on disk. Files go to temporary directories,
 * while HTTP, the credential store and the failing write steps are replaced by fakes or hooks, so
 * a failure can be armed just before the call that has to meet it. Logs are captured per case or
 * cleared between steps, because several checks compare the complete list of lines. Refusals are
 * mostly checked as a pair: the fallback object or error handed back, and the warning that goes
 * with it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/asio/io_context.hpp>

#include "core/analytics/client.hpp"
#include "core/app/assembly/ports.hpp"
#include "core/rt/blocking.hpp"
#include "core/updater/machine/port.hpp"
#include "core/import/generation_writer.hpp"
#include "core/store/generation.hpp"
#include "shell/startup/sequence.hpp"
#include "shell/startup_builders.hpp"
#include "tests/support/fake_http.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/store_fakes.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/update_signer.hpp"

namespace velquarin_desktop_lib::wiring {
namespace {

// Reads in binary so that the bytes are compared unchanged. The empty braces make the
// end-of-stream iterator, and a file that cannot be opened gives an empty string, not an error.
std::string read_file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

namespace fs = std::filesystem;
namespace os_vault = desktop_core::store::os_vault;
namespace cred = desktop_core::store::credential_store;
namespace af = desktop_core::store::atomic_file;
namespace gw = desktop_core::import::generation_writer;
using desktop_core::util::io::ErrorKind;
using desktop_core::util::io::IoError;

// Each call of the factory makes a new port. Two clients that hold the same pointer therefore
// share one port and did not each ask the factory.
HttpClientFactory working_http() {
  return [] { return std::make_shared<vq_test::FakeHttpPort>(); };
}

TEST(WireUpdater, ARefusedConfigurationGetsTheNullPortAndSaysWhyAnAcceptedOneTheMachine) {
  namespace updater = desktop_core::updater;
  const vq_test::UpdateSigner signer;
  vq_test::TempDir temp;
  boost::asio::io_context io;
  desktop_core::rt::BlockingPool pool{1};
  // An empty list of lines also marks the accepted case, so a new row for a refusal must name its
  // warning or it will be tested as accepted.
  struct Case {
    std::string what;
    std::optional<std::string> key;
    updater::Target target;
    std::vector<std::string> lines;
  };
  const std::string refused = "WARN velquarin_desktop_lib::wiring: updater: unavailable in this build code=";
  // The refusals in their order are build_config's table; here the wiring logs the one it got, never the key.
  const Case cases[] = {
      {"a default build", std::nullopt, update_target("windows"), {refused + "no_key"}},
      {"a key of another form", "not a key!", update_target("windows"), {refused + "bad_key"}},
      {"no target", signer.public_key_text(), update_target("none"), {refused + "no_target"}},
      {"accepted", signer.public_key_text(), update_target("windows"), {}},
  };
  for (const auto& c : cases) {
    // A capture for each case keeps the warning of one row out of the exact comparison in the
    // next.
    vq_test::LogCapture logs;
    UpdaterInputs in;
    in.runtime = desktop_core::app::RuntimeHandle{io.get_executor(), &pool};
    in.data_dir = temp.path();
    in.settings.current_version = std::string(kAppVersion);
    in.settings.public_key = c.key;
    in.target = c.target;
    in.endpoints = std::make_shared<const desktop_core::net::CloudEndpoints>();
    in.registry_file = temp.path() / "registry.ini";
    // The inputs are moved away here, which is why they are built again for every row.
    const UpdaterWiring wired = wire_updater(std::move(in));
    const bool accepted = c.lines.empty();
    // This one asserts because the port is dereferenced below. Even a refused configuration must
    // give an object that can be called, never a null pointer.
    ASSERT_NE(wired.port, nullptr) << c.what;
    // Identity is compared, not behaviour: a refusal has to hand out the very object that
    // null_object() returns, and an accepted configuration has to hand out another one.
    EXPECT_EQ(wired.port == updater::machine::UpdaterPort::null_object(), !accepted) << c.what;
    EXPECT_EQ(wired.port->status().available, accepted) << c.what;
    // A refused updater has no schedule to start, so the callable must be empty; whoever holds the
    // wiring has to test it before calling.
    EXPECT_EQ(static_cast<bool>(wired.spawn_schedule), accepted) << c.what;
    EXPECT_EQ(logs.lines(), c.lines) << c.what;
  }
  // Names match exactly, including case: "windows" is a target, while "Windows" and the empty
  // string fall to none, which the wiring above refuses with no_target.
  EXPECT_EQ(update_target("windows"), updater::Target::windows);
  EXPECT_EQ(update_target("macos"), updater::Target::macos);
  EXPECT_EQ(update_target("none"), updater::Target::none);
  EXPECT_EQ(update_target("Windows"), updater::Target::none);
  EXPECT_EQ(update_target(""), updater::Target::none);
}

// Covers the slot's three forms: not_built after a failed build, client after a successful one,
// and off, which is chosen without building.
TEST(AnalyticsClientBuilder, ThreeForms) {
  const std::string secret(64, 'a');
  const std::string warning =
      "WARN velquarin_desktop_lib::wiring: the analytics client could not be built; no analytics delivery in this "
      "process";
  // The first row fails for want of an HTTP client although its address is good; the others have a
  // working client and a bad address: no TLS, nothing at all, no host, or user information before
  // the host. Only the first row spells out the pair type, and the list takes its element type
  // from there.
  for (const auto& [address, http] :
       {std::pair<std::string, HttpClientFactory>{"https://ingest.example", no_http_client()},
        {"http://ingest.example", working_http()},
        {"", working_http()},
        {"https://", working_http()},
        {"https://user@ingest.example", working_http()}}) {
    vq_test::LogCapture logs;
    const auto slot = AnalyticsSlot::from(build_analytics_client(address, secret, http));
    EXPECT_EQ(slot.form(), AnalyticsSlot::Form::not_built) << address;
    // All five failures share one fixed line, so neither the address nor the secret can reach the
    // log through it.
    EXPECT_EQ(logs.lines(), std::vector<std::string>{warning}) << address;
  }

  vq_test::LogCapture logs;
  const auto slot =
      AnalyticsSlot::from(build_analytics_client("https://ingest.example:8443/v2/", secret, working_http()));
  ASSERT_EQ(slot.form(), AnalyticsSlot::Form::client);
  const auto copy = slot.clone();
  ASSERT_NE(copy.client(), nullptr);
  // The path of the address is kept and "ingest" is added after its slash, so /v2/ becomes
  // /v2/ingest. The host on the next line is given without port 8443.
  EXPECT_EQ(copy.client()->ingest_address, "https://ingest.example:8443/v2/ingest");
  EXPECT_EQ(copy.client()->host, "ingest.example");
  // Equal pointers show that a clone shares the HTTP port of its source and does not open a second
  // one.
  EXPECT_EQ(copy.client()->http, slot.client()->http);
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_EQ(AnalyticsSlot::off().clone().form(), AnalyticsSlot::Form::off);
}

// Runs each form of the slot through the three analytics builders. Off gives neither settings nor
// a root client; a client that was not built still gives settings; only a real client gives all
// three.
TEST(AnalyticsBuilders, EachFormOfTheSlotGivesItsClientSettingsAndRootClient) {
  namespace an = desktop_core::analytics;
  vq_test::TempDir dir;
  boost::asio::io_context io;
  desktop_core::rt::BlockingPool pool(1, "test-pool");
  const desktop_core::app::RuntimeHandle runtime{io.get_executor(), &pool};
  const auto clock = desktop_core::rt::steady_clock();
  // The flags null and unavailable are separate because both off and not built give a null port,
  // and only the second reports itself as unavailable.
  struct Case {
    const char* name;
    AnalyticsSlot slot;
    bool null;
    bool unavailable;
    bool settings;
    bool root;
  };
  const Case cases[] = {
      {"off", AnalyticsSlot::off(), true, false, false, false},
      {"not built", AnalyticsSlot::from(std::nullopt), true, true, true, false},
      {"client", AnalyticsSlot::from(build_analytics_client("https://localhost:8443", std::string(64, 'a'),
                                                            working_http())),
       false, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The directory gen/g1 is never created here. The builder only derives paths from it, which
    // the check for an empty directory at the end relies on.
    const auto port = build_outbox(c.slot, dir / "gen" / "g1", dir.path(), std::nullopt, runtime, clock);
    ASSERT_TRUE(port);
    EXPECT_EQ(port->is_null(), c.null);
    EXPECT_EQ(port->is_unavailable(), c.unavailable);
    EXPECT_FALSE(port->has_begun());
    const auto settings = build_analytics_settings(c.slot, dir.path());
    ASSERT_EQ(settings.has_value(), c.settings);
    if (settings) {
      EXPECT_EQ(settings->data_dir, dir.path());
      // The constants are fixed text here, so a change of the application's version must be
      // carried into this line too.
      EXPECT_EQ(settings->constants(), an::EnvelopeConstants::of("3.0.2", "win32", "x64"));
    }
    const auto root = build_root_outbox(c.slot, dir.path(), runtime, clock);
    ASSERT_EQ(root != nullptr, c.root);
    if (root) {
      EXPECT_TRUE(root->outbox().is_root());
      EXPECT_EQ(root->outbox().file(), dir / "launch-analytics.json");
      EXPECT_FALSE(root->data_dir()) << "the root client takes nothing over";
      // The port is known only by its interface, so the cast proves that the real client stands
      // behind it. It may sit in this branch because the one row with a root client is also the
      // one with a real port.
      const auto* real = dynamic_cast<const an::AnalyticsClient*>(port.get());
      ASSERT_NE(real, nullptr);
      EXPECT_EQ(real->outbox().file(), dir / "gen" / "g1" / "analytics-outbox.json");
      EXPECT_FALSE(real->outbox().is_root());
      EXPECT_EQ(real->data_dir(), dir.path());
      // An address without a path gets /ingest directly after host and port; the form with a path
      // is tested in ThreeForms.
      EXPECT_EQ(real->outbox().ingest().href(), "https://localhost:8443/ingest");
    }
  }
  EXPECT_TRUE(fs::is_empty(dir.path())) << "building writes nothing";
}

// The writer returns the event's 2 both when it records the event and when analytics is off and
// nothing is written. A write that fails returns 1 instead.
TEST(AnalyticsBuilders, TheFailedStartWriterRecordsAppStartInTheRootFileWhateverTheClient) {
  vq_test::TempDir dir;
  // The reason travels as a plain number and must come out as the word "transport" in the file
  // checked below.
  const FailedStartEvent failed{"launch-7", 2, static_cast<std::uint8_t>(FailedStart::transport)};
  EXPECT_EQ(failed_start_writer(AnalyticsSlot::off())(dir.path(), failed), 2);
  EXPECT_FALSE(fs::exists(dir / "launch-analytics.json")) << "off: nothing to record";

  // A client that could not be built does not stop the record: the event goes to the root file
  // without any delivery, and only the off form suppresses it.
  EXPECT_EQ(failed_start_writer(AnalyticsSlot::from(std::nullopt))(dir.path(), failed), 2);
  const std::string text = read_file_text(dir / "launch-analytics.json");
  EXPECT_NE(text.find(R"("type":"app_start")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("device_id":null,"timestamp":)"), std::string::npos) << "no device cached: " << text;
  EXPECT_NE(text.find(R"("mode":"failed","reason":"transport","streak":2})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("rootId":")"), std::string::npos) << text;

  // A file where the data directory should be: the write fails.
  vq_test::TempDir other;
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the writer runs into it.
  std::ofstream(other / "data") << "x";
  EXPECT_EQ(failed_start_writer(AnalyticsSlot::from(std::nullopt))(other / "data", failed), 1);
}

// A missing file reads as an empty string, so a test that cares about absence asks fs::exists
// instead.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// The factory hands out the same store on every call and ignores the modifiers. A failure armed on
// the store by a test therefore reaches the next open, and the calls of several opens gather in
// one list.
os_vault::VaultProvider provider_over(std::shared_ptr<vq_test::FakeCredentialStore> store) {
  return os_vault::VaultProvider("app.velquarin.desktop", os_vault::store_factory([store](const cred::Modifiers&) {
    return std::expected<std::shared_ptr<cred::CredentialStore>, cred::StoreError>(store);
  }));
}

// The handle has two layers: the outer one holds a failure, the inner one is empty when the system
// has no usable vault. The two store cases that mean "unsupported" end as an empty inner layer and
// not as an error.
TEST(VaultHandle, AnOpenedVaultIsTheHandleUnsupportedIsNoVaultOtherFailuresPassOn) {
  // The 1312 is expected to come out of the message text armed in the loop, "Windows error code
  // 1312"; the fake is given the number in no other form.
  const os_vault::VaultError refused{os_vault::VaultErrorKind::PlatformFailure, 1312};
  struct Case {
    const char* what;
    std::optional<cred::StoreErrorCase> probe_failure;
    bool vault;                               // a handle with a vault
    std::optional<os_vault::VaultError> error;  // or this failure
  };
  const Case cases[] = {
      {"works", std::nullopt, true, std::nullopt},
      {"no default store", cred::StoreErrorCase::NoDefaultStore, false, std::nullopt},
      {"not supported by the store", cred::StoreErrorCase::NotSupportedByStore, false, std::nullopt},
      {"platform failure", cred::StoreErrorCase::PlatformFailure, false, refused},
  };
  for (const auto& c : cases) {
    auto store = std::make_shared<vq_test::FakeCredentialStore>();
    // The failure must be armed before open(), since opening probes the store with a get and that
    // probe is what fails.
    if (c.probe_failure) store->fail_next_get(*c.probe_failure, "Windows error code 1312");
    const VaultHandle handle = vault_handle(provider_over(store).open("p"));
    ASSERT_EQ(handle.has_value(), !c.error) << c.what;
    if (c.error) {
      EXPECT_EQ(handle.error(), *c.error) << c.what;
      continue;
    }
    ASSERT_EQ(handle->has_value(), c.vault) << c.what;
    if (c.vault) {
      EXPECT_EQ((*handle)->service(), "app.velquarin.desktop");
    }
  }
  // Goes past the provider and hands the error in directly, so the conversion is checked without a
  // store.
  EXPECT_EQ(vault_handle(std::unexpected(os_vault::OpenError(refused))).error(), refused);
}

TEST(VaultHandle, TheOpenerProbesWithTheGenerationIdAndWithoutAServiceHasNoVault) {
  constexpr std::string_view kGeneration = "0f6a1d2e-3b4c-4d5e-8f60-718293a4b5c6";
  // Tells the two alternatives of OpenError apart: Unsupported, and a VaultError with a kind and a
  // code.
  const auto unsupported = [](const std::expected<os_vault::OsVault, os_vault::OpenError>& opened) {
    return !opened && std::holds_alternative<os_vault::Unsupported>(opened.error());
  };
  EXPECT_TRUE(unsupported(vault_opener(std::nullopt, std::string(kGeneration))->open()));

  auto store = std::make_shared<vq_test::FakeCredentialStore>();
  const auto opener = vault_opener(provider_over(store), std::string(kGeneration));
  const auto opened = opener->open();
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->service(), "app.velquarin.desktop");
  // The exact list shows that opening costs one read under a probe name with the generation id and
  // writes nothing. It has to be checked before the opens below add their own calls.
  EXPECT_EQ(store->calls(), std::vector<std::string>{"get app.velquarin.desktop.probe/" + std::string(kGeneration)});

  // The same opener succeeded a moment ago, so this shows that each open probes again and does not
  // keep its first answer.
  store->fail_next_get(cred::StoreErrorCase::NoDefaultStore);
  EXPECT_TRUE(unsupported(opener->open()));
  store->fail_next_get(cred::StoreErrorCase::NoStorageAccess, "Windows error code 5");
  const auto blocked = opener->open();
  ASSERT_FALSE(blocked);
  EXPECT_EQ(std::get<os_vault::VaultError>(blocked.error()),
            (os_vault::VaultError{os_vault::VaultErrorKind::NoStorageAccess, 5}));
}

// Gives every test an empty directory and a log capture that runs from set-up to the end, so a
// test with several steps has to clear the lines itself.
class FirstGenerationFiles : public testing::Test {
 protected:
  static constexpr std::string_view kId = "0f6a1d2e-3b4c-4d5e-8f60-718293a4b5c6";
  static constexpr std::string_view kDefaults = "{\n  \"schemaVersion\": 1\n}\n";

  // Only composes the path. The directory is left for the code under test to create.
  fs::path generation(std::string_view name = kId) const { return dir / "gen" / std::string(name); }
  // Fails the step after the rename of every write, as a directory sync that failed would.
  static af::StepHook sync_fails() {
    return [](af::Step step, bool) -> std::optional<IoError> {
      // At this step the new file already stands under its final name, so its content must be
      // readable although the step reports an error. Every other step gets nullopt and goes on.
      if (step == af::Step::Renamed) return IoError(ErrorKind::PermissionDenied);
      return std::nullopt;
    };
  }

  vq_test::TempDir dir;
  vq_test::LogCapture logs;
};

TEST_F(FirstGenerationFiles, DefaultSettingsAndTheOriginThatNamesTheGeneration) {
  ASSERT_TRUE(write_default_config(generation(), false));
  EXPECT_EQ(read_text(generation() / "config.json"), kDefaults);
  EXPECT_FALSE(fs::exists(generation() / desktop_core::store::generation::kFallbackOriginFile));

  ASSERT_TRUE(write_default_config(generation(), true));
  const std::string origin = read_text(generation() / desktop_core::store::generation::kFallbackOriginFile);
  EXPECT_EQ(origin, "{\"generation\":\"" + std::string(kId) + "\",\"schema\":1}");
  // The length adds up from 15 characters before the id, 36 for the id and 13 after it.
  EXPECT_EQ(origin.size(), 64u);
  // What the clean-up and the start read back.
  EXPECT_TRUE(desktop_core::store::generation::read_fallback_origin(dir.path(), kId));
  EXPECT_TRUE(logs.lines().empty());

  // A directory whose name is no generation id: config.json is written first, the origin never.
  for (const std::string_view name :
       {"0F6A1D2E-3B4C-4D5E-8F60-718293A4B5C6", "gen-one", "00000000-0000-0000-0000-000000000000"}) {
    // The three names are an id in capitals, a plain word and the all-zero id. The refusal comes
    // after config.json is written, so an error here does not mean that the directory is
    // untouched.
    const auto refused = write_default_config(generation(name), true);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidInput) << name;
    EXPECT_EQ(refused.error().display(), kNoGenerationIdText) << name;
    EXPECT_EQ(read_text(generation(name) / "config.json"), kDefaults) << name;
    EXPECT_FALSE(fs::exists(generation(name) / desktop_core::store::generation::kFallbackOriginFile)) << name;
    // Without an origin to write, the name is not checked and the same directories are accepted.
    EXPECT_TRUE(write_default_config(generation(name), false)) << name;
  }
}

TEST_F(FirstGenerationFiles, AFailedDirectorySyncStillCountsAfterItsWarningAFailedWriteIsTheAnswer) {
  // The hook applies to both files of this call, hence the two warnings below, in the order of the
  // writes. The call still succeeds because both files are in place.
  ASSERT_TRUE(write_default_config(generation(), true, sync_fails()));
  EXPECT_EQ(read_text(generation() / "config.json"), kDefaults);
  EXPECT_TRUE(desktop_core::store::generation::read_fallback_origin(dir.path(), kId));
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{
                "WARN velquarin_desktop_lib::wiring: the default settings were written, the directory sync failed "
                "kind=PermissionDenied",
                "WARN import: fallback origin written, directory sync failed kind=PermissionDenied"}));
  // Two statements, so that the repeat gate never holds back the second as a repeat of the first.
  EXPECT_NE(logs.events()[0].site, logs.events()[1].site);

  // A file where the generation directory should be: nothing is written and the system's error is the answer.
  logs.clear();
  std::ofstream(dir / "occupied") << "x";
  const auto failed = write_default_config(dir / "occupied", false);
  ASSERT_FALSE(failed);
  // A system code shows that the error came from the operating system and was not made up by the
  // writer.
  EXPECT_TRUE(failed.error().os_code().has_value());
  EXPECT_TRUE(logs.lines().empty());

  // A write stopped before its rename leaves the earlier file as it was.
  const af::StepHook stop_before_rename = [](af::Step step, bool) -> std::optional<IoError> {
    // Closed comes before the rename, so the new content exists only beside the target when the
    // write stops.
    if (step == af::Step::Closed) return IoError(ErrorKind::StorageFull);
    return std::nullopt;
  };
  std::ofstream(generation() / "config.json", std::ios::trunc) << "earlier";
  const auto stopped = write_default_config(generation(), false, stop_before_rename);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind(), ErrorKind::StorageFull);
  EXPECT_EQ(read_text(generation() / "config.json"), "earlier");
}

TEST_F(FirstGenerationFiles, TheSeedFileHoldsTheSeedsSettingsAndTheMarkItsApplicationAsksFor) {
  startup::FallbackSeed seed;
  seed.theme = "dark";
  seed.auto_start = true;
  // The third argument is the time of seeding in milliseconds and reappears as seededAt; the last
  // one asks for the origin file.
  ASSERT_TRUE(write_first_generation(generation(), seed, 1'700'000'000'000, true));
  EXPECT_EQ(read_text(generation() / "config.json"), kDefaults);
  EXPECT_TRUE(desktop_core::store::generation::read_fallback_origin(dir.path(), kId));
  EXPECT_EQ(read_text(generation() / gw::kSeedFile),
            "{\n  \"schemaVersion\": 1,\n  \"autoStart\": true,\n  \"theme\": \"dark\",\n  \"electronFallback\": {\n"
            "    \"seededAt\": 1700000000000\n  }\n}\n");
  EXPECT_TRUE(logs.lines().empty());

  // The start applies it over the defaults once.
  const vq_test::FixedWallClock clock{1'700'000'000'500};
  // Applying removes the seed file, as the check below shows, and that is what keeps a later start
  // from applying it again.
  EXPECT_EQ(gw::apply_fallback_seed_file(generation(), clock), gw::SeedApplication::applied);
  EXPECT_NE(read_text(generation() / "config.json").find("\"theme\": \"dark\""), std::string::npos);
  EXPECT_FALSE(fs::exists(generation() / gw::kSeedFile));

  logs.clear();
  ASSERT_TRUE(write_first_generation(generation("1f6a1d2e-3b4c-4d5e-8f60-718293a4b5c6"), seed, 0, false,
                                     sync_fails()));
  // Looks for one line among others, since the settings file is written through the same failing
  // hook and may log its own warning.
  EXPECT_TRUE(logs.contains("WARN import: fallback seed file written, directory sync failed kind=PermissionDenied"));
}

TEST_F(FirstGenerationFiles, ASeedTooLargeIsStoredAsTheCautiousSeedAndFailedDefaultsDropIt) {
  // Larger than a state file may be: the cautious seed, the mark without any setting, takes its place.
  startup::FallbackSeed huge;
  // The theme alone fills the cap, so the keys and quotes around it push the file over the limit
  // whatever the layout.
  huge.theme = std::string(af::STATE_FILE_CAP, 'd');
  ASSERT_TRUE(write_first_generation(generation(), huge, 5, false));
  EXPECT_EQ(read_text(generation() / gw::kSeedFile),
            "{\n  \"schemaVersion\": 1,\n  \"electronFallback\": {\n    \"seededAt\": 5\n  }\n}\n");
  EXPECT_TRUE(logs.contains("WARN import: the fallback seed is too large to store; the cautious seed is written"));

  // The defaults cannot be written: the seed is dropped with them.
  std::ofstream(dir / "occupied") << "x";
  // The parent is a plain file, so the generation directory cannot be made and the defaults fail
  // before the seed has a place to go.
  EXPECT_FALSE(write_first_generation(dir / "occupied" / "gen", huge, 5, false));
  EXPECT_FALSE(fs::exists(dir / "occupied" / "gen"));
}

}  // namespace
}  // namespace velquarin_desktop_lib::wiring
