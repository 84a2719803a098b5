/*
 * Wires a loopback HTTPS server to the HTTP port that the updater's tests use. The constructor
 * describes the server in one endpoints object, builds the TLS context and the port from it, and
 * only then stores it as const. The config method supplies the updater's side, with the public key
 * of the same signer that the tests sign with.
 */
#include "tests/support/update_host.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "core/net/https/https_port.hpp"
#include "core/net/tls/tls.hpp"
#include "tests/support/test_ca.hpp"

namespace vq_test {

namespace net = desktop_core::net;
namespace updater = desktop_core::updater;

UpdateHost::UpdateHost(UpdateSigner key) : signer(std::move(key)) {
  auto reached = std::make_shared<net::CloudEndpoints>();
  reached->update_host = std::string(kUpdateHostName);
  // `server` is declared before the other members, so it is already constructed when its port is
  // read here.
  reached->update_port = server.port();
  reached->update_address = "127.0.0.1";
  reached->trust = TestCa::get().trust();
  auto tls = net::tls::TlsContext::make(reached->trust);
  if (!tls) throw std::runtime_error("no TLS context over the test authority");
  http = net::https::make_port(*tls, net::https::fixed_hosts(*reached));
  endpoints = std::move(reached);
}

std::shared_ptr<const updater::UpdaterConfig> UpdateHost::config(const std::filesystem::path& data_root,
                                                                 updater::Target target) const {
  updater::UpdaterSettings settings;
  settings.current_version = "3.0.2";
  settings.public_key = signer.public_key_text();
  if (target == updater::Target::macos) settings.team_id = "ABCDE12345";
  auto built = updater::build_config(settings, target, data_root);
  if (!built) throw std::runtime_error("the test key makes no configuration");
  return std::make_shared<const updater::UpdaterConfig>(std::move(*built));
}

std::string update_url(std::string_view path) { return fmt::format("https://{}{}", kUpdateHostName, path); }

std::string manifest_text(std::string_view version, std::string_view url, std::string_view signature) {
  // Doubled braces are fmt's escape for literal ones; the three values go in without JSON
  // escaping, so they must hold no quotes or backslashes.
  return fmt::format(R"({{"version":"{}","platforms":{{"windows-x86_64":{{"url":"{}","signature":"{}"}}}},)"
                     R"("minimumSystemVersion":"10.0.19041"}})",
                     version, url, signature);
}

}  // namespace vq_test
