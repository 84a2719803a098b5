#pragma once

// The test certificate authorities, made with the OpenSSL API once per test process: a trusted one with leaves
// for the loopback names and for another name, and a second one that nothing trusts. The loopback servers of the
// HTTPS and WebSocket tests present these leaves; the clients under test trust `TestCa::trust()`.

#include <string>

#include "core/net/tls/trust.hpp"

namespace vq_test {

// A server's certificate chain (the leaf first) and its private key, both PEM.
struct TlsLeaf {
  std::string chain_pem;
  std::string key_pem;
};

class TestCa {
 public:
  // Made on first use; thread-safe.
  static const TestCa& get();

  // The trusted authority's certificate.
  const std::string& ca_pem() const { return ca_pem_; }
  // What a client under test trusts: the system's store and this authority.
  desktop_core::net::tls::Trust trust() const { return {ca_pem_}; }

  // Names DNS:localhost, IP:127.0.0.1 and IP:::1; signed by the trusted authority.
  const TlsLeaf& loopback() const { return loopback_; }
  // Names DNS:other.example only; signed by the trusted authority.
  const TlsLeaf& other_name() const { return other_name_; }
  // The loopback names, signed by the second authority, which nothing trusts.
  const TlsLeaf& untrusted() const { return untrusted_; }

 private:
  TestCa();
  std::string ca_pem_;
  TlsLeaf loopback_;
  TlsLeaf other_name_;
  TlsLeaf untrusted_;
};

}  // namespace vq_test
