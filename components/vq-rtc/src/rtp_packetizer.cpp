/*
 * Cuts encoded video frames into RTP payloads, puts payloads into packets and finds the payload in
 * a received packet. H.264 goes through split_annexb, and a NAL unit too big for one payload is
 * spread over several. An AV1 temporal unit is taken apart into OBUs, which are then laid end to
 * end across payloads, each piece behind its length. The packetizers return payloads only;
 * sequence number, timestamp and marker come from the header the caller gives build_rtp. No state
 * is kept between calls.
 */
#include "rtp_packetizer.hpp"

#include <algorithm>

namespace vq::rtc {

// With 200 ms and 400 ms the bounds are 20 and 40 steps, 0x014 and 0x028, and the bytes are 01 40
// 28: the middle one holds the low four bits of the first bound and the high four of the second.
Bytes playout_delay_data(std::chrono::milliseconds min, std::chrono::milliseconds max) {
  auto units = [](std::chrono::milliseconds d) {
    return static_cast<unsigned>(std::clamp<std::chrono::milliseconds::rep>(d.count() / 10, 0, 0xFFF));
  };
  const unsigned lo = units(min), hi = std::max(lo, units(max));
  return Bytes{static_cast<std::uint8_t>(lo >> 4), static_cast<std::uint8_t>(((lo & 0x0F) << 4) | (hi >> 8)),
               static_cast<std::uint8_t>(hi)};
}

// Offsets are appended to extension_offsets without clearing it, and point past each element's
// one-byte header, so a caller can rewrite the data in place.
Bytes build_rtp(const RtpHeader& h, const std::vector<HeaderExtension>& extensions, ByteView payload,
                std::vector<std::size_t>* extension_offsets) {
  Bytes b;
  b.reserve(12 + 4 + 20 * extensions.size() + payload.size());
  b.push_back(static_cast<std::uint8_t>(0x80 | (extensions.empty() ? 0 : 0x10)));
  b.push_back(static_cast<std::uint8_t>((h.marker ? 0x80 : 0) | (h.payload_type & 0x7F)));
  b.push_back(static_cast<std::uint8_t>(h.sequence >> 8));
  b.push_back(static_cast<std::uint8_t>(h.sequence));
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(h.timestamp >> s));
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(h.ssrc >> s));
  if (!extensions.empty()) {
    const std::size_t start = b.size();
    b.insert(b.end(), {0xBE, 0xDE, 0, 0});
    for (const auto& e : extensions) {
      b.push_back(static_cast<std::uint8_t>((e.id << 4) | ((e.data.size() - 1) & 0x0F)));
      if (extension_offsets) extension_offsets->push_back(b.size());
      b.insert(b.end(), e.data.begin(), e.data.end());
    }
    while ((b.size() - start) % 4 != 0) b.push_back(0);
    // The length counts 32-bit words after the four-byte block header and is known only after
    // padding: one 3-byte extension takes 4 + 1 + 3 = 8 bytes, which gives 1.
    const std::size_t words = (b.size() - start - 4) / 4;
    b[start + 2] = static_cast<std::uint8_t>(words >> 8);
    b[start + 3] = static_cast<std::uint8_t>(words);
  }
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// Each length is checked against the packet before anything behind it is read. payload_offset may
// equal the packet's size, which means an empty payload.
std::optional<RtpView> parse_rtp(ByteView p) {
  if (p.size() < 12 || (p[0] >> 6) != 2) return std::nullopt;
  RtpView v;
  v.header.marker = (p[1] & 0x80) != 0;
  v.header.payload_type = p[1] & 0x7F;
  v.header.sequence = static_cast<std::uint16_t>((p[2] << 8) | p[3]);
  v.header.timestamp = (std::uint32_t{p[4]} << 24) | (std::uint32_t{p[5]} << 16) | (std::uint32_t{p[6]} << 8) | p[7];
  v.header.ssrc = (std::uint32_t{p[8]} << 24) | (std::uint32_t{p[9]} << 16) | (std::uint32_t{p[10]} << 8) | p[11];
  std::size_t off = 12 + 4 * std::size_t{static_cast<std::uint8_t>(p[0] & 0x0F)};
  if (off > p.size()) return std::nullopt;
  if (p[0] & 0x10) {
    if (off + 4 > p.size()) return std::nullopt;
    off += 4 + 4 * std::size_t{static_cast<std::uint16_t>((p[off + 2] << 8) | p[off + 3])};
    if (off > p.size()) return std::nullopt;
  }
  v.payload_offset = off;
  return v;
}

