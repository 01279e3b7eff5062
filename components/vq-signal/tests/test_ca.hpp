// A throw-away certificate authority and a server certificate for 127.0.0.1,
// written as PEM files for one test.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace vq::signal::testing {

// Paths only, all inside the folder given by the caller. The CA's private key is not written out,
// so nothing more can be signed by this CA later.
struct TestCertificates {
  std::filesystem::path ca_cert, server_cert, server_key;
};

namespace detail_ca {

// The caller owns the key and releases it with EVP_PKEY_free.
inline EVP_PKEY* make_key() { return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"); }

inline void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Values such as "hash" and "keyid" are computed from these certificates, so the subject's
  // public key must already be set.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

// A null issuer makes a self-signed CA, with issuer_key then being the certificate's own key;
// otherwise the result is a server certificate. The caller frees it.
inline X509* make_cert(const char* cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, long serial) {
  X509* cert = X509_new();
  // The field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from an hour ago until a day ahead, 25 hours in total, so a slightly slow clock still
  // accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509* ext_issuer = issuer ? issuer : cert;
  if (!issuer) {
    add_ext(cert, ext_issuer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert, ext_issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(cert, ext_issuer, NID_subject_key_identifier, "hash");
  } else {
    add_ext(cert, ext_issuer, NID_basic_constraints, "critical,CA:FALSE");
    // Clients match an IP address against this entry rather than the CN.
    add_ext(cert, ext_issuer, NID_subject_alt_name, "IP:127.0.0.1");
    add_ext(cert, ext_issuer, NID_ext_key_usage, "serverAuth");
    // Copied from the issuer's subject key identifier, so the CA must be complete first.
    add_ext(cert, ext_issuer, NID_authority_key_identifier, "keyid");
  }
  // Signing comes last because the signature covers every field set above.
  X509_sign(cert, issuer_key, EVP_sha256());
  return cert;
}

inline void write_cert(const std::filesystem::path& p, X509* cert) {
  FILE* f = std::fopen(p.c_str(), "w");
  PEM_write_X509(f, cert);
  std::fclose(f);
}

}  // namespace detail_ca

// Writes ca.pem, server.pem and server.key into the folder.
inline TestCertificates make_test_certificates(const std::filesystem::path& folder) {
  using namespace detail_ca;
  EVP_PKEY* ca_key = make_key();
  X509* ca = make_cert("Velmarquin Test CA", ca_key, nullptr, ca_key, 1);
  EVP_PKEY* server_key = make_key();
  X509* server = make_cert("127.0.0.1", server_key, ca, ca_key, 2);
  TestCertificates out{folder / "ca.pem", folder / "server.pem", folder / "server.key"};
  write_cert(out.ca_cert, ca);
  write_cert(out.server_cert, server);
  FILE* f = std::fopen(out.server_key.c_str(), "w");
  // No cipher is given, so the key is stored unencrypted and loads without a passphrase.
  PEM_write_PrivateKey(f, server_key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(ca);
  X509_free(server);
  EVP_PKEY_free(ca_key);
  EVP_PKEY_free(server_key);
  return out;
}

}  // namespace vq::signal::testing
