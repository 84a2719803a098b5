// The translate fetch's request rules: which URLs reach the API host and in what form, the method and header
// rules with their limits, the canonical body, and the assembled upstream request.

#include "core/bridge/http/fetch_rules.hpp"

#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/case_names.hpp"

namespace {

namespace net = desktop_core::net;
namespace bridge = desktop_core::bridge;
namespace http = desktop_core::bridge::http;
namespace wire = desktop_core::ipc::wire;
using Pairs = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view kSecret = "0f3c2a1e-8b7d-4c6e-9a5f-1d2e3f4a5b6c";
const std::string kApi = "https://api.example.test";

// The defaults match kApi, which names no port and so means 443. Tests pass another port, or an
// empty host for a configuration with no API host set.
net::CloudEndpoints endpoints(std::string host = "api.example.test", std::uint16_t port = 443) {
  net::CloudEndpoints e;
  e.api_host = std::move(host);
  e.api_port = port;
  e.api_secret = desktop_core::util::secret::SecretBytes(kSecret);
  return e;
}

// The guard's two answers, as "fail <code>" and "403 <reason>".
struct RecordedRefusals : http::FetchRefusals {
  // Keeps the refusals in call order, so that a second answer to one request can be noticed.
  std::vector<std::string> calls;
  // Copies the text, because a view need not stay valid after the call.
  void fail(std::string_view code) override { calls.push_back("fail " + std::string(code)); }
  void answer_forbidden(std::string_view reason) override { calls.push_back("403 " + std::string(reason)); }
};

// What one call produced: the built request or the recorded refusal.
struct Outcome {
  std::optional<net::http::CloudRequest> request;
  std::vector<std::string> calls;
};

// Runs the builder with a fresh guard and checks the rule below for each test that goes through
// here. An argument left out stays unset, which the builder treats differently from an empty
// string in the method and, on some paths, in the body.
Outcome fetch(const net::CloudEndpoints& e, std::string url, std::optional<std::string> method = std::nullopt,
              std::optional<Pairs> headers = std::nullopt, std::optional<std::string> body = std::nullopt) {
  RecordedRefusals guard;
  const wire::TranslateFetchRequest request{"id-1", std::move(url), std::move(method), std::move(headers),
                                                      std::move(body)};
  auto built = http::build_fetch_request(e, guard, request);
  // A request is either built or refused through the guard, never both, and answered once.
  EXPECT_NE(built.has_value(), !guard.calls.empty());
  EXPECT_LE(guard.calls.size(), 1u);
  // The guard's calls are moved out only now, after both checks have read them.
  return {std::move(built), std::move(guard.calls)};
}
// The same call against the default endpoints, for tests that do not vary the host or port.
Outcome fetch(std::string url, std::optional<std::string> method = std::nullopt,
              std::optional<Pairs> headers = std::nullopt, std::optional<std::string> body = std::nullopt) {
  return fetch(endpoints(), std::move(url), std::move(method), std::move(headers), std::move(body));
}

// The one refusal, or the method and URL of what goes up.
std::string summary(const Outcome& o) {
  // "nothing" matches no expected text, so a request that was neither built nor refused fails its
  // test visibly.
  if (!o.request) return o.calls.empty() ? "nothing" : o.calls.front();
  return o.request->method + " " + o.request->url.text();
}

// Values are taken as raw bytes, which matters for the tests that send bytes outside ASCII.
Pairs entries(const net::http::HeaderMap& map) {
  Pairs out;
  for (const net::http::Header& h : map.entries()) out.emplace_back(h.name, std::string(h.value.view()));
  return out;
}

// A URL and the summary it must give: method and final URL when it goes up, otherwise the refusal.
struct UrlCase {
  std::string url;
  std::string expected;
};
// Found by gtest through the type's namespace. Without it, gtest would fall back to dumping the
// struct's bytes.
void PrintTo(const UrlCase& c, std::ostream* os) { *os << vq_test::quoted(c.url); }

// Needs no state of its own; TEST_P requires a fixture class that carries the parameter.
class FetchUrl : public testing::TestWithParam<UrlCase> {};

TEST_P(FetchUrl, ReachesOnlyTheApiHostAndNeverTheEndpointItself) {
  EXPECT_EQ(summary(fetch(GetParam().url)), GetParam().expected);
}

// Decoding removes one layer of percent encoding a round: %252D becomes %2D and then a hyphen, two
// rounds. Seven pairs of 25 before 2D need eight rounds and are still caught, while eight pairs
// need nine and go up unchanged. The forbidden path is also recognised through case, doubled or
// trailing slashes, backslashes, dot segments and ;parameters. The alias /term-explanation gets no
// such tolerance: with other case or a trailing slash it is an ordinary path.
INSTANTIATE_TEST_SUITE_P(
    Table, FetchUrl,
    testing::Values(
        // The host: https, the API host byte for byte, the default port.
        UrlCase{kApi + ":443/summary", "POST " + kApi + "/summary"},
        UrlCase{"HTTPS://API.Example.TEST/x", "POST " + kApi + "/x"},
        UrlCase{kApi + ":8443/summary", "fail Forbidden host"},
        UrlCase{"http://api.example.test/summary", "fail Forbidden host"},
        UrlCase{"wss://api.example.test/summary", "fail Forbidden host"},
        UrlCase{"https://other.example.test/summary", "fail Forbidden host"},
        UrlCase{"https://api.example.test./summary", "fail Forbidden host"},
        UrlCase{"https://\xc3\xa9pi.example.test/summary", "fail Forbidden host"},
        UrlCase{"https://api.example.tes\xe2\x84\xaa/summary", "fail Forbidden host"},
        UrlCase{"https://api.example.te%C5%9Ft/summary", "fail Forbidden host"},
        UrlCase{"https://[::1]/summary", "fail Forbidden host"},
        UrlCase{"mailto:a@api.example.test", "fail Forbidden host"},
        UrlCase{"api.example.test/summary", "fail Invalid URL"},
        UrlCase{"https://api.example.test:99999/", "fail Invalid URL"},
        UrlCase{"https://api example.test/", "fail Invalid URL"},
        // The endpoint's path in any form answers as the API host's 403.
        UrlCase{kApi + "/v1/term-explanation", "403 forbidden_path"},
        UrlCase{kApi + "/V1//Term-Explanation/", "403 forbidden_path"},
        UrlCase{kApi + "/v1/term%2Dexplanation", "403 forbidden_path"},
        UrlCase{kApi + "/v1/term-explanation%2F", "403 forbidden_path"},
        UrlCase{kApi + "/v1/x/../term-explanation", "403 forbidden_path"},
        UrlCase{kApi + "/v1/x/%2e%2E/term-explanation", "403 forbidden_path"},
        UrlCase{kApi + "\\v1\\term-explanation?a=1#f", "403 forbidden_path"},
        UrlCase{kApi + "/v1/term%252Dexplanation", "403 forbidden_path"},
        UrlCase{kApi + "/v1/term-explanation;x=1", "403 forbidden_path"},
        UrlCase{kApi + "/v1;p/term-explanation", "403 forbidden_path"},
        UrlCase{kApi + "/v1%2F;p%2Fterm-explanation", "403 forbidden_path"},
        UrlCase{kApi + "/%76%31/%74erm-explanation", "403 forbidden_path"},
        // Eight rounds of decoding are tried, not nine.
        UrlCase{kApi + "/v1/term%25252525252525" "2Dexplanation", "403 forbidden_path"},
        UrlCase{kApi + "/v1/term%2525252525252525" "2Dexplanation",
                "POST " + kApi + "/v1/term%2525252525252525" "2Dexplanation"},
        // A decoded form that is not UTF-8 is not tested.
        UrlCase{kApi + "/v1/term-explanation%FF", "POST " + kApi + "/v1/term-explanation%FF"},
        // The alias goes up as the endpoint, without query or fragment; the kinds are exact.
        UrlCase{kApi + "/term-explanation?lang=de#top", "POST " + kApi + "/v1/term-explanation"},
        UrlCase{"https://u:p@api.example.test/term-explanation", "POST " + kApi + "/v1/term-explanation"},
        UrlCase{kApi + "/Term-Explanation", "POST " + kApi + "/Term-Explanation"},
        UrlCase{kApi + "/term-explanation/", "POST " + kApi + "/term-explanation/"},
        UrlCase{kApi + "/v1/term-explanations", "POST " + kApi + "/v1/term-explanations"},
        UrlCase{kApi + "/summary?x=%41#f", "POST " + kApi + "/summary?x=%41"},
        UrlCase{kApi + "/a b/\xc3\xa9?q=1", "POST " + kApi + "/a%20b/%C3%A9?q=1"}),
    [](const testing::TestParamInfo<UrlCase>& info) { return vq_test::row_name(info.index, info.param.url); });

// The allowed port is the configured one, and it is kept when the alias is rewritten.
TEST(FetchUrl, TheApiHostsOwnPortIsTheOneAllowedAndNoHostSetAllowsNothing) {
  const auto loopback = endpoints("api.example.test", 8443);
  EXPECT_EQ(summary(fetch(loopback, kApi + ":8443/term-explanation")), "POST " + kApi + ":8443/v1/term-explanation");
  // This URL names no port and so means 443, which is refused once the host is set to 8443.
  EXPECT_EQ(summary(fetch(loopback, kApi + "/summary")), "fail Forbidden host");

  // Even text that is no URL answers Forbidden host, not Invalid URL, so the missing host is
  // decided before the URL's form.
  for (const char* url : {"https://api.example.test/summary", "https:///", "not a URL"})
    EXPECT_EQ(summary(fetch(endpoints(""), url)), "fail Forbidden host") << url;
}

// The fragment does not count towards the kind, but a trailing slash does: /summary#x is the
// summary, /summary/ is not.
TEST(FetchUrl, ClassifiesEachKind) {
  const struct {
    std::string url;
    http::FetchKind kind;
  } cases[] = {{kApi + "/term-explanation", http::FetchKind::term_explanation},
               {kApi + "/summary#x", http::FetchKind::summary},
               {kApi + "/summary/", http::FetchKind::other},
               {kApi + "/", http::FetchKind::other}};
  for (const auto& c : cases) {
    const auto target = http::classify_fetch_url(endpoints(), c.url);
    // The target is read next, so a refused URL must end the test here.
    ASSERT_TRUE(target) << c.url;
    EXPECT_EQ(target->kind, c.kind) << c.url;
  }
}

// An unset method means POST, but an empty one is refused. Case is ignored, while a trailing space
// is not trimmed. A GET is refused as soon as a body is set, even an empty one, and on /summary
// and the alias it is refused without a body too.
TEST(FetchMethod, GetOnlyWithoutABodyOnOtherPathsAndPostOtherwise) {
  const struct {
    std::optional<std::string> method;
    std::optional<std::string> body;
    std::string path;
    std::string expected;
  } cases[] = {
      {std::nullopt, std::nullopt, "/x", "POST " + kApi + "/x"},
      {"post", std::nullopt, "/x", "POST " + kApi + "/x"},
      {"Post", "{}", "/summary", "POST " + kApi + "/summary"},
      {"GET", std::nullopt, "/x", "GET " + kApi + "/x"},
      {"gEt", std::nullopt, "/x?q=1", "GET " + kApi + "/x?q=1"},
      {"GET", "x", "/x", "fail request_refused"},
      {"GET", "", "/x", "fail request_refused"},
      {"GET", std::nullopt, "/summary", "fail request_refused"},
      {"get", std::nullopt, "/term-explanation", "fail request_refused"},
      {"PUT", std::nullopt, "/x", "fail request_refused"},
      {"", std::nullopt, "/x", "fail request_refused"},
      {"post ", std::nullopt, "/x", "fail request_refused"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(summary(fetch(kApi + c.path, c.method, std::nullopt, c.body)), c.expected)
        << c.method.value_or("none") << " " << c.path;
  }
}

// Credentials are refused on these paths, although the URL table shows the alias accepting them,
// since its rewritten URL leaves them out. A user name or a password alone is enough for the
// refusal.
TEST(FetchMethod, RefusesCredentialsAndUrlsPastTheirLength) {
  const std::string base = kApi + "/x";
  // The base is 26 characters, so 8166 more make a URL of exactly 8192, the longest accepted. The
  // query counts towards the length as well.
  const std::string at_limit = base + std::string(8192 - base.size(), 'a');
  const struct {
    std::string url;
    std::string expected;
  } cases[] = {
      {"https://me@api.example.test/summary", "fail request_refused"},
      {"https://:pw@api.example.test/x", "fail request_refused"},
      {at_limit, "POST " + at_limit},
      {at_limit + "a", "fail request_too_large"},
      {base + "?" + std::string(8192, 'q'), "fail request_too_large"},
  };
  // Prints the URL's length, since thousands of repeated letters would bury the message.
  for (const auto& c : cases) EXPECT_EQ(summary(fetch(c.url)), c.expected) << c.url.size();
}

// The headers that go up for the extension's headers on `path`, or the refusal.
std::variant<Pairs, std::string> sent_headers(Pairs given, std::string path = "/summary",
                                              std::optional<std::string> method = std::nullopt) {
  // The result is a variant, so a refusal cannot be mistaken for an empty list of headers.
  const Outcome o = fetch(kApi + path, std::move(method), std::move(given));
  if (!o.request) return summary(o);
  return entries(o.request->headers);
}

// The two headers the builder adds itself. They follow the kept ones, with the content type first
// and the secret last.
const std::pair<std::string, std::string> kJson{"content-type", "application/json"};
const std::pair<std::string, std::string> kAppSecret{"x-app-secret", std::string(kSecret)};

// Names are matched without regard to case, and anything starting with proxy- is reserved, as the
// made-up Proxy-X shows. The caller's own X-App-Secret is dropped, so only the configured secret
// goes up.
TEST(FetchHeaders, ReservedNamesAreLeftOutAndTheSecretGoesLastOnce) {
  const Pairs reserved = {{"Accept-Encoding", "gzip"}, {"Authorization", "Bearer t"}, {"Connection", "close"},
                          {"Content-Length", "9"},     {"Expect", "100-continue"},    {"Host", "evil.test"},
                          {"Keep-Alive", "1"},         {"Proxy-Authorization", "p"},  {"Proxy-X", "p"},
                          {"TE", "trailers"},          {"Trailer", "x"},              {"Transfer-Encoding", "chunked"},
                          {"Upgrade", "h2c"},          {"User-Agent", "extension"},   {"X-App-Secret", "mine"}};
  EXPECT_EQ(sent_headers(reserved), (std::variant<Pairs, std::string>(Pairs{kJson, kAppSecret})));

  // x-user-hash is dropped for the alias alone.
  EXPECT_EQ(sent_headers({{"X-User-Hash", "h"}}, "/term-explanation"),
            (std::variant<Pairs, std::string>(Pairs{kJson, kAppSecret})));
  // The kept name goes up in lower case, ahead of the added headers.
  EXPECT_EQ(sent_headers({{"X-User-Hash", "h"}}, "/summary"),
            (std::variant<Pairs, std::string>(Pairs{{"x-user-hash", "h"}, kJson, kAppSecret})));
}

TEST(FetchHeaders, KeepsOrderAndRepeatsAndAddsJsonOnlyWhenNoContentTypeWasKept) {
  // A kept content type stays in its place and stops the JSON one from being added. X-A and x-a
  // become the same name but remain two headers, in the order given.
  EXPECT_EQ(sent_headers({{"Content-Type", "text/plain"}, {"X-A", "1"}, {"x-a", "2"}}),
            (std::variant<Pairs, std::string>(Pairs{{"content-type", "text/plain"}, {"x-a", "1"}, {"x-a", "2"},
                                                    kAppSecret})));
  // The JSON content type is added even to a GET, which has no body.
  EXPECT_EQ(sent_headers({}, "/x", "GET"), (std::variant<Pairs, std::string>(Pairs{kJson, kAppSecret})));
}

// Characters up to U+00FF are sent as one byte each, so the UTF-8 pair C3 A9 goes up as E9. The
// euro sign and the emoji lie above that and are refused, as are control characters other than
// tab.
TEST(FetchHeaders, NamesAreTokensAndValuesOneByteACharacter) {
  // The literals with \x01 and \x7f are split before the b, because b is a hex digit and would
  // otherwise be read as part of the escape.
  const struct {
    std::string name;
    std::string value;
    std::string expected;  // the value's bytes as sent, or the refusal
  } cases[] = {
      {"X-V", "caf\xc3\xa9", "caf\xe9"},
      {"X-V", "\xc3\xbf\xc2\x80 \t!~", "\xff\x80 \t!~"},
      {"X-V", "", ""},
      {"x-!#$%&'*+-.^_`|~9", "v", "v"},
      {"X-V", "\xe2\x82\xac", "fail request_refused"},
      {"X-V", "\xf0\x9f\x98\x80", "fail request_refused"},
      {"X-V", std::string("a\0b", 3), "fail request_refused"},
      {"X-V", "a\nb", "fail request_refused"},
      {"X-V", "a\rb", "fail request_refused"},
      {"X-V", "a\x01" "b", "fail request_refused"},
      {"X-V", "a\x7f" "b", "fail request_refused"},
      {"X V", "v", "fail request_refused"},
      {"", "v", "fail request_refused"},
      {"x:v", "v", "fail request_refused"},
      {"X-\xc3\xa9", "v", "fail request_refused"},
  };
  for (const auto& c : cases) {
    const auto sent = sent_headers({{c.name, c.value}});
    // The prefix "fail " marks a refusal, so no value in the table that is meant to be sent may
    // begin with it.
    const std::variant<Pairs, std::string> expected =
        c.expected.starts_with("fail ") ? std::variant<Pairs, std::string>(c.expected)
                                        : Pairs{{net::http::lower_ascii(c.name), c.expected}, kJson, kAppSecret};
    EXPECT_EQ(sent, expected) << testing::PrintToString(c.name) << " " << testing::PrintToString(c.value);
  }
}

TEST(FetchHeaders, LimitsCountOnlyTheKeptHeaders) {
  // Starting the numbers at 1000 gives distinct names of equal length, so the count of headers is
  // the only thing that varies.
  const auto numbered = [](int from, int count, std::string prefix) {
    Pairs out;
    for (int i = from; i < from + count; ++i) out.emplace_back(prefix + std::to_string(1000 + i), "v");
    return out;
  };
  // The number after "sent" includes the JSON content type and the secret, so 64 kept headers read
  // as 66.
  const auto outcome = [](const Pairs& given) {
    const auto sent = sent_headers(given);
    return std::holds_alternative<Pairs>(sent) ? "sent " + std::to_string(std::get<Pairs>(sent).size())
                                               : std::get<std::string>(sent);
  };
  // 64 headers to keep, followed by 10 with a proxy- name and 2 other reserved ones. All 76 may be
  // given, because the limit of 64 is applied after the reserved names are dropped.
  Pairs with_left_out = numbered(0, 64, "x-");
  for (const Pairs& more : {numbered(0, 10, "proxy-"), Pairs{{"host", "h"}, {"user-agent", "u"}}})
    with_left_out.insert(with_left_out.end(), more.begin(), more.end());
  Pairs sixty_five_with_left_out = with_left_out;
  // The new header comes last, so the count must go on correctly past the twelve that were left
  // out.
  sixty_five_with_left_out.emplace_back("x-last", "v");

  const std::string v16384(16384, 'v');
  // U+00E9 is two bytes in UTF-8 but one as sent, which shows that the value limit measures the
  // bytes that go up.
  const auto e_acute = [](int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += "\xc3\xa9";
    return out;
  };
  // For the total, a three-byte name and 16381 bytes of value make 16384, and four of these make
  // exactly 65536. The last row lengthens one value by a byte and is refused. The added content
  // type and secret are not counted, or the 65536 row would fail as well.
  const struct {
    const char* what;
    Pairs given;
    std::string expected;
  } cases[] = {
      {"64 kept", numbered(0, 64, "x-"), "sent 66"},
      {"65 kept", numbered(0, 65, "x-"), "fail request_too_large"},
      {"64 kept and 12 left out", with_left_out, "sent 66"},
      {"65 kept and 12 left out", sixty_five_with_left_out, "fail request_too_large"},
      {"a value of 16384 bytes", {{"x-v", v16384}}, "sent 3"},
      {"a value of 16385 bytes", {{"x-v", v16384 + "v"}}, "fail request_too_large"},
      {"16384 characters U+00E9, 32768 bytes of UTF-8", {{"x-v", e_acute(16384)}}, "sent 3"},
      {"16385 characters U+00E9", {{"x-v", e_acute(16385)}}, "fail request_too_large"},
      {"names and values of 65536 bytes",
       {{"x-a", v16384.substr(3)}, {"x-b", v16384.substr(3)}, {"x-c", v16384.substr(3)}, {"x-d", v16384.substr(3)}},
       "sent 6"},
      {"names and values of 65537 bytes",
       {{"x-a", v16384.substr(3)}, {"x-b", v16384.substr(3)}, {"x-c", v16384.substr(3)}, {"x-d", v16384.substr(2)}},
       "fail request_too_large"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.given), c.expected) << c.what;
}

// Canonical form means sorted keys at every depth, no spaces, the last of two equal keys, and
// unescaped text where JSON allows it. An integer stays one, but 1E2 becomes 100.0 and -0 becomes
// -0.0. Anything that does not parse to an object is sent as {}, including a number too large for
// a double, a lone surrogate and 200 nested arrays.
TEST(FetchBody, TheAliasAndTheSummarySendTheCanonicalObjectOtherPathsTheTextItself) {
  const struct {
    std::string path;
    std::optional<std::string> body;
    std::optional<std::string> sent;
  } cases[] = {
      {"/summary", R"({"b":1,"a":{"d":1,"c":2}})", R"({"a":{"c":2,"d":1},"b":1})"},
      {"/term-explanation", " {\"ab\" : [ {\"y\":1,\"x\":null} ], \"a\":true}\n", R"({"a":true,"ab":[{"x":null,"y":1}]})"},
      {"/summary", R"({"a":1,"a":2})", R"({"a":2})"},
      {"/summary", R"({"k":"\u00e9\n\/","n":-0,"f":1.50,"e":1E2})", "{\"e\":100.0,\"f\":1.5,\"k\":\"\xc3\xa9\\n/\",\"n\":-0.0}"},
      {"/summary", "[1]", "{}"},
      {"/summary", R"("text")", "{}"},
      {"/summary", "", "{}"},
      {"/summary", "{", "{}"},
      {"/summary", R"({"a":1e400})", "{}"},
      {"/summary", R"({"a":"\ud800"})", "{}"},
      {"/summary", "{\"a\":" + std::string(200, '[') + std::string(200, ']') + "}", "{}"},
      {"/summary", std::nullopt, "{}"},
      {"/term-explanation", std::nullopt, "{}"},
      {"/x", " {\"b\":1, \"a\":2} ", " {\"b\":1, \"a\":2} "},
      {"/x", "", ""},
      {"/x", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const Outcome o = fetch(kApi + c.path, std::nullopt, std::nullopt, c.body);
    ASSERT_TRUE(o.request) << c.path << " " << summary(o);
    // Keeps an absent body apart from an empty one: on /x, an unset body stays unset and an empty
    // text stays an empty text.
    const std::optional<std::string> sent =
        o.request->body ? std::optional<std::string>(o.request->body->view()) : std::nullopt;
    EXPECT_EQ(sent, c.sent) << c.path << " " << testing::PrintToString(c.body);
  }
}

// Calls the body builder directly, because the exact capacity is a property of its buffer. The
// input has its keys out of order, so the size must hold for the rewritten text.
TEST(FetchBody, IsWrittenIntoABufferOfExactlyItsSize) {
  const auto body = http::build_upstream_body(R"({"z":[1,2,3],"y":{"x":"w"}})");
  EXPECT_EQ(body.view(), R"({"y":{"x":"w"},"z":[1,2,3]})");
  EXPECT_EQ(body.capacity(), body.size());
}

}  // namespace
