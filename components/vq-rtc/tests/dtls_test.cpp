// DTLS between two of our transports: handshake through the datagram BIOs, fingerprints, SRTP
// profile and keying material.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>

#include "dtls.hpp"

using namespace vq::rtc;

namespace {

void shuttle(DtlsTransport& a, DtlsTransport& b) {
  for (int i = 0; i < 20; ++i) {
    bool moved = false;
    while (auto d = a.poll_datagram()) {
      EXPECT_LE(d->size(), 1200u + 100u);
      b.handle_record(*d);
      moved = true;
    }
    while (auto d = b.poll_datagram()) {
      a.handle_record(*d);
      moved = true;
    }
    if (!moved) return;
  }
}

// A record with the given header around `fragment`.
Bytes record(std::uint8_t type, std::uint16_t epoch, std::uint64_t sequence, const Bytes& fragment,
             std::uint16_t version = 0xfefd) {
  Bytes b{type, static_cast<std::uint8_t>(version >> 8), static_cast<std::uint8_t>(version),
          static_cast<std::uint8_t>(epoch >> 8), static_cast<std::uint8_t>(epoch)};
  for (int shift = 40; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(sequence >> shift));
  b.push_back(static_cast<std::uint8_t>(fragment.size() >> 8));
  b.push_back(static_cast<std::uint8_t>(fragment.size()));
  b.insert(b.end(), fragment.begin(), fragment.end());
  return b;
}

// The same with `length` bytes of filler.
Bytes record(std::uint8_t type, std::uint16_t epoch, std::uint64_t sequence, std::size_t length,
             std::uint16_t version = 0xfefd) {
  Bytes filler(length);
  for (std::size_t i = 0; i < length; ++i) filler[i] = static_cast<std::uint8_t>(i * 37 + 5);
  return record(type, epoch, sequence, filler, version);
}

struct Pair {
  std::unique_ptr<DtlsTransport> server = std::move(DtlsTransport::create(*DtlsCertificate::generate(), true)).value();
  std::unique_ptr<DtlsTransport> client = std::move(DtlsTransport::create(*DtlsCertificate::generate(), false)).value();

  void connect() {
    server->start();
    client->start();
    shuttle(*server, *client);
    ASSERT_TRUE(server->connected() && client->connected());
  }
  // Application data both ways.
  void expect_data_flows(const std::string& what) {
    const Bytes up{'u', 'p'}, down{'d', 'o', 'w', 'n'};
    ASSERT_TRUE(client->send(up).ok()) << what;
    ASSERT_TRUE(server->send(down).ok()) << what;
    shuttle(*server, *client);
    EXPECT_EQ(server->poll_plaintext(), up) << what;
    EXPECT_EQ(client->poll_plaintext(), down) << what;
  }
};

int accept_any(int, X509_STORE_CTX*) { return 1; }

// Another stack's DTLS server holding an RSA certificate, over plain OpenSSL with memory BIOs and
// only the suites given.
class RsaServer {
 public:
  explicit RsaServer(const char* suites) {
    key_ = EVP_RSA_gen(2048);
    cert_ = X509_new();
    X509_set_version(cert_, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert_), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert_), 3600);
    X509_NAME* name = X509_get_subject_name(cert_);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("rsa"), -1, -1, 0);
    X509_set_issuer_name(cert_, name);
    X509_set_pubkey(cert_, key_);
    X509_sign(cert_, key_, EVP_sha256());
    ctx_ = SSL_CTX_new(DTLS_method());
    SSL_CTX_set_min_proto_version(ctx_, DTLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx_, DTLS1_2_VERSION);
    SSL_CTX_use_certificate(ctx_, cert_);
    SSL_CTX_use_PrivateKey(ctx_, key_);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, accept_any);
    SSL_CTX_set_tlsext_use_srtp(ctx_, "SRTP_AES128_CM_SHA1_80");
    SSL_CTX_set_cipher_list(ctx_, suites);
    ssl_ = SSL_new(ctx_);
    rbio_ = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(rbio_, -1);
    wbio_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_, rbio_, wbio_);
    SSL_set_options(ssl_, SSL_OP_NO_QUERY_MTU);
    SSL_set_mtu(ssl_, 1200);
    SSL_set_accept_state(ssl_);
  }
  ~RsaServer() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    X509_free(cert_);
    EVP_PKEY_free(key_);
  }
  RsaServer(const RsaServer&) = delete;
  RsaServer& operator=(const RsaServer&) = delete;

  // Shuttles datagrams with `client` until neither side has more to say.
  void run_with(DtlsTransport& client) {
    for (int i = 0; i < 20; ++i) {
      bool moved = false;
      while (auto d = client.poll_datagram()) {
        BIO_write(rbio_, d->data(), static_cast<int>(d->size()));
        (void)SSL_do_handshake(ssl_);
        moved = true;
      }
      Bytes out(static_cast<std::size_t>(BIO_ctrl_pending(wbio_)));
      if (!out.empty()) {
        BIO_read(wbio_, out.data(), static_cast<int>(out.size()));
        client.handle_record(out);
        moved = true;
      }
      if (!moved) return;
    }
  }
  bool connected() const { return SSL_is_init_finished(ssl_) == 1; }
  std::string cipher() const { return SSL_CIPHER_get_name(SSL_get_current_cipher(ssl_)); }

 private:
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
};

}  // namespace

