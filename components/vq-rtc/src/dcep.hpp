// The data channel establishment protocol (RFC 8832): DATA_CHANNEL_OPEN and DATA_CHANNEL_ACK.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "vq-rtc/types.hpp"

namespace vq::rtc::dcep {

// Payload protocol identifiers, which tell the receiver how to take an SCTP message. SCTP cannot
// carry a message of no bytes, hence the separate identifiers for empty ones.
inline constexpr std::uint32_t kPpidControl = 50;
inline constexpr std::uint32_t kPpidString = 51;
inline constexpr std::uint32_t kPpidBinary = 53;
inline constexpr std::uint32_t kPpidStringEmpty = 56;
inline constexpr std::uint32_t kPpidBinaryEmpty = 57;

inline constexpr std::uint8_t kOpen = 0x03;
inline constexpr std::uint8_t kAck = 0x02;

// Channel types.
inline constexpr std::uint8_t kReliable = 0x00;
// The type decides how Open::reliability is read: a number of retransmissions here, a lifetime in
// milliseconds for the timed type.
inline constexpr std::uint8_t kPartialRexmit = 0x01;
inline constexpr std::uint8_t kPartialTimed = 0x02;
// Combined with one of the types above by OR: 0x82 is timed and unordered.
inline constexpr std::uint8_t kUnorderedBit = 0x80;

struct Open {
  std::uint8_t channel_type = kReliable;
  std::uint16_t priority = 0;
  std::uint32_t reliability = 0;
  std::string label;
  std::string protocol;

  // Ordered delivery is the absence of the bit, so a default Open is reliable and ordered.
  bool ordered() const { return (channel_type & kUnorderedBit) == 0; }
  friend bool operator==(const Open&, const Open&) = default;
};
struct Ack {
  friend bool operator==(const Ack&, const Ack&) = default;
};

using Message = std::variant<Open, Ack>;

Bytes encode(const Open& open);
Bytes encode_ack();
// Parses a message received with PPID 50; none for anything malformed or unknown.
std::optional<Message> parse(ByteView bytes);

}  // namespace vq::rtc::dcep
