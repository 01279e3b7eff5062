/*
 * Encrypts and authenticates outgoing RTP and RTCP packets and undoes this for incoming ones,
 * through libsrtp2. The keying block from the DTLS handshake is split into a local and a remote
 * master key, and each feeds one libsrtp session: one for what is sent, one for what is received.
 * The packet methods work in place on the caller's buffer and change its size to match. A context
 * comes only from the factory, which hands it out once both sessions exist.
 */
#include "srtp_context.hpp"

#include <srtp2/srtp.h>


namespace vq::rtc {
namespace {

// The static runs srtp_init once per process, at the first call; a failure is remembered too, so
// every later create fails as well.
bool init_library() {
  static const bool ok = srtp_init() == srtp_err_status_ok;
  return ok;
}

struct Sizes {
  std::size_t key, salt;
};

// Lengths in bytes. None gives zeros, which create takes as no profile.
Sizes sizes_of(SrtpProfile p) {
  switch (p) {
    case SrtpProfile::Aes128CmSha1_80: return {16, 14};
    case SrtpProfile::AeadAes128Gcm: return {16, 12};
    case SrtpProfile::None: break;
  }
  return {0, 0};
}

void set_policy(srtp_policy_t& policy, SrtpProfile p) {
  if (p == SrtpProfile::AeadAes128Gcm) {
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
  } else {
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
  }
}

}  // namespace

// Two sides, each with a key and a salt: 2 * (16 + 14) = 60 bytes for the SHA1 profile, 2 * (16 +
// 12) = 56 for GCM.
std::size_t SrtpContext::keying_length(SrtpProfile profile) {
  const auto s = sizes_of(profile);
  return 2 * (s.key + s.salt);
}

Result<std::unique_ptr<SrtpContext>, Error> SrtpContext::create(SrtpProfile profile, ByteView keying,
                                                                 bool dtls_server) {
  if (!init_library()) return err(Error{"SRTP library failed to start"});
  const auto s = sizes_of(profile);
  // Tested before the length: for None the expected length is 0, so empty keying would pass the
  // next check.
  if (s.key == 0) return err(Error{"no SRTP profile negotiated"});
  if (keying.size() != keying_length(profile)) return err(Error{"wrong SRTP keying length"});
  // With 16-byte keys and 14-byte salts the four parts start at 0, 16, 32 and 46.
  const std::uint8_t* client_key = keying.data();
  const std::uint8_t* server_key = client_key + s.key;
  const std::uint8_t* client_salt = server_key + s.key;
  const std::uint8_t* server_salt = client_salt + s.salt;
  // libsrtp takes a master key as one buffer with the salt right behind the key, while the
  // exported block keeps both keys ahead of both salts.
  Bytes local_master, remote_master;
  local_master.assign(dtls_server ? server_key : client_key, (dtls_server ? server_key : client_key) + s.key);
  local_master.insert(local_master.end(), dtls_server ? server_salt : client_salt,
                      (dtls_server ? server_salt : client_salt) + s.salt);
  remote_master.assign(dtls_server ? client_key : server_key, (dtls_server ? client_key : server_key) + s.key);
  remote_master.insert(remote_master.end(), dtls_server ? client_salt : server_salt,
                       (dtls_server ? client_salt : server_salt) + s.salt);

  std::unique_ptr<SrtpContext> c(new SrtpContext());
  srtp_policy_t out{};
  set_policy(out, profile);
  out.ssrc.type = ssrc_any_outbound;
  out.key = local_master.data();
  out.window_size = 1024;
  // Lets a packet with an already used sequence number be protected again; libsrtp otherwise
  // refuses it as a replay.
  out.allow_repeat_tx = 1;
  if (srtp_create(&c->out_, &out) != srtp_err_status_ok) return err(Error{"SRTP outbound context failed"});
  srtp_policy_t in{};
  set_policy(in, profile);
  in.ssrc.type = ssrc_any_inbound;
  in.key = remote_master.data();
  in.window_size = 1024;
  if (srtp_create(&c->in_, &in) != srtp_err_status_ok) return err(Error{"SRTP inbound context failed"});
  return c;
}

SrtpContext::~SrtpContext() {
  if (out_) srtp_dealloc(out_);
  if (in_) srtp_dealloc(in_);
}

Result<void, Error> SrtpContext::protect_rtp(Bytes& packet) {
  const std::size_t len = packet.size();
  // libsrtp writes the tag behind the payload, so the room must exist before the call. n goes in
  // as the plain length and comes back as the protected one.
  packet.resize(len + SRTP_MAX_TRAILER_LEN);
  int n = static_cast<int>(len);
  const auto status = srtp_protect(out_, packet.data(), &n);
  if (status != srtp_err_status_ok) {
    packet.resize(len);
    return err(Error{"SRTP protect failed (" + std::to_string(status) + ")"});
  }
  packet.resize(static_cast<std::size_t>(n));
  return {};
}

Result<void, Error> SrtpContext::protect_rtcp(Bytes& packet) {
  const std::size_t len = packet.size();
  // SRTCP also appends a 4-byte word with the encryption flag and packet index.
  packet.resize(len + SRTP_MAX_TRAILER_LEN + 4);
  int n = static_cast<int>(len);
  const auto status = srtp_protect_rtcp(out_, packet.data(), &n);
  if (status != srtp_err_status_ok) {
    packet.resize(len);
    return err(Error{"SRTCP protect failed (" + std::to_string(status) + ")"});
  }
  packet.resize(static_cast<std::size_t>(n));
  return {};
}

// On failure the packet keeps its size, and its contents must not be used.
Result<void, Error> SrtpContext::unprotect_rtcp(Bytes& packet) {
  int n = static_cast<int>(packet.size());
  const auto status = srtp_unprotect_rtcp(in_, packet.data(), &n);
  if (status != srtp_err_status_ok) return err(Error{"SRTCP unprotect failed (" + std::to_string(status) + ")"});
  packet.resize(static_cast<std::size_t>(n));
  return {};
}

Result<void, Error> SrtpContext::unprotect_rtp(Bytes& packet) {
  int n = static_cast<int>(packet.size());
  const auto status = srtp_unprotect(in_, packet.data(), &n);
  if (status != srtp_err_status_ok) return err(Error{"SRTP unprotect failed (" + std::to_string(status) + ")"});
  packet.resize(static_cast<std::size_t>(n));
  return {};
}

}  // namespace vq::rtc
