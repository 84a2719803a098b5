#pragma once

// What every translate fetch of every transport shares: the API host and its secret, the HTTP port that sends
// the fetches, and the monotonic clock of their deadlines.

#include <memory>

#include "core/net/endpoints.hpp"
#include "core/net/http/port.hpp"
#include "core/rt/clock.hpp"
#include "core/util/service.hpp"

namespace desktop_core::bridge::translate::stream {

struct TranslateServices {
  std::shared_ptr<const net::CloudEndpoints> endpoints = std::make_shared<const net::CloudEndpoints>();
  util::service::Service<net::http::HttpPort> http;
  std::shared_ptr<rt::Clock> clock = rt::steady_clock();
};

}  // namespace desktop_core::bridge::translate::stream
