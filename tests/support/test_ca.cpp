/*
 * Generates a throwaway P-256 certificate authority and one server certificate signed by it, and
 * writes them as PEM files. The constructor makes the self-signed CA first, because newCert needs
 * its certificate and key to sign the server certificate and fill its authority key identifier.
 * Every OpenSSL failure ends in die, which aborts the program rather than returning an error.
 */
#include "support/test_ca.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>

namespace tolvo::testing {
namespace {

// One functor covers both OpenSSL types, so each unique_ptr alias frees with the matching call.
struct Deleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter>;
using Cert = std::unique_ptr<X509, Deleter>;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "test CA: %s failed\n", what);
  std::abort();
}

Key newKey() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) die("EC key generation");
  return key;
}

// The context names issuer and subject so that extensions such as the key identifiers can be
// derived from them.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext || !X509_add_ext(cert, ext, -1)) die("adding a certificate extension");
  X509_EXTENSION_free(ext);
}

Cert newCert(EVP_PKEY* key, const char* commonName, long serial, X509* issuer,
             EVP_PKEY* issuerKey) {
  Cert cert(X509_new());
  if (!cert) die("X509_new");
  // Version value 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour ago to a week ahead, so a fresh certificate already counts as valid despite
  // small clock differences.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  // A null issuer means self-signed: the certificate is its own issuer, and the caller passes the
  // same key as issuerKey.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (issuer) {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    // Clients check the host they connected to against these names, which cover both the loopback
    // IP and localhost.
    addExtension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  } else {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    // Only the CA gets a subject key identifier; the server's "keyid:always" authority identifier
    // is taken from it.
    addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  }
  if (X509_sign(cert.get(), issuerKey, EVP_sha256()) == 0) die("signing a certificate");
  return cert;
}

void writePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) die("opening a PEM file");
  bool ok = cert ? PEM_write_X509(f, cert) == 1
                 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  if (std::fclose(f) != 0 || !ok) die("writing a PEM file");
}

}  // namespace

TestCa::TestCa() {
  caFile_ = dir_.file("ca.pem");
  certFile_ = dir_.file("server.pem");
  keyFile_ = dir_.file("server-key.pem");

  Key caKey = newKey();
  // A name of its own, so that two test CAs in one trust store never pass
  // for each other.
  std::string caName = "tolvo test CA " + dir_.path().substr(dir_.path().rfind('/') + 1);
  Cert caCert = newCert(caKey.get(), caName.c_str(), 1, nullptr, caKey.get());
  Key serverKey = newKey();
  Cert serverCert = newCert(serverKey.get(), "127.0.0.1", 2, caCert.get(), caKey.get());

  writePem(caFile_, caCert.get(), nullptr);
  hashedDir_ = dir_.file("certs");
  std::filesystem::create_directory(hashedDir_);
  char hashName[32];
  // The name is the subject hash as eight hex digits with suffix ".0", the layout OpenSSL looks up
  // in a certificate directory.
  std::snprintf(hashName, sizeof hashName, "/%08lx.0", X509_subject_name_hash(caCert.get()));
  writePem(hashedDir_ + hashName, caCert.get(), nullptr);
  writePem(certFile_, serverCert.get(), nullptr);
  writePem(keyFile_, nullptr, serverKey.get());
}

}  // namespace tolvo::testing
