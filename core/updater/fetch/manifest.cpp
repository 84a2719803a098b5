/*
 * Builds the address of the manifest and turns its text into an UpdateManifest or the reason it
 * was refused. parse_manifest runs its checks in a fixed order and stops at the first that fails,
 * so a manifest with several faults reports the earliest. Later checks lean on earlier ones: the
 * parsed version decides which URL directory and which file name are accepted, and the shape
 * checks make the later member lookups valid. The small helpers each judge one value and leave the
 * choice of reason to parse_manifest.
 */
#include "core/updater/fetch/manifest.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace desktop_core::updater::fetch {

namespace {

constexpr std::string_view kMembers[] = {"version", "notes", "pub_date", "platforms", "minimumSystemVersion"};
constexpr std::size_t kPubDateCap = 64;
constexpr std::size_t kNotesCap = 4096;
constexpr std::size_t kPrefixCap = 64;

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A member that, when present, is a string of at most `cap` bytes.
bool optional_text(const json::Object& object, std::string_view key, std::size_t cap) {
  // An absent member passes, but a present one of another type fails. The cap counts bytes, not
  // characters.
  const json::Value* value = object.find(key);
  if (value == nullptr) return true;
  const std::string* text = value->if_string();
  return text != nullptr && text->size() <= cap;
}

}  // namespace

std::string_view platform_key(bool windows) { return windows ? "windows-x86_64" : "darwin-aarch64"; }

std::optional<net::url::Url> manifest_url(const net::CloudEndpoints& endpoints,
                                          const std::array<std::uint8_t, 8>& key_id, bool windows,
                                          std::uint8_t bucket) {
  // The standard's parser skips the slashes of "https:///zelmo/...": an empty host must not become "zelmo".
  if (bucket >= 10 || endpoints.update_host.empty()) return std::nullopt;
  // The id is written from its last byte to its first, two uppercase digits each: bytes 01 02 03
  // 04 05 06 07 08 become "0807060504030201".
  std::string key_text;
  for (auto byte = key_id.rbegin(); byte != key_id.rend(); ++byte) key_text += fmt::format("{:02X}", *byte);
  const std::string text = fmt::format("https://{}/zelmo/{}/stable/{}/b{}.json", endpoints.update_host,
                                       platform_key(windows), key_text, bucket);
  auto url = net::url::parse(text);
  // The address was glued together from text, so the parsed result is checked again: a "/" inside
  // update_host, for example, would end the host early and shift the rest into the path.
  if (!url || !url->host() || !endpoints.is_update_host(*url->host(), url->port())) return std::nullopt;
  return std::move(*url);
}

std::expected<json::Value, json::ParseError> read_strict_json(std::string_view text) {
  json::Options options;
  options.max_depth = 127;
  // A repeated key fails the parse instead of letting one of the two values win; parse_manifest
  // reports it as shape.
  options.duplicates = json::Duplicates::refuse;
  return json::parse(text, options);
}

bool check_download_url(const net::url::Url& url, const net::CloudEndpoints& endpoints) {
  // Credentials and a fragment would be dropped by send_get and a query would be sent on; a URL
  // carrying any of them is refused here instead.
  return url.scheme() == "https" && url.host() && endpoints.is_update_host(*url.host(), url.port()) &&
         url.username().empty() && url.password().empty() && !url.query() && !url.fragment();
}

std::optional<std::string> url_file_name(const net::url::Url& url, const util::version::Version& version) {
  const std::string_view path = url.path();
  if (url.has_opaque_path() || !path.starts_with('/')) return std::nullopt;
  // The directory must be that of the manifest's own version. For "1.4.2",
  // "/zelmo/1.4.2/App_1.4.2_x64-setup.exe" gives "App_1.4.2_x64-setup.exe", and "/zelmo/1.4.1/..."
  // gives none. A path that stops at the last slash gives an empty name, which check_file_name
  // then refuses.
  const std::string prefix = "/zelmo/" + version.fmt() + "/";
  if (!path.starts_with(prefix)) return std::nullopt;
  const std::string_view name = path.substr(prefix.size());
  if (name.find('/') != std::string_view::npos) return std::nullopt;
  return std::string(name);
}

