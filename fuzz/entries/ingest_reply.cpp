// The body of an ingest reply under one of the statuses that matter: a reply is accepted only under 2xx and
// rejected only under 400, never without a body or past 4096 bytes, never unless the body parses as one object;
// a byte order mark in front changes nothing, and the parse of a body over the cap fails.

#include <cstdint>
#include <optional>
#include <string>

#include "core/analytics/outbox/delivery.hpp"
#include "fuzz/entries.hpp"

namespace vq_fuzz {

namespace ob = desktop_core::analytics::outbox;

Broken ingest_reply(std::string_view input) {
  if (input.empty()) return std::nullopt;
  static constexpr std::uint16_t kStatuses[] = {200, 204, 299, 400, 404, 503, 199, 300};
  const std::uint16_t status = kStatuses[static_cast<std::uint8_t>(input[0]) % std::size(kStatuses)];
  const std::string_view body = input.substr(1);

  const auto parsed = ob::parse_ingest_reply(body);
  if (body.size() > ob::kReplyCap && parsed) return "a body over the cap parsed";
  const ob::IngestOutcome outcome = ob::classify_ingest_reply(status, body);
  if (ob::classify_ingest_reply(status, std::nullopt) != ob::IngestOutcome::retry) return "no body, yet settled";
  if (outcome == ob::IngestOutcome::retry) return std::nullopt;
  if (!parsed || parsed->if_object() == nullptr) return "settled by a body that is no object";
  if (outcome == ob::IngestOutcome::accepted && (status < 200 || status > 299)) return "accepted outside 2xx";
  if (outcome == ob::IngestOutcome::rejected && status != 400) return "rejected outside 400";
  if (body.size() + 3 <= ob::kReplyCap && !body.starts_with("\xEF\xBB\xBF")) {
    const std::string marked = "\xEF\xBB\xBF" + std::string(body);
    if (ob::classify_ingest_reply(status, marked) != outcome) return "a byte order mark changed the class";
  }
  return std::nullopt;
}

}  // namespace vq_fuzz