// The views point into the input, which must outlive them. Bytes before the first start code are
// ignored and empty units left out, which is why packetize_h264 can read nal[0] unchecked.
std::vector<ByteView> split_annexb(ByteView s) {
  std::vector<ByteView> nals;
  std::size_t i = 0, start = std::string::npos;
  auto finish = [&](std::size_t end) {
    if (start == std::string::npos) return;
    while (end > start && s[end - 1] == 0) --end;  // trailing zero bytes belong to the next start code
    if (end > start) nals.push_back(s.subspan(start, end - start));
  };
  while (i + 3 <= s.size()) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      finish(i);
      i += 3;
      start = i;
    } else {
      ++i;
    }
  }
  finish(s.size());
  return nals;
}

std::vector<Bytes> packetize_h264(ByteView frame, std::size_t max_payload) {
  std::vector<Bytes> out;
  // A fragment needs its two header bytes and at least one byte of data.
  if (max_payload < 3) return out;
  for (ByteView nal : split_annexb(frame)) {
    if (nal.size() <= max_payload) {
      out.emplace_back(nal.begin(), nal.end());
      continue;
    }
    // FU-A: the NAL header is carried in the FU indicator and header.
    const std::uint8_t header = nal[0];
    const std::uint8_t indicator = static_cast<std::uint8_t>((header & 0xE0) | 28);
    std::size_t off = 1;
    // For a 2,500-byte unit and a limit of 1,200, the 2,499 bytes after the header go out as
    // 1,198, 1,198 and 103.
    const std::size_t chunk = max_payload - 2;
    while (off < nal.size()) {
      const std::size_t n = std::min(chunk, nal.size() - off);
      Bytes p;
      p.reserve(n + 2);
      p.push_back(indicator);
      std::uint8_t fu = header & 0x1F;
      // The start and end bits never meet in one fragment: only units larger than max_payload get
      // here, so the first fragment cannot reach the end.
      if (off == 1) fu |= 0x80;
      if (off + n == nal.size()) fu |= 0x40;
      p.push_back(fu);
      p.insert(p.end(), nal.begin() + static_cast<std::ptrdiff_t>(off), nal.begin() + static_cast<std::ptrdiff_t>(off + n));
      out.push_back(std::move(p));
      off += n;
    }
  }
  return out;
}

namespace {

// Moves off past the bytes it reads. A value unfinished after eight bytes, or at the end of the
// buffer, gives nullopt.
std::optional<std::uint64_t> read_leb128(ByteView b, std::size_t& off) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) {
    if (off >= b.size()) return std::nullopt;
    const std::uint8_t byte = b[off++];
    v |= std::uint64_t{byte & 0x7Fu} << (7 * i);
    if (!(byte & 0x80)) return v;
  }
  return std::nullopt;
}

// 300 becomes AC 02; zero still takes one byte, hence the do loop.
void write_leb128(Bytes& b, std::uint64_t v) {
  do {
    std::uint8_t byte = v & 0x7F;
    v >>= 7;
    if (v) byte |= 0x80;
    b.push_back(byte);
  } while (v);
}

std::size_t leb128_size(std::uint64_t v) {
  std::size_t n = 1;
  while (v >>= 7) ++n;
  return n;
}

}  // namespace

