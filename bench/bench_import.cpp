// The import's two bulk steps on the largest package the import mode takes (64 MiB: four server-buffer files of
// 16 MiB of Base64 text each, 12 MiB decoded):
// - reading it: parse_package beside core/json's plain parse of the same bytes (aim: at most twice its time), with
//   the peak resident memory of each, measured once in a child process of its own (aim: at most three times the
//   package's size, the caller's copy of the bytes included);
// - copying its files: build_in_stage writing the decoded files with its syncs beside `cp` of the same files
//   followed by `sync` (aim: at most 1.5 times its time).
// Each pair runs in the same program; on a loaded machine run it with --benchmark_repetitions=9
// --benchmark_enable_random_interleaving=true and compare the medians.

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>

#include "core/import/generation_writer.hpp"
#include "core/import/package/package.hpp"
#include "core/json/reader.hpp"
#include "core/store/credential_store.hpp"
#include "core/store/os_vault.hpp"
#include "core/util/base64.hpp"

namespace {

namespace fs = std::filesystem;
namespace pk = desktop_core::import::package;
namespace gw = desktop_core::import::generation_writer;
namespace jr = desktop_core::import::journal;
namespace cred = desktop_core::store::credential_store;
namespace os_vault = desktop_core::store::os_vault;
namespace json = desktop_core::json;

constexpr std::size_t kTextBytes = 16 * 1024 * 1024 - 1024;  // four of them and the rest stay within 64 MiB
constexpr std::size_t kFileBytes = kTextBytes / 4 * 3;
constexpr std::string_view kMigration = "5b0c1d2e-3f40-4a51-8b62-738490000001";
constexpr std::string_view kGeneration = "0f6a1d2e-3b4c-4d5e-8f60-718293a4b5c6";
constexpr const char* kFiles[] = {"pending", "lease", "leaseMeta", "healthMeta"};

std::string base64_of_random(std::mt19937_64& random) {
  std::vector<std::uint8_t> bytes(kFileBytes);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  std::string text(desktop_core::util::base64::encoded_size(bytes.size()), '\0');
  desktop_core::util::base64::encode_into(bytes, text.data());
  return text;
}

std::string package_bytes() {
  std::mt19937_64 random(7);
  std::string text =
      R"({"schema":"velquarin.electron-import/v1","migrationId":")" + std::string(kMigration) +
      R"(","stage":"final","snapshotAt":1700000000123,"source":{"shell":"electron",)"
      R"("bridgeVersion":"2.14.3","platform":"win32","arch":"x64","userDataPath":"C:\\Users\\u\\Velquarin",)"
      R"("install":{"dir":"C:\\Programs\\Velquarin","scope":"user","exePath":"C:\\Programs\\Velquarin\\V.exe",)"
      R"("uninstallerPath":null}},"secrets":{"wsAuthToken":"0123456789abcdef0123456789abcdef"},)"
      R"("identity":{"deviceId":"device-1","fingerprintV1":")" +
      std::string(64, 'a') +
      R"("},"settings":{"uiLang":"de","theme":"dark","startServerOnLaunch":true,"autoStart":false,)"
      R"("dashboardIntroShown":true,"setupProgress":{"extensionConnected":true,"sttConfigured":false,)"
      R"("meetJoined":true,"firstSubtitle":false},"migrationFlags":{"settingsMigratedV1":true,)"
      R"("setupProgressSttReadinessV2":false}},"analytics":{"outboxFile":null,"serverBuffer":{)";
  for (std::size_t i = 0; i < 4; ++i) {
    text += std::string(i == 0 ? "" : ",") + "\"" + kFiles[i] + "\":\"" + base64_of_random(random) + "\"";
  }
  text += "}}}";
  if (text.size() > 67'108'864) std::abort();
  return text;
}

const std::string& bytes() {
  static const std::string text = package_bytes();
  return text;
}

std::uint64_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::strtoull(line.c_str() + std::strlen(field), nullptr, 10);
  }
  return 0;
}

// The peak resident size of a child that holds the bytes and runs `read` once, over the package's size.
template <class Read>
double peak_over_package(Read read) {
  int out[2];
  if (::pipe(out) != 0) std::abort();
  const pid_t child = ::fork();
  if (child == 0) {
    const std::string& text = bytes();
    // The high-water mark starts again from what is resident now (the bytes, the program).
    std::ofstream("/proc/self/clear_refs") << "5";
    read(text);
    const double ratio = static_cast<double>(status_kib("VmHWM:")) * 1024 / static_cast<double>(text.size());
    (void)!::write(out[1], &ratio, sizeof ratio);
    ::_exit(0);
  }
  double ratio = 0;
  (void)!::read(out[0], &ratio, sizeof ratio);
  ::waitpid(child, nullptr, 0);
  ::close(out[0]);
  ::close(out[1]);
  return ratio;
}

