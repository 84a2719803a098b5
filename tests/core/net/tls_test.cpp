#include "core/net/tls/tls.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_ca.hpp"

namespace {

namespace tls = desktop_core::net::tls;

TEST(TlsContext, AnExtraAuthorityMustBeReadableCertificates) {
  const std::string ca = vq_test::TestCa::get().ca_pem();
  struct Case {
    std::string name;
    std::optional<std::string> pem;
    bool made;
  };
  const Case cases[] = {
      {"none", std::nullopt, true},
      {"one authority", ca, true},
      {"two", ca + vq_test::TestCa::get().loopback().chain_pem, true},
      {"empty", "", false},
      {"not PEM", "certificate", false},
      {"damaged", ca.substr(0, ca.size() / 2) + "\n-----END CERTIFICATE-----\n", false},
      {"good then damaged", ca + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", false},
  };
  for (const Case& c : cases) {
    const auto made = tls::TlsContext::make(tls::Trust{c.pem});
    EXPECT_EQ(made.has_value(), c.made) << c.name;
    if (!c.made && !made) {
      EXPECT_EQ(made.error(), tls::TlsError::trust) << c.name;
    }
  }
}

// The OpenSSL context is built by the first connection, once: every thread that asks gets the same one.
TEST(TlsContext, TheFirstUseBuildsOneContextForAllThreads) {
  const auto made = tls::TlsContext::make(tls::Trust{vq_test::TestCa::get().ca_pem()});
  ASSERT_TRUE(made.has_value());
  std::vector<const void*> seen(4, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] {
      const auto native = (*made)->native();
      if (native) seen[i] = &native->get();
    });
  }
  for (auto& t : threads) t.join();
  for (const void* p : seen) {
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(p, seen.front());
  }
}

}  // namespace
