#pragma once

// The intake of the extension's id requests (tts token, voice, translate fetch): the steps every such bridge
// takes, in this order, on the IPC reader's dispatch and without waiting:
//   1. an "id" text longer than 128 bytes is dropped before the parse (lines.over_long_id);
//   2. the parse, which must give the route's request kind (lines.invalid);
//   3. a link that is over, or a transport that is gone, drops it without a line;
//   4. the id goes into the pending set, keyed by the route's kind when it has one (lines.duplicate);
//   5. the deadline: now plus the bridge's allowance.
// take_in does these; admit then takes an in-flight slot (lines.too_many, the id free again at once), makes the
// request's token a child of the link's end token, builds its ReplySlot and spawns the task as a link task.
// A bridge with a path of its own after step 5 (translate's refusal backlog) uses take_in alone.
//
//   auto taken = intake::take_in<ipc::wire::TtsTokenRequest>(message, rules, *clock, *at.link, at.transport,
//                                                         at.pending);
//   if (taken) intake::admit(std::move(*taken), *at.in_flight, rules, form, at.link, clock, make_task);

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/bridge/bridges/transport_link.hpp"
#include "core/bridge/intake/reply_slot.hpp"
#include "core/bridge/intake/throttled_line.hpp"
#include "core/bridge/pending_requests.hpp"
#include "core/bridge/slot_pool.hpp"
#include "core/ipc/transport.hpp"
#include "core/ipc/wire/request.hpp"
#include "core/json/value.hpp"
#include "core/rt/cancel.hpp"
#include "core/rt/clock.hpp"

namespace desktop_core::bridge::intake {

namespace asio = boost::asio;

inline constexpr std::size_t kMaxIdBytes = 128;

// One bridge's intake lines; the bridge keeps them for the life of the program (a static in practice).
struct IntakeLines {
  ThrottledLine over_long_id;
  ThrottledLine invalid;
  ThrottledLine duplicate;
  ThrottledLine too_many;
};

struct IntakeRules {
  IntakeLines* lines = nullptr;
  rt::Duration allowance{};                            // the deadline counts from the intake
  std::uint16_t pending_kind = PendingEntry::kNoKind;  // voice: the request kind, so one id may be pending per kind
};

// A request past step 5: parsed, on a live link, its id pending.
template <class Request>
struct TakenRequest {
  Request request;
  rt::Instant deadline;
  std::shared_ptr<ipc::transport::Transport> transport;
  PendingId entry;
};

// True when the message's "id" is a text over 128 bytes.
bool has_over_long_id(const json::Value& message);

// Steps 1 and 2 without the type: the parsed request, or none (its line written).
std::optional<ipc::wire::BridgeRequest> parse_checked(const json::Value& message, IntakeLines& lines,
                                                   const rt::Clock& clock);

// Step 4: the id pending under `kind`, or none (the duplicate line written).
std::optional<PendingId> insert_pending(PendingRequests& pending, std::uint16_t kind, std::string_view id,
                                        IntakeLines& lines, const rt::Clock& clock);

template <class Request>
std::optional<TakenRequest<Request>> take_in(const json::Value& message, const IntakeRules& rules,
                                             const rt::Clock& clock, const bridges::TransportLink& link,
                                             const std::weak_ptr<ipc::transport::Transport>& transport,
                                             PendingRequests& pending) {
  std::optional<ipc::wire::BridgeRequest> parsed = parse_checked(message, *rules.lines, clock);
  if (!parsed) return std::nullopt;
  Request* request = std::get_if<Request>(&*parsed);
  if (request == nullptr) {
    rules.lines->invalid.warn(clock);
    return std::nullopt;
  }
  if (link.is_over()) return std::nullopt;
  std::shared_ptr<ipc::transport::Transport> strong = transport.lock();
  if (!strong) return std::nullopt;
  std::optional<PendingId> entry = insert_pending(pending, rules.pending_kind, request->id, *rules.lines, clock);
  if (!entry) return std::nullopt;
  // Read once the request is kept, so that a dropped one costs no clock read of its own; nothing waits between.
  const rt::Instant deadline = rt::saturating_add(clock.now(), rules.allowance);
  return TakenRequest<Request>{std::move(*request), deadline, std::move(strong), std::move(*entry)};
}

// An in-flight slot of `pool`, or none (the too-many line written and `entry` given back at once).
std::optional<PoolSlot> take_slot(SlotPool& pool, PendingId& entry, IntakeLines& lines, const rt::Clock& clock);

// Steps 6 to 8: `make_task(request, deadline, slot, token)` gives the task's awaitable<void>; it runs as a link
// task, or is dropped unstarted (with its slot) when the link is over by then.
template <class Request, class MakeTask>
void admit(TakenRequest<Request> taken, const std::shared_ptr<SlotPool>& in_flight, const IntakeRules& rules,
           const ReplyForm& form, const std::shared_ptr<const bridges::TransportLink>& link,
           const std::shared_ptr<const rt::Clock>& clock, MakeTask&& make_task) {
  std::optional<PoolSlot> permit = take_slot(*in_flight, taken.entry, *rules.lines, *clock);
  if (!permit) return;
  rt::CancelToken token = link->end_token().child();
  ReplySlot slot(std::move(taken.transport), link, std::move(taken.entry), std::move(*permit), form, clock);
  asio::awaitable<void> task = std::forward<MakeTask>(make_task)(std::move(taken.request), taken.deadline,
                                                                 std::move(slot), std::move(token));
  link->spawn_task(std::move(task));
}

}  // namespace desktop_core::bridge::intake
