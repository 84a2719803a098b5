/*
 * Assembles what a starting process runs on: the updater, the analytics delivery, the handle of
 * the OS vault and the files of a first generation. An HTTP factory feeds build_analytics_client,
 * whose result an AnalyticsSlot can hold; the outbox and failed-start builders read that slot to
 * choose between a real client and a substitute. wire_updater returns its machine together with a
 * separate starter, so the caller decides when the schedule begins. The file writers run in a
 * fixed order and stop at the first failure.
 */
#include "shell/startup_builders.hpp"

#include <unistd.h>

#include <algorithm>

#include "core/analytics/client.hpp"
#include "core/analytics/health/root_outbox.hpp"
#include "core/analytics/health/start.hpp"
#include "core/analytics/host_tags.hpp"
#include "core/analytics/outbox/owner.hpp"
#include "core/app/assembly/ports.hpp"
#include "core/import/generation_writer.hpp"
#include "core/log/log.hpp"
#include "core/net/https/https_port.hpp"
#include "core/net/tls/tls.hpp"
#include "core/net/url.hpp"
#include "core/store/config.hpp"
#include "core/store/generation.hpp"
#include "core/util/ids.hpp"
#include "core/updater/fetch/feed.hpp"
#include "core/updater/machine/machine.hpp"
#include "core/updater/machine/schedule.hpp"
#include "core/updater/nsis/installer.hpp"
#include "core/updater/refusal_mark.hpp"
#include "shell/import_env/checks.hpp"
#include "shell/platform/linux/fs_port.hpp"
#include "shell/platform/linux/launcher.hpp"
#include "shell/platform/linux/registry_standin.hpp"
#include "shell/platform/linux/text.hpp"
#include "shell/startup/sequence.hpp"

