// RTP packets and the H.264 and AV1 payload formats, checked by taking the packets apart again.
#include <gtest/gtest.h>

#include "rtp_packetizer.hpp"

using namespace vq::rtc;

namespace {

// The size must be at least 1, since the header is written unconditionally. The filler is zero
// only where i mod 256 is 59 (59 * 13 + 1 = 768), so two zeros never meet and no start code can
// appear inside a unit. A size of 60 would end in a zero, which Annex B cannot tell from padding.
Bytes nal(std::uint8_t header, std::size_t size) {
  Bytes b(size);
  b[0] = header;
  for (std::size_t i = 1; i < size; ++i) b[i] = static_cast<std::uint8_t>(i * 13 + 1);
  return b;
}

// Start codes alternate, four bytes for the first unit and three for the second, so a stream of
// two or more units exercises both forms.
Bytes annexb(const std::vector<Bytes>& nals) {
  Bytes out;
  bool four = true;
  for (const auto& n : nals) {
    if (four) out.push_back(0);
    out.insert(out.end(), {0, 0, 1});
    out.insert(out.end(), n.begin(), n.end());
    four = !four;
  }
  return out;
}

// Receiver-side reassembly of mode-1 payloads into NAL units.
std::vector<Bytes> depacketize_h264(const std::vector<Bytes>& payloads) {
  std::vector<Bytes> nals;
  Bytes fu;
  for (const auto& p : payloads) {
    const std::uint8_t type = p[0] & 0x1F;
    if (type == 28) {
      // The start bit begins a new unit. Its header byte is not sent as such: the top three bits
      // come from the FU indicator and the type from the FU header, so 0x7C 0x85 gives back 0x65.
      if (p[1] & 0x80) fu = Bytes{static_cast<std::uint8_t>((p[0] & 0xE0) | (p[1] & 0x1F))};
      fu.insert(fu.end(), p.begin() + 2, p.end());
      // A unit is delivered only on the end bit, so a fragment run without one shows up as a
      // missing unit.
      if (p[1] & 0x40) nals.push_back(fu);
    } else {
      nals.push_back(p);
    }
  }
  return nals;
}

}  // namespace

TEST(RtpPacket, HeaderAndExtensionsRoundTrip) {
  // 65535 is the largest sequence number the 16-bit field holds.
  RtpHeader h{108, true, 65535, 0xDEADBEEF, 0x01020304};
  std::vector<std::size_t> offsets;
  const Bytes payload{1, 2, 3};
  const auto packet = build_rtp(h, {{1, Bytes{'1', '0'}}, {3, Bytes{0xAB, 0xCD}}}, payload, &offsets);
  auto v = parse_rtp(packet);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->header.payload_type, 108);
  EXPECT_TRUE(v->header.marker);
  EXPECT_EQ(v->header.sequence, 65535);
  EXPECT_EQ(v->header.timestamp, 0xDEADBEEFu);
  EXPECT_EQ(v->header.ssrc, 0x01020304u);
  EXPECT_EQ(Bytes(packet.begin() + static_cast<std::ptrdiff_t>(v->payload_offset), packet.end()), payload);
  ASSERT_EQ(offsets.size(), 2u);
  // Each offset points at an extension's data, past its id and length, so the value can be found
  // in the built packet.
  EXPECT_EQ(packet[offsets[1]], 0xAB);
  // After the 12-byte fixed header, the extension block must fill whole 32-bit words.
  EXPECT_EQ((v->payload_offset - 12) % 4, 0u);
  // Fourteen bytes hold the fixed header but cut the extension header in half, so parsing must
  // fail.
  EXPECT_FALSE(parse_rtp(Bytes(packet.begin(), packet.begin() + 14)));
}

