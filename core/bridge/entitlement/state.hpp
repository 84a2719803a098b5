#pragma once

// The grant service's state and its steps. Every member is guarded by the service's one mutex: each step runs
// under it, never waits, and leaves whatever must follow the unlock (a cancel handle to fire, a request or a
// refresh to spawn) in an AfterUnlock for the service to carry out.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bridge/entitlement/grant.hpp"
#include "core/rt/cancel.hpp"
#include "core/rt/clock.hpp"
#include "core/rt/watch.hpp"

namespace desktop_core::bridge::entitlement {

// What a request's answer cell holds: nothing yet, then written once, with a grant or empty.
struct GrantAnswer {
  bool written = false;
  GrantRef grant;
  friend bool operator==(const GrantAnswer&, const GrantAnswer&) = default;
};

// Handed to the request task that a start made; the task owns it.
struct StartRecord {
  std::string key;
  rt::WatchSender<GrantAnswer> answer;
  rt::CancelToken derived;  // derived from the drain signal
  rt::CancelToken cancel;   // its child: the request's own
  std::uint64_t id = 0;
  std::uint64_t change = 0;
};

// Made when the refresh timer is armed; consumed by the refresh task.
struct RefreshTicket {
  std::uint64_t timer_id = 0;
  std::uint64_t change = 0;
  rt::CancelToken cancel;
  rt::Duration delay{};
};

// The work a step leaves for after the unlock, in this order: fire, then spawn.
struct AfterUnlock {
  std::vector<rt::CancelToken> fire;
  std::optional<StartRecord> start;
  std::optional<RefreshTicket> refresh;
};

struct EntitlementState {
  struct Cached {
    std::string key;
    GrantRef grant;
  };
  struct Failure {
    std::string key;
    rt::Instant retry_at;
    std::uint64_t change = 0;
  };
  struct InFlight {
    std::string key;
    rt::WatchReceiver<GrantAnswer> answer;
    rt::CancelToken cancel;
    std::uint64_t id = 0;
    std::uint64_t change = 0;
  };
  struct Attachment {
    std::uint64_t id = 0;
    bool present = false;
  };
  struct Timer {
    rt::CancelToken cancel;
    std::uint64_t id = 0;
  };

  std::optional<Cached> cached;
  std::optional<Failure> failure;
  std::optional<InFlight> in_flight;
  Attachment attachment;
  std::uint64_t change = 0;   // every attach and detach adds 1
  std::uint64_t tickets = 0;  // request, attachment and timer ids
  std::optional<Timer> refresh;
  GrantRef published;

  std::uint64_t next_ticket() { return ++tickets; }

  // Starts an attachment: a fresh id, the published grant and the failure record cleared, the counter moved, the
  // refresh timer cancelled. Answers the new counter value; the attachment's id is attachment.id.
  std::uint64_t attach(AfterUnlock& after);
  // Ends the attachment when `id` is the current one.
  void detach(std::uint64_t id, AfterUnlock& after);

  // Joins the in-flight request of this counter value and key while its channel is open, or starts one (the
  // replaced one's handle goes to `after.fire`, the start record to `after.start`). `drain` is the bridge scope's
  // drain signal, from which the new request's handle derives. Answers the channel to wait on.
  rt::WatchReceiver<GrantAnswer> join_or_start(std::uint64_t change_value, const std::string& key,
                                               const rt::CancelToken& drain, AfterUnlock& after);
  // Clears the in-flight request when it is `id`, and writes an empty answer.
  void finish_request(std::uint64_t id, rt::WatchSender<GrantAnswer>& answer);

  // Arms the refresh timer for the cached grant 900 s before it runs out, on both clocks; none when there is no
  // attachment, no grant, or no time left before that point.
  std::optional<RefreshTicket> schedule_refresh(std::uint64_t now_ms, rt::Instant now, AfterUnlock& after);
  void cancel_refresh_timer(AfterUnlock& after);
  void clear_timer_if_current(std::uint64_t timer_id);

  // Sets the published grant while an attachment is present.
  void publish_grant(const GrantRef& grant);

  // The cached grant for `key` with more than 300 s left on both clocks, or null.
  GrantRef fresh_for(const std::string& key, std::uint64_t now_ms, rt::Instant now) const;

  // Forgets the cached grant when its token is `token` (the whole length compared, without an early exit).
  void drop_grant_if_current(std::string_view token, AfterUnlock& after);
  // A copy of the published grant's token until 900000 ms past its expires-at; a grant past that is dropped.
  std::optional<util::secret::SecretBytes> published_grant(std::uint64_t now_ms);
};

}  // namespace desktop_core::bridge::entitlement