// As the client (an answer with setup:passive) we meet peers whose certificate is RSA.
TEST(Dtls, TheClientConnectsToAServerWithAnRsaCertificate) {
  for (const char* suite : {"ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES256-GCM-SHA384", "ECDHE-RSA-CHACHA20-POLY1305"}) {
    RsaServer server(suite);
    auto client = DtlsTransport::create(*DtlsCertificate::generate(), false);
    ASSERT_TRUE(client.ok());
    (*client)->start();
    server.run_with(**client);
    ASSERT_TRUE(server.connected()) << suite;
    ASSERT_TRUE((*client)->connected()) << suite << ": " << ((*client)->failed() ? (*client)->failure()->text : "");
    EXPECT_EQ(server.cipher(), suite);
    EXPECT_EQ((*client)->srtp_profile(), SrtpProfile::Aes128CmSha1_80) << suite;
  }
}

TEST(Dtls, HandshakeFingerprintsAndSrtpKeys) {
  auto server_cert = DtlsCertificate::generate();
  auto client_cert = DtlsCertificate::generate();
  ASSERT_TRUE(server_cert.ok() && client_cert.ok());
  EXPECT_NE((*server_cert)->fingerprint(), (*client_cert)->fingerprint()) << "fresh certificate each time";
  auto server = DtlsTransport::create(*server_cert, true);
  auto client = DtlsTransport::create(*client_cert, false);
  ASSERT_TRUE(server.ok() && client.ok());
  (*server)->start();
  (*client)->start();
  shuttle(**server, **client);
  ASSERT_TRUE((*server)->connected());
  ASSERT_TRUE((*client)->connected());
  EXPECT_EQ((*server)->peer_fingerprint("sha-256"), (*client_cert)->fingerprint());
  EXPECT_EQ((*client)->peer_fingerprint("sha-256"), (*server_cert)->fingerprint());
  EXPECT_EQ((*server)->srtp_profile(), SrtpProfile::AeadAes128Gcm);
  EXPECT_EQ((*server)->export_srtp_keying(56), (*client)->export_srtp_keying(56));

  const Bytes hello{'h', 'i'};
  ASSERT_TRUE((*client)->send(hello).ok());
  shuttle(**client, **server);
  EXPECT_EQ((*server)->poll_plaintext(), hello);

  (*client)->close();
  shuttle(**client, **server);
  EXPECT_TRUE((*server)->closed_by_peer()) << "close_notify seen";
}

TEST(Dtls, GarbageRecordsDoNotConnect) {
  auto cert = DtlsCertificate::generate();
  auto server = DtlsTransport::create(*cert, true);
  (*server)->start();
  for (Bytes b : {Bytes{22}, Bytes{22, 254, 253, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 1, 2}, Bytes(300, 22)}) {
    (*server)->handle_record(b);
    EXPECT_FALSE((*server)->connected());
  }
}

// Anyone who can send from the peer's address can send these: no key is needed for any of them,
// so none may end the association (RFC 6347, 4.1.2.7). The protected ones shorter than the
// cipher's overhead are the ones OpenSSL would take for fatal.
TEST(Dtls, ForgedRecordsAreDroppedAndTheAssociationLives) {
  Pair p;
  p.connect();
  std::uint64_t sequence = 1000;
  for (DtlsTransport* receiver : {p.server.get(), p.client.get()}) {
    const std::string side = receiver == p.server.get() ? "server" : "client";
    for (std::uint8_t type : {20, 21, 22, 23, 24, 63, 0})
      for (std::uint16_t epoch : {0, 1, 2})
        for (std::size_t length = 0; length <= 64; ++length) {
          receiver->handle_record(record(type, epoch, sequence++, length));
          ASSERT_FALSE(receiver->failed())
              << side << " type " << int{type} << " epoch " << epoch << " length " << length << ": "
              << receiver->failure()->text;
          ASSERT_FALSE(receiver->closed_by_peer());
        }
    // OpenSSL reads an alert of any DTLS version, not only the agreed one.
    for (std::uint16_t version : {0xfeff, 0xfefc, 0xfe00, 0x0303})
      for (std::size_t length : {1, 2, 23}) {
        receiver->handle_record(record(21, 1, sequence++, length, version));
        ASSERT_FALSE(receiver->failed()) << side << " version " << version << " length " << length;
      }
    EXPECT_GT(receiver->records_dropped(), 0u) << side;
  }
  p.expect_data_flows("after the forged records");
}

