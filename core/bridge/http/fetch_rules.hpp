#pragma once

// What a translate fetch of the extension may send, and exactly what goes out for it: only the API host, only over
// https, with the extension's method, headers and body held to fixed rules, and the term-explanation endpoint
// reached only through its alias "/term-explanation", whose body the desktop writes in one canonical form. Pure
// functions but for build_fetch_request, which answers a refusal through the fetch's guard.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/ipc/wire/request.hpp"
#include "core/net/endpoints.hpp"
#include "core/net/http/headers.hpp"
#include "core/net/http/port.hpp"
#include "core/net/url.hpp"

namespace desktop_core::bridge::http {

// The two answers of a refused fetch. The fetch guard implements them; each ends the fetch's stream.
class FetchRefusals {
 public:
  virtual ~FetchRefusals() = default;
  // translate-fetch-error with `code`.
  virtual void fail(std::string_view code) = 0;
  // The answer of an API host that refused with status 403 and {"error": reason}.
  virtual void answer_forbidden(std::string_view reason) = 0;
};

enum class FetchKind : std::uint8_t { term_explanation, summary, other };

enum class UrlRefusal : std::uint8_t {
  invalid_url,     // not an absolute URL
  forbidden_host,  // not https, another port, or another host
  forbidden_path,  // names the term-explanation endpoint itself, in some form
};
// "Invalid URL", "Forbidden host", "forbidden_path": the codes the extension is answered.
std::string_view display(UrlRefusal refusal);

struct FetchTarget {
  FetchKind kind = FetchKind::other;
  net::url::Url upstream;  // the alias replaced by the endpoint; else the extension's URL as parsed
};

// The URL rules, in order: parsed without a base, https on the API host and its port byte for byte, the
// forbidden-path test, then the kind by the serialised path compared exactly. With no API host set every URL is a
// forbidden host.
std::expected<FetchTarget, UrlRefusal> classify_fetch_url(const net::CloudEndpoints& endpoints, std::string_view url);

// True when some form of the serialised `path` names "/v1/term-explanation": the path itself and each form that
// decoding its "%XX" escapes again and again gives (at most 8 rounds; forms that are not UTF-8 are not tested),
// each with every segment's ";" parameters cut, lower-cased, runs of "/" made one and trailing "/" removed. Many
// forms, since a server may decode more than once or drop parameters.
bool names_term_explanation(std::string_view path);

enum class FetchRefusal : std::uint8_t { request_refused, request_too_large };
// "request_refused", "request_too_large".
std::string_view display(FetchRefusal refusal);

// What the extension may give as headers: (name, value) texts in UTF-8, in the frame's order.
using FetchHeaders = std::span<const std::pair<std::string, std::string>>;

struct MethodAndHeaders {
  std::string method;  // "GET" or "POST"
  net::http::HeaderMap headers;   // the kept headers, then "content-type" when none was kept
};

// The method (none: POST; GET only without a body and not for the alias or the summary), the upstream URL's
// credentials and length (8192 bytes), then each header: reserved names and "user-agent" left out without a
// count, the name a token, the value ISO-8859-1 bytes of at most 16384, at most 64 kept and 65536 bytes of names
// and values.
std::expected<MethodAndHeaders, FetchRefusal> fetch_method_and_headers(std::optional<std::string_view> method,
                                                                       FetchHeaders headers, bool has_body,
                                                                       FetchKind kind,
                                                                       const net::url::Url& upstream);

// The canonical body of the alias and the summary: the members of the body's JSON object (none when the body is
// absent, is not JSON to the strict reader, or is not an object; the last of repeated keys), every object's
// members in byte order of their keys, written compact. Counted first, then written into a buffer of exactly
// that size; empty when either fails.
net::http::WipingBytes build_upstream_body(std::optional<std::string_view> body);

// The upstream request of one fetch: the URL rules, the method and headers, the body, then "x-app-secret" with
// the API secret last. None when refused, the refusal already answered through `guard`.
std::optional<net::http::CloudRequest> build_fetch_request(const net::CloudEndpoints& endpoints, FetchRefusals& guard,
                                                const ipc::wire::TranslateFetchRequest& request);

}  // namespace desktop_core::bridge::http
