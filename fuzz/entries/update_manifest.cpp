// An update manifest as the feed reads it: any bytes answer a refusal or a manifest whose every part passes the
// check it came through again: the installer URL on the update host, its file name the path's last segment and of
// the target's form, the signature base64 text, the minimum of the target's form.

#include <variant>

#include "core/updater/fetch/manifest.hpp"
#include "fuzz/entries.hpp"

namespace vq_fuzz {

namespace fetch = desktop_core::updater::fetch;
namespace updater = desktop_core::updater;

Broken update_manifest(std::string_view input) {
  if (input.empty()) return std::nullopt;
  const bool windows = (input.front() & 1) != 0;
  const std::string_view body = input.substr(1);
  desktop_core::net::CloudEndpoints endpoints;
  endpoints.update_host = "localhost";
  const auto manifest = fetch::parse_manifest(body, windows, endpoints);
  if (!manifest) return std::nullopt;
  if (body.size() > fetch::kManifestCap) return "a manifest above the cap";
  if (!fetch::check_download_url(manifest->url, endpoints)) return "an installer URL the check refuses";
  const auto reread = desktop_core::net::url::parse(manifest->url.href());
  if (!reread || !(*reread == manifest->url)) return "an installer URL that does not read back to itself";
  if (fetch::url_file_name(manifest->url, manifest->version) != manifest->file_name) {
    return "a file name that is not the path's last segment";
  }
  if (!fetch::check_file_name(manifest->file_name, manifest->version, windows)) return "a file name of another form";
  if (!fetch::is_base64_text(manifest->signature)) return "a signature that is not base64 text";
  if (std::holds_alternative<updater::WindowsBuild>(manifest->min_os) != windows) {
    return "a minimum of the other target";
  }
  return std::nullopt;
}

}  // namespace vq_fuzz
