// Data channels over SCTP (RFC 8831), announced in-band with DCEP (RFC 8832).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vq-rtc/types.hpp"

namespace vq::rtc {

struct ChannelConfig {
  std::string label;
  std::string protocol;
  bool ordered = true;
  // At most one of the two limits; neither means reliable.
  std::optional<std::uint32_t> max_retransmits;
  std::optional<std::uint32_t> max_packet_life_time_ms;
  std::uint16_t priority = 0;
};

enum class ChannelWrite { Written, NoRoom };

struct ChannelOpened {
  std::uint16_t id = 0;
  ChannelConfig config;
};
struct ChannelMessage {
  std::uint16_t id = 0;
  bool binary = true;
  Bytes bytes;
};
struct ChannelClosed {
  std::uint16_t id = 0;
};
struct ChannelBufferedAmountLow {
  std::uint16_t id = 0;
};

}  // namespace vq::rtc
