// Starting and stopping a session's transport: the UDP socket, the receive thread
// "vq-transp-recv", the resolver thread "vq-transp-dns" and the driver thread "vq-transport".
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "vq-core/result.hpp"
#include "vq-transport/types.hpp"

namespace vq::transport {

// The session's hold on a running transport. Releasing it stops the transport.
class TransportHandle {
 public:
  TransportHandle() = default;
  TransportHandle(TransportHandle&&) noexcept = default;
  TransportHandle& operator=(TransportHandle&&) noexcept;
  ~TransportHandle();

  Sender<DriverInput> commands;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<TransportStats> stats;
  std::optional<std::thread> driver;
  std::optional<std::thread> receiver;
  std::uint16_t local_port = 0;
};

// Everything a running transport hands back to its starter.
struct StartedTransport {
  TransportHandle handle;
  Receiver<TransportEvent> events;
};

// Binds the socket and starts the transport's threads. The configuration's inbox senders are
// the ones the driver delivers to.
Result<StartedTransport, std::error_code> start_transport(TransportConfig config);

// Stops the transport and returns once both of its threads have ended.
void shutdown_transport(TransportHandle& handle);

// Command senders of the session engine; a command for an ended driver is dropped.
void send_preview_command(const Sender<DriverInput>& to, std::vector<std::string> peers, Bytes bytes);
void send_broadcast_control(const Sender<DriverInput>& to, Bytes bytes);
void send_peer_control(const Sender<DriverInput>& to, std::string_view peer, Bytes bytes);

// Which local address the system would use to reach `target` ("a.b.c.d:port"); sends nothing.
std::optional<IpAddress> probe_local_address(const std::string& bind, const std::string& target);

// Body of "vq-transp-recv": receives until the stop flag is set or the driver has ended.
// Datagrams longer than 2,048 bytes are discarded, not cut.
void run_transport_recv(int socket_fd, Sender<DriverInput> to, std::shared_ptr<std::atomic<bool>> stop,
                        std::shared_ptr<Clock> clock);

}  // namespace vq::transport
