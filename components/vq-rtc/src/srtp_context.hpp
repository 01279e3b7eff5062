// SRTP and SRTCP (RFC 3711, RFC 7714) through libsrtp2 with keys exported from DTLS (RFC 5764).
#pragma once

#include <memory>

#include "dtls.hpp"
#include "vq-core/result.hpp"
#include "vq-rtc/types.hpp"

typedef struct srtp_ctx_t_* srtp_t;

namespace vq::rtc {

class SrtpContext {
 public:
  // keying: client key | server key | client salt | server salt, as exported. The DTLS server
  // sends with the server half.
  static Result<std::unique_ptr<SrtpContext>, Error> create(SrtpProfile profile, ByteView keying, bool dtls_server);
  static std::size_t keying_length(SrtpProfile profile);
  ~SrtpContext();

  // In place; the packet grows by the authentication tag.
  Result<void, Error> protect_rtp(Bytes& packet);
  Result<void, Error> protect_rtcp(Bytes& packet);
  Result<void, Error> unprotect_rtcp(Bytes& packet);
  // What the peer sent (tests and tools; the stack itself receives no media).
  Result<void, Error> unprotect_rtp(Bytes& packet);

 private:
  SrtpContext() = default;
  srtp_t out_ = nullptr;
  srtp_t in_ = nullptr;
};

}  // namespace vq::rtc
