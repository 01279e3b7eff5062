/*
 * Turns data channel control messages into bytes and back. An open message is 12 fixed bytes,
 * big-endian, followed by the label and the protocol without terminators; an acknowledgement is
 * its type byte alone. encode and parse must agree on these offsets.
 */
#include "dcep.hpp"

namespace vq::rtc::dcep {

Bytes encode(const Open& open) {
  Bytes b;
  b.reserve(12 + open.label.size() + open.protocol.size());
  b.push_back(kOpen);
  b.push_back(open.channel_type);
  b.push_back(static_cast<std::uint8_t>(open.priority >> 8));
  b.push_back(static_cast<std::uint8_t>(open.priority));
  // Most significant byte first: a reliability of 3000 (0x0BB8) goes out as 00 00 0B B8.
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(open.reliability >> s));
  b.push_back(static_cast<std::uint8_t>(open.label.size() >> 8));
  b.push_back(static_cast<std::uint8_t>(open.label.size()));
  b.push_back(static_cast<std::uint8_t>(open.protocol.size() >> 8));
  b.push_back(static_cast<std::uint8_t>(open.protocol.size()));
  b.insert(b.end(), open.label.begin(), open.label.end());
  b.insert(b.end(), open.protocol.begin(), open.protocol.end());
  return b;
}

Bytes encode_ack() { return Bytes{kAck}; }

std::optional<Message> parse(ByteView b) {
  if (b.empty()) return std::nullopt;
  if (b[0] == kAck) return b.size() == 1 ? std::optional<Message>(Ack{}) : std::nullopt;
  if (b[0] != kOpen || b.size() < 12) return std::nullopt;
  Open o;
  o.channel_type = b[1];
  // The unordered bit goes with each base type, so it is masked off before the check: 0x81 passes
  // as 0x01, while 0x03 is refused.
  const std::uint8_t base = o.channel_type & ~kUnorderedBit;
  if (base != kReliable && base != kPartialRexmit && base != kPartialTimed) return std::nullopt;
  o.priority = static_cast<std::uint16_t>((b[2] << 8) | b[3]);
  o.reliability = (std::uint32_t{b[4]} << 24) | (std::uint32_t{b[5]} << 16) | (std::uint32_t{b[6]} << 8) | b[7];
  const std::size_t label_len = static_cast<std::size_t>((b[8] << 8) | b[9]);
  const std::size_t protocol_len = static_cast<std::size_t>((b[10] << 8) | b[11]);
  // Both too short and too long are refused, which also keeps the two copies below within the
  // buffer. A label of 4 and an empty protocol need exactly 16 bytes.
  if (b.size() != 12 + label_len + protocol_len) return std::nullopt;
  o.label.assign(b.begin() + 12, b.begin() + 12 + static_cast<std::ptrdiff_t>(label_len));
  o.protocol.assign(b.begin() + 12 + static_cast<std::ptrdiff_t>(label_len), b.end());
  return o;
}

}  // namespace vq::rtc::dcep