// A record longer than OpenSSL reads at once, its fragment made of forged short records: where
// OpenSSL's read stops, the rest would be taken for records of their own. Every offset of the
// forged records is tried, since where the read stops depends on its buffer's alignment.
TEST(Dtls, OverlongRecordsAreDroppedWhole) {
  Pair p;
  p.connect();
  const Bytes forged = record(21, 1, 900, 2);
  const std::size_t length = 17000;  // past the 2^14 + 320 bytes OpenSSL reads at once
  for (std::size_t shift = 0; shift < forged.size(); ++shift) {
    Bytes fragment(shift, 0);
    while (fragment.size() < length) fragment.insert(fragment.end(), forged.begin(), forged.end());
    fragment.resize(length);
    p.server->handle_record(record(23, 1, 901 + shift, fragment));
    ASSERT_FALSE(p.server->failed()) << "offset " << shift << ": " << p.server->failure()->text;
  }
  p.expect_data_flows("after the overlong records");
}

// A datagram may carry several records: the forged ones go, the genuine ones beside them stay.
TEST(Dtls, GenuineRecordsBesideForgedOnesArrive) {
  Pair p;
  p.connect();
  const Bytes genuine;  // stands for a fresh record from the client, one letter of data
  const Bytes forged = record(21, 1, 77, 2);  // an alert shorter than the AEAD overhead
  Bytes running_past_end = record(23, 1, 78, 40);
  running_past_end.resize(30);
  struct Case {
    const char* what;
    std::vector<Bytes> parts;
    std::uint64_t dropped;
  };
  const Case cases[] = {
      {"forged first", {forged, genuine}, 1},
      {"forged between", {genuine, forged, genuine}, 1},
      {"a piece of a header after", {genuine, Bytes{23, 0xfe, 0xfd, 0, 1}}, 1},
      {"a record running past the end after", {genuine, running_past_end}, 1},
      {"unknown type, empty protected record", {record(25, 1, 79, 40), record(23, 1, 80, 0), genuine}, 2},
  };
  char letter = 'a';
  for (const auto& c : cases) {
    Bytes datagram;
    std::vector<Bytes> sent;
    for (const auto& part : c.parts) {
      Bytes bytes = part;
      if (part.empty()) {
        sent.push_back(Bytes{static_cast<std::uint8_t>(letter++)});
        ASSERT_TRUE(p.client->send(sent.back()).ok());
        bytes = *p.client->poll_datagram();
      }
      datagram.insert(datagram.end(), bytes.begin(), bytes.end());
    }
    const auto dropped_before = p.server->records_dropped();
    p.server->handle_record(datagram);
    ASSERT_FALSE(p.server->failed()) << c.what;
    std::vector<Bytes> got;
    while (auto plain = p.server->poll_plaintext()) got.push_back(*plain);
    EXPECT_EQ(got, sent) << c.what;
    EXPECT_EQ(p.server->records_dropped() - dropped_before, c.dropped) << c.what;
  }
  p.expect_data_flows("afterwards");
}

// Protected records before a cipher is agreed on cannot be the peer's: the handshake goes on.
TEST(Dtls, ForgedProtectedRecordsDuringTheHandshakeAreDropped) {
  Pair p;
  std::uint64_t sequence = 500;
  auto forge = [&](DtlsTransport& to) {
    for (std::size_t length : {1, 2, 15, 23, 40, 100}) to.handle_record(record(21, 1, sequence++, length));
  };
  p.server->start();
  forge(*p.server);  // before the ClientHello
  p.client->start();
  forge(*p.client);  // before the ServerHello
  shuttle(*p.server, *p.client);
  ASSERT_TRUE(p.server->connected() && p.client->connected());
  EXPECT_FALSE(p.server->failed() || p.client->failed());
  p.expect_data_flows("after the handshake");
}
