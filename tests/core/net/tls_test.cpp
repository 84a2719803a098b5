#include "core/net/tls/tls.hpp"

#include <string>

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

}  // namespace
