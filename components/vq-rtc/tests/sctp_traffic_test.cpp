// Which SCTP packets end a quiet spell of the association's timers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sctp_association.hpp"

using namespace vq::rtc;

namespace {

// A packet: the 12-byte common header, then each chunk as type and body, with its length field
// and padding to four bytes.
Bytes packet(const std::vector<std::pair<std::uint8_t, std::size_t>>& chunks) {
  Bytes p(12, 0);
  for (const auto& [type, body] : chunks) {
    const std::size_t length = 4 + body;
    p.push_back(type);
    p.push_back(0);
    p.push_back(std::uint8_t(length >> 8));
    p.push_back(std::uint8_t(length));
    p.insert(p.end(), body, 0xAB);
    while (p.size() % 4) p.push_back(0);
  }
  return p;
}

}  // namespace

TEST(SctpTraffic, OnlyHeartbeatsLeaveTheAssociationQuiet) {
  constexpr std::uint8_t kData = 0, kSack = 3, kHeartbeat = 4, kHeartbeatAck = 5, kForwardTsn = 192;
  Bytes cut = packet({{kHeartbeat, 40}});
  cut.resize(cut.size() - 8);  // the chunk claims more than the packet holds
  Bytes short_tail = packet({{kHeartbeat, 40}});
  short_tail.insert(short_tail.end(), {kHeartbeat, 0});  // two bytes of a chunk header
  Bytes zero_length = packet({{kHeartbeat, 40}});
  zero_length.insert(zero_length.end(), {kHeartbeat, 0, 0, 0});  // would never advance

  const struct {
    std::string name;
    Bytes bytes;
    bool traffic;
  } cases[] = {
      {"heartbeat", packet({{kHeartbeat, 40}}), false},
      {"heartbeat acknowledgement", packet({{kHeartbeatAck, 40}}), false},
      {"a padded heartbeat, then its acknowledgement", packet({{kHeartbeat, 37}, {kHeartbeatAck, 41}}), false},
      {"data", packet({{kData, 100}}), true},
      {"sack", packet({{kSack, 12}}), true},
      {"forward tsn", packet({{kForwardTsn, 4}}), true},
      {"data behind a heartbeat", packet({{kHeartbeat, 37}, {kData, 10}}), true},
      {"sack behind a heartbeat acknowledgement", packet({{kHeartbeatAck, 40}, {kSack, 12}}), true},
      {"header only", Bytes(12, 0), true},
      {"shorter than the header", Bytes(8, 0), true},
      {"chunk longer than the packet", cut, true},
      {"a partial chunk header at the end", short_tail, true},
      {"a chunk of length zero", zero_length, true},
  };
  for (const auto& c : cases) EXPECT_EQ(SctpAssociation::counts_as_traffic(c.bytes), c.traffic) << c.name;
}
