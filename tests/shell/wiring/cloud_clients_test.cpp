/*
 * Checks that clients built from a set of cloud endpoints connect where those endpoints say and
 * trust only what they allow, using real TLS connections to loopback servers. A test builds the
 * clients, spawns a coroutine on an io_context that sends through the built port or dialer, and
 * reads the result from the spawn handle. Running the same request under endpoints that differ
 * only in trust shows that the trust decides the outcome. Other tests compare pointers to see
 * which TLS contexts and ports are shared, and feed in bad certificates to see the builders give
 * nothing.
 */
#include "shell/wiring/cloud_clients.hpp"

#include "shell/startup_builders.hpp"

#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/net/http/exchange.hpp"
#include "core/rt/spawn.hpp"
#include "core/updater/fetch/feed.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/patience.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/update_host.hpp"
#include "tests/support/wss_server.hpp"

namespace {

namespace asio = boost::asio;
namespace net = desktop_core::net;
namespace bridge = desktop_core::bridge;
namespace http = desktop_core::net::http;
namespace w = velquarin_desktop_lib::wiring;
namespace rt = desktop_core::rt;
namespace ws = desktop_core::bridge::relay::ws;
using namespace std::chrono_literals;
using Fetched = std::expected<std::string, http::HttpFailure>;

// The blocking pool and clock the builder takes.
struct BuilderParts {
  // A destructor's body runs before the members are destroyed, so the pool is shut down while it
  // and the clock still exist. Tests declare their server before this and their clients after it,
  // so the clients go first and the server last.
  ~BuilderParts() { pool.shutdown(); }
  rt::BlockingPool pool{2};
  std::shared_ptr<rt::Clock> clock = rt::steady_clock();

