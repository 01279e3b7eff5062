#include "dtls.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>

#include "vq-rtc/bytes.hpp"

namespace vq::rtc {
namespace {

constexpr int kMtu = 1200;

// A record: type, version, epoch, sequence number, length, then the fragment (RFC 6347, 4.1).
constexpr std::size_t kRecordHeader = 13;
// The longest record taken: 2^14 bytes of plaintext and 320 of overhead, what OpenSSL's read
// buffer holds whole (a little more, by its alignment). A longer one it would read in pieces,
// the second of which it takes for a record of its own, forged records inside included.
constexpr std::size_t kLongestRecord = 16384 + 320;

// The shortest fragment a peer can send under `cipher`. OpenSSL takes a shorter protected record
// for a fatal error rather than one that fails to decrypt, though anyone can forge it.
std::size_t shortest_protected_fragment(const SSL_CIPHER* cipher) {
  const int nid = SSL_CIPHER_get_cipher_nid(cipher);
  if (nid == NID_chacha20_poly1305) return 16;    // the tag (RFC 7905)
  if (SSL_CIPHER_is_aead(cipher)) return 8 + 16;  // explicit nonce and tag (RFC 5288)
  const EVP_CIPHER* block_cipher = EVP_get_cipherbynid(nid);
  const EVP_MD* mac_digest = EVP_get_digestbynid(SSL_CIPHER_get_digest_nid(cipher));
  if (!block_cipher || !mac_digest) return 0;
  const auto block = static_cast<std::size_t>(EVP_CIPHER_get_block_size(block_cipher));
  const auto mac = static_cast<std::size_t>(EVP_MD_get_size(mac_digest));
  // The IV, then the MAC and at least one byte of padding in whole blocks (RFC 5246, 6.2.3.2).
  return block + (mac + block) / block * block;
}

std::string openssl_error_text(std::string_view what) {
  std::string text(what);
  if (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return text;
}

const EVP_MD* digest_named(std::string_view name) {
  if (name == "sha-1") return EVP_sha1();
  if (name == "sha-224") return EVP_sha224();
  if (name == "sha-256") return EVP_sha256();
  if (name == "sha-384") return EVP_sha384();
  if (name == "sha-512") return EVP_sha512();
  return nullptr;
}

// A write-only BIO that hands every write to its transport as one datagram.
int bio_write(BIO* b, const char* data, int len) {
  auto* t = static_cast<DtlsTransport*>(BIO_get_data(b));
  if (t && len > 0) t->push_datagram(reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(len));
  return len;
}

long bio_ctrl(BIO*, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU: return kMtu;
    case BIO_CTRL_DGRAM_GET_FALLBACK_MTU: return kMtu;
    case BIO_CTRL_WPENDING:
    case BIO_CTRL_PENDING: return 0;
    default: return 0;
  }
}

int bio_create(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* datagram_write_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vq-rtc dtls writer");
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, bio_create);
    return m;
  }();
  return method;
}

int accept_any_certificate(int, X509_STORE_CTX*) {
  // The peer's certificate is self-signed; it is checked against the signalled fingerprint once
  // the handshake completes.
  return 1;
}

}  // namespace

std::string Fingerprint::to_sdp() const {
  std::string s = algorithm + " ";
  char hex[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(hex, sizeof hex, i + 1 < bytes.size() ? "%02X:" : "%02X", bytes[i]);
    s += hex;
  }
  return s;
}

std::optional<Fingerprint> certificate_fingerprint(X509* cert, std::string_view algorithm) {
  const EVP_MD* md = digest_named(algorithm);
  if (!md || !cert) return std::nullopt;
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(cert, md, buf, &len) != 1) return std::nullopt;
  return Fingerprint{std::string(algorithm), Bytes(buf, buf + len)};
}

Result<std::shared_ptr<DtlsCertificate>, Error> DtlsCertificate::generate() {
  std::shared_ptr<DtlsCertificate> c(new DtlsCertificate());
  c->key_ = EVP_EC_gen("P-256");
  if (!c->key_) return err(Error{openssl_error_text("key generation failed")});
  c->cert_ = X509_new();
  if (!c->cert_) return err(Error{"certificate allocation failed"});
  X509_set_version(c->cert_, 2);
  std::uint8_t serial_bytes[8];
  RAND_bytes(serial_bytes, sizeof serial_bytes);
  BIGNUM* serial = BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr);
  BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(c->cert_));
  BN_free(serial);
  X509_gmtime_adj(X509_getm_notBefore(c->cert_), -24 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(c->cert_), 30L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(c->cert_);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("vq-rtc"), -1, -1, 0);
  X509_set_issuer_name(c->cert_, name);
  X509_set_pubkey(c->cert_, c->key_);
  if (X509_sign(c->cert_, c->key_, EVP_sha256()) <= 0) return err(Error{openssl_error_text("certificate signing failed")});
  auto fp = certificate_fingerprint(c->cert_, "sha-256");
  if (!fp) return err(Error{"certificate fingerprint failed"});
  c->fingerprint_ = *fp;
  return c;
}