TEST(RtpPacket, PlayoutDelayData) {
  using std::chrono::milliseconds;
  // The three bytes hold two 12-bit counts of 10 ms steps, minimum first: 0 and 100 ms give 0x000
  // and 0x00A. Fractions round down, so 129 ms is 12 steps.
  const struct {
    milliseconds min, max;
    Bytes data;
  } cases[] = {
      {milliseconds(0), milliseconds(100), {0x00, 0x00, 0x0A}},
      {milliseconds(0), milliseconds(0), {0x00, 0x00, 0x00}},
      {milliseconds(129), milliseconds(40950), {0x00, 0xCF, 0xFF}},      // 12 and 4095 steps
      {milliseconds(50), milliseconds(20), {0x00, 0x50, 0x05}},          // the upper bound raised to the lower
      {milliseconds(-10), milliseconds(1'000'000), {0x00, 0x0F, 0xFF}},  // clamped to 12 bits
  };
  for (const auto& c : cases)
    EXPECT_EQ(playout_delay_data(c.min, c.max), c.data) << c.min.count() << " / " << c.max.count() << " ms";
}

TEST(AnnexB, SplitsOnThreeAndFourByteStartCodes) {
  const auto sps = nal(0x67, 10), pps = nal(0x68, 4), idr = nal(0x65, 300);
  auto stream = annexb({sps, pps, idr});
  stream.push_back(0);  // trailing zero
  const auto parts = split_annexb(stream);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(Bytes(parts[0].begin(), parts[0].end()), sps);
  EXPECT_EQ(Bytes(parts[1].begin(), parts[1].end()), pps);
  EXPECT_EQ(Bytes(parts[2].begin(), parts[2].end()), idr);
  EXPECT_TRUE(split_annexb(Bytes{0, 0, 0, 0}).empty());
}

TEST(H264Packetizer, NalSizesAroundTheLimit) {
  constexpr std::size_t kMax = 1150;
  struct Case {
    std::size_t size;
    std::size_t packets;
  };
  // A fragment spends two bytes on its FU headers, leaving 1148 for data, and the unit's own
  // header byte is not carried as data. So 2296 bytes need 2295 / 1148, two packets; 2298 need
  // three; 50000 need 44.
  const Case cases[] = {{1, 1}, {kMax - 1, 1}, {kMax, 1}, {kMax + 1, 2}, {2 * (kMax - 2), 2},
                        {2 * (kMax - 2) + 2, 3}, {50000, 44}};
  for (const auto& c : cases) {
    const auto n = nal(0x65, c.size);
    const auto payloads = packetize_h264(annexb({n}), kMax);
    EXPECT_EQ(payloads.size(), c.packets) << c.size;
    for (const auto& p : payloads) EXPECT_LE(p.size(), kMax) << c.size;
    const auto back = depacketize_h264(payloads);
    ASSERT_EQ(back.size(), 1u) << c.size;
    EXPECT_EQ(back[0], n) << c.size;
    if (payloads.size() > 1) {
      EXPECT_EQ(payloads.front()[0] & 0x1F, 28) << "FU-A";
      EXPECT_EQ(payloads.front()[0] & 0x60, 0x60) << "NRI kept";
      EXPECT_TRUE(payloads.front()[1] & 0x80);
      EXPECT_TRUE(payloads.back()[1] & 0x40);
    }
  }
}

TEST(H264Packetizer, ParameterSetsTravelAloneBeforeTheKeyFrame) {
  const auto sps = nal(0x67, 20), pps = nal(0x68, 5), idr = nal(0x65, 4000), sei = nal(0x06, 30);
  const auto payloads = packetize_h264(annexb({sps, pps, sei, idr}), 1150);
  // The three small units take a packet each, and the key frame's 3999 bytes after its header need
  // four more.
  ASSERT_GE(payloads.size(), 6u);
  EXPECT_EQ(payloads[0], sps);
  EXPECT_EQ(payloads[1], pps);
  EXPECT_EQ(payloads[2], sei);
  EXPECT_EQ(depacketize_h264(payloads), (std::vector<Bytes>{sps, pps, sei, idr}));
}

