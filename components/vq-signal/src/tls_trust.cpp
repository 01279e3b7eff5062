/*
 * Adds an extra CA to a TLS context in development builds; other builds just report success.
 */
#include "tls_trust.hpp"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>

namespace vq::signal::detail {

bool add_development_ca(SSL_CTX* ctx, std::string& description) {
#ifdef VQ_DEVELOPMENT_BUILD
  const char* file = std::getenv("VQ_DEV_CA_FILE");
  if (file == nullptr || *file == '\0') return true;
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  if (store == nullptr || X509_STORE_load_file(store, file) != 1) {
    description = "could not load the development CA file";
    // Clears the thread's OpenSSL error queue, so later calls do not pick up this failure.
    ERR_clear_error();
    return false;
  }
  return true;
#else
  (void)ctx;
  (void)description;
  return true;
#endif
}

}  // namespace vq::signal::detail
