#pragma once

// The update manifest: its address on the update host, its strict reading and every check it must pass. All
// pure text work; nothing is logged.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/reader.hpp"
#include "core/json/value.hpp"
#include "core/net/endpoints.hpp"
#include "core/net/url.hpp"
#include "core/updater/fetch/error.hpp"
#include "core/updater/os_version.hpp"
#include "core/util/version.hpp"

namespace desktop_core::updater::fetch {

// The manifest's cap, both on the body read and in the reader.
inline constexpr std::size_t kManifestCap = 16384;

// A manifest that passed every check ("notes" and "pub_date" are checked, then dropped).
struct UpdateManifest {
  OsVersion min_os;
  net::url::Url url;      // the installer on the update host, as check_download_url admits it
  std::string file_name;  // the last segment of url's path
  std::string signature;  // base64 text; decoded against the key by the download
  util::version::Version version;
};

// "windows-x86_64" for Windows, else "darwin-aarch64".
std::string_view platform_key(bool windows);

// "https://<update host>/zelmo/<platform key>/stable/<key id>/b<bucket>.json", the key id written as 16 upper-case
// hexadecimal digits from its last stored byte to its first. None for a bucket of 10 or more, an empty update
// host, or a text that does not parse as a URL naming that host.
std::optional<net::url::Url> manifest_url(const net::CloudEndpoints& endpoints,
                                          const std::array<std::uint8_t, 8>& key_id, bool windows,
                                          std::uint8_t bucket);

// RFC 8259 text read whole: a key repeated in one object is the failure repeated_key, 127 levels of nesting are
// read and the 128th fails, only white space may follow the value.
std::expected<json::Value, json::ParseError> read_strict_json(std::string_view text);

// The checks of the manifest in their order; the first that fails decides.
std::expected<UpdateManifest, ManifestRefusal> parse_manifest(std::string_view body, bool windows,
                                                              const net::CloudEndpoints& endpoints);

// An https URL on the update host, without a user name, a password, a port (443 is dropped by the parser and so
// passes), a query or a fragment.
bool check_download_url(const net::url::Url& url, const net::CloudEndpoints& endpoints);
// The file name of a path of exactly three segments: "zelmo", the version as Version::fmt writes it, the name.
std::optional<std::string> url_file_name(const net::url::Url& url, const util::version::Version& version);
// "<prefix>_<version>_x64-setup.exe" on Windows, "<prefix>_<version>_aarch64.app.tar.gz" on macOS; the prefix 1 to
// 64 ASCII letters, digits and "-".
bool check_file_name(std::string_view name, const util::version::Version& version, bool windows);
// At least one character, each an ASCII letter, a digit, "+", "/" or "=".
bool is_base64_text(std::string_view text);

}  // namespace desktop_core::updater::fetch
