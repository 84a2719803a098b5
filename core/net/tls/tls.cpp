#include "core/net/tls/tls.hpp"

#include <arpa/inet.h>

#include <string>

#include <boost/asio/ssl/context.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace desktop_core::net::tls {

namespace ssl = boost::asio::ssl;

std::string_view display(TlsError error) {
  switch (error) {
    case TlsError::context: return "the TLS context could not be built";
    case TlsError::trust: return "the extra certificate authority could not be read";
    case TlsError::peer: return "the TLS peer name could not be set";
  }
  return "the TLS context could not be built";
}

namespace {

// Adds every certificate of `pem` to the store; false when there is none or one is not readable.
bool add_authorities(X509_STORE* store, const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return false;
  int added = 0;
  for (;;) {
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (cert == nullptr) break;
    const int stored = X509_STORE_add_cert(store, cert);
    X509_free(cert);
    if (stored != 1) return false;
    ++added;
  }
  // The loop ends at the end of the text (no start line left) or at a damaged certificate.
  const unsigned long last = ERR_peek_last_error();
  const bool clean_end = ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
  return added > 0 && (last == 0 || clean_end);
}

bool is_address(std::string_view host) {
  const std::string text(host);
  unsigned char bytes[16];
  return inet_pton(AF_INET, text.c_str(), bytes) == 1 || inet_pton(AF_INET6, text.c_str(), bytes) == 1;
}

}  // namespace

TlsContext::TlsContext(Private) : context_(std::make_unique<ssl::context>(ssl::context::tls_client)) {}

TlsContext::~TlsContext() = default;

ssl::context& TlsContext::native() const { return *context_; }

std::expected<std::shared_ptr<const TlsContext>, TlsError> TlsContext::make(const Trust& trust) {
  std::shared_ptr<TlsContext> made;
  try {
    made = std::make_shared<TlsContext>(Private{});
  } catch (const boost::system::system_error&) {
    ERR_clear_error();
    return std::unexpected(TlsError::context);
  }
  SSL_CTX* ctx = made->context_->native_handle();
  SSL_CTX_set_options(ctx, SSL_OP_CLEANSE_PLAINTEXT);
  const bool set_up = SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
                      SSL_CTX_set_default_verify_paths(ctx) == 1;
  if (!set_up) {
    ERR_clear_error();
    return std::unexpected(TlsError::context);
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (trust.extra_ca_pem) {
    ERR_clear_error();
    const bool added = add_authorities(SSL_CTX_get_cert_store(ctx), *trust.extra_ca_pem);
    ERR_clear_error();
    if (!added) return std::unexpected(TlsError::trust);
  }
  return made;
}

std::expected<void, TlsError> TlsContext::bind_peer(ssl_st* connection, std::string_view host) {
  const std::string name(host);
  bool bound = false;
  if (is_address(host)) {
    bound = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(connection), name.c_str()) == 1;
  } else {
    SSL_set_hostflags(connection, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    bound = !name.empty() && SSL_set1_host(connection, name.c_str()) == 1 &&
            SSL_set_tlsext_host_name(connection, name.c_str()) == 1;
  }
  if (!bound) {
    ERR_clear_error();
    return std::unexpected(TlsError::peer);
  }
  return {};
}

}  // namespace desktop_core::net::tls
