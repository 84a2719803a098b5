#include "core/net/tls/tls.hpp"

#include <arpa/inet.h>

#include <climits>
#include <cstdlib>
#include <string>

#include <boost/asio/ssl/context.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "core/util/whole_file.hpp"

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

// Far above any system bundle (a few hundred KiB).
constexpr std::size_t kBundleCap = 64 << 20;

// OpenSSL's default paths (SSL_CTX_set_default_verify_paths), but the bundle is read here: OpenSSL opens it
// without close-on-exec, and a child started meanwhile would keep the descriptor. The same sources in the same
// order: the bundle SSL_CERT_FILE names or the default one, its certificates and revocation lists; then the
// hashed directory and the store on it, looked at only for an issuer the store lacks. A bundle that cannot be
// read is skipped, as OpenSSL skips it.
bool add_system_authorities(X509_STORE* store) {
  const char* named = ::secure_getenv(X509_get_default_cert_file_env());
  const auto bundle = util::whole_file::read(named != nullptr ? named : X509_get_default_cert_file(), kBundleCap);
  if (bundle && bundle->size() <= INT_MAX) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(bundle->data(), static_cast<int>(bundle->size())),
                                                  BIO_free);
    STACK_OF(X509_INFO)* infos =
        bio ? PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, const_cast<char*>("")) : nullptr;
    for (int i = 0; infos != nullptr && i < sk_X509_INFO_num(infos); ++i) {
      const X509_INFO* info = sk_X509_INFO_value(infos, i);
      if (info->x509 != nullptr) X509_STORE_add_cert(store, info->x509);
      if (info->crl != nullptr) X509_STORE_add_crl(store, info->crl);
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
  }
  X509_LOOKUP* dir = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
  X509_LOOKUP* uri = X509_STORE_add_lookup(store, X509_LOOKUP_store());
  if (dir == nullptr || uri == nullptr) return false;
  X509_LOOKUP_add_dir(dir, nullptr, X509_FILETYPE_DEFAULT);
  X509_LOOKUP_add_store(uri, nullptr);
  ERR_clear_error();
  return true;
}

bool is_address(std::string_view host) {
  const std::string text(host);
  unsigned char bytes[16];
  return inet_pton(AF_INET, text.c_str(), bytes) == 1 || inet_pton(AF_INET6, text.c_str(), bytes) == 1;
}

}  // namespace

TlsContext::TlsContext(Private, Trust trust) : trust_(std::move(trust)) {}

TlsContext::~TlsContext() = default;

std::expected<std::shared_ptr<const TlsContext>, TlsError> TlsContext::make(const Trust& trust) {
  if (trust.extra_ca_pem) {
    // Checked now, so that a bad authority is an answer of make() rather than of every connection.
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
    ERR_clear_error();
    const bool added = store && add_authorities(store.get(), *trust.extra_ca_pem);
    ERR_clear_error();
    if (!added) return std::unexpected(TlsError::trust);
  }
  return std::make_shared<const TlsContext>(Private{}, trust);
}

std::unique_ptr<ssl::context> TlsContext::build(const Trust& trust) {
  std::unique_ptr<ssl::context> made;
  try {
    made = std::make_unique<ssl::context>(ssl::context::tls_client);
  } catch (const boost::system::system_error&) {
    ERR_clear_error();
    return nullptr;
  }
  SSL_CTX* ctx = made->native_handle();
  SSL_CTX_set_options(ctx, SSL_OP_CLEANSE_PLAINTEXT);
  bool set_up = SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
                add_system_authorities(SSL_CTX_get_cert_store(ctx));
  if (set_up && trust.extra_ca_pem) {
    ERR_clear_error();
    set_up = add_authorities(SSL_CTX_get_cert_store(ctx), *trust.extra_ca_pem);
  }
  ERR_clear_error();
  if (!set_up) return nullptr;
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return made;
}

std::expected<std::reference_wrapper<ssl::context>, TlsError> TlsContext::native() const {
  std::call_once(built_, [this] { context_ = build(trust_); });
  if (!context_) return std::unexpected(TlsError::context);
  return std::ref(*context_);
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
