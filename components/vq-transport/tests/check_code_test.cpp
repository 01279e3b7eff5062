// The check commitment and code against values computed outside this code base (Python hashlib
// over the same context bytes), and the SDP fingerprint and user-fragment readings.
#include <gtest/gtest.h>

#include <numeric>

#include "sdp_text.hpp"
#include "vq-transport/check_code.hpp"

using namespace vq::transport;

namespace {

// Builds 32 consecutive byte values, the length of a SHA-256 digest. No value wraps for the starts
// used here: seq(100) ends at 131.
std::vector<std::uint8_t> seq(std::uint8_t first) {
  std::vector<std::uint8_t> v(32);
  std::iota(v.begin(), v.end(), first);
  return v;
}

std::string hex(std::span<const std::uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

// Stores i low byte first and leaves the other 30 bytes zero: 17717 is 0x4535, so the array starts
// 0x35, 0x45. Two bytes hold values up to 65535.
std::vector<std::uint8_t> two_bytes_then_zeros(int i) {
  std::vector<std::uint8_t> v(32, 0);
  v[0] = static_cast<std::uint8_t>(i & 255);
  v[1] = static_cast<std::uint8_t>(i >> 8);
  return v;
}

// Writes the colon before every byte but the first, so 32 bytes become 95 characters: 64 digits
// and 31 colons.
std::string sdp_colons(std::span<const std::uint8_t> b, bool upper = false) {
  static const char* lo = "0123456789abcdef";
  static const char* up = "0123456789ABCDEF";
  const char* d = upper ? up : lo;
  std::string s;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) s += ':';
    s += d[b[i] >> 4];
    s += d[b[i] & 15];
  }
  return s;
}

}  // namespace

