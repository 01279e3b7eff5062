/*
 * Turns compound RTCP packets into typed items and builds single packets for sending. parse steps
 * through the compound by the length in each header, passes transport-wide feedback to
 * parse_transport_feedback and steps over types it does not handle. The builders share one
 * sequence: header writes a zero length, the body follows, and finish_length pads the packet and
 * fills the length in. No state is kept between calls.
 */
#include "rtcp.hpp"

#include "vq-rtc/bytes.hpp"

namespace vq::rtc::rtcp {
namespace {

void header(Bytes& b, std::uint8_t count_or_fmt, std::uint8_t type) {
  // 0x80 is version 2 with the padding bit clear; the mask keeps the count or format within its
  // five bits.
  b.push_back(static_cast<std::uint8_t>(0x80 | (count_or_fmt & 0x1F)));
  b.push_back(type);
  wr16(b, 0);
}
void finish_length(Bytes& b, std::size_t start) {
  while ((b.size() - start) % 4) b.push_back(0);
  // RTCP counts 32-bit words minus one, so a sender report of 28 bytes stores 6. Padding has to
  // come first or the division would cut off the tail.
  const auto words = static_cast<std::uint16_t>((b.size() - start) / 4 - 1);
  b[start + 2] = static_cast<std::uint8_t>(words >> 8);
  b[start + 3] = static_cast<std::uint8_t>(words);
}

// Expects p just after the 4-byte RTCP header. The packet statuses come first and the arrival
// deltas after them, so the symbols are collected before any time can be worked out; input that
// ends early gives none.
std::optional<TransportFeedback> parse_transport_feedback(const std::uint8_t* p, std::size_t len) {
  if (len < 16) return std::nullopt;
  TransportFeedback f;
  f.sender = rd32(p);
  f.media = rd32(p + 4);
  f.base_sequence = rd16(p + 8);
  const std::uint16_t status_count = rd16(p + 10);
  std::int32_t reference = static_cast<std::int32_t>((std::uint32_t{p[12]} << 16) | (std::uint32_t{p[13]} << 8) | p[14]);
  // Sign-extends the 24-bit value: 0xFFFFFF becomes -1.
  if (reference & 0x800000) reference -= 0x1000000;
  f.feedback_count = p[15];
  std::size_t off = 16;
  std::vector<std::uint8_t> symbols;
  symbols.reserve(status_count);
  // The last chunk may describe more packets than announced, so each branch stops at status_count.
  // Every chunk uses up two bytes, so even runs of length zero end at the length check.
  while (symbols.size() < status_count) {
    if (off + 2 > len) return std::nullopt;
    const std::uint16_t chunk = rd16(p + off);
    off += 2;
    if (!(chunk & 0x8000)) {  // run length
      // For example, 0x2005 is symbol 1 repeated 5 times.
      const std::uint8_t symbol = (chunk >> 13) & 0x03;
      const std::size_t run = chunk & 0x1FFF;
      for (std::size_t i = 0; i < run && symbols.size() < status_count; ++i) symbols.push_back(symbol);
    } else if (!(chunk & 0x4000)) {  // 14 one-bit symbols
      for (int i = 13; i >= 0 && symbols.size() < status_count; --i) symbols.push_back((chunk >> i) & 1);
    } else {  // 7 two-bit symbols
      for (int i = 6; i >= 0 && symbols.size() < status_count; --i) symbols.push_back((chunk >> (2 * i)) & 3);
    }
  }
  // The reference counts 64 ms steps and the deltas 250 us steps; arrivals are kept in
  // microseconds. A reference of 2 and a first delta of 4 give 128000 + 1000 = 129000.
  std::int64_t arrival = std::int64_t{reference} * 64000;
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    // The cast wraps the sequence number, so base 65535 is followed by 0.
    const auto seq = static_cast<std::uint16_t>(f.base_sequence + i);
    // A packet that was not received has no delta, so neither the offset nor the running time
    // moves.
    if (symbols[i] == 0) {
      f.packets.emplace_back(seq, std::nullopt);
    } else if (symbols[i] == 1) {
      if (off + 1 > len) return std::nullopt;
      arrival += std::int64_t{p[off]} * 250;
      off += 1;
      f.packets.emplace_back(seq, arrival);
    } else if (symbols[i] == 2) {
      if (off + 2 > len) return std::nullopt;
      // The wide delta is signed, as a packet may arrive before the one preceding it in sequence.
      arrival += std::int64_t{static_cast<std::int16_t>(rd16(p + off))} * 250;
      off += 2;
      f.packets.emplace_back(seq, arrival);
    } else {
      return std::nullopt;
    }
  }
  return f;
}

}  // namespace

