#pragma once

// What every translate fetch of every transport shares: the API host and its secret, the HTTP port that sends
// the fetches, and the monotonic clock of their deadlines.

#include <memory>

#include "core/bridge/endpoints.hpp"
#include "core/bridge/http/port.hpp"
#include "core/rt/clock.hpp"
#include "core/util/service.hpp"

namespace desktop_core::bridge::translate::stream {

struct TranslateServices {
  std::shared_ptr<const CloudEndpoints> endpoints = std::make_shared<const CloudEndpoints>();
  util::service::Service<http::HttpPort> http;
  std::shared_ptr<rt::Clock> clock = rt::steady_clock();
};

}  // namespace desktop_core::bridge::translate::stream