  // The result is itself a callable, hence the double call `parts.builder(endpoints)()` in the
  // tests: the first call binds endpoints, pool and clock, the second yields the clients, or an
  // empty result on failure.
  w::ClientBuilder builder(std::shared_ptr<const net::CloudEndpoints> endpoints) {
    return w::build_cloud_clients(std::move(endpoints), pool, clock);
  }
};

// Both parameters are taken by value because the coroutine's frame has to own them: an awaitable
// does not start when it is created, and by the time io.run() resumes it the caller's temporaries,
// such as the URL, are gone.
asio::awaitable<Fetched> get_body(std::shared_ptr<http::HttpPort> port,
                                                                       http::RequestUrl url) {
  http::RequestBounds bounds;
  // The deadline is an absolute instant, so it is read from the clock that the bounds themselves
  // carry; an instant of another clock could have a different origin.
  bounds.deadline = bounds.clock->now() + vq_test::kPatience;
  http::CloudRequest request{"GET", std::move(url), {}, std::nullopt};
  auto answer = co_await port->send(std::move(request), std::move(bounds));
  // Failures to send and failures to read the body leave by the same error type, so a test can
  // compare the whole outcome with one Fetched value.
  if (!answer) co_return std::unexpected(answer.error());
  auto body = co_await http::read_body(std::move(*answer), 100);
  if (!body) co_return std::unexpected(body.error());
  // Copies the bytes out, since the view refers to body, which is destroyed with the coroutine's
  // frame.
  co_return std::string(body->view());
}

// The same URL is fetched twice from the same server. Only the trust differs, so the answer "api"
// in the first half and the refusal in the second can only come from the trust in the endpoints.
TEST(CloudClients, TheBuiltPortConnectsToAndTrustsWhatTheEndpointsSay) {
  vq_test::HttpsServer server;
  vq_test::Reply reply;
  reply.body = "api";
  server.on("GET", "/v1/x", reply);
  auto endpoints = std::make_shared<net::CloudEndpoints>();
  endpoints->api_host = "127.0.0.1";
  endpoints->api_port = server.port();
  endpoints->trust = vq_test::TestCa::get().trust();
  BuilderParts parts;
  const auto clients = parts.builder(endpoints)();
  ASSERT_TRUE(clients);
  ASSERT_TRUE(clients->http && clients->tls);
  // Comparing shared pointers compares addresses: the clients must hold the very object that was
  // passed in, not an equal copy.
  EXPECT_EQ(clients->endpoints, endpoints);

  asio::io_context io;
  auto handle = desktop_core::rt::spawn(io.get_executor(), get_body(clients->http, endpoints->api_url("/v1/x")),
                                        {"tests::wiring", "the fetch panicked"});
  // Returns once no work is left on the io_context, so the task has ended by the time take() asks
  // for its result.
  io.run();
  auto outcome = handle.take();
  // Two layers surround the coroutine's own value: that take() gave something, and that the task
  // ended with a value. Only then does `**outcome` reach the Fetched, which may itself hold a
  // failure.
  ASSERT_TRUE(outcome && outcome->has_value());
  EXPECT_EQ(**outcome, Fetched("api"));

  // The build settings' own trust (none extra) does not admit the test authority.
  auto system_only = std::make_shared<net::CloudEndpoints>(*endpoints);
  // Changes the copy made on the line above, so the first endpoints keep their trust and still
  // supply the URL.
  system_only->trust = {};
  const auto strict = parts.builder(system_only)();
  ASSERT_TRUE(strict);
  auto refused = desktop_core::rt::spawn(io.get_executor(), get_body(strict->http, endpoints->api_url("/v1/x")),
                                         {"tests::wiring", "the fetch panicked"});
  // An io_context that ran out of work stays stopped, and a further run() would return at once
  // without running the second fetch. Work spawned before the restart stays queued, so this order
  // is fine.
  io.restart();
  io.run();
  auto denied = refused.take();
  ASSERT_TRUE(denied && denied->has_value());
  // The rejected certificate shows up as an ordinary network failure inside the coroutine's value;
  // the task itself still ends normally, as the line above requires.
  EXPECT_EQ(**denied, Fetched(std::unexpected(http::HttpFailure::network)));
}

// The update feed sends through the clients' port: it reaches the update host's fixed address by the host's name,
// under the endpoints' trust.
TEST(CloudClients, TheBuiltPortCarriesTheUpdateFeedToTheUpdateHost) {
  namespace fetch = desktop_core::updater::fetch;
  vq_test::UpdateHost host;
  vq_test::TempDir root;
  const auto config = host.config(root.path());
  // The route served below has to be the path the feed will ask for, so it is computed from the
  // same endpoints and key id instead of being written out.
  const auto address = fetch::manifest_url(*host.endpoints, config->public_key.key_id, true, 0);
  ASSERT_TRUE(address);
  vq_test::Reply reply;
  reply.body = vq_test::manifest_text("3.0.3", vq_test::update_url("/zelmo/3.0.3/Velquarin_3.0.3_x64-setup.exe"),
                                      "c2lnbmVk");
  host.server.on("GET", address->path(), reply);
  BuilderParts parts;
  const auto clients = parts.builder(host.endpoints)();
  ASSERT_TRUE(clients);
  // The pool goes in as a raw pointer, so parts must outlive the feed; it does, being declared
  // earlier and therefore destroyed later.
  const auto feed = fetch::make_update_feed({clients->http, host.endpoints, config, &parts.pool, parts.clock});

  asio::io_context io;
  auto handle = rt::spawn(io.get_executor(), feed->fetch_manifest(0, {}), {"tests::wiring", "the fetch panicked"});
  io.run();
  auto outcome = handle.take();
  ASSERT_TRUE(outcome && outcome->has_value());
  ASSERT_TRUE(**outcome) << (*outcome)->error().code();
  EXPECT_EQ((**outcome)->version, (desktop_core::util::version::Version{3, 0, 3}));
  const auto requests = host.server.requests();
  // Exactly one request also means the feed did not retry, and the assertion keeps requests[0]
  // from being read out of an empty list.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].server_name, "localhost");
}

// Each context holds the system's authorities (about 0.9 MiB): the program's clients of the system's trust share
// one, and endpoints that trust more get their own.
TEST(CloudClients, EndpointsOfTheSystemsTrustShareItsContext) {
  const auto system_tls = desktop_core::net::tls::TlsContext::make({});
  ASSERT_TRUE(system_tls);
  BuilderParts parts;
  auto plain = std::make_shared<net::CloudEndpoints>();
  auto extra = std::make_shared<net::CloudEndpoints>();
  extra->trust = vq_test::TestCa::get().trust();
  struct Case {
    std::shared_ptr<net::CloudEndpoints> endpoints;
    bool shared;
  };
  for (const Case& c : {Case{plain, true}, Case{extra, false}}) {
    SCOPED_TRACE(c.shared ? "system trust" : "an extra authority");
    // For the plain endpoints this must return the context passed in; for those with the extra
    // authority it must return something else.
    auto tls = w::shared_tls_for(*c.endpoints, *system_tls);
    EXPECT_EQ(tls == *system_tls, c.shared);
    const auto clients = w::build_cloud_clients(c.endpoints, parts.pool, parts.clock, tls)();
    ASSERT_TRUE(clients);
    // Repeats the check on the finished clients: a builder that ignored the tls argument and made
    // its own context would fail the plain case here.
    EXPECT_EQ(clients->tls == *system_tls, c.shared);
  }
}

// The factory holds the trust and can be called repeatedly. Two calls must give two different
// ports, and one of them is then used for a real fetch to show that it trusts the test authority.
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

