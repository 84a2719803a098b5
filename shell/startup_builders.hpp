#pragma once

// The builders that the normal start runs around the wiring of the core: the updater (or the null updater of a
// build without one), the analytics client in its forms, and the clean-up port of the older build. Each runs on
// the calling thread once per process.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/app/electron_cleanup/cleanup_port.hpp"
#include "core/rt/watch.hpp"
#include "core/util/secret.hpp"
#include "shell/autostart.hpp"
#include "shell/import_env/cleanup_port.hpp"

namespace velquarin_desktop_lib::wiring {

inline constexpr std::string_view kAppVersion = "3.0.2";
inline constexpr std::string_view kProductName = "Velquarin";

// The HTTP client the updater and the analytics delivery share; opaque here. A factory answers null when the
// client cannot be built.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
};
using HttpClientFactory = std::function<std::shared_ptr<HttpClient>()>;
// This build has no HTTP client yet: the factory that answers none.
HttpClientFactory no_http_client();

// The updater of a build without one. Every operation does nothing; a click on the tray's update entry logs
// that there is no updater.
class NullUpdater {
 public:
  void tray_update_action() const;
  // The published phase: always idle (0).
  std::uint8_t published_phase() const { return 0; }
  // A receiver of a watch whose value never changes.
  desktop_core::rt::WatchReceiver<std::uint8_t> subscribe() const;
  // Releases both handles.
  void attach(std::shared_ptr<void> first, std::shared_ptr<void> second) const;
  bool supported() const { return false; }
};

struct WiredUpdater {
  std::shared_ptr<NullUpdater> port;
  bool real = false;  // the updater itself, whose schedule the wiring spawns; never in this build yet
};

// Why the updater configuration is refused: "no_key" (no public key compiled in), "bad_key" (not a key's form),
// "no_target" (no update target); none when it is acceptable.
std::optional<std::string_view> updater_config_refusal(std::string_view public_key, std::string_view target);

// Builds the updater from the build settings. A refused configuration logs WARN "updater: unavailable in this
// build" with the refusal's code; a client that cannot be built logs WARN (target desktop_core::app::assembly)
// "updater: no client; unavailable in this process" with code "http_init". Both answer the null updater.
WiredUpdater wire_updater(const std::filesystem::path& data_dir, std::string_view app_id,
                          std::string_view public_key, std::string_view target, const HttpClientFactory& http);

// The analytics delivery's client: the ingest address, the shared client, the service's base address and the
// application secret (never logged; wiped when dropped).
struct AnalyticsClient {
  std::string ingest_address;  // the base address with "/ingest" appended
  std::string host;
  std::shared_ptr<HttpClient> http;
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

// The clean-up port builder's inputs beyond the running executable.
struct CleanupPortInputs {
  std::shared_ptr<const platform::linux_ports::RegistryStandin> registry;
  std::shared_ptr<const autostart::InstallLocationPort> location;
  std::filesystem::path shortcut_base;
  import_env::LinkOpenerFn open_link;
  import_env::ConfirmDialogFn confirm;
  import_env::LanguageSourceFn language;
  import_env::TextLookupFn lookup;
  // Whether this process runs elevated; none when that cannot be read.
  std::function<std::optional<bool>()> elevated;
};

// The clean-up port, or none (logged INFO "electron cleanup: not in this process" with the reason) when the
// process is elevated, its elevation cannot be read, or the executable is not the installed app.
std::shared_ptr<desktop_core::app::electron_cleanup::CleanupPort> build_cleanup_port(const std::string& exe,
                                                                                       CleanupPortInputs inputs);

// Whether this process runs as the superuser.
std::optional<bool> process_elevated();

}  // namespace velquarin_desktop_lib::wiring
