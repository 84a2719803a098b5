#pragma once

// The builders that the normal start runs around the wiring of the core: the updater (or the null port of a
// build without one), the analytics client in its forms and the handle of the OS vault, each run on the calling
// thread once per process; and the writers of a first generation's files, which the first install runs on the
// blocking pool.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/analytics/facts.hpp"
#include "core/analytics/port.hpp"
#include "core/app/app.hpp"
#include "core/import/fallback.hpp"
#include "core/net/endpoints.hpp"
#include "core/net/http/port.hpp"
#include "core/net/tls/tls.hpp"
#include "core/net/tls/trust.hpp"
#include "core/rt/clock.hpp"
#include "core/rt/watch.hpp"
#include "core/store/atomic_file.hpp"
#include "core/store/os_vault.hpp"
#include "core/updater/config.hpp"
#include "core/updater/launch_port.hpp"
#include "core/updater/machine/port.hpp"
#include "core/updater/os_version.hpp"
#include "core/util/io.hpp"
#include "core/util/secret.hpp"
#include "shell/wiring/failed_start.hpp"

namespace desktop_core::app::assembly {
class VaultOpener;
}

namespace desktop_core::analytics {
class AnalyticsClient;
}

namespace velquarin_desktop_lib::startup {
using FallbackSeed = desktop_core::import::fallback::ProfileSeed;
}

namespace velquarin_desktop_lib::wiring {

inline constexpr std::string_view kAppVersion = "3.0.2";
inline constexpr std::string_view kProductName = "Velquarin";
inline constexpr std::string_view kAnalyticsOutboxFile = "analytics-outbox.json";

// Builds the HTTP port that the updater and the analytics delivery send through; null when its TLS context
// cannot be made.
using HttpClientFactory = std::function<std::shared_ptr<desktop_core::net::http::HttpPort>()>;
// The factory of the program's HTTP port over `tls`: each call builds its own port, none when there is no context.
HttpClientFactory https_client(
    std::expected<std::shared_ptr<const desktop_core::net::tls::TlsContext>, desktop_core::net::tls::TlsError> tls);
// The same over a TLS context made now that trusts `trust`.
HttpClientFactory https_client(desktop_core::net::tls::Trust trust);
// The factory that answers none.
HttpClientFactory no_http_client();

// The target that the build setting names: "windows", "macos" or "none"; any other text is none.
desktop_core::updater::Target update_target(std::string_view name);

// What the updater is built from.
struct UpdaterInputs {
  desktop_core::app::RuntimeHandle runtime;              // the checks' runtime and the backend's blocking pool
  std::shared_ptr<desktop_core::rt::Clock> clock;        // none: the steady clock
  std::filesystem::path data_dir;                        // the data root of build_config
  desktop_core::updater::UpdaterSettings settings;
  desktop_core::updater::Target target = desktop_core::updater::Target::none;
  // The update host and the trust the feed's own HTTP port is made on; never null.
  std::shared_ptr<const desktop_core::net::CloudEndpoints> endpoints;
  // The feed's TLS context, shared with the program's other clients of the same trust; none: one of its own is made
  // from the endpoints' trust.
  std::shared_ptr<const desktop_core::net::tls::TlsContext> tls;
  std::filesystem::path running_exe;     // the running program's executable
  std::filesystem::path registry_file;   // the registry stand-in that records the install location
  std::shared_ptr<desktop_core::updater::OsVersionSource> os_source;  // none: the system's version is never known
  // None: ProcessElevation. Tests that run as the superuser hand in their own answer.
  std::shared_ptr<const desktop_core::updater::ElevationPort> elevation;
};

// The updater the wiring hands on: the machine's port and the start of its schedule, or the null port and no
// schedule.
struct UpdaterWiring {
  std::shared_ptr<desktop_core::updater::machine::UpdaterPort> port;
  // Spawns the schedule on the runtime; a second call ends at once. Empty for the null port.
  std::function<void()> spawn_schedule;
};

// Builds the updater from the build settings through build_config. A refusal is logged WARN "updater: unavailable
// in this build" with the refusal's name in `code` and answers the null port with no part built. On acceptance:
// the installer backend (the running executable, the configuration's updates directory, its key, the product name
// and this machine's ports and path form), the refusal mark store beside it, the one feed over an HTTP port made
// on the endpoints' trust, and the machine (idle, not bound). The key text is never logged.
UpdaterWiring wire_updater(UpdaterInputs inputs);

// The system's version as subsystem 11 reads it, none when it cannot be read.
std::shared_ptr<desktop_core::updater::OsVersionSource> system_os_version();

// The analytics delivery's client: the ingest address, the shared client, the service's base address and the
// application secret (never logged; wiped when dropped).
struct AnalyticsClient {
  std::string ingest_address;  // the base address with "/ingest" appended
  std::string host;
  std::shared_ptr<desktop_core::net::http::HttpPort> http;
  std::string base_address;
  desktop_core::util::secret::SecretBytes app_secret;

  AnalyticsClient clone() const { return *this; }
};

// What the start context holds for analytics: off by the user's setting, on but without a client (it could not be
// built), or a client. Copies keep the form.
class AnalyticsSlot {
 public:
  enum class Form : std::uint8_t { off, not_built, client };
  static AnalyticsSlot off() { return AnalyticsSlot(Form::off, std::nullopt); }
  static AnalyticsSlot from(std::optional<AnalyticsClient> built) {
    return built ? AnalyticsSlot(Form::client, std::move(built)) : AnalyticsSlot(Form::not_built, std::nullopt);
  }
  Form form() const { return form_; }
  const AnalyticsClient* client() const { return client_ ? &*client_ : nullptr; }
  AnalyticsSlot clone() const { return *this; }