std::vector<Item> parse(ByteView compound) {
  std::vector<Item> items;
  std::size_t off = 0;
  while (off + 4 <= compound.size()) {
    const std::uint8_t* p = compound.data() + off;
    // A broken header or length ends the walk, as the next packet's start can no longer be found;
    // items already parsed are still returned.
    if ((p[0] >> 6) != 2) break;
    const std::uint8_t count = p[0] & 0x1F;
    const std::uint8_t type = p[1];
    const std::size_t len = 4 * (std::size_t{rd16(p + 2)} + 1);
    if (off + len > compound.size()) break;
    const std::uint8_t* body = p + 4;
    const std::size_t body_len = len - 4;
    if (type == 201 || type == 200) {  // RR, SR: the report blocks
      // The sender's SSRC takes 4 bytes, and a sender report has 20 more of sender information
      // before its blocks. Those are skipped, so both types produce a ReceiverReport.
      const std::size_t skip = type == 200 ? 24 : 4;
      if (body_len >= skip && body_len >= skip + 24 * std::size_t{count}) {
        ReceiverReport rr;
        rr.sender = rd32(body);
        for (std::size_t i = 0; i < count; ++i) {
          const std::uint8_t* b = body + skip + 24 * i;
          ReportBlock blk;
          blk.ssrc = rd32(b);
          blk.fraction_lost = b[4];
          std::int32_t lost = static_cast<std::int32_t>((std::uint32_t{b[5]} << 16) | (std::uint32_t{b[6]} << 8) | b[7]);
          // The loss count is a signed 24-bit number and goes negative when duplicates outnumber
          // losses.
          if (lost & 0x800000) lost -= 0x1000000;
          blk.cumulative_lost = lost;
          blk.highest_sequence = rd32(b + 8);
          blk.jitter = rd32(b + 12);
          blk.last_sr = rd32(b + 16);
          blk.delay_since_last_sr = rd32(b + 20);
          rr.blocks.push_back(blk);
        }
        items.emplace_back(std::move(rr));
      }
    } else if (type == 205 && body_len >= 8) {  // transport layer feedback
      if (count == 1) {
        Nack n;
        n.sender = rd32(body);
        n.media = rd32(body + 4);
        for (std::size_t i = 8; i + 4 <= body_len; i += 4) {
          const std::uint16_t pid = rd16(body + i);
          const std::uint16_t blp = rd16(body + i + 2);
          n.sequences.push_back(pid);
          // Each mask bit names a packet after pid: pid 100 with mask 0x0005 gives 100, 101 and
          // 103.
          for (int bit = 0; bit < 16; ++bit)
            if (blp & (1 << bit)) n.sequences.push_back(static_cast<std::uint16_t>(pid + bit + 1));
        }
        items.emplace_back(std::move(n));
      } else if (count == 15) {
        // Malformed feedback is left out on its own; the rest of the compound is still parsed.
        if (auto f = parse_transport_feedback(body, body_len)) items.emplace_back(std::move(*f));
      }
    } else if (type == 206 && body_len >= 8) {  // payload-specific feedback
      if (count == 1) {
        items.emplace_back(Pli{rd32(body), rd32(body + 4)});
      } else if (count == 4) {
        Fir fir;
        fir.sender = rd32(body);
        // An entry is 8 bytes, of which the SSRC is kept and the command sequence number is not.
        for (std::size_t i = 8; i + 8 <= body_len; i += 8) fir.media.push_back(rd32(body + i));
        items.emplace_back(std::move(fir));
      }
    }
    off += len;
  }
  return items;
}

Bytes build_sender_report(std::uint32_t ssrc, std::uint64_t ntp, std::uint32_t rtp_timestamp, std::uint32_t packets,
                          std::uint32_t octets) {
  Bytes b;
  header(b, 0, 200);
  wr32(b, ssrc);
  // The 64-bit NTP time goes out as seconds, then fraction.
  wr32(b, static_cast<std::uint32_t>(ntp >> 32));
  wr32(b, static_cast<std::uint32_t>(ntp));
  wr32(b, rtp_timestamp);
  wr32(b, packets);
  wr32(b, octets);
  finish_length(b, 0);
  return b;
}

Bytes build_sdes_cname(std::uint32_t ssrc, const std::string& cname) {
  Bytes b;
  header(b, 1, 202);
  wr32(b, ssrc);
  b.push_back(1);
  // The length field is one byte, so the name is cut at 255 bytes here and in the copy below
  // alike.
  b.push_back(static_cast<std::uint8_t>(std::min<std::size_t>(cname.size(), 255)));
  b.insert(b.end(), cname.begin(), cname.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(cname.size(), 255)));
  // Needed even when the size is already a multiple of four. For "abc" the packet reaches 14
  // bytes, is padded to 16 and stores length 3.
  b.push_back(0);  // end of items
  finish_length(b, 0);
  return b;
}

