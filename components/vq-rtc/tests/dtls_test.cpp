// DTLS between two of our transports: handshake through the datagram BIOs, fingerprints, SRTP
// profile and keying material.
#include <gtest/gtest.h>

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

}  // namespace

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