namespace velquarin_desktop_lib::wiring {

namespace {

inline constexpr std::string_view kLogTarget = "velquarin_desktop_lib::wiring";

// The host of an absolute HTTPS address, none when it is not one.
std::optional<std::string> https_host(std::string_view address) {
  constexpr std::string_view kScheme = "https://";
  if (!address.starts_with(kScheme) || platform::linux_ports::text::has_control(address) ||
      address.find(' ') != std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view rest = address.substr(kScheme.size());
  // The authority ends at the first of these marks, or at the end of the text when there is none.
  // For "h:8443/ingest" after the scheme, host is "h:8443" and name is "h".
  const auto host = rest.substr(0, rest.find_first_of("/?#"));
  const auto name = host.substr(0, host.find(':'));
  // User information is refused because the name is cut at the first colon: "user:pw@h" would
  // otherwise give "user" as the host.
  if (name.empty() || host.find('@') != std::string_view::npos) return std::nullopt;
  // The sizes differ only when a colon was found, so "h" skips this block while "h:" enters it
  // with an empty port and is refused. A bracketed IPv6 host fails here too: "[::1]" splits into
  // "[" and ":1]", which is not all digits. The port is only checked; the caller gets the name
  // alone.
  if (name.size() != host.size()) {
    const auto port = host.substr(name.size() + 1);
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
  }
  return std::string(name);
}

}  // namespace

HttpClientFactory https_client(
    std::expected<std::shared_ptr<const desktop_core::net::tls::TlsContext>, desktop_core::net::tls::TlsError> tls) {
  // The closure keeps the result, error included, so a failed context shows up as a null port at
  // each call and not when the factory is made. Ports built by one factory share its TLS context.
  return [tls = std::move(tls)]() -> std::shared_ptr<desktop_core::net::http::HttpPort> {
    // Covers both an error and a success that holds a null pointer; make_port gets a context that
    // is set.
    if (!tls || !*tls) return nullptr;
    return desktop_core::net::https::make_port(*tls);
  };
}

HttpClientFactory https_client(desktop_core::net::tls::Trust trust) {
  // The context is made once, here, and not again at each call of the factory.
  return https_client(desktop_core::net::tls::TlsContext::make(trust));
}

HttpClientFactory no_http_client() {
  // build_analytics_client refuses with this factory just as it does with an empty one. The
  // explicit pointer type gives the lambda the return type that the factory needs.
  return [] { return std::shared_ptr<desktop_core::net::http::HttpPort>(); };
}

desktop_core::updater::Target update_target(std::string_view name) {
  using desktop_core::updater::Target;
  // The comparison is exact, so "Windows" falls through to none.
  if (name == "windows") return Target::windows;
  if (name == "macos") return Target::macos;
  return Target::none;
}

namespace {

namespace um = desktop_core::updater::machine;
namespace nsis = desktop_core::updater::nsis;
namespace lp = platform::linux_ports;
namespace rt = desktop_core::rt;

// Adapts the environment check's version to the updater's triple. Nothing is cached here: each
// read asks again.
class SystemOsVersion final : public desktop_core::updater::OsVersionSource {
 public:
  std::optional<desktop_core::updater::OsTriple> read() override {
    const std::optional<import_env::OsVersion> read = import_env::os_version();
    if (!read) return std::nullopt;
    return desktop_core::updater::OsTriple{read->major, read->minor, read->build};
  }
};

// The feed's port: over `shared` or the endpoints' trust, with the addresses they fix; the null port when no TLS
// context can be made on that trust (every check then fails as the network's).
std::shared_ptr<desktop_core::net::http::HttpPort> feed_port(
    const desktop_core::net::CloudEndpoints& endpoints, std::shared_ptr<const desktop_core::net::tls::TlsContext> shared) {
  // A shared context wins, and the endpoints' trust is then not consulted; only their fixed hosts
  // still apply. value_or folds a failed make into null, so the one test below covers that case as
  // well.
  auto tls = shared ? std::move(shared) : desktop_core::net::tls::TlsContext::make(endpoints.trust).value_or(nullptr);
  if (!tls) return desktop_core::net::http::HttpPort::null_object();
  return desktop_core::net::https::make_port(std::move(tls), desktop_core::net::https::fixed_hosts(endpoints));
}

}  // namespace

std::shared_ptr<desktop_core::updater::OsVersionSource> system_os_version() {
  return std::make_shared<SystemOsVersion>();
}

UpdaterWiring wire_updater(UpdaterInputs in) {
  // Runs before any other part is made, so a refusal leaves nothing to undo.
  auto built = desktop_core::updater::build_config(in.settings, in.target, in.data_dir);
  if (!built) {
    VQ_WARN(kLogTarget, "updater: unavailable in this build", {"code", display(built.error())});
    return UpdaterWiring{um::UpdaterPort::null_object(), {}};
  }
  // Shared and const because the feed keeps a reference to it, while the installer and the machine
  // take single values out of it below.
  auto config = std::make_shared<const desktop_core::updater::UpdaterConfig>(std::move(*built));
  // One clock serves the feed and the machine, so a test clock passed in drives both.
  const std::shared_ptr<rt::Clock> clock = in.clock ? in.clock : rt::steady_clock();

  auto registry = std::make_shared<const lp::RegistryStandin>(in.registry_file);
  nsis::NsisInstaller::Ports ports{std::make_shared<const lp::LinuxFsPort>(registry),
                                   std::make_shared<const desktop_core::util::ids::OsRandom>(),
                                   std::make_shared<const lp::SpawnLauncher>(),
                                   in.elevation ? in.elevation : std::make_shared<const ProcessElevation>()};
  auto backend = std::make_shared<nsis::NsisInstaller>(in.running_exe, config->updates_dir, config->public_key,
                                                       std::string(kProductName), std::move(ports),
                                                       nsis::posix_form());

  desktop_core::updater::fetch::FeedParts feed;
  // The endpoints are dereferenced without a check, so the caller must set them whenever the
  // settings can be accepted. in.tls may be null; feed_port then makes a context.
  feed.http = feed_port(*in.endpoints, in.tls);
  feed.endpoints = in.endpoints;
  // Copied, not moved: config is read again below for the running version and the updates
  // directory.
  feed.config = config;
  feed.blocking = in.runtime.blocking;
  feed.clock = clock;

  um::MachineParts parts;
  parts.executor = in.runtime.executor;
  parts.blocking = in.runtime.blocking;
  parts.clock = clock;
  parts.installer = std::move(backend);
  parts.running = config->current_version;
  parts.feed = desktop_core::updater::fetch::make_update_feed(std::move(feed));
  // The marks file is named from the same updates directory that the installer was given, so both
  // must keep using this one configuration.
  parts.marks = desktop_core::updater::refusal_mark::file_mark_store(
      desktop_core::updater::refusal_mark::mark_file_name(config->updates_dir));
  parts.os_source = std::move(in.os_source);
  std::shared_ptr<um::UpdaterMachine> machine = um::UpdaterMachine::create(std::move(parts));

  // Nothing is spawned until the caller invokes this. The closure shares ownership of the machine,
  // so the machine lives at least as long as the returned function does, even if the port is
  // dropped.
  auto spawn_schedule = [machine, executor = in.runtime.executor] {
    rt::spawn(executor, um::schedule(machine), {um::kLogTarget, "updater: the schedule panicked"});
  };
  // The port and the starter refer to the same machine.
  return UpdaterWiring{machine, std::move(spawn_schedule)};
}

// Checks run from cheap to costly: the address text first, the HTTP client last. Both ways of
// failing go through refuse, so the log line is the same for either.
std::optional<AnalyticsClient> build_analytics_client(std::string_view base_address, std::string_view app_secret,
                                                      const HttpClientFactory& http) {
  const auto refuse = [] {
    VQ_WARN(kLogTarget, "the analytics client could not be built; no analytics delivery in this process");
    return std::optional<AnalyticsClient>();
  };
  // All trailing slashes go, so a base ending in "//" still gives a single "/ingest". An empty
  // base becomes "/ingest" alone, which https_host then refuses for want of a scheme.
  std::string ingest(base_address);
  while (!ingest.empty() && ingest.back() == '/') ingest.pop_back();
  ingest += "/ingest";
  const auto host = https_host(ingest);
  // Both readers must accept the address. https_host insists on HTTPS and supplies the host;
  // url::parse is the reader that client_outbox later uses on the same text.
  if (!host || !desktop_core::net::url::parse(ingest)) return refuse();
  // Asked only for an address it could send to: building it loads the system's trust store.
  auto client = http ? http() : nullptr;
  if (!client) return refuse();
  // ingest is copied while base_address keeps the caller's text as given, trailing slashes
  // included.
  return AnalyticsClient{ingest, *host, std::move(client), std::string(base_address),
                         desktop_core::util::secret::SecretBytes(app_secret)};
}

namespace {

namespace an = desktop_core::analytics;

an::EnvelopeConstants envelope_constants() {
  // The same version and host tags go into build_analytics_settings, so records made with and
  // without a client describe the host alike. Keep the two in step.
  const an::HostTexts host = an::default_host_tags();
  return an::EnvelopeConstants::of(kAppVersion, host.platform, host.arch);
}

// The outbox of a client over `file`; none when the client's ingest address does not read as a URL.
std::shared_ptr<an::outbox::Outbox> client_outbox(const AnalyticsClient& client, std::filesystem::path file,
                                                  bool root, const desktop_core::app::RuntimeHandle& runtime,
                                                  std::shared_ptr<desktop_core::rt::Clock> clock) {
  // AnalyticsClient is a plain struct that can be filled by hand, so its address is parsed again
  // here and a failure is passed on as null.
  auto ingest = desktop_core::net::url::parse(client.ingest_address);
  if (!ingest) return nullptr;
  an::outbox::OutboxParts parts;
  parts.runtime = an::outbox::OutboxRuntime{runtime.executor, runtime.blocking, std::move(clock)};
  parts.ingest = std::move(*ingest);
  // The HTTP port is shared with the slot's client, while the secret is assigned from a const
  // client, so the slot keeps its own and can build another outbox later.
  parts.delivery.http = client.http;
  parts.delivery.app_secret = client.app_secret;
  parts.file = std::move(file);
  parts.root = root;
  parts.owner = an::outbox::owner_starter();
  return an::outbox::Outbox::create(std::move(parts));
}

}  // namespace

std::optional<an::AnalyticsSettings> build_analytics_settings(const AnalyticsSlot& slot,
                                                              const std::filesystem::path& data_dir) {
  // Only the off form gives none. A slot whose client was not built still gets settings, because
  // these records go to a file and need no client.
  if (slot.form() == AnalyticsSlot::Form::off) return std::nullopt;
  const an::HostTexts host = an::default_host_tags();
  an::AnalyticsSettings settings;
  settings.data_dir = data_dir;
  settings.app_version = std::string(kAppVersion);
  settings.platform = std::string(host.platform);
  settings.arch = std::string(host.arch);
  return settings;
}

std::shared_ptr<an::AnalyticsPort> build_outbox(const AnalyticsSlot& slot, const std::filesystem::path& generation_dir,
                                                const std::filesystem::path& data_dir,
                                                std::optional<std::filesystem::path> bridge_state,
                                                const desktop_core::app::RuntimeHandle& runtime,
                                                std::shared_ptr<desktop_core::rt::Clock> clock) {
  const AnalyticsClient* client = slot.client();
  // The client pointer is null for both off and not_built, so the form has to be tested first.
  // Swapping these two lines would report a user's opt-out as unavailable analytics.
  if (slot.form() == AnalyticsSlot::Form::off) return an::AnalyticsPort::null_object();
  if (!client) return an::AnalyticsPort::unavailable();
  // An ingest address that does not parse ends in the same unavailable port as a client that was
  // not built.
  auto outbox = client_outbox(*client, generation_dir / kAnalyticsOutboxFile, false, runtime, std::move(clock));
  if (!outbox) return an::AnalyticsPort::unavailable();
  an::ClientParts parts;
  parts.outbox = std::move(outbox);
  parts.constants = envelope_constants();
  parts.data_dir = data_dir;
  parts.bridge_state = std::move(bridge_state);
  return an::AnalyticsClient::create(std::move(parts));
}

std::shared_ptr<an::AnalyticsClient> build_root_outbox(const AnalyticsSlot& slot,
                                                       const std::filesystem::path& data_dir,
                                                       const desktop_core::app::RuntimeHandle& runtime,
                                                       std::shared_ptr<desktop_core::rt::Clock> clock) {
  const AnalyticsClient* client = slot.client();
  // Unlike build_outbox, this does not tell off from not built: both give null, and the caller
  // must test for it.
  if (!client) return nullptr;
  auto outbox = client_outbox(*client, data_dir / an::kRootOutboxFile, true, runtime, std::move(clock));
  if (!outbox) return nullptr;
  an::ClientParts parts;
  parts.outbox = std::move(outbox);
  parts.constants = envelope_constants();
  return an::AnalyticsClient::create(std::move(parts));
}

RootOutboxWriter failed_start_writer(const AnalyticsSlot& slot) {
  // The writer owns a copy of the slot, so it may be called after the caller's slot is gone.
  return [slot = slot.clone()](const std::filesystem::path& data_path, const FailedStartEvent& failed) -> std::uint8_t {
    auto settings = build_analytics_settings(slot, data_path);
    if (!settings) return 2;
    // The settings move into the context here; the later write must read them from
    // context.settings, as the local is spent.
    an::RecorderContext context{std::move(*settings), failed.launch_id, failed.unstable_streak};
    an::StartFacts facts;
    facts.launch_id = failed.launch_id;
    // The streak counts as known only with a launch id. Without one the number is still copied
    // below, but streak_known is false and marks it as not to be relied on.
    facts.streak_known = failed.launch_id.has_value();
    facts.streak = failed.unstable_streak;
    facts.mode = an::StartMode::failed;
    facts.reason = failed.reason;
    // No event is a normal outcome and answers 2, the same as a successful write, so that only a
    // failed write answers 1.
    const std::optional<an::DesktopEvent> event = an::health::report_app_start(context, facts);
    if (!event) return 2;
    return an::health::record_in_root_outbox(context.settings, *event) ? 2 : 1;
  };
}

// geteuid cannot fail, so an answer is always present here. It is the effective id that counts: a
// program started by an ordinary user but running setuid root answers true.
std::optional<bool> process_elevated() { return ::geteuid() == 0; }

desktop_core::updater::IoResult<bool> ProcessElevation::is_elevated() const {
  const auto elevated = process_elevated();
  // Keeps "cannot tell" apart from "not elevated": an absent answer becomes an error and is never
  // read as false.
  if (!elevated) {
    return std::unexpected(desktop_core::util::io::IoError(desktop_core::util::io::ErrorKind::Other,
                                                           "the process's rights cannot be read"));
  }
  return *elevated;
}

namespace {

namespace os_vault = desktop_core::store::os_vault;
namespace af = desktop_core::store::atomic_file;
namespace cfg = desktop_core::store::config;
namespace gw = desktop_core::import::generation_writer;
using desktop_core::util::io::ErrorKind;
using desktop_core::util::io::IoError;

// Holds the provider and the probe id so that the assembly can open the vault later. The provider
// is kept after an open, so open may be called more than once, and each call goes to the provider
// again.
class HandleVaultOpener final : public desktop_core::app::assembly::VaultOpener {
 public:
  HandleVaultOpener(std::optional<os_vault::VaultProvider> provider, std::string probe_id)
      : provider_(std::move(provider)), probe_id_(std::move(probe_id)) {}