namespace {

// Builds an OBU with its size field present, the size in LEB128: 3000 becomes 0xB8 0x17. The
// do-while still writes one byte for size 0. The payload counts up from the type.
Bytes obu(std::uint8_t type, std::size_t size) {
  Bytes b{static_cast<std::uint8_t>((type << 3) | 0x02)};
  std::size_t v = size;
  do {
    std::uint8_t byte = v & 0x7F;
    v >>= 7;
    if (v) byte |= 0x80;
    b.push_back(byte);
  } while (v);
  for (std::size_t i = 0; i < size; ++i) b.push_back(static_cast<std::uint8_t>(type + i));
  return b;
}

// Receiver-side reassembly: OBUs (without size fields) from the payloads.
std::vector<Bytes> depacketize_av1(const std::vector<Bytes>& payloads) {
  std::vector<Bytes> obus;
  Bytes current;
  for (const auto& p : payloads) {
    // Skips the aggregation header. Its element count field is not read, so every element, the
    // last included, must carry a length prefix.
    std::size_t off = 1;
    bool first = true;
    while (off < p.size()) {
      std::size_t len = 0, shift = 0;
      while (p[off] & 0x80) len |= std::size_t{p[off++] & 0x7Fu} << shift, shift += 7;
      len |= std::size_t{p[off++]} << shift;
      Bytes piece(p.begin() + static_cast<std::ptrdiff_t>(off), p.begin() + static_cast<std::ptrdiff_t>(off + len));
      off += len;
      // Only a packet's first element can continue the previous packet's OBU, and only when the
      // top bit says so; anything else starts afresh.
      if (!(first && (p[0] & 0x80))) current.clear();
      current.insert(current.end(), piece.begin(), piece.end());
      const bool last = off >= p.size();
      // An OBU that goes on in the next packet stays in current until its last piece arrives.
      if (!(last && (p[0] & 0x40))) obus.push_back(current);
      first = false;
    }
  }
  return obus;
}

}  // namespace

TEST(Av1Packetizer, ObuElementsFragmentsAndFlags) {
  Bytes tu;
  for (const auto& o : {obu(2, 0), obu(3, 12), obu(6, 3000), obu(6, 40)}) tu.insert(tu.end(), o.begin(), o.end());
  // This unit has no sequence header, so the N bit checked below follows the last argument, not
  // the stream.
  const auto payloads = packetize_av1(tu, 1150, true);
  ASSERT_GE(payloads.size(), 3u);
  for (const auto& p : payloads) EXPECT_LE(p.size(), 1150u);
  EXPECT_TRUE(payloads[0][0] & 0x08) << "N: a new coded video sequence";
  EXPECT_FALSE(payloads[1][0] & 0x08);
  EXPECT_FALSE(payloads[0][0] & 0x80) << "nothing before the first packet";
  EXPECT_TRUE(payloads[0][0] & 0x40) << "the frame OBU goes on";
  EXPECT_TRUE(payloads[1][0] & 0x80);
  EXPECT_FALSE(payloads.back()[0] & 0x40);
  const auto back = depacketize_av1(payloads);
  ASSERT_EQ(back.size(), 3u) << "the temporal delimiter is dropped";
  // One header byte and 12 of payload; the size byte is gone and its flag cleared, turning 0x1A
  // into 0x18.
  EXPECT_EQ(back[0].size(), 13u);
  EXPECT_EQ(back[0][0], 3 << 3) << "size field removed";
  EXPECT_EQ(back[1].size(), 3001u);
  EXPECT_EQ(back[1][1], 6);
  EXPECT_EQ(back[2].size(), 41u);
  EXPECT_FALSE(av1_has_sequence_header(tu));
  Bytes key = obu(1, 12);
  const Bytes frame = obu(6, 10);
  key.insert(key.end(), frame.begin(), frame.end());
  EXPECT_TRUE(av1_has_sequence_header(key));
  // A size field that runs past the end stops the walk instead of reading beyond it.
  Bytes broken = obu(6, 100);
  // Leaves 48 payload bytes where the size field declares 100.
  broken.resize(50);
  EXPECT_TRUE(packetize_av1(broken, 1150, false).empty());
}
