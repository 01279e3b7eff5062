// Feeds arbitrary bytes to the STUN parser and, when they parse, to the ICE agent.
#include "ice_agent.hpp"
#include "vq-rtc/stun.hpp"

// Each input gets its own agent, so no ICE state carries over from one input to the next, and
// every call sees the same zero instant.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vq::rtc;
  const ByteView bytes(data, size);
  auto msg = stun::parse(bytes);
  if (!msg.ok()) return 0;
  (void)msg->username();
  (void)msg->xor_mapped_address();
  (void)msg->error_code();
  (void)stun::check_integrity(*msg, bytes, "pwd");
  IceAgent agent({"ufrg", "password-password-pass"}, true, 7);
  agent.add_local_candidate(*Candidate::host(*SocketAddr::parse_ip("10.0.0.1", 1000)));
  agent.set_remote_credentials({"rmte", "pwd"}, Instant{});
  // Addressed to the host candidate added above, from a source never given to the agent as a
  // remote candidate.
  Datagram d{*SocketAddr::parse_ip("10.0.0.2", 2000), *SocketAddr::parse_ip("10.0.0.1", 1000),
             Bytes(data, data + size)};
  if (agent.accepts(*msg)) agent.handle_stun(Instant{}, d, *msg);
  agent.handle_timeout(Instant{});
  // Ends only once the agent has nothing left to send.
  while (agent.poll_transmit()) {
  }
  return 0;
}
