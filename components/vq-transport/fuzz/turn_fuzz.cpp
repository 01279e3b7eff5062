// A hostile TURN server: whatever bytes it sends, over a datagram or cut out of
// a stream, the client neither crashes nor loops, and its state stays sound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "vq-transport/relay/turn_client.hpp"
#include "vq-transport/relay/turn_stream.hpp"

using namespace vq::transport;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const SocketAddr server = *SocketAddr::parse_ip("127.0.0.1", 3478);
  static const SocketAddr peer = *SocketAddr::parse_ip("10.0.0.2", 5000);
  const Instant start = Instant{} + std::chrono::hours(1);
  TurnClient client = create_turn_client("user", "pass", server, RelayTransport::tcp, {1, 2, 3}, start);
  // Let the client believe it is allocated, with one peer bound, so that every
  // kind of answer has something to act on.
  client.allocation = Allocated{start + std::chrono::seconds(540)};
  client.relayed = *SocketAddr::parse_ip("127.0.0.1", 49152);
  turn_send(client, peer, ByteView(data, size > 8 ? 8 : size), start);

  // The input as a byte stream, cut into messages as a stream relay would.
  Bytes stream(data, data + size);
  Bytes message;
  Instant now = start;
  while (take_frame(stream, message) == FrameStatus::complete) {
    turn_handle_message(client, message, now);
    turn_handle_timeouts(client, now);
    now += std::chrono::milliseconds(700);
  }
  // And whole, as one datagram.
  turn_handle_message(client, ByteView(data, size), now);
  if (client.channels.size() > turn::kMaxChannels || client.channels.size() != client.channel_peers.size()) std::abort();
  for (const auto& [id, transaction] : client.transactions) {
    if (transaction.stale_nonce_retries > 3) std::abort();
  }
  return 0;
}