DtlsCertificate::~DtlsCertificate() {
  X509_free(cert_);
  EVP_PKEY_free(key_);
}

Result<std::unique_ptr<DtlsTransport>, Error> DtlsTransport::create(std::shared_ptr<DtlsCertificate> cert,
                                                                     bool server) {
  std::unique_ptr<DtlsTransport> t(new DtlsTransport());
  t->cert_ = std::move(cert);
  t->server_ = server;
  t->ctx_ = SSL_CTX_new(DTLS_method());
  if (!t->ctx_) return err(Error{openssl_error_text("DTLS context failed")});
  SSL_CTX_set_min_proto_version(t->ctx_, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(t->ctx_, DTLS1_2_VERSION);
  if (SSL_CTX_use_certificate(t->ctx_, t->cert_->x509()) != 1 || SSL_CTX_use_PrivateKey(t->ctx_, t->cert_->key()) != 1)
    return err(Error{openssl_error_text("DTLS certificate refused")});
  SSL_CTX_set_verify(t->ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, accept_any_certificate);
  // SSL_CTX_set_tlsext_use_srtp returns 0 on success.
  if (SSL_CTX_set_tlsext_use_srtp(t->ctx_, "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80") != 0)
    return err(Error{openssl_error_text("use_srtp refused")});
  // Our certificate is ECDSA, so as the server we pick an ECDSA suite; as the client we also offer
  // the RSA AEAD suites, for peers whose certificate is RSA.
  SSL_CTX_set_cipher_list(t->ctx_, "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
                                   "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA:"
                                   "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:"
                                   "ECDHE-RSA-CHACHA20-POLY1305");
  SSL_CTX_set_read_ahead(t->ctx_, 1);
  t->ssl_ = SSL_new(t->ctx_);
  if (!t->ssl_) return err(Error{openssl_error_text("DTLS session failed")});
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO_set_mem_eof_return(rbio, -1);
  BIO* wbio = BIO_new(datagram_write_method());
  BIO_set_data(wbio, t.get());
  SSL_set_bio(t->ssl_, rbio, wbio);
  SSL_set_options(t->ssl_, SSL_OP_NO_QUERY_MTU);
  SSL_set_mtu(t->ssl_, kMtu);
  DTLS_set_link_mtu(t->ssl_, kMtu);
  if (server) SSL_set_accept_state(t->ssl_);
  else SSL_set_connect_state(t->ssl_);
  return t;
}

DtlsTransport::~DtlsTransport() {
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(ctx_);
}

void DtlsTransport::fail(std::string text) {
  if (!failed_) failed_ = Error{std::move(text)};
}

void DtlsTransport::start() {
  if (started_) return;
  started_ = true;
  if (!server_) drive_handshake();
}

void DtlsTransport::drive_handshake() {
  if (connected_ || failed_) return;
  ERR_clear_error();
  const int r = SSL_do_handshake(ssl_);
  if (r == 1) {
    connected_ = true;
    return;
  }
  const int e = SSL_get_error(ssl_, r);
  if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) fail(openssl_error_text("DTLS handshake failed"));
}

void DtlsTransport::read_plaintext() {
  std::uint8_t buf[65536];
  for (;;) {
    ERR_clear_error();
    const int n = SSL_read(ssl_, buf, sizeof buf);
    if (n > 0) {
      plaintext_.emplace_back(buf, buf + n);
      continue;
    }
    const int e = SSL_get_error(ssl_, n);
    if (e == SSL_ERROR_ZERO_RETURN) {
      peer_closed_ = true;
    } else if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
      fail(openssl_error_text("DTLS read failed"));
    }
    return;
  }
}

