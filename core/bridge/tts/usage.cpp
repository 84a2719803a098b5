// The tts-usage reports: each valid frame is one POST "/tts-usage" {"chars":N}, never answered, at most 4 at a
// time across every link, run as a bridge service that only the exit's cut stops.

#include <charconv>
#include <cmath>
#include <utility>

#include "core/bridge/http/cloud_headers.hpp"
#include "core/bridge/log_throttle.hpp"
#include "core/bridge/tts/tts_bridge.hpp"
#include "core/ipc/wire/request.hpp"
#include "core/log/log.hpp"

namespace desktop_core::bridge::tts {

namespace {

inline constexpr rt::Duration kReportAllowance = std::chrono::seconds(15);
inline constexpr double kMaxChars = 50000;

// The chars rule: a whole number from 1 to 50000.
std::optional<std::uint64_t> usable_chars(double chars) {
  if (!std::isfinite(chars) || chars < 1 || chars > kMaxChars || std::trunc(chars) != chars) return std::nullopt;
  return static_cast<std::uint64_t>(chars);
}

// {"chars":N} in one formatting step.
net::http::WipingBytes usage_body(std::uint64_t chars) {
  char text[32] = R"({"chars":)";
  constexpr std::size_t kHead = 9;
  auto [end, ec] = std::to_chars(text + kHead, text + sizeof text - 1, chars);
  *end++ = '}';
  return net::http::WipingBytes(std::string_view(text, static_cast<std::size_t>(end - text)));
}

}  // namespace

void TtsBridge::on_usage(const std::shared_ptr<const TtsShared>& shared, const scope::BridgeScope& scope,
                         const std::shared_ptr<SlotPool>& usage_slots, const json::Value& message) {
  auto parsed = ipc::wire::parse_bridge_request(message);
  const ipc::wire::TtsUsage* usage = parsed ? std::get_if<ipc::wire::TtsUsage>(&*parsed) : nullptr;
  if (usage == nullptr) {
    VQ_WARN_THROTTLED(*shared->clock, kLogTarget, "invalid tts-usage dropped");
    return;
  }
  const std::optional<std::uint64_t> chars = usable_chars(usage->chars);
  if (!chars) {
    VQ_WARN_THROTTLED(*shared->clock, kLogTarget, "dropping invalid tts-usage.chars");
    return;
  }
  const rt::Instant deadline = rt::saturating_add(shared->clock->now(), kReportAllowance);
  std::optional<PoolSlot> permit = usage_slots->try_take();
  if (!permit) {
    VQ_WARN_THROTTLED(*shared->clock, kLogTarget, "tts-usage dropped: too many in flight");
    return;
  }
  UsageReport report{shared->entitlement->published_grant(), deadline, shared, std::move(*permit), *chars};
  // Refused while the bridges drain: dropped unstarted, its slot given back and its grant copy wiped.
  (void)scope.spawn_service(report_usage(std::move(report)), scope::StopChoice::cut_only);
}

asio::awaitable<void> report_usage(UsageReport report) {
  const TtsShared& shared = *report.shared;
  const std::optional<std::string_view> grant =
      report.grant ? std::optional<std::string_view>(report.grant->view()) : std::nullopt;
  std::optional<net::http::HeaderMap> headers = http::cloud_headers(*shared.endpoints, shared.device_id, grant);
  std::optional<net::http::RequestUrl> url = tts_url(*shared.endpoints, kUsagePath);
  if (!headers || !url) {
    VQ_WARN_THROTTLED(*shared.clock, kLogTarget, "tts-usage request errored", {"class", "network"});
    co_return;
  }
  report.grant.reset();  // the header map holds it now
  net::http::CloudRequest request{"POST", std::move(*url), std::move(*headers), usage_body(report.chars)};
  // Made before the co_await: g++ 12 destroys a temporary argument inside a co_await expression twice.
  auto sending = shared.http->send(std::move(request), net::http::RequestBounds{rt::CancelToken(), report.deadline,
                                                                           shared.clock});
  auto sent = co_await std::move(sending);
  if (!sent) {
    VQ_WARN_THROTTLED(*shared.clock, kLogTarget, "tts-usage request errored",
                      {"class", net::http::display(sent.error())});
    co_return;
  }
  const std::uint16_t status = sent->status;
  sent->body.reset();  // released unread
  if (status < 200 || status > 299) {
    VQ_WARN_THROTTLED(*shared.clock, kLogTarget, "tts-usage request failed", {"status", status});
  }
}

}  // namespace desktop_core::bridge::tts