bool check_file_name(std::string_view name, const util::version::Version& version, bool windows) {
  const std::string ending = "_" + version.fmt() + "_" + (windows ? "x64-setup.exe" : "aarch64.app.tar.gz");
  if (!name.ends_with(ending)) return false;
  // ends_with has held, so the subtraction cannot wrap. What remains must be 1 to 64 letters,
  // digits or "-": "App" passes, while "My_App" fails on its underscore.
  const std::string_view prefix = name.substr(0, name.size() - ending.size());
  return !prefix.empty() && prefix.size() <= kPrefixCap &&
         std::all_of(prefix.begin(), prefix.end(), [](char c) { return ascii_alnum(c) || c == '-'; });
}

bool is_base64_text(std::string_view text) {
  // Looks at the alphabet alone, not at the length or the place of the padding: "ab=c" passes, so
  // true does not mean that the text decodes.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return ascii_alnum(c) || c == '+' || c == '/' || c == '=';
  });
}

std::expected<UpdateManifest, ManifestRefusal> parse_manifest(std::string_view body, bool windows,
                                                              const net::CloudEndpoints& endpoints) {
  using R = ManifestRefusal;
  // Comes before the parser so that an oversized text is never parsed; a body of exactly
  // kManifestCap bytes still passes.
  if (body.size() > kManifestCap) return std::unexpected(R::too_large);
  auto read = read_strict_json(body);
  if (!read) return std::unexpected(read.error().code == json::ParseCode::repeated_key ? R::shape : R::not_json);
  const json::Object* top = read->if_object();
  if (top == nullptr) return std::unexpected(R::shape);
  for (const json::Member& member : *top) {
    if (std::find(std::begin(kMembers), std::end(kMembers), member.key) == std::end(kMembers)) {
      return std::unexpected(R::shape);
    }
  }
  if (!optional_text(*top, "pub_date", kPubDateCap) || !optional_text(*top, "notes", kNotesCap)) {
    return std::unexpected(R::shape);
  }

  // A missing version, one that is not a string and one that does not parse all end as the same
  // reason.
  const json::Value* version_value = top->find("version");
  const std::string* version_text = version_value != nullptr ? version_value->if_string() : nullptr;
  const auto version = version_text != nullptr ? util::version::Version::parse(*version_text) : std::nullopt;
  if (!version) return std::unexpected(R::version);

  const json::Value* platforms_value = top->find("platforms");
  const json::Object* platforms = platforms_value != nullptr ? platforms_value->if_object() : nullptr;
  // The size is tested before [0] is read, so an empty object is refused without touching an
  // element. A manifest that lists a second platform is refused as well.
  if (platforms == nullptr || platforms->size() != 1 || (*platforms)[0].key != platform_key(windows)) {
    return std::unexpected(R::platforms);
  }
  const json::Object* entry = (*platforms)[0].value.if_object();
  // Two members, with both names present, leave no room for a third, and they let the find() calls
  // below be dereferenced without a null check.
  if (entry == nullptr || entry->size() != 2 || !entry->contains("url") || !entry->contains("signature")) {
    return std::unexpected(R::shape);
  }

  const std::string* url_text = entry->find("url")->if_string();
  // A url that is not a string takes the same path as one that does not parse.
  auto url = url_text != nullptr ? net::url::parse(*url_text) : std::unexpected(net::url::UrlError::invalid);
  if (!url || !check_download_url(*url, endpoints)) return std::unexpected(R::url);
  auto file_name = url_file_name(*url, *version);
  if (!file_name) return std::unexpected(R::url);
  if (!check_file_name(*file_name, *version, windows)) return std::unexpected(R::file_name);

  const std::string* signature = entry->find("signature")->if_string();
  if (signature == nullptr || !is_base64_text(*signature)) return std::unexpected(R::signature);

  const json::Value* min_os_value = top->find("minimumSystemVersion");
  // Absence has its own reason; a present value that is not a string, such as 12, is
  // min_os_invalid.
  if (min_os_value == nullptr) return std::unexpected(R::min_os_missing);
  const std::string* min_os_text = min_os_value->if_string();
  const auto min_os = min_os_text != nullptr ? parse_os_version(windows, *min_os_text) : std::nullopt;
  if (!min_os) return std::unexpected(R::min_os_invalid);

  return UpdateManifest{*min_os, std::move(*url), std::move(*file_name), *signature, *version};
}

}  // namespace desktop_core::updater::fetch