  // The assembly's form of the handle: no vault is Unsupported.
  std::expected<os_vault::OsVault, os_vault::OpenError> open() override {
    if (!provider_) return std::unexpected(os_vault::Unsupported{});
    // vault_handle sorts the result into vault, no vault or failure; the lines below turn these
    // back into the assembly's form, where no vault is an error again. Going through it keeps one
    // rule for what counts as no vault.
    VaultHandle handle = vault_handle(provider_->open(probe_id_));
    if (!handle) return std::unexpected(std::move(handle.error()));
    if (!*handle) return std::unexpected(os_vault::Unsupported{});
    // The first dereference is of the expected, the second of the optional; both were tested
    // above.
    return std::move(**handle);
  }

 private:
  std::optional<os_vault::VaultProvider> provider_;
  std::string probe_id_;
};

// Writes bytes as dir/name: the error of a write that failed, else the kind of the error of the step after the
// rename when only that step failed (the file is written). Callers log that at their own statement, so that the
// repeat gate tells the files apart.
std::expected<std::optional<ErrorKind>, IoError> replace_in(const std::filesystem::path& dir, std::string_view name,
                                                            std::span<const std::uint8_t> bytes,
                                                            const af::StepHook& steps) {
  // The hook is passed through to the replacement, which lets a test fail a chosen step.
  const af::ReplaceOutcome outcome =
      af::replace_atomically(dir / name, bytes, false, af::kQuickRenameRetries, steps);
  switch (outcome.kind()) {
    case af::ReplaceOutcome::Kind::Durable: return std::optional<ErrorKind>();
    // Still a success: an engaged optional means the bytes are in place under their final name.
    // Treating it as an error would make the caller give up on a file that exists.
    case af::ReplaceOutcome::Kind::NotDurable: return std::optional<ErrorKind>(outcome.error()->kind());
    // Leaves the switch so that the error return below ends the function for this kind.
    case af::ReplaceOutcome::Kind::Failed: break;
  }
  return std::unexpected(*outcome.error());
}

}  // namespace

VaultHandle vault_handle(std::expected<os_vault::OsVault, os_vault::OpenError> opened) {
  if (opened) return std::optional<os_vault::OsVault>(std::move(*opened));
  // Unsupported is taken out first, so std::get below expects a VaultError; it throws if the
  // variant holds anything else. A new alternative in OpenError needs its own branch here.
  if (std::holds_alternative<os_vault::Unsupported>(opened.error())) return std::optional<os_vault::OsVault>();
  return std::unexpected(std::get<os_vault::VaultError>(std::move(opened.error())));
}

std::shared_ptr<desktop_core::app::assembly::VaultOpener> vault_opener(std::optional<os_vault::VaultProvider> provider,
                                                                       std::string probe_id) {
  return std::make_shared<HandleVaultOpener>(std::move(provider), std::move(probe_id));
}

std::expected<void, IoError> write_default_config(const std::filesystem::path& generation_dir, bool fallback_origin,
                                                  const af::StepHook& steps) {
  // A default-constructed document is encoded, and a failure returns before anything is written.
  auto encoded = cfg::ConfigDocument().to_json();
  if (!encoded) return std::unexpected(IoError(ErrorKind::InvalidData, std::string(kDefaultsNotEncodedText)));
  // SecretBytes wipes its whole capacity when it goes.
  const auto written = replace_in(generation_dir, "config.json", encoded->bytes(), steps);
  if (!written) return std::unexpected(written.error());
  // Two layers are read here: the expected was tested above, and an engaged optional inside it
  // means only the step after the rename failed. That is logged and the work goes on.
  if (*written) {
    VQ_WARN(kLogTarget, "the default settings were written, the directory sync failed",
            {"kind", desktop_core::util::io::kind_name(**written)});
  }
  if (!fallback_origin) return {};
  // The id comes from the last component of the path. A path with a trailing slash has an empty
  // filename, so the directory must be passed without one.
  const auto id = desktop_core::import::journal::GenerationId::parse(generation_dir.filename().string());
  if (!id) return std::unexpected(IoError(ErrorKind::InvalidInput, std::string(kNoGenerationIdText)));
  return gw::write_fallback_origin(generation_dir, *id, steps);
}

std::expected<void, IoError> write_first_generation(const std::filesystem::path& generation_dir,
                                                    const startup::FallbackSeed& seed, std::uint64_t clock_ms,
                                                    bool fallback_origin, const af::StepHook& steps) {
  // The order is config.json, then the origin file if asked for, then the seed. Nothing is rolled
  // back: if the origin step fails, config.json stays on disk and the seed is not written.
  if (auto written = write_default_config(generation_dir, fallback_origin, steps); !written) return written;
  return gw::write_fallback_seed(generation_dir, seed, clock_ms, steps);
}

}  // namespace velquarin_desktop_lib::wiring