Bytes build_nack(std::uint32_t sender, std::uint32_t media, const std::vector<std::uint16_t>& sequences) {
  Bytes b;
  header(b, 1, 205);
  wr32(b, sender);
  wr32(b, media);
  for (auto s : sequences) {
    wr16(b, s);
    // The mask stays empty and each lost packet gets its own entry, which is larger than packing
    // neighbours together but reads back through parse as the same list.
    wr16(b, 0);
  }
  finish_length(b, 0);
  return b;
}

Bytes build_pli(std::uint32_t sender, std::uint32_t media) {
  Bytes b;
  header(b, 1, 206);
  wr32(b, sender);
  wr32(b, media);
  finish_length(b, 0);
  return b;
}

Bytes build_receiver_report(std::uint32_t sender, const ReportBlock& blk) {
  Bytes b;
  header(b, 1, 201);
  wr32(b, sender);
  wr32(b, blk.ssrc);
  b.push_back(blk.fraction_lost);
  // Keeps the low 24 bits in two's complement: -1 becomes 0xFFFFFF, which parse turns back into
  // -1.
  const auto lost = static_cast<std::uint32_t>(blk.cumulative_lost) & 0xFFFFFF;
  b.push_back(static_cast<std::uint8_t>(lost >> 16));
  b.push_back(static_cast<std::uint8_t>(lost >> 8));
  b.push_back(static_cast<std::uint8_t>(lost));
  wr32(b, blk.highest_sequence);
  wr32(b, blk.jitter);
  wr32(b, blk.last_sr);
  wr32(b, blk.delay_since_last_sr);
  finish_length(b, 0);
  return b;
}

// Entry i of arrivals_us belongs to sequence base_sequence + i, with an empty entry for a packet
// that did not arrive.
Bytes build_transport_feedback(std::uint32_t sender, std::uint32_t media, std::uint16_t base_sequence,
                               std::uint8_t count, const std::vector<std::optional<std::int64_t>>& arrivals_us) {
  Bytes b;
  header(b, 15, 205);
  wr32(b, sender);
  wr32(b, media);
  wr16(b, base_sequence);
  wr16(b, static_cast<std::uint16_t>(arrivals_us.size()));
  std::int64_t first = 0;
  for (const auto& a : arrivals_us)
    if (a) {
      first = *a;
      break;
    }
  // A first arrival at 130000 us gives reference 2, or 128000 us, and the remaining 2000 us become
  // a first delta of 8.
  const auto reference = static_cast<std::int32_t>(first / 64000);
  b.push_back(static_cast<std::uint8_t>(reference >> 16));
  b.push_back(static_cast<std::uint8_t>(reference >> 8));
  b.push_back(static_cast<std::uint8_t>(reference));
  b.push_back(count);
  // Two-bit status vector chunks: 1 small delta, 2 large delta, 0 not received.
  std::vector<std::uint8_t> symbols;
  std::vector<std::int64_t> deltas;
  std::int64_t prev = std::int64_t{reference} * 64000;
  for (const auto& a : arrivals_us) {
    if (!a) {
      symbols.push_back(0);
      continue;
    }
    const std::int64_t d = (*a - prev) / 250;
    // Advances by the rounded delta, not to the true arrival, so rounding errors do not add up:
    // arrivals at 0, 400 and 800 us give deltas 0, 1 and 2.
    prev += d * 250;
    symbols.push_back(d >= 0 && d <= 255 ? 1 : 2);
    deltas.push_back(d);
  }
  for (std::size_t i = 0; i < symbols.size(); i += 7) {
    // The top two bits mark a vector of two-bit symbols, first packet highest: 1, 0, 2 gives
    // 0xD200. Unused slots stay 0 and the parser ignores them, as it stops at the status count.
    std::uint16_t chunk = 0xC000;
    for (std::size_t k = 0; k < 7; ++k)
      if (i + k < symbols.size()) chunk |= static_cast<std::uint16_t>(symbols[i + k] << (2 * (6 - k)));
    wr16(b, chunk);
  }
  // Advances for received packets alone, since deltas has no entry for the missing ones.
  std::size_t di = 0;
  for (auto s : symbols) {
    if (s == 1) b.push_back(static_cast<std::uint8_t>(deltas[di++]));
    else if (s == 2) wr16(b, static_cast<std::uint16_t>(static_cast<std::int16_t>(deltas[di++])));
  }
  finish_length(b, 0);
  return b;
}

}  // namespace vq::rtc::rtcp
