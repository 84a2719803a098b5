#include "shell/wiring/cloud_clients.hpp"

#include "shell/startup_builders.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/bridge/http/exchange.hpp"
#include "core/rt/spawn.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/patience.hpp"

namespace {

namespace asio = boost::asio;
namespace bridge = desktop_core::bridge;
namespace http = desktop_core::bridge::http;
namespace w = velquarin_desktop_lib::wiring;
using namespace std::chrono_literals;
using Fetched = std::expected<std::string, http::HttpFailure>;

asio::awaitable<Fetched> get_body(std::shared_ptr<http::HttpPort> port,
                                                                       http::RequestUrl url) {
  http::RequestBounds bounds;
  bounds.deadline = bounds.clock->now() + vq_test::kPatience;
  http::CloudRequest request{"GET", std::move(url), {}, std::nullopt};
  auto answer = co_await port->send(std::move(request), std::move(bounds));
  if (!answer) co_return std::unexpected(answer.error());
  auto body = co_await http::read_body(std::move(*answer), 100);
  if (!body) co_return std::unexpected(body.error());
  co_return std::string(body->view());
}

TEST(CloudClients, TheBuiltPortConnectsToAndTrustsWhatTheEndpointsSay) {
  vq_test::HttpsServer server;
  vq_test::Reply reply;
  reply.body = "api";
  server.on("GET", "/v1/x", reply);
  auto endpoints = std::make_shared<bridge::CloudEndpoints>();
  endpoints->api_host = "127.0.0.1";
  endpoints->api_port = server.port();
  endpoints->trust = vq_test::TestCa::get().trust();
  const auto clients = w::build_cloud_clients(endpoints)();
  ASSERT_TRUE(clients);
  ASSERT_TRUE(clients->http && clients->tls);
  EXPECT_EQ(clients->endpoints, endpoints);

  asio::io_context io;
  auto handle = desktop_core::rt::spawn(io.get_executor(), get_body(clients->http, endpoints->api_url("/v1/x")),
                                        {"tests::wiring", "the fetch panicked"});
  io.run();
  auto outcome = handle.take();
  ASSERT_TRUE(outcome && outcome->has_value());
  EXPECT_EQ(**outcome, Fetched("api"));

  // The build settings' own trust (none extra) does not admit the test authority.
  auto system_only = std::make_shared<bridge::CloudEndpoints>(*endpoints);
  system_only->trust = {};
  const auto strict = w::build_cloud_clients(system_only)();
  ASSERT_TRUE(strict);
  auto refused = desktop_core::rt::spawn(io.get_executor(), get_body(strict->http, endpoints->api_url("/v1/x")),
                                         {"tests::wiring", "the fetch panicked"});
  io.restart();
  io.run();
  auto denied = refused.take();
  ASSERT_TRUE(denied && denied->has_value());
  EXPECT_EQ(**denied, Fetched(std::unexpected(http::HttpFailure::network)));
}

TEST(HttpsClientFactory, EachCallBuildsItsOwnPortOverTheTrustAndNoneWithoutAContext) {
  vq_test::HttpsServer server;
  vq_test::Reply reply;
  reply.body = "updates";
  server.on("GET", "/manifest", reply);
  const w::HttpClientFactory factory = w::https_client(vq_test::TestCa::get().trust());
  const auto first = factory();
  const auto second = factory();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first, second);

  asio::io_context io;
  auto handle = desktop_core::rt::spawn(io.get_executor(), get_body(first, {"127.0.0.1", server.port(), "/manifest"}),
                                        {"tests::wiring", "the fetch panicked"});
  io.run();
  auto outcome = handle.take();
  ASSERT_TRUE(outcome && outcome->has_value());
  EXPECT_EQ(**outcome, Fetched("updates"));

  EXPECT_FALSE(w::https_client({"not a certificate"})());
}

TEST(CloudClients, NoneWhenTheTlsContextCannotBeMade) {
  auto endpoints = std::make_shared<bridge::CloudEndpoints>();
  endpoints->trust.extra_ca_pem = "not a certificate";
  EXPECT_FALSE(w::build_cloud_clients(endpoints)());
  EXPECT_FALSE(w::build_cloud_clients(nullptr)());
}

}  // namespace