bool h264_has_idr(ByteView frame) {
  for (ByteView nal : split_annexb(frame))
    if (!nal.empty() && (nal[0] & 0x1F) == 5) return true;
  return false;
}

// Walks from OBU to OBU by their size fields; a broken size, or one that runs past the buffer,
// ends the search with false.
bool av1_has_sequence_header(ByteView tu) {
  std::size_t off = 0;
  while (off < tu.size()) {
    const std::uint8_t header = tu[off];
    const std::size_t header_len = (header & 0x04) ? 2 : 1;
    if (((header >> 3) & 0x0F) == 1) return true;
    if (!(header & 0x02)) return false;  // without a size field the OBU runs to the end
    std::size_t p = off + header_len;
    auto size = read_leb128(tu, p);
    if (!size || *size > tu.size() - p) return false;
    off = p + static_cast<std::size_t>(*size);
  }
  return false;
}

std::vector<Bytes> packetize_av1(ByteView tu, std::size_t max_payload, bool new_sequence) {
  // OBUs without their size fields (the element length carries it), temporal delimiters,
  // tile lists and padding dropped.
  std::vector<Bytes> obus;
  std::size_t off = 0;
  while (off < tu.size()) {
    const std::uint8_t header = tu[off];
    const std::uint8_t type = (header >> 3) & 0x0F;
    const bool has_extension = header & 0x04;
    const bool has_size = header & 0x02;
    const std::size_t header_len = has_extension ? 2 : 1;
    if (off + header_len > tu.size()) break;
    std::size_t p = off + header_len;
    std::uint64_t size = tu.size() - p;
    if (has_size) {
      auto s = read_leb128(tu, p);
      // A malformed OBU ends the walk, and those before it are still packetized.
      if (!s || *s > tu.size() - p) break;
      size = *s;
    }
    if (type != 2 && type != 8 && type != 15) {
      Bytes obu;
      obu.push_back(static_cast<std::uint8_t>(header & ~0x02));
      if (has_extension) obu.push_back(tu[off + 1]);
      obu.insert(obu.end(), tu.begin() + static_cast<std::ptrdiff_t>(p),
                 tu.begin() + static_cast<std::ptrdiff_t>(p + size));
      obus.push_back(std::move(obu));
    }
    off = p + static_cast<std::size_t>(size);
  }
  std::vector<Bytes> out;
  if (max_payload < 8 || obus.empty()) return out;
  // Byte 0 is reserved for the aggregation header, which flush fills in once it is known whether
  // the last element goes on in the next packet.
  Bytes packet{0};
  bool continues = false;  // the packet's first element continues an OBU
  auto flush = [&](bool last_continues) {
    packet[0] = static_cast<std::uint8_t>((continues ? 0x80 : 0) | (last_continues ? 0x40 : 0) |
                                          (out.empty() && new_sequence ? 0x08 : 0));
    out.push_back(std::move(packet));
    packet = Bytes{0};
  };
  for (const auto& obu : obus) {
    std::size_t pos = 0;
    while (pos < obu.size()) {
      std::size_t room = max_payload - packet.size();
      // This happens only at the start of an OBU, since a split leaves a fresh packet behind; the
      // next packet therefore opens with a new element.
      if (room < 4) {
        flush(false);
        continues = false;
        room = max_payload - 1;
      }
      std::size_t n = obu.size() - pos;
      // With 1,199 bytes free and 3,000 to go, two are set aside for the length and 1,197 bytes of
      // data fill a 1,200-byte payload exactly.
      if (n + leb128_size(n) > room) n = room - leb128_size(room);
      write_leb128(packet, n);
      packet.insert(packet.end(), obu.begin() + static_cast<std::ptrdiff_t>(pos),
                    obu.begin() + static_cast<std::ptrdiff_t>(pos + n));
      pos += n;
      if (pos < obu.size()) {
        flush(true);
        continues = true;
      }
    }
  }
  if (packet.size() > 1) flush(false);
  return out;
}

}  // namespace vq::rtc
