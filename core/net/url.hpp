#pragma once

// A URL reader after the WHATWG URL Standard, for the forms this program hands to the system or dials: the special
// schemes with a host (https, http, wss, ws, ftp) and the opaque-path forms of the other schemes ("mailto:...",
// "ms-settings:..."). What it reads, it reads as a browser does, and href() is the browser's serialisation of it;
// forms it does not read (IPv6 hosts, international or punycode domains, file URLs, non-special URLs with a path or
// authority) answer `unsupported` rather than a guess. There is no base URL: every text must be absolute.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace desktop_core::net::url {

enum class UrlError : std::uint8_t {
  invalid,      // the standard's parser fails on the text
  unsupported,  // a form this reader leaves out
};

// "the text is not a valid URL", "the URL is of a form this reader does not take".
std::string_view display(UrlError error);

// A parsed URL. Its parts are as the standard keeps them: the scheme in lower case, user name and password
// percent-encoded, the host lower case (a domain or a dotted IPv4 address), no port when it is the scheme's default.
class Url {
 public:
  const std::string& scheme() const { return scheme_; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  // None for the opaque-path forms.
  const std::optional<std::string>& host() const { return host_; }
  const std::optional<std::uint16_t>& port() const { return port_; }
  bool has_opaque_path() const { return opaque_path_; }
  // The serialised path: "/a/b" for a special URL, the opaque text otherwise.
  const std::string& path() const { return path_; }
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }
  // The serialisation of the whole URL.
  const std::string& href() const { return href_; }

  friend bool operator==(const Url&, const Url&) = default;

 private:
  friend std::expected<Url, UrlError> parse(std::string_view text);

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
  std::string href_;
};

// Reads an absolute URL from UTF-8 text (text that is not UTF-8 is invalid). Pure; any thread.
std::expected<Url, UrlError> parse(std::string_view text);

// The standard's percent-decode: every "%" followed by two hex digits (either case) becomes its byte; any other
// "%" stays as it is. The bytes need not be UTF-8.
std::string percent_decode(std::string_view text);

// "http", "https", "ws", "wss", "ftp" and "file".
bool is_special_scheme(std::string_view scheme);

}  // namespace desktop_core::net::url