 private:
  AnalyticsSlot(Form form, std::optional<AnalyticsClient> client) : form_(form), client_(std::move(client)) {}
  Form form_;
  std::optional<AnalyticsClient> client_;
};

// Builds the client from the base address and secret; none (after the WARN "the analytics client could not be
// built; no analytics delivery in this process") when the HTTP client or the ingest address fails.
std::optional<AnalyticsClient> build_analytics_client(std::string_view base_address, std::string_view app_secret,
                                                      const HttpClientFactory& http);

// The analytics settings of the records made without a client (a failed or a safe start): the data directory,
// "3.0.2", this build's host tags, the system's random source and wall clock. None when the slot is off.
std::optional<desktop_core::analytics::AnalyticsSettings> build_analytics_settings(
    const AnalyticsSlot& slot, const std::filesystem::path& data_dir);

// The port the core begins: off gives the inert null client, not built the unavailable one; a client gives the
// real client over an outbox in generation_dir/analytics-outbox.json, delivering to the slot's ingest address
// through its HTTP port with its secret, its owner on `runtime` (whose blocking pool must be set) and its flush
// deadline on `clock`; the client knows the data directory (the root file) and the bridge state file.
std::shared_ptr<desktop_core::analytics::AnalyticsPort> build_outbox(
    const AnalyticsSlot& slot, const std::filesystem::path& generation_dir, const std::filesystem::path& data_dir,
    std::optional<std::filesystem::path> bridge_state, const desktop_core::app::RuntimeHandle& runtime,
    std::shared_ptr<desktop_core::rt::Clock> clock);

// The safe start's root client: with a client only, the outbox over data_dir/launch-analytics.json with the root
// flag, a client that knows neither the data directory nor the bridge state; null otherwise.
std::shared_ptr<desktop_core::analytics::AnalyticsClient> build_root_outbox(
    const AnalyticsSlot& slot, const std::filesystem::path& data_dir, const desktop_core::app::RuntimeHandle& runtime,
    std::shared_ptr<desktop_core::rt::Clock> clock);

// The failed-start recorder's writer: the app_start of a failed start (mode failed, the event's reason, its
// launch id and, with it, its streak; the device cached in the launch state) written into the root outbox file
// under `data_path`. Answers 2 when written or when no event is made (the slot off, the builder refusing), 1 when
// the write failed. Any client form records: the root file needs none. Blocking.
RootOutboxWriter failed_start_writer(const AnalyticsSlot& slot);

// Whether this process runs as the superuser (its effective user id is 0); none when that cannot be read.
std::optional<bool> process_elevated();

// The installer backend's elevation port: process_elevated, an answer that cannot be read an I/O error.
class ProcessElevation final : public desktop_core::updater::ElevationPort {
 public:
  desktop_core::updater::IoResult<bool> is_elevated() const override;
};

// The OS vault as the start hands it on: the opened vault (its copies share one store), none when this system has
// no vault (the secrets store then keeps its plaintext fallback), or the failure that blocks the vault's records.
using VaultHandle =
    std::expected<std::optional<desktop_core::store::os_vault::OsVault>, desktop_core::store::os_vault::VaultError>;

// An opened vault is the handle; Unsupported is none; every other failure is passed on unchanged.
VaultHandle vault_handle(std::expected<desktop_core::store::os_vault::OsVault, desktop_core::store::os_vault::OpenError>
                             opened);

// The core's vault opener over the vault service: each open opens the service's vault with probe_id (the
// generation id) and passes the result through vault_handle. Without a vault service there is no vault.
std::shared_ptr<desktop_core::app::assembly::VaultOpener> vault_opener(
    std::optional<desktop_core::store::os_vault::VaultProvider> provider, std::string probe_id);

// The texts of the writers' own errors (their kinds: InvalidData, InvalidInput).
inline constexpr std::string_view kDefaultsNotEncodedText = "the default settings could not be encoded";
inline constexpr std::string_view kNoGenerationIdText = "the generation directory has no generation id";

// The writers of a first generation's files, each by atomic replace into generation_dir (created when missing).
// write_default_config writes config.json with the default settings (schemaVersion 1 alone), its encoding wiped
// before it is freed. A write whose step after the rename failed still counts, after WARN "the default
// settings were written, the directory sync failed" with the error's kind. With fallback_origin the directory's
// name must be the generation id (else, config.json being written already, the error kNoGenerationIdText), and
// the import's write_fallback_origin names it in electron-fallback-origin.json.
// `steps` is the replacing writes' step hook (tests fail a step through it).
std::expected<void, desktop_core::util::io::IoError> write_default_config(
    const std::filesystem::path& generation_dir, bool fallback_origin,
    const desktop_core::store::atomic_file::StepHook& steps = desktop_core::store::atomic_file::accept_all_steps);

// write_default_config, then the import's write_fallback_seed with the seed and the clock reading
// (electron-fallback-seed.json: the seed's settings and the mark its application asks for, or the cautious seed
// when they are too large to store). A failure of the first write drops the seed and answers that failure.
std::expected<void, desktop_core::util::io::IoError> write_first_generation(
    const std::filesystem::path& generation_dir, const startup::FallbackSeed& seed, std::uint64_t clock_ms,
    bool fallback_origin,
    const desktop_core::store::atomic_file::StepHook& steps = desktop_core::store::atomic_file::accept_all_steps);

}  // namespace velquarin_desktop_lib::wiring
