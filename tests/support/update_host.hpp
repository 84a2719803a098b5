#pragma once

// The update host of the updater's tests: the loopback HTTPS server under the name "localhost", the endpoints
// that reach it (its port as update_port, 127.0.0.1 as update_address, the test authority as trust) and the
// program's HTTP port over them, so that the manifest's and the installers' URLs name no port while SNI and the
// certificate check keep the host name. Beside it, a signer and the updater configuration that carries its key.
//
//   vq_test::UpdateHost host;
//   host.server.on("GET", "/zelmo/3.0.3/Velquarin_3.0.3_x64-setup.exe", reply);
//   auto config = host.config(dir.path());

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/net/endpoints.hpp"
#include "core/net/http/port.hpp"
#include "core/updater/config.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/update_signer.hpp"

namespace vq_test {

inline constexpr std::string_view kUpdateHostName = "localhost";

class UpdateHost {
 public:
  UpdateHost() : UpdateHost(UpdateSigner()) {}
  explicit UpdateHost(UpdateSigner signer);

  HttpsServer server;
  UpdateSigner signer;
  std::shared_ptr<const desktop_core::net::CloudEndpoints> endpoints;
  std::shared_ptr<desktop_core::net::http::HttpPort> http;

  // The configuration of the running version 3.0.2 for `target`, with the signer's key and data_root/updates.
  std::shared_ptr<const desktop_core::updater::UpdaterConfig> config(
      const std::filesystem::path& data_root,
      desktop_core::updater::Target target = desktop_core::updater::Target::windows) const;
};

// "https://localhost" + path.
std::string update_url(std::string_view path);

// A Windows manifest of `version` whose installer is at `url` with the signature text (base64) `signature`, and
// the minimum system "10.0.19041".
std::string manifest_text(std::string_view version, std::string_view url, std::string_view signature);

}  // namespace vq_test
