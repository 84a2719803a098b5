#include "shell/startup_builders.hpp"

#include <unistd.h>

#include <algorithm>

#include "core/log/log.hpp"
#include "shell/platform/linux/shortcuts.hpp"
#include "shell/platform/linux/text.hpp"

namespace velquarin_desktop_lib::wiring {

namespace {

inline constexpr std::string_view kLogTarget = "velquarin_desktop_lib::wiring";
inline constexpr std::string_view kAssemblyTarget = "desktop_core::app::assembly";
inline constexpr std::string_view kNullTarget = "desktop_core::app::null";

bool base64_text(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
  });
}

// The host of an absolute HTTPS address, none when it is not one.
std::optional<std::string> https_host(std::string_view address) {
  constexpr std::string_view kScheme = "https://";
  if (!address.starts_with(kScheme) || platform::linux_ports::text::has_control(address) ||
      address.find(' ') != std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view rest = address.substr(kScheme.size());
  const auto host = rest.substr(0, rest.find_first_of("/?#"));
  const auto name = host.substr(0, host.find(':'));
  if (name.empty() || host.find('@') != std::string_view::npos) return std::nullopt;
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

HttpClientFactory no_http_client() {
  return [] { return std::shared_ptr<HttpClient>(); };
}

void NullUpdater::tray_update_action() const {
  VQ_DEBUG(kNullTarget, "no updater in this build; the tray click does nothing");
}

desktop_core::rt::WatchReceiver<std::uint8_t> NullUpdater::subscribe() const {
  return desktop_core::rt::make_watch<std::uint8_t>(0).second;
}

void NullUpdater::attach(std::shared_ptr<void> first, std::shared_ptr<void> second) const {
  first.reset();
  second.reset();
}

std::optional<std::string_view> updater_config_refusal(std::string_view public_key, std::string_view target) {
  if (public_key.empty()) return "no_key";
  // The minisign key file's last line is the key itself.
  const auto line = public_key.substr(
      public_key.find_last_of('\n') == std::string_view::npos ? 0 : public_key.find_last_of('\n') + 1);
  if (!base64_text(line)) return "bad_key";
  if (target.empty()) return "no_target";
  return std::nullopt;
}

WiredUpdater wire_updater(const std::filesystem::path&, std::string_view, std::string_view public_key,
                          std::string_view target, const HttpClientFactory& http) {
  WiredUpdater wired{std::make_shared<NullUpdater>(), false};
  if (const auto refusal = updater_config_refusal(public_key, target)) {
    VQ_WARN(kLogTarget, "updater: unavailable in this build", {"code", *refusal});
    return wired;
  }
  // The updater itself is not part of this build yet, so even a client that builds leaves its place to the null
  // updater, logged as a process without a client.
  (void)http;
  VQ_WARN(kAssemblyTarget, "updater: no client; unavailable in this process", {"code", "http_init"});
  return wired;
}

std::optional<AnalyticsClient> build_analytics_client(std::string_view base_address, std::string_view app_secret,
                                                      const HttpClientFactory& http) {
  const auto refuse = [] {
    VQ_WARN(kLogTarget, "the analytics client could not be built; no analytics delivery in this process");
    return std::optional<AnalyticsClient>();
  };
  auto client = http ? http() : nullptr;
  if (!client) return refuse();
  std::string ingest(base_address);
  while (!ingest.empty() && ingest.back() == '/') ingest.pop_back();
  ingest += "/ingest";
  const auto host = https_host(ingest);
  if (!host) return refuse();
  return AnalyticsClient{ingest, *host, std::move(client), std::string(base_address),
                         desktop_core::util::secret::SecretBytes(app_secret)};
}

std::optional<bool> process_elevated() { return ::geteuid() == 0; }

std::shared_ptr<desktop_core::app::electron_cleanup::CleanupPort> build_cleanup_port(const std::string& exe,
                                                                                       CleanupPortInputs inputs) {
  const auto elevated = inputs.elevated ? inputs.elevated() : process_elevated();
  if (!elevated || *elevated) {
    VQ_INFO(kLogTarget, "electron cleanup: not in this process",
            {"reason", elevated ? "elevated" : "elevation_unknown"});
    return nullptr;
  }
  const auto installed = autostart::installed_app_path(exe, *inputs.location);
  if (!installed) {
    VQ_INFO(kLogTarget, "electron cleanup: not in this process", {"reason", autostart::reason_name(installed.error())});
    return nullptr;
  }
  import_env::CleanupPortParts parts;
  parts.installed_exe = *installed;
  parts.app_id = "app.velquarin.desktop";
  parts.registry = std::move(inputs.registry);
  parts.shortcuts = std::make_shared<platform::linux_ports::LinkFileIo>();
  parts.shortcut_base = std::move(inputs.shortcut_base);
  parts.protected_dirs = import_env::protected_dirs();
  parts.open_link = std::move(inputs.open_link);
  parts.confirm = std::move(inputs.confirm);
  parts.language = std::move(inputs.language);
  parts.lookup = std::move(inputs.lookup);
  return std::make_shared<import_env::CleanupOsPort>(std::move(parts));
}

}  // namespace velquarin_desktop_lib::wiring
