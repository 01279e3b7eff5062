// STUN codec against the test vectors of RFC 5769 and round trips of what ICE sends.
#include <gtest/gtest.h>

#include "vq-rtc/stun.hpp"

using namespace vq::rtc;

namespace {

// Checks the STUN codec from both sides: published packets, turned into bytes by hex, go through
// stun::parse, and messages put together here go through stun::encode and back. Integrity is a
// separate step after parsing. stun::check_integrity needs the parsed message, the same wire bytes
// and the key, because the HMAC covers the bytes as they were sent. FINGERPRINT, by contrast, is
// already verified by parse, so a damaged packet that carries one does not parse.
Bytes hex(std::string_view text) {
  Bytes out;
  // -1 means that no high digit is waiting for its low one.
  int nibble = -1;
  for (char c : text) {
    int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    // Spaces are skipped, so the vectors can be grouped freely and need no separator where two
    // string literals meet. Capital letters would be skipped too.
    if (v < 0) continue;
    if (nibble < 0) nibble = v;
    else {
      out.push_back(static_cast<std::uint8_t>(nibble * 16 + v));
      nibble = -1;
    }
  }
  return out;
}

// RFC 5769 section 2.1
const Bytes kSampleRequest = hex(
    "00 01 00 58 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
    "80 22 00 10 53 54 55 4e 20 74 65 73 74 20 63 6c 69 65 6e 74"
    "00 24 00 04 6e 00 01 ff 80 29 00 08 93 2f f9 b1 51 26 3b 36"
    "00 06 00 09 65 76 74 6a 3a 68 36 76 59 20 20 20"
    "00 08 00 14 9a ea a7 0c bf d8 cb 56 78 1e f2 b5 b2 d3 f2 49 c1 b5 71 a2"
    "80 28 00 04 e5 7a 3b cf");
// RFC 5769 section 2.2
const Bytes kIpv4Response = hex(
    "01 01 00 3c 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
    "80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20"
    "00 20 00 08 00 01 a1 47 e1 12 a6 43"
    "00 08 00 14 2b 91 f5 99 fd 9e 90 c3 8c 74 89 f9 2a f9 ba 53 f0 6b e7 d7"
    "80 28 00 04 c0 7d 4c 96");
// RFC 5769 section 2.3
const Bytes kIpv6Response = hex(
    "01 01 00 48 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
    "80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20"
    "00 20 00 14 00 02 a1 47 01 13 a9 fa a5 d3 f1 79 bc 25 f4 b5 be d2 b9 d9"
    "00 08 00 14 a3 82 95 4e 4b e6 7b f1 17 84 c9 7c 82 92 c2 75 bf e3 ed 41"
    "80 28 00 04 c8 fb 0b 4c");
// RFC 5769 section 2.4
const Bytes kLongTermRequest = hex(
    "00 01 00 60 21 12 a4 42 78 ad 34 33 c6 ad 72 c0 29 da 41 2e"
    "00 06 00 12 e3 83 9e e3 83 88 e3 83 aa e3 83 83 e3 82 af e3 82 b9 00 00"
    "00 15 00 1c 66 2f 2f 34 39 39 6b 39 35 34 64 36 4f 4c 33 34 6f 4c 39 46 53 54 76 79 36 34 73 41"
    "00 14 00 0b 65 78 61 6d 70 6c 65 2e 6f 72 67 00"
    "00 08 00 14 f6 70 24 65 6d d6 4a 3e 02 b8 e0 71 2e 85 c9 a2 8c a8 96 66");

// Short-term credentials: the password itself is the HMAC key. It belongs to the first three
// vectors; the fourth derives its key.
constexpr std::string_view kPassword = "VOgYmcXo6WrTqBz/QlBxDz";

}  // namespace

TEST(StunVectors, SampleRequestParsesAndAuthenticates) {
  auto msg = stun::parse(kSampleRequest);
  ASSERT_TRUE(msg.ok()) << msg.error().text;
  EXPECT_EQ(msg->type, stun::kBindingRequest);
  EXPECT_TRUE(msg->has_fingerprint);
  // The value is 9 bytes long and padded to 12 with spaces, which must not end up in the name.
  EXPECT_EQ(msg->username(), "evtj:h6vY");
  EXPECT_EQ(msg->u32(stun::kPriority), 0x6e0001ffu);
  EXPECT_EQ(msg->u64(stun::kIceControlled), 0x932ff9b151263b36ull);
  // FINGERPRINT comes after MESSAGE-INTEGRITY, so the HMAC is computed as if the message ended
  // before it: the header says 0x58 = 88 bytes, and the length that counts is 88 - 8 = 80.
  EXPECT_TRUE(stun::check_integrity(*msg, kSampleRequest, kPassword));
  EXPECT_FALSE(stun::check_integrity(*msg, kSampleRequest, "wrong password"));
}

