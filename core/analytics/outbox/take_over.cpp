#include "core/analytics/outbox/take_over.hpp"

namespace desktop_core::analytics::outbox {

asio::awaitable<void> take_over_root(Outbox&, OwnerContext&, std::optional<OwnerStartInput>& input) {
  input.reset();
  co_return;
}

}  // namespace desktop_core::analytics::outbox
