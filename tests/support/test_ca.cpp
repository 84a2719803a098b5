/*
 * Builds two self-signed authorities and three server leaves in memory with OpenSSL and keeps only
 * their PEM text. The TestCa constructor makes an authority's key and certificate first, then
 * hands both to make_leaf, which generates a key, has make_cert sign a certificate for it and
 * turns the pair into text with pem_of. A failure that goes through check becomes a
 * std::runtime_error. The authorities' private keys end with the constructor, so no further leaf
 * can be signed by them later.
 */
#include "tests/support/test_ca.hpp"

#include <memory>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace vq_test {

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

Key new_key() {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
  check(key != nullptr, "key generation");
  return key;
}

// The context ties the extension to its subject and issuer certificates; the value "hash" needs it
// to reach the subject's public key.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  // X509_add_ext stores a copy, so the original is still freed below; -1 appends it after the
  // extensions already there.
  check(X509_add_ext(cert, ext, -1) == 1, "extension added");
  X509_EXTENSION_free(ext);
}

// A certificate for `key` named `common_name`, signed by `issuer_key` (itself when `issuer` is null).
Cert make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, long serial,
               const char* alt_names) {
  Cert cert(X509_new(), X509_free);
  check(cert != nullptr, "certificate");
  // Versions are stored from zero, so 2 means X.509 v3, the version that may carry extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Validity starts a day ago, so a clock up to 24 hours behind still falls inside it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Velquarin tests"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                             0);
  // A root is its own issuer, so its subject name must be complete before it is copied as the
  // issuer name.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  // Only the leaf branch reads `alt_names`, which is why a root may pass null.
  if (issuer == nullptr) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), signer, NID_subject_alt_name, alt_names);
  }
  // The identifier is a hash of the public key, so the key must already be set.
  add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers the fields and extensions set above; X509_sign
  // returns the signature's size, hence the test for more than 0.
  check(X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0, "signature");
  return cert;
}

std::string pem_of(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "certificate PEM");
  char* data = nullptr;
  // `data` points into the BIO's own buffer without a terminator, so the text is copied by length
  // before the BIO is freed.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string pem_of(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "key PEM");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

constexpr const char* kLoopbackNames = "DNS:localhost,IP:127.0.0.1,IP:::1";

TlsLeaf make_leaf(X509* ca, EVP_PKEY* ca_key, long serial, const char* names) {
  Key key = new_key();
  Cert cert = make_cert(key.get(), "leaf", ca, ca_key, serial, names);
  return TlsLeaf{pem_of(cert.get()), pem_of(key.get())};
}

}  // namespace

TestCa::TestCa() {
  Key ca_key = new_key();
  Cert ca = make_cert(ca_key.get(), "Velquarin test CA", nullptr, nullptr, 1, nullptr);
  ca_pem_ = pem_of(ca.get());
  loopback_ = make_leaf(ca.get(), ca_key.get(), 2, kLoopbackNames);
  other_name_ = make_leaf(ca.get(), ca_key.get(), 3, "DNS:other.example");

  // This leaf carries the same names as the loopback one, so a failed name check cannot be what
  // makes a client refuse it.
  Key stranger_key = new_key();
  Cert stranger = make_cert(stranger_key.get(), "Velquarin untrusted CA", nullptr, nullptr, 4, nullptr);
  untrusted_ = make_leaf(stranger.get(), stranger_key.get(), 5, kLoopbackNames);
}

const TestCa& TestCa::get() {
  // If the constructor throws, the static stays uninitialised and the next call tries again.
  static const TestCa ca;
  return ca;
}

}  // namespace vq_test