TEST(StunVectors, Ipv4ResponseGivesMappedAddress) {
  auto msg = stun::parse(kIpv4Response);
  ASSERT_TRUE(msg.ok()) << msg.error().text;
  EXPECT_EQ(msg->type, stun::kBindingSuccess);
  auto mapped = msg->xor_mapped_address();
  ASSERT_TRUE(mapped);
  // Both parts are XORed with the magic cookie 0x2112A442. Port: 0xA147 ^ 0x2112 = 0x8055 = 32853.
  // Address: 0xE112A643 ^ 0x2112A442 = 0xC0000201, which is 192.0.2.1.
  EXPECT_EQ(mapped->to_string(), "192.0.2.1:32853");
  EXPECT_TRUE(stun::check_integrity(*msg, kIpv4Response, kPassword));
}

TEST(StunVectors, Ipv6ResponseAuthenticatesButHasNoIpv4Address) {
  auto msg = stun::parse(kIpv6Response);
  ASSERT_TRUE(msg.ok()) << msg.error().text;
  // The address family is 2, IPv6. That is no parse error; the getter just returns nothing.
  EXPECT_FALSE(msg->xor_mapped_address());
  EXPECT_TRUE(stun::check_integrity(*msg, kIpv6Response, kPassword));
}

TEST(StunVectors, LongTermCredentialRequest) {
  auto msg = stun::parse(kLongTermRequest);
  ASSERT_TRUE(msg.ok()) << msg.error().text;
  EXPECT_FALSE(msg->has_fingerprint);
  const auto user = msg->username();
  ASSERT_TRUE(user);
  // The long-term key is a digest of user name, realm and password, so the name must be passed
  // with exactly the bytes of the attribute.
  const auto key = stun::long_term_key(*user, "example.org", "TheMatrIX");
  EXPECT_TRUE(stun::check_integrity(*msg, kLongTermRequest, key));
}

TEST(StunVectors, CorruptedVectorsAreRefused) {
  // A flipped bit anywhere before FINGERPRINT breaks it; a cut anywhere breaks the length.
  for (std::size_t i = 0; i < kSampleRequest.size() - 4; i += 7) {
    Bytes b = kSampleRequest;
    b[i] ^= 0x10;
    auto msg = stun::parse(b);
    if (msg.ok()) {
      ADD_FAILURE() << "bit flip at " << i << " accepted";
    }
  }
  for (std::size_t n = 0; n < kSampleRequest.size(); ++n) {
    Bytes b(kSampleRequest.begin(), kSampleRequest.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_FALSE(stun::parse(b).ok()) << "truncated to " << n;
  }
}

TEST(StunCodec, EncodedCheckRoundTrips) {
  stun::Message m;
  m.type = stun::kBindingRequest;
  m.transaction = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  m.add_text(stun::kUsername, "abc:defgh");  // needs padding
  m.add_u32(stun::kPriority, 0x6effffff);
  m.add_u64(stun::kIceControlling, 0x0102030405060708ull);
  // This attribute has no value; its presence is the message, which is why find is compared with
  // nullptr further down.
  m.add(stun::kUseCandidate, {});
  m.add_xor_address(stun::kXorMappedAddress, *SocketAddr::parse_ip("10.77.0.2", 40000));
  const Bytes wire = stun::encode(m, std::string_view("secret"), true);
  EXPECT_EQ(wire.size() % 4, 0u);
  auto back = stun::parse(wire);
  ASSERT_TRUE(back.ok()) << back.error().text;
  EXPECT_TRUE(back->has_fingerprint);
  EXPECT_TRUE(stun::check_integrity(*back, wire, "secret"));
  EXPECT_EQ(back->username(), "abc:defgh");
  EXPECT_EQ(back->u32(stun::kPriority), 0x6effffffu);
  EXPECT_EQ(back->u64(stun::kIceControlling), 0x0102030405060708ull);
  EXPECT_NE(back->find(stun::kUseCandidate), nullptr);
  EXPECT_EQ(back->xor_mapped_address()->to_string(), "10.77.0.2:40000");
  EXPECT_EQ(back->transaction, m.transaction);
}

TEST(StunCodec, ErrorCodeAndClassification) {
  stun::Message m;
  m.type = stun::kBindingError;
  m.add_error_code(487, "Role Conflict");
  // Without a password no MESSAGE-INTEGRITY is written; the fingerprint is still added.
  const Bytes wire = stun::encode(m, std::nullopt, true);
  EXPECT_TRUE(stun::looks_like_stun(wire));
  EXPECT_EQ(stun::parse(wire)->error_code(), 487);
  Bytes dtls = wire;
  // 22 is 0x16, whose top two bits are zero just as in STUN, and the magic cookie is still in
  // place. Telling the two apart therefore takes the whole first byte, not only those bits.
  dtls[0] = 22;  // a DTLS record's first byte
  EXPECT_FALSE(stun::looks_like_stun(dtls));
}
