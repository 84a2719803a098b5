#pragma once

// The cloud call of one voice request: what each kind asks the API host (method, path, body, grant, answer reader
// and cap), one attempt against the request's deadline, and the kind's grant handling around it (the ticket's
// one retry after a refused grant, the catalogue's short grant wait, the preview never with a grant).
//
//   VoiceOutcome outcome = co_await request_voice(request, shared, deadline, token);

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/bridge/entitlement/service.hpp"
#include "core/net/endpoints.hpp"
#include "core/net/http/port.hpp"
#include "core/rt/cancel.hpp"
#include "core/rt/clock.hpp"
#include "core/util/service.hpp"

namespace desktop_core::bridge::voice {

namespace asio = boost::asio;

inline constexpr std::string_view kLogTarget = "desktop_core::bridge::voice";

// Fixed by the route a request came in on; the value is the pending set's kind byte.
enum class VoiceKind : std::uint8_t { ticket = 0, catalog = 1, preview = 2 };

// What a request's task is given.
struct VoiceRequest {
  VoiceKind kind = VoiceKind::ticket;
  std::string voice_id;       // preview only
  std::string_view language;  // preview only: the code table's own entry
};

// The services every attachment of the bridge shares. The entitlement service must be given.
struct VoiceShared {
  std::string device_id;  // the x-device-id header
  util::service::Service<net::http::HttpPort> http;
  std::shared_ptr<entitlement::EntitlementService> entitlement;
  std::shared_ptr<const net::CloudEndpoints> endpoints;  // the API host and its secret
  std::shared_ptr<rt::Clock> clock;
};

enum class GrantWait : std::uint8_t {
  until_deadline,  // acquire bounded by the request deadline
  one_second,      // acquire bounded by the earlier of the deadline and 1 s from the wait's start
  never,           // sent without a grant
};
enum class AnswerRead : std::uint8_t { secret, plain };

struct VoiceCall {
  std::string_view method;
  std::string_view path;
  GrantWait grant;
  AnswerRead read;
  std::size_t cap;  // bytes of a 200 answer's body
};

inline constexpr std::array<VoiceCall, 3> kVoiceCalls{{
    {"POST", "/voice/ticket", GrantWait::until_deadline, AnswerRead::secret, 262144},
    {"GET", "/voice/catalog", GrantWait::one_second, AnswerRead::plain, 262144},
    {"POST", "/voice/preview", GrantWait::never, AnswerRead::plain, 1125000},
}};
inline const VoiceCall& voice_call(VoiceKind kind) { return kVoiceCalls[static_cast<std::size_t>(kind)]; }

// The body cap of an answer other than 200.
inline constexpr std::size_t kErrorAnswerCap = 4096;
// Each attempt ends at the latest this long after it began.
inline constexpr rt::Duration kAttemptBound = std::chrono::seconds(5);
// A ticket refused for its grant is asked for again only with at least this much of the deadline left.
inline constexpr rt::Duration kRetryLeft = std::chrono::seconds(1);

// "https://" + the API host + `path`, checked by the URL reader; none without an API host or when the text does
// not read back as that same https address.
std::optional<net::http::RequestUrl> voice_url(const net::CloudEndpoints& endpoints, std::string_view path);

// {"voiceId":..,"language":..} in a wiping buffer that starts with room for 128 bytes; none when a text cannot
// be written as JSON.
std::optional<net::http::WipingBytes> preview_body(std::string_view voice_id, std::string_view language);

// The result of one attempt.
struct VoiceOutcome {
  enum class Kind : std::uint8_t { secret_body, plain_body, status_error, bad_response, network, deadline };
  Kind kind = Kind::network;
  net::http::WipingBytes body;          // secret_body (ticket) and plain_body
  bool audio = false;              // plain_body: the first Content-Type is "audio/..." in any case
  std::uint16_t status = 0;        // status_error
  std::optional<std::string> code;  // status_error: the host's code or "entitlement_..."
  bool entitlement = false;        // status_error: the grant sent was refused

  static VoiceOutcome of(Kind kind) {
    VoiceOutcome outcome;
    outcome.kind = kind;
    return outcome;
  }
};

// One attempt: nothing is sent when the attempt's deadline (the earlier of `deadline` and now plus 5 s) is not
// after now or the token fired; the body is wiped when the attempt ends.
asio::awaitable<VoiceOutcome> voice_exchange(const VoiceCall& call, std::optional<std::string_view> grant,
                                             const std::optional<net::http::WipingBytes>& body, rt::Instant deadline,
                                             const VoiceShared& shared, const rt::CancelToken& token);

// The kind's call with its grant handling. Every grant copy it holds is wiped when released.
asio::awaitable<VoiceOutcome> request_voice(const VoiceRequest& request, std::shared_ptr<const VoiceShared> shared,
                                            rt::Instant deadline, rt::CancelToken token);

}  // namespace desktop_core::bridge::voice