// Measured before any benchmark runs, so that each child starts from a parent that holds only the bytes.
struct Peaks {
  double json_parse = peak_over_package([](const std::string& t) { benchmark::DoNotOptimize(json::parse(t)); });
  double parse_package = peak_over_package([](const std::string& t) {
    auto read = pk::parse_package(t);
    if (!read) std::abort();
    benchmark::DoNotOptimize(read);
  });
};
const Peaks kPeaks;

void BM_JsonParse(benchmark::State& state) {
  const std::string& text = bytes();
  for (auto _ : state) {
    auto parsed = json::parse(text);
    if (!parsed) std::abort();
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["peak_over_package"] = kPeaks.json_parse;
}

void BM_ParsePackage(benchmark::State& state) {
  const std::string& text = bytes();
  for (auto _ : state) {
    auto read = pk::parse_package(text);
    if (!read) std::abort();
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["peak_over_package"] = kPeaks.parse_package;
}

// A vault that keeps its records in memory.
class MemoryStore final : public cred::CredentialStore {
 public:
  std::expected<desktop_core::util::secret::SecretBytes, cred::StoreError> get(const cred::EntrySpec& entry) override {
    std::lock_guard lock(mutex_);
    auto it = values_.find(entry.name);
    if (it == values_.end()) return std::unexpected(cred::StoreError{cred::StoreErrorCase::NoEntry, {}, {}});
    return it->second;
  }
  std::expected<void, cred::StoreError> set(const cred::EntrySpec& entry,
                                            std::span<const std::uint8_t> value) override {
    std::lock_guard lock(mutex_);
    values_.insert_or_assign(entry.name, desktop_core::util::secret::SecretBytes(value));
    return {};
  }
  std::expected<void, cred::StoreError> remove(const cred::EntrySpec& entry) override {
    std::lock_guard lock(mutex_);
    if (values_.erase(entry.name) == 0) return std::unexpected(cred::StoreError{cred::StoreErrorCase::NoEntry, {}, {}});
    return {};
  }

 private:
  std::mutex mutex_;
  std::map<std::string, desktop_core::util::secret::SecretBytes> values_;
};

struct CopyFixture {
  fs::path dir;
  std::optional<pk::ImportPackage> package;
  std::optional<os_vault::OsVault> vault;

  CopyFixture() {
    std::string pattern = (fs::temp_directory_path() / "bench-import-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    auto read = pk::parse_package(bytes());
    if (!read) std::abort();
    package.emplace(std::move(*read));
    auto store = std::make_shared<MemoryStore>();
    const auto factory = os_vault::store_factory([store](const cred::Modifiers&) {
      return std::expected<std::shared_ptr<cred::CredentialStore>, cred::StoreError>(store);
    });
    vault.emplace(*os_vault::OsVault::open("app.velquarin.desktop", "bench", factory));
    // The same decoded files as plain files, for cp.
    fs::create_directories(dir / "source");
    for (const pk::AnalyticsFileKind kind : pk::kAnalyticsFileKinds) {
      if (const auto& file = package->file(kind)) {
        std::ofstream(dir / "source" / std::string(pk::file_name(kind)), std::ios::binary)
            .write(reinterpret_cast<const char*>(file->data()), static_cast<std::streamsize>(file->size()));
      }
    }
  }
  ~CopyFixture() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

CopyFixture& copy_fixture() {
  static CopyFixture f;
  return f;
}

void BM_BuildInStage(benchmark::State& state) {
  CopyFixture& f = copy_fixture();
  const fs::path root = f.dir / "root";
  const auto generation = *jr::GenerationId::parse(kGeneration);
  const auto migration = *jr::MigrationId::parse(kMigration);
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ignored;
    fs::remove_all(root, ignored);
    ::sync();
    state.ResumeTiming();
    auto built = gw::build_in_stage(root, generation, migration, *f.package, *f.vault);
    if (!built) std::abort();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 4 * kFileBytes));
}

void BM_CopyAndSync(benchmark::State& state) {
  CopyFixture& f = copy_fixture();
  const fs::path target = f.dir / "copy";
  const std::string command = "cp " + (f.dir / "source").string() + "/* " + target.string() + "/ && sync";
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ignored;
    fs::remove_all(target, ignored);
    fs::create_directories(target);
    ::sync();
    state.ResumeTiming();
    if (std::system(command.c_str()) != 0) std::abort();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 4 * kFileBytes));
}

BENCHMARK(BM_JsonParse)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ParsePackage)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BuildInStage)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CopyAndSync)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