TEST(CheckCode, CommitmentIsTheDigestOfContextAndFingerprintBytes) {
  auto fp = seq(0);
  EXPECT_EQ(hex(check_commitment(fp)), "20c53508ca415dffdc88a88d2d33ca7e17695515037b7093b69d70fabf55d18f");
  // A commitment over the fingerprint's text instead of its bytes does not match.
  std::string text = sdp_colons(fp);
  // Passes the 95 characters themselves as the input bytes, where the real commitment takes the 32
  // bytes they spell.
  auto over_text = check_commitment({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  EXPECT_NE(over_text, check_commitment(fp));
}

TEST(CheckCode, SixDigitsComputerFingerprintFirst) {
  // The first two rows hold the same pair in both orders, so a code that ignored which side is the
  // computer would fail one of them. Codes are compared as text, because a number would lose the
  // zeros of "000016".
  struct Case {
    std::vector<std::uint8_t> computer, technician;
    const char* code;
  } cases[] = {
      {seq(0), seq(100), "738418"},
      {seq(100), seq(0), "998922"},  // swapped: another code
      {two_bytes_then_zeros(17717), seq(100), "000016"},  // leading zeros kept
      {two_bytes_then_zeros(5), seq(100), "025276"},
  };
  for (const auto& c : cases) EXPECT_EQ(check_code(c.computer, c.technician), c.code);
}

TEST(SdpText, Sha256FingerprintReading) {
  auto fp = seq(7);
  std::string good = "a=fingerprint:sha-256 " + sdp_colons(fp);
  std::string other = "a=fingerprint:sha-256 " + sdp_colons(seq(8));
  // Cuts the last colon and its two digits: seq(7) ends in 38, so ":26" goes and 31 well-formed
  // pieces remain.
  std::string pieces31 = good.substr(0, good.size() - 3);
  struct Case {
    std::string sdp;
    bool found;
  } cases[] = {
      {"v=0\r\n" + good + "\r\na=setup:active\r\n", true},
      {"v=0\n" + good + "\n" + good + "\n", true},                     // equal lines
      {"v=0\r\na=fingerprint:sha-256 " + sdp_colons(fp, true) + "\r\n", true},  // hex in capitals
      {"v=0\r\n" + good + "\r\n" + other + "\r\n", false},             // lines disagree
      {"v=0\r\nA=FINGERPRINT:SHA-256 " + sdp_colons(fp) + "\r\n", false},  // capitals before the colon
      {"v=0\r\na=fingerprint:sha-1 " + sdp_colons(fp) + "\r\n", false},
      {"v=0\r\n" + pieces31 + "\r\n", false},
      {"v=0\r\n" + good + ":00\r\n", false},                            // 33 pieces
      {"v=0\r\n" + good + "0\r\n", false},                              // a piece of three
      {"v=0\r\n" + good + " \r\n", false},                              // trailing blank
      {"v=0\r\na=setup:active\r\n", false},                             // no line
  };
  for (const auto& c : cases) {
    auto r = sdp_sha256_fingerprint(c.sdp);
    EXPECT_EQ(r.has_value(), c.found) << c.sdp;
    // Looks at the bytes only where a fingerprint was both expected and found. A wrong presence is
    // already reported above, and the remaining rows still run.
    if (r && c.found) {
      EXPECT_EQ(std::vector<std::uint8_t>(r->begin(), r->end()), fp);
    }
  }
}

TEST(SdpText, IceUfragTrailingBlankRemoved) {
  // With two ufrag lines the first one wins, and its trailing blank is not part of the value.
  EXPECT_EQ(answer_ice_ufrag("v=0\r\na=ice-ufrag:abcd \r\na=ice-ufrag:zzzz\r\n"), "abcd");
  EXPECT_EQ(answer_ice_ufrag("v=0\r\n"), std::nullopt);
}

TEST(SdpText, CandidateJsonAndParsing) {
  auto c = *vq::rtc::Candidate::host(*vq::rtc::SocketAddr::parse_ip("10.77.0.1", 4000));
  auto json = candidate_json(c, "0");
  // The index is a JSON number while the mid is a string.
  EXPECT_EQ(json, "{\"candidate\":\"" + c.to_sdp() + "\",\"sdpMLineIndex\":0,\"sdpMid\":\"0\"}");
  EXPECT_TRUE(parse_candidate_json(json));
  // Reading is looser than writing: a leading blank, the "a=" prefix, an escaped line end and
  // missing sdpMid and sdpMLineIndex are all accepted.
  EXPECT_TRUE(parse_candidate_json("{\"candidate\":\" a=" + c.to_sdp() + "\\r\\n\"}"));
  // The long candidate fails because the keyword "typ" is missing before "host".
  for (std::string bad : {"not json", "[1]", "{\"candidate\":\"\"}", "{\"candidate\":5}",
                          "{\"candidate\":\"candidate:1 1 udp 2130706431 10.0.0.1 9 host\"}",
                          "{\"sdpMid\":\"0\"}"})
    EXPECT_FALSE(parse_candidate_json(bad)) << bad;
}

TEST(SdpText, ChannelKindsByExactLabel) {
  // The order matters: each label's position must equal the numeric value of its channel kind.
  const char* labels[] = {"pointer", "input", "control", "clipboard", "files", "previews", "cursor"};
  for (int i = 0; i < 7; ++i) {
    auto k = channel_kind(labels[i]);
    ASSERT_TRUE(k);
    EXPECT_EQ(static_cast<int>(*k), i);
    EXPECT_EQ(channel_label(*k), labels[i]);
  }
  for (const char* other : {"Input", "input ", "", "window-0", "filez", "clipboards"})
    EXPECT_FALSE(channel_kind(other)) << other;
}

TEST(SdpText, PayloadTypeForAFrame) {
  // The attribute lines go last so that they belong to the video section, whose m= line offers
  // only 100, 101 and 45. The section is returned by value, so it outlives the parsed description.
  auto media = [](const std::string& rtpmaps) {
    std::string sdp = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
                      "m=video 9 UDP/TLS/RTP/SAVPF 100 101 45\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\na=recvonly\r\n" + rtpmaps;
    auto parsed = vq::rtc::parse_sdp(sdp);
    EXPECT_TRUE(parsed.ok());
    return parsed.value().media.at(0);
  };
  auto h264 = [](int pt, const char* fmtp) {
    return "a=rtpmap:" + std::to_string(pt) + " H264/90000\r\na=fmtp:" + std::to_string(pt) + " " + fmtp + "\r\n";
  };
  // An H264 row needs packetization-mode=1, and profile 42e01f wins even when listed second.
  // Asking for AV1 without an AV1 line gives nothing rather than falling back to H264.
  struct Case {
    std::string rtpmaps;
    bool av1;
    std::optional<int> pt;
  } cases[] = {
      {h264(100, "packetization-mode=1;profile-level-id=640c1f") + h264(101, "packetization-mode=1;profile-level-id=42e01f"), false, 101},
      {h264(100, "packetization-mode=1;profile-level-id=42001f") + h264(101, "packetization-mode=1;profile-level-id=42e01f"), false, 101},
      {h264(100, "packetization-mode=1;profile-level-id=42001f") + h264(101, "packetization-mode=1;profile-level-id=4d001f"), false, 100},
      {h264(100, "packetization-mode=1") + h264(101, "packetization-mode=1;profile-level-id=4d001f"), false, 100},  // first of equals
      {h264(100, "packetization-mode=0;profile-level-id=42e01f"), false, std::nullopt},
      {h264(100, "packetization-mode=1;profile-level-id=42e01f") + "a=rtpmap:45 AV1/90000\r\n", true, 45},
      {h264(100, "packetization-mode=1;profile-level-id=42e01f"), true, std::nullopt},
  };
  for (const auto& c : cases) {
    auto m = media(c.rtpmaps);
    // The section has a name of its own because its address is passed.
    auto pt = payload_type_for(&m, false, c.av1);
    EXPECT_EQ(pt ? std::optional<int>(*pt) : std::nullopt, c.pt) << c.rtpmaps;
  }
  // A null section yields no payload type.
  EXPECT_EQ(payload_type_for(nullptr, false, false), std::nullopt);
}