  // Making the factory from a malformed certificate still succeeds; it is the call that gives no
  // port.
  EXPECT_FALSE(w::https_client({"not a certificate"})());
}

TEST(CloudClients, NoneWhenTheTlsContextCannotBeMade) {
  auto endpoints = std::make_shared<net::CloudEndpoints>();
  endpoints->trust.extra_ca_pem = "not a certificate";
  BuilderParts parts;
  EXPECT_FALSE(parts.builder(endpoints)());
  // Null endpoints are answered with an empty result as well, not with a crash.
  EXPECT_FALSE(parts.builder(nullptr)());
  // The failed result of making the context is handed straight to the dialer's builder, which has
  // to accept it and give no dialer.
  EXPECT_FALSE(w::build_relay_dialer(endpoints, desktop_core::net::tls::TlsContext::make(endpoints->trust), parts.pool,
                                     parts.clock));
}

// The dial of the built dialer against the loopback relay: opened under the endpoints' trust, network under the
// system store alone.
TEST(CloudClients, TheBuiltDialerReachesTheSpeechHostUnderTheEndpointsTrust) {
  vq_test::WssServer server;
  auto endpoints = std::make_shared<net::CloudEndpoints>();
  endpoints->speech_host = "127.0.0.1";
  endpoints->speech_port = server.port();
  endpoints->trust = vq_test::TestCa::get().trust();
  auto system_only = std::make_shared<net::CloudEndpoints>(*endpoints);
  system_only->trust = {};
  BuilderParts parts;
  // The dials run on a thread of their own.
  struct Runner {
    // The guard must go before the join: while it exists io.run() does not return, and the join
    // would wait forever.
    ~Runner() {
      work.reset();
      thread.join();
    }
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    // Declared last because the thread starts running at once and uses io, which must be
    // constructed by then. The guard above keeps run() from returning while no dial is queued yet.
    std::thread thread{[this] { io.run(); }};
  } run;
  struct Case {
    std::shared_ptr<const net::CloudEndpoints> endpoints;
    std::optional<ws::DialKind> failure;  // none: opened
  };
  for (const Case& c : {Case{endpoints, std::nullopt}, Case{system_only, ws::DialKind::network}}) {
    const auto clients = parts.builder(c.endpoints)();
    ASSERT_TRUE(clients && clients->relay_dialer);
    const std::string url = "wss://127.0.0.1:" + std::to_string(server.port()) + "/v1/listen";
    auto task = ws::build_upgrade_request(clients->relay_dialer, {url, {}}, {}, parts.clock->now() + vq_test::kPatience);
    // Blocking here is possible only because the dial runs on the Runner's thread; waiting on the
    // loop's own thread would stop the very work being waited for.
    auto outcome =
        rt::spawn(run.io.get_executor(), std::move(task), {"tests::wiring", "the dial panicked"}).wait_blocking();
    ASSERT_TRUE(outcome);
    // The outer layer says that the task ended, the inner one whether the dial opened. A refused
    // certificate is an inner error of kind network.
    if (c.failure) {
      ASSERT_FALSE(*outcome);
      EXPECT_EQ(outcome->error().kind, *c.failure);
    } else {
      EXPECT_TRUE(*outcome);
    }
  }
}

}  // namespace
