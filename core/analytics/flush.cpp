/*
 * Supplies the exit flush for running without an outbox: it ignores the budget and completes with
 * a default status, whose unfinished is false.
 */
#include "core/analytics/flush.hpp"

#include "core/util/service.hpp"

namespace desktop_core::analytics {
namespace {

class NullExitFlush final : public ExitFlush {
 public:
  asio::awaitable<outbox::FlushStatus> flush_at_exit(rt::Duration) override { co_return outbox::FlushStatus{}; }
};

}  // namespace

std::shared_ptr<ExitFlush> ExitFlush::null_object() { return util::service::shared_null<ExitFlush, NullExitFlush>(); }

}  // namespace desktop_core::analytics