// Whether a record may have come from the peer. What fails here would at best be dropped by
// OpenSSL, at worst end the connection though it carries no authentication; RFC 6347 (4.1.2.7)
// has invalid records dropped silently, and only an authenticated alert or the handshake may end
// the association.
bool DtlsTransport::plausible(ByteView record) const {
  // Types 20 to 23 (cipher change, alert, handshake, application data): nothing else is negotiated.
  if (record[0] < 20 || record[0] > 23) return false;
  if (record.size() > kLongestRecord) return false;
  const std::size_t fragment = record.size() - kRecordHeader;
  if (rd16(&record[3]) == 0) return true;  // plaintext: the handshake judges it
  // Protected: the peer sends none before a cipher is agreed on, and none shorter than its
  // overhead. The cipher being negotiated, else the one in use.
  const SSL_CIPHER* cipher = SSL_get_pending_cipher(ssl_);
  if (!cipher) cipher = SSL_get_current_cipher(ssl_);
  return cipher && fragment >= shortest_protected_fragment(cipher);
}

// One record into OpenSSL, alone, so that it reads this record and nothing else.
void DtlsTransport::consume(ByteView record) {
  BIO* rbio = SSL_get_rbio(ssl_);
  BIO_write(rbio, record.data(), static_cast<int>(record.size()));
  if (!connected_) {
    drive_handshake();
    if (!connected_) {
      // Whatever the handshake did not consume is stale.
      (void)BIO_reset(rbio);
      return;
    }
  }
  read_plaintext();
  (void)BIO_reset(rbio);
}

void DtlsTransport::handle_record(ByteView datagram) {
  if (failed_ || peer_closed_) return;
  started_ = true;
  std::size_t at = 0;
  while (at < datagram.size() && !failed_ && !peer_closed_) {
    const std::size_t left = datagram.size() - at;
    // A piece of a header, or a record running past the datagram's end: the rest is no record.
    if (left < kRecordHeader || rd16(&datagram[at + 11]) > left - kRecordHeader) {
      ++records_dropped_;
      return;
    }
    const ByteView record = datagram.subspan(at, kRecordHeader + rd16(&datagram[at + 11]));
    at += record.size();
    if (plausible(record)) consume(record);
    else ++records_dropped_;
  }
}

std::optional<Duration> DtlsTransport::timer_remaining() {
  if (connected_ || failed_ || !started_) return std::nullopt;
  timeval tv{};
  if (DTLSv1_get_timeout(ssl_, &tv) != 1) return std::nullopt;
  return std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
}

void DtlsTransport::handle_timer() {
  if (connected_ || failed_ || !started_) return;
  if (DTLSv1_handle_timeout(ssl_) < 0) fail(openssl_error_text("DTLS handshake timed out"));
}

Result<void, Error> DtlsTransport::send(ByteView plaintext) {
  if (!connected_ || failed_) return err(Error{"DTLS not connected"});
  ERR_clear_error();
  const int n = SSL_write(ssl_, plaintext.data(), static_cast<int>(plaintext.size()));
  if (n <= 0) return err(Error{openssl_error_text("DTLS write failed")});
  return {};
}

std::optional<Bytes> DtlsTransport::poll_datagram() {
  if (out_.empty()) return std::nullopt;
  auto d = std::move(out_.front());
  out_.pop_front();
  return d;
}

std::optional<Bytes> DtlsTransport::poll_plaintext() {
  if (plaintext_.empty()) return std::nullopt;
  auto d = std::move(plaintext_.front());
  plaintext_.pop_front();
  return d;
}

void DtlsTransport::close() {
  if (connected_ && !failed_) {
    ERR_clear_error();
    SSL_shutdown(ssl_);
  }
  connected_ = false;
  failed_ = Error{"closed"};
}

std::optional<Fingerprint> DtlsTransport::peer_fingerprint(std::string_view algorithm) const {
  X509* peer = SSL_get0_peer_certificate(ssl_);
  if (!peer) return std::nullopt;
  return certificate_fingerprint(peer, algorithm);
}

SrtpProfile DtlsTransport::srtp_profile() const {
  const SRTP_PROTECTION_PROFILE* p = SSL_get_selected_srtp_profile(ssl_);
  if (!p) return SrtpProfile::None;
  if (p->id == SRTP_AES128_CM_SHA1_80) return SrtpProfile::Aes128CmSha1_80;
  if (p->id == SRTP_AEAD_AES_128_GCM) return SrtpProfile::AeadAes128Gcm;
  return SrtpProfile::None;
}

std::optional<Bytes> DtlsTransport::export_srtp_keying(std::size_t length) const {
  Bytes out(length);
  static constexpr char kLabel[] = "EXTRACTOR-dtls_srtp";
  if (SSL_export_keying_material(ssl_, out.data(), out.size(), kLabel, sizeof kLabel - 1, nullptr, 0, 0) != 1)
    return std::nullopt;
  return out;
}

}  // namespace vq::rtc
