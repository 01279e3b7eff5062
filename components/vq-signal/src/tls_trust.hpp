// Certificate trust shared by the HTTP client and the signalling WebSocket:
// the system store, plus in development builds only the CA file named by
// VQ_DEV_CA_FILE (a test CA; verification itself is never switched off).
#pragma once

#include <openssl/ssl.h>

#include <string>

namespace vq::signal::detail {

// Adds the development CA to the context's store; false when the variable
// names a file that cannot be loaded (the description says why).
bool add_development_ca(SSL_CTX* ctx, std::string& description);

}  // namespace vq::signal::detail
