#pragma once

// The translate bridge of one attached transport: the intake of translate-fetch-request and
// translate-fetch-abort, with 16 fetches in flight and a backlog of 32 refusals, each held until the writer has
// written its last message. Both handlers run on the IPC reader's dispatch and never wait.
//
//   TranslateBridge::attach(services, link, transport);   // both routes; the set then queues the ready message

#include <memory>
#include <string_view>

#include "core/bridge/bridges/bridges.hpp"
#include "core/bridge/bridges/transport_link.hpp"
#include "core/bridge/pending_requests.hpp"
#include "core/bridge/slot_pool.hpp"
#include "core/bridge/translate/stream/abort_registry.hpp"
#include "core/bridge/translate/stream/services.hpp"
#include "core/ipc/transport.hpp"
#include "core/json/value.hpp"

namespace desktop_core::bridge::translate::stream {

inline constexpr std::string_view kLogTarget = "desktop_core::bridge::translate::stream";
inline constexpr std::uint64_t kMaxInFlight = 16;
inline constexpr std::uint64_t kMaxRefusalBacklog = 32;

class TranslateBridge {
 public:
  // Builds the bridge of `transport` and routes both message kinds to it (routes that the orderly retire drops).
  static std::shared_ptr<TranslateBridge> attach(std::shared_ptr<const TranslateServices> services,
                                                 std::shared_ptr<const bridges::TransportLink> link,
                                                 const std::shared_ptr<ipc::transport::Transport>& transport);

  TranslateBridge(std::shared_ptr<const TranslateServices> services, std::shared_ptr<const bridges::TransportLink> link,
                  std::weak_ptr<ipc::transport::Transport> transport);
  TranslateBridge(const TranslateBridge&) = delete;
  TranslateBridge& operator=(const TranslateBridge&) = delete;

  void on_fetch_request(const json::Value& message);
  void on_abort(const json::Value& message);

  const SlotPool& in_flight() const { return *in_flight_; }
  const SlotPool& refusal_backlog() const { return *refusal_backlog_; }
  const AbortRegistry& aborts() const { return *aborts_; }

 private:
  const std::shared_ptr<const TranslateServices> services_;
  const std::shared_ptr<const bridges::TransportLink> link_;
  const std::weak_ptr<ipc::transport::Transport> transport_;  // its writer, only through the stream operations
  const std::shared_ptr<SlotPool> in_flight_ = SlotPool::make(kMaxInFlight);
  const std::shared_ptr<SlotPool> refusal_backlog_ = SlotPool::make(kMaxRefusalBacklog);
  const std::shared_ptr<AbortRegistry> aborts_ = AbortRegistry::make();
  PendingRequests pending_;
};

// The translate bridge as a member of the bridge set.
class TranslateMember final : public bridges::TransportBridge {
 public:
  // Missing endpoints are none configured (every fetch a forbidden host), a missing clock the steady one.
  explicit TranslateMember(TranslateServices services);
  void attach(const std::shared_ptr<bridges::TransportLink>& link,
              const std::shared_ptr<ipc::transport::Transport>& transport) override;

 private:
  std::shared_ptr<const TranslateServices> services_;
};

}  // namespace desktop_core::bridge::translate::stream
