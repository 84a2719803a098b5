/*
 * Decides whether a fetch asked for by the extension may go to the API host, and builds the
 * upstream request if so. build_fetch_request runs the steps in order: classify the URL, settle
 * method and headers, derive the address, build the body, add the secret. The kind found in the
 * first step steers the later ones: which methods are allowed, which headers are dropped and
 * whether the body is rewritten. A refusal is reported once through the guard and yields no
 * request.
 */
#include "core/bridge/http/fetch_rules.hpp"

#include <array>
#include <cstddef>

#include "core/bridge/frames/reply.hpp"
#include "core/bridge/http/cloud_headers.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"

namespace desktop_core::bridge::http {

namespace {

constexpr std::string_view kAliasPath = "/term-explanation";
constexpr std::string_view kSummaryPath = "/summary";
constexpr std::string_view kEndpointPath = "/v1/term-explanation";
// Eight decodings mean that up to nine forms of a path are compared, the given one included.
constexpr int kDecodeRounds = 8;

constexpr std::size_t kMaxUrlBytes = 8192;
constexpr std::size_t kMaxValueBytes = 16384;
// The header caps cover what the extension sends; the default content type and the secret are
// added on top.
constexpr std::size_t kMaxHeaders = 64;
constexpr std::size_t kMaxHeaderBytes = 65536;

// Headers the extension may not set: the port's and the connection's own, the secret, credentials, and
// "user-agent", since every request says "node".
constexpr std::array<std::string_view, 13> kReservedNames = {
    "te",         "host",          "expect",          "upgrade",        "trailer",
    "connection", "keep-alive",    "x-app-secret",    "authorization",  "content-length",
    "user-agent", "accept-encoding", "transfer-encoding"};

// ";" and what follows it cut from every segment, lower-cased, one "/" for each run, none at the end. ASCII
// lower-casing tells the same as full Unicode lower-casing here: the one other character whose lower case is
// ASCII, the Kelvin sign, becomes "k", which the endpoint's path does not hold.
std::string normalised(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  bool in_parameter = false;
  for (const char c : path) {
    // A slash ends a parameter, and runs are merged against the output, so
    // "/V1;a=1//term-explanation/" becomes "/v1/term-explanation". A path of slashes alone becomes
    // empty.
    if (c == '/') {
      in_parameter = false;
      if (out.empty() || out.back() != '/') out.push_back('/');
    } else if (c == ';') {
      in_parameter = true;
    } else if (!in_parameter) {
      out.push_back(c);
    }
  }
  while (!out.empty() && out.back() == '/') out.pop_back();
  return net::http::lower_ascii(out);
}

// ISO-8859-1 bytes of a UTF-8 text whose characters are all at most U+00FF and none of NUL, LF and CR.
std::optional<net::http::WipingBytes> latin1_bytes(std::string_view text) {
  net::http::WipingBytes out;
  // Each character gives one byte, so the output is never longer than the text.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    unsigned char byte = lead;
    if (lead >= 0x80) {
      // Two-byte forms of U+0080 to U+00FF only; anything above, or a broken form, is refused.
      if ((lead != 0xC2 && lead != 0xC3) || i + 1 == text.size()) return std::nullopt;
      // The test above made sure that this byte exists; moving i on keeps the loop from reading it
      // again as a lead.
      const auto next = static_cast<unsigned char>(text[++i]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      // For example C3 A9 gives 3 << 6 | 0x29, which is E9.
      byte = static_cast<unsigned char>(((lead & 0x1F) << 6) | (next & 0x3F));
    }
    if (byte == 0 || byte == '\n' || byte == '\r') return std::nullopt;
    out.push_back(byte);
  }
  return out;
}

// Expects a lower-cased name. A match means that the header is silently dropped, not that the
// request is refused. x-user-hash is dropped for term explanations only.
bool is_left_out(std::string_view name, FetchKind kind) {
  for (const std::string_view reserved : kReservedNames)
    if (name == reserved) return true;
  return name.starts_with("proxy-") || (kind == FetchKind::term_explanation && name == "x-user-hash");
}

}  // namespace

std::string_view display(UrlRefusal refusal) {
  switch (refusal) {
    case UrlRefusal::invalid_url: return "Invalid URL";
    case UrlRefusal::forbidden_host: return "Forbidden host";
    case UrlRefusal::forbidden_path: return "forbidden_path";
  }
  // Reached only by a value outside the enumerators.
  return "Invalid URL";
}

std::string_view display(FetchRefusal refusal) {
  switch (refusal) {
    case FetchRefusal::request_refused: return "request_refused";
    case FetchRefusal::request_too_large: return "request_too_large";
  }
  return "request_refused";
}

bool names_term_explanation(std::string_view path) {
  std::string form(path);
  for (int round = 0;; ++round) {
    // "/v1/term%252Dexplanation" does not match at first, becomes "%2D" after one decoding and "-"
    // after two, and matches in round 2. A form that is not UTF-8 is not compared but is still
    // decoded further.
    if (json::is_valid_utf8(form) && normalised(form) == kEndpointPath) return true;
    if (round == kDecodeRounds) return false;
    std::string next = net::url::percent_decode(form);
    // Decoding changed nothing, so further rounds would only repeat this one.
    if (next == form) return false;
    form = std::move(next);
  }
}

std::expected<FetchTarget, UrlRefusal> classify_fetch_url(const net::CloudEndpoints& endpoints, std::string_view url) {
  // No API host, no fetch: nothing else may stand in for it.
  if (endpoints.api_host.empty()) return std::unexpected(UrlRefusal::forbidden_host);
  auto parsed = net::url::parse(url);
  // The forms the reader leaves out (international and IPv6 hosts, other schemes' paths) are URLs, none of
  // them on the API host.
  if (!parsed) {
    return std::unexpected(parsed.error() == net::url::UrlError::invalid ? UrlRefusal::invalid_url
                                                                         : UrlRefusal::forbidden_host);
  }
  // The host is tested for presence before it is read, so the order of these conditions matters.
  if (parsed->scheme() != "https" || !parsed->host() || !endpoints.is_api_host(*parsed->host(), parsed->port())) {
    return std::unexpected(UrlRefusal::forbidden_host);
  }
  // Comes before the alias test. The alias lacks the "/v1" part, so it is not caught here.
  if (names_term_explanation(parsed->path())) return std::unexpected(UrlRefusal::forbidden_path);

  if (parsed->path() == kAliasPath) {
    // Built afresh from the configured host, so nothing of the given URL carries over, its query
    // and credentials included.
    auto endpoint = net::url::parse("https://" + endpoints.api_host_text() + std::string(kEndpointPath));
    if (!endpoint) return std::unexpected(UrlRefusal::forbidden_host);
    return FetchTarget{FetchKind::term_explanation, std::move(*endpoint)};
  }
  // An exact match: "/summary/" with a trailing slash is of kind other, and its body is then
  // passed on as it came.
  const FetchKind kind = parsed->path() == kSummaryPath ? FetchKind::summary : FetchKind::other;
  return FetchTarget{kind, std::move(*parsed)};
}

std::expected<MethodAndHeaders, FetchRefusal> fetch_method_and_headers(std::optional<std::string_view> method,
                                                                       FetchHeaders headers, bool has_body,
                                                                       FetchKind kind,
                                                                       const net::url::Url& upstream) {
  MethodAndHeaders out{"POST", {}};
  if (method) {
    const std::string folded = net::http::lower_ascii(*method);
    // GET needs a request without a body and of kind other. Without a method the request is a
    // POST, and names are compared without regard to case.
    if (folded == "get" && !has_body && kind == FetchKind::other) {
      out.method = "GET";
    } else if (folded != "post") {
      return std::unexpected(FetchRefusal::request_refused);
    }
  }
  if (!upstream.username().empty() || !upstream.password().empty()) {
    return std::unexpected(FetchRefusal::request_refused);
  }
  if (upstream.href().size() > kMaxUrlBytes) return std::unexpected(FetchRefusal::request_too_large);

  std::size_t total = 0;
  bool has_content_type = false;
  for (const auto& [given_name, given_value] : headers) {
    std::string name = net::http::lower_ascii(given_name);
    // Dropped before the checks below, so a reserved header with a bad value neither fails the
    // request nor counts toward the caps.
    if (is_left_out(name, kind)) continue;
    if (!net::http::is_token(name)) return std::unexpected(FetchRefusal::request_refused);
    std::optional<net::http::WipingBytes> value = latin1_bytes(given_value);
    if (!value) return std::unexpected(FetchRefusal::request_refused);
    net::http::WipingBytes bytes = std::move(*value);
    // Measured after the conversion, so a character that took two bytes in UTF-8 counts as one.
    if (bytes.size() > kMaxValueBytes) return std::unexpected(FetchRefusal::request_too_large);
    if (!is_header_value(bytes.view())) return std::unexpected(FetchRefusal::request_refused);
    // Tested before adding: 64 headers pass and the next one is refused.
    if (out.headers.size() == kMaxHeaders) return std::unexpected(FetchRefusal::request_too_large);
    // Names and values alone are counted: content-type with text/plain adds 12 + 10 = 22.
    total += name.size() + bytes.size();
    if (total > kMaxHeaderBytes) return std::unexpected(FetchRefusal::request_too_large);
    has_content_type = has_content_type || name == "content-type";
    out.headers.add(name, std::move(bytes));
  }
  // A content type given by the extension is kept; the default fills in only when there was none.
  if (!has_content_type) out.headers.add("content-type", "application/json");
  return out;
}

net::http::WipingBytes build_upstream_body(std::optional<std::string_view> body) {
  // Stays an empty object when the body is absent, does not parse or is not an object, so the
  // upstream then gets "{}".
  json::Value members{json::Object{}};
  if (body) {
    json::Options options;
    // Sorted keys and the last of repeated ones: {"b":1,"a":2,"b":3} goes out as {"a":2,"b":3}.
    options.order = json::MemberOrder::by_key;
    options.duplicates = json::Duplicates::keep_last;
    auto parsed = json::parse(*body, options);
    if (parsed && parsed->if_object()) members = std::move(*parsed);
  }
  // Counting first lets the buffer be made once at its final size. This counter starts at 0, since
  // here the JSON writer puts out the opening brace itself.
  frames::ByteCounter counter;
  if (!json::write_compact(members, counter)) return {};
  if (counter.count() > SIZE_MAX) return {};
  frames::SecretBuffer buffer(static_cast<std::size_t>(counter.count()));
  if (!json::write_compact(members, buffer)) return {};
  return std::move(buffer).take();
}

std::optional<net::http::CloudRequest> build_fetch_request(const net::CloudEndpoints& endpoints, FetchRefusals& guard,
                                                const ipc::wire::TranslateFetchRequest& request) {
  auto target = classify_fetch_url(endpoints, request.url);
  if (!target) {
    // The forbidden path has an answer of its own on the guard; the other URL refusals are plain
    // failures.
    if (target.error() == UrlRefusal::forbidden_path) {
      guard.answer_forbidden(display(target.error()));
    } else {
      guard.fail(display(target.error()));
    }
    return std::nullopt;
  }

  const FetchHeaders given = request.headers ? FetchHeaders(*request.headers) : FetchHeaders();
  auto method_and_headers = fetch_method_and_headers(request.method, given, request.body.has_value(),
                                                     target->kind, target->upstream);
  if (!method_and_headers) {
    guard.fail(display(method_and_headers.error()));
    return std::nullopt;
  }
  // The credentials were refused above, so the address always exists.
  std::optional<net::http::RequestUrl> url = net::http::request_url(target->upstream);
  if (!url) {
    guard.fail(display(FetchRefusal::request_refused));
    return std::nullopt;
  }

  net::http::CloudRequest out{std::move(method_and_headers->method), std::move(*url),
                              std::move(method_and_headers->headers), std::nullopt};
  // Term explanations and summaries get a rebuilt body even when the request had none. Other kinds
  // send the given bytes unparsed, or no body.
  if (target->kind != FetchKind::other) {
    out.body = build_upstream_body(request.body);
  } else if (request.body) {
    out.body = net::http::WipingBytes(*request.body);
  }
  // An x-app-secret sent by the extension was dropped with the reserved names, so this is the only
  // one in the request.
  out.headers.add("x-app-secret", net::http::WipingBytes(endpoints.api_secret.bytes()));
  return out;
}

}  // namespace desktop_core::bridge::http
