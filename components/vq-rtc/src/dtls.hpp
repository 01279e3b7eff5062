// DTLS 1.2 over OpenSSL with a datagram-preserving write BIO and a memory read BIO: records in,
// records out, no socket. The certificate is a fresh self-signed ECDSA P-256 one per session.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "vq-core/result.hpp"
#include "vq-rtc/types.hpp"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace vq::rtc {

struct Fingerprint {
  std::string algorithm;  // "sha-256", ...
  Bytes bytes;
  std::string to_sdp() const;  // "sha-256 AB:CD:..."
  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

class DtlsCertificate {
 public:
  static Result<std::shared_ptr<DtlsCertificate>, Error> generate();
  ~DtlsCertificate();
  DtlsCertificate(const DtlsCertificate&) = delete;
  DtlsCertificate& operator=(const DtlsCertificate&) = delete;
  const Fingerprint& fingerprint() const { return fingerprint_; }
  X509* x509() const { return cert_; }
  EVP_PKEY* key() const { return key_; }

 private:
  DtlsCertificate() = default;
  X509* cert_ = nullptr;
  EVP_PKEY* key_ = nullptr;
  Fingerprint fingerprint_;
};

// Fingerprint of a DER certificate with a hash named as in SDP ("sha-1", "sha-256", "sha-384", "sha-512").
std::optional<Fingerprint> certificate_fingerprint(X509* cert, std::string_view algorithm);

enum class SrtpProfile { None, Aes128CmSha1_80, AeadAes128Gcm };

class DtlsTransport {
 public:
  static Result<std::unique_ptr<DtlsTransport>, Error> create(std::shared_ptr<DtlsCertificate> cert, bool server);
  ~DtlsTransport();

  bool server() const { return server_; }
  // A client sends its ClientHello; a server waits for one.
  void start();
  // One datagram from the peer's address: its records are checked one by one, and those that
  // cannot have come from the peer are dropped without a word (RFC 6347, section 4.1.2.7).
  void handle_record(ByteView datagram);
  // Retransmission timer of the handshake (OpenSSL keeps it internally): time left, if running.
  std::optional<Duration> timer_remaining();
  void handle_timer();

  bool connected() const { return connected_; }
  bool failed() const { return failed_.has_value(); }
  const std::optional<Error>& failure() const { return failed_; }
  bool closed_by_peer() const { return peer_closed_; }
  // Records dropped before they reached OpenSSL, since the start.
  std::uint64_t records_dropped() const { return records_dropped_; }

  Result<void, Error> send(ByteView plaintext);
  std::optional<Bytes> poll_datagram();
  std::optional<Bytes> poll_plaintext();
  void close();  // close_notify

  // After the handshake.
  std::optional<Fingerprint> peer_fingerprint(std::string_view algorithm) const;
  SrtpProfile srtp_profile() const;
  // RFC 5764 keying material: client key, server key, client salt, server salt.
  std::optional<Bytes> export_srtp_keying(std::size_t length) const;

  // For the write BIO.
  void push_datagram(const std::uint8_t* data, std::size_t len) { out_.emplace_back(data, data + len); }

 private:
  DtlsTransport() = default;
  void drive_handshake();
  void read_plaintext();
  bool plausible(ByteView record) const;
  void consume(ByteView record);
  void fail(std::string text);

  std::shared_ptr<DtlsCertificate> cert_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool server_ = true;
  bool started_ = false;
  bool connected_ = false;
  bool peer_closed_ = false;
  std::uint64_t records_dropped_ = 0;
  std::optional<Error> failed_;
  std::deque<Bytes> out_;
  std::deque<Bytes> plaintext_;
};

}  // namespace vq::rtc
