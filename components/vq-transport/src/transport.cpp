/*
 * Opens the UDP socket of the transport, runs one thread that receives and one that drives the
 * sessions, and ends both. Received datagrams and commands enter the same channel, so the driver
 * handles them one after another on its own thread. What it sends goes through a sink that queues
 * when the kernel has no room. The two threads use separate descriptors of one socket, and each
 * side closes its own. The file also reads IP address texts and finds the local address that leads
 * to a given target.
 */
#include "vq-transport/transport.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "driver.hpp"
#include "send_backlog.hpp"
#include "vq-core/thread_names.hpp"
#include "vq-core/thread_slice.hpp"
#include "vq-transport/relay/ice_servers.hpp"

namespace vq::transport {

namespace {

class SystemClock final : public Clock {
 public:
  Instant now() override { return std::chrono::steady_clock::now(); }
};

// Has to be read before any further system call, as a close() in the cleanup may overwrite errno.
std::error_code last_error() { return {errno, std::system_category()}; }

constexpr int kReceiveBufferBytes = 2 * 1024 * 1024;


// Owns the descriptor and closes it when destroyed. The backlog's callback captures `this`, so the
// object must stay where it was built. Nothing here locks, so sends and flushes have to come from
// one thread at a time.
class UdpSink final : public DatagramSink {
 public:
  UdpSink(int fd, std::shared_ptr<TransportStats> stats)
      : fd_(fd), stats_(std::move(stats)), backlog_([this](ByteView b, const SocketAddr& to) { return attempt(b, to); }) {}
  ~UdpSink() override { ::close(fd_); }
  bool send_to(ByteView bytes, const SocketAddr& to) override {
    const bool ok = backlog_.send(bytes, to);
    publish();
    return ok;
  }
  bool flush() override {
    const bool drained = backlog_.flush();
    publish();
    return drained;
  }

 private:
  // MSG_DONTWAIT rather than O_NONBLOCK: the receive thread's descriptor shares the file's flags
  // and keeps its blocking receive with a timeout.
  SendOutcome attempt(ByteView bytes, const SocketAddr& to) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(to.port);
    // The address bytes are already in network order and are copied as they are; only the port
    // needs turning, so 4000 (0x0FA0) is stored as the bytes 0F A0.
    std::memcpy(&sa.sin_addr.s_addr, to.ip.data(), 4);
    if (::sendto(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sa), sizeof sa) >= 0)
      return SendOutcome::Sent;
    // ENOBUFS means that the network queue is out of room, not that the datagram is bad, so it is
    // kept for later like the two would-block codes.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return SendOutcome::WouldBlock;
    return SendOutcome::Failed;
  }
  // Copies the counters out after each call, so that other threads can read them without touching
  // the backlog. Relaxed order is enough because no other data depends on them.
  void publish() {
    stats_->socket_would_block.store(backlog_.would_block(), std::memory_order_relaxed);
    stats_->socket_backlog_dropped.store(backlog_.dropped(), std::memory_order_relaxed);
  }

  int fd_;
  std::shared_ptr<TransportStats> stats_;
  SendBacklog backlog_;
};

}  // namespace

std::shared_ptr<Clock> steady_clock() {
  static auto clock = std::make_shared<SystemClock>();
  return clock;
}

std::optional<IpAddress> IpAddress::parse(const std::string& text) {
  IpAddress ip;
  if (inet_pton(AF_INET, text.c_str(), ip.bytes.data()) == 1) return ip;
  if (inet_pton(AF_INET6, text.c_str(), ip.bytes.data()) == 1) {
    ip.v6 = true;
    return ip;
  }
  return std::nullopt;
}

std::string IpAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

// The transport's socket is opened as AF_INET, so an IPv6 address could not be served by it.
std::vector<IpAddress> ipv4_only(const std::vector<IpAddress>& list) {
  std::vector<IpAddress> out;
  for (const auto& a : list)
    if (!a.v6) out.push_back(a);
  return out;
}

// Finds the local address the system would use towards the target. Connecting a UDP socket sends
// nothing: the kernel only picks a route and a source address, which getsockname then reads back.
// The target may be a name, in which case the lookup can block the caller.
std::optional<IpAddress> probe_local_address(const std::string& bind, const std::string& target) {
  auto split = [](const std::string& s) -> std::optional<std::pair<std::string, std::string>> {
    auto colon = s.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    std::string host = s.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return std::pair{host, s.substr(colon + 1)};
  };
  auto b = split(bind), t = split(target);
  if (!b || !t) return std::nullopt;
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  // The bind text must be a numeric address; with this flag no name lookup takes place for it.
  hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
  addrinfo* bound = nullptr;
  if (getaddrinfo(b->first.c_str(), b->second.c_str(), &hints, &bound) != 0) return std::nullopt;
  int fd = ::socket(bound->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, bound->ai_addr, bound->ai_addrlen) != 0) {
    if (fd >= 0) ::close(fd);
    freeaddrinfo(bound);
    return std::nullopt;
  }
  int family = bound->ai_family;
  freeaddrinfo(bound);
  addrinfo thints{};
  thints.ai_socktype = SOCK_DGRAM;
  // Limits the lookup to the family of the bound socket, which could not connect to an address of
  // the other one.
  thints.ai_family = family;
  addrinfo* targets = nullptr;
  bool connected = false;
  if (getaddrinfo(t->first.c_str(), t->second.c_str(), &thints, &targets) == 0) {
    for (auto* a = targets; a && !connected; a = a->ai_next) connected = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0;
    freeaddrinfo(targets);
  }
  std::optional<IpAddress> result;
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (connected && ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    IpAddress ip;
    if (local.ss_family == AF_INET) {
      auto* sa = reinterpret_cast<sockaddr_in*>(&local);
      std::memcpy(ip.bytes.data(), &sa->sin_addr, 4);
      bool unusable = ip.bytes[0] == 127 || (ip.bytes[0] == 0 && ip.bytes[1] == 0 && ip.bytes[2] == 0 && ip.bytes[3] == 0);
      if (!unusable) result = ip;
    } else if (local.ss_family == AF_INET6) {
      auto* sa = reinterpret_cast<sockaddr_in6*>(&local);
      ip.v6 = true;
      std::memcpy(ip.bytes.data(), &sa->sin6_addr, 16);
      if (!IN6_IS_ADDR_UNSPECIFIED(&sa->sin6_addr) && !IN6_IS_ADDR_LOOPBACK(&sa->sin6_addr)) result = ip;
    }
  }
  ::close(fd);
  return result;
}

// Owns `fd` and closes it on leaving. The stop flag is looked at between receives only, so the
// descriptor needs a receive timeout; without one a silent network would keep this thread, and
// whoever joins it, waiting.
void run_transport_recv(int fd, Sender<DriverInput> to, std::shared_ptr<std::atomic<bool>> stop,
                        std::shared_ptr<Clock> clock) {
  std::vector<std::uint8_t> buffer(2048);
  while (!stop->load()) {
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    // MSG_TRUNC reports the whole length of a longer datagram, so that it is dropped, not cut.
    ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &len);
    // A timeout comes through here as n < 0 and leads back to the stop flag. A 3000-byte datagram
    // gives n = 3000, above the buffer's 2048, and is skipped.
    if (n < 0 || static_cast<std::size_t>(n) > buffer.size()) continue;
    if (from.ss_family != AF_INET) continue;  // the socket is IPv4 only
    auto* sa = reinterpret_cast<sockaddr_in*>(&from);
    SocketAddr source;
    std::memcpy(source.ip.data(), &sa->sin_addr, 4);
    source.port = ntohs(sa->sin_port);
    // The bytes are copied because the buffer is used again at once. The time is taken here, so
    // that waiting in the driver's queue does not count as network delay.
    driver_input::Datagram d{Bytes(buffer.begin(), buffer.begin() + n), source, clock->now()};
    // A refused send means that the driver's end is gone, so the loop ends even without the stop
    // flag.
    if (!to.send(DriverInput{std::move(d)})) break;
  }
  ::close(fd);
}

TransportHandle& TransportHandle::operator=(TransportHandle&& other) noexcept {
  if (this != &other) {
    // The threads held so far are joined first, since assigning over a joinable std::thread would
    // end the process.
    shutdown_transport(*this);
    commands = std::move(other.commands);
    stop = std::move(other.stop);
    stats = std::move(other.stats);
    driver = std::move(other.driver);
    receiver = std::move(other.receiver);
    local_port = other.local_port;
    // Moving from an optional leaves it engaged, so the source is emptied by hand.
    other.driver.reset();
    other.receiver.reset();
  }
  return *this;
}

TransportHandle::~TransportHandle() { shutdown_transport(*this); }

// Blocks until both threads have ended; the receiver may need its full 200 ms timeout to notice
// the flag. It must not be called from either thread, which would then join itself. The resets let
// it run again, as it does when a handle is shut down and later destroyed.
void shutdown_transport(TransportHandle& h) {
  if (h.stop) h.stop->store(true);
  h.commands.send(DriverInput{TransportCommand{command::Shutdown{}}});
  if (h.driver && h.driver->joinable()) h.driver->join();
  if (h.receiver && h.receiver->joinable()) h.receiver->join();
  h.driver.reset();
  h.receiver.reset();
  h.commands.reset();
  h.stop.reset();
  h.stats.reset();
}

Result<StartedTransport, std::error_code> start_transport(TransportConfig config) {
  auto clock = config.clock ? config.clock : steady_clock();
  auto [event_tx, event_rx] = unbounded_channel<TransportEvent>();
  auto [input_tx, input_rx] = unbounded_channel<DriverInput>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto stats = std::make_shared<TransportStats>();

  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return err(last_error());
  // The port stays 0, so the kernel picks a free one, and getsockname then writes the chosen port
  // into the same structure.
  sockaddr_in any{};
  any.sin_family = AF_INET;
  socklen_t alen = sizeof any;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&any), &alen) != 0) {
    auto e = last_error();
    ::close(fd);
    return err(e);
  }
  std::uint16_t port = ntohs(any.sin_port);
  // The default receive buffer (about 200 kB) overflows while a technician uploads a file at
  // loopback or LAN speed: each datagram it drops is a retransmission and, in a run of them, an
  // SCTP timeout. A larger one is asked for; the system may cap it (net.core.rmem_max), which
  // only leaves the default in place.
  int receive_buffer = kReceiveBufferBytes;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);

  std::string target = config.address_probe_target;
  // The target is captured by value because the driver keeps this probe after the function has
  // returned.
  AddressProbe probe = [target] {
    std::vector<IpAddress> out;
    if (auto ip = probe_local_address("0.0.0.0:0", target)) out.push_back(*ip);
    return out;
  };
  // Given addresses count as not discovered even when their list is empty; the probe runs here
  // only when no list was given.
  bool discovered = !config.local_addresses;
  auto addresses = ipv4_only(config.local_addresses ? *config.local_addresses : probe());

  // The receive thread gets a descriptor of its own, so that each side can close without taking
  // the socket from the other.
  int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) {
    auto e = last_error();
    ::close(fd);
    return err(e);
  }
  // 200,000 microseconds, or 200 ms: the longest a quiet receive keeps the thread from seeing the
  // stop flag.
  timeval tv{0, 200'000};
  if (::setsockopt(dup, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    auto e = last_error();
    ::close(dup);
    ::close(fd);
    return err(e);
  }

  StartedTransport started;
  auto& h = started.handle;
  h.stop = stop;
  h.stats = stats;
  h.local_port = port;
  try {
    // From here `dup` belongs to the receive thread. Datagrams that arrive before the driver runs
    // wait in the input channel.
    h.receiver.emplace([dup, tx = input_tx, stop, clock]() mutable {
      core::name_this_thread(core::thread_name::kTransportRecv);
      // Feedback and NACKs are read here; the short slice keeps them from waiting behind busy
      // threads, as the pacing thread below.
      (void)core::ask_short_time_slice();
      run_transport_recv(dup, std::move(tx), std::move(stop), std::move(clock));
    });
  } catch (const std::system_error& e) {
    ::close(dup);
    ::close(fd);
    return err(e.code());
  }

  // ICE server names are resolved on threads "vq-transp-dns" of their own. The driver holds
  // them, so that they are waited for when it goes.
  auto resolvers = std::make_shared<ResolverThreads>();
  resolvers->spawn(input_tx, config.ice_servers);

  DriverSetup setup;
  setup.clock = clock;
  // The sink now owns `fd`, which is why the failure path below does not close it.
  setup.socket = std::make_shared<UdpSink>(fd, stats);
  setup.local_port = port;
  setup.events = std::move(event_tx);
  setup.input_inbox = std::move(config.input_inbox);
  setup.clipboard_inbox = std::move(config.clipboard_inbox);
  setup.file_inbox = std::move(config.file_inbox);
  setup.spare = input_tx;
  setup.stats = stats;
  setup.local_addresses = addresses;
  setup.discovered = discovered;
  setup.probe = probe;
  setup.relay_restart_after = config.relay_restart_after;
  setup.initial_bitrate = config.initial_bitrate;
  setup.relay_only = config.relay_only;
  setup.resolve_ice_servers = [resolvers](std::vector<IceServer> servers, Sender<DriverInput> to) {
    resolvers->spawn(to, servers);
  };
  // Gives up this function's share, so that the resolver threads are joined where the driver is
  // destroyed and not here.
  resolvers.reset();
  setup.turn_tls = make_turn_tls_config(config.turn_extra_ca_file);
  try {
    auto driver = std::make_shared<Driver>(std::move(setup));
    h.driver.emplace([driver, rx = std::move(input_rx)]() mutable {
      core::name_this_thread(core::thread_name::kTransport);
      // The pacer sends from this thread in turns 5 ms apart while frames wait: a turn that comes
      // late under a busy processor holds every packet behind it.
      (void)core::ask_short_time_slice();
      driver->run(rx);
      // The driver goes on its own thread: its relays' stream threads and its resolver threads
      // are joined before this thread ends, so none is left once the transport has stopped.
      driver.reset();
    });
  } catch (const std::system_error& e) {
    // The receive thread is already running and has to be stopped and joined; it closes its own
    // descriptor.
    stop->store(true);
    h.receiver->join();
    h.receiver.reset();
    return err(e.code());
  }
  h.commands = std::move(input_tx);
  started.events = std::move(event_rx);
  return started;
}

void send_preview_command(const Sender<DriverInput>& to, std::vector<std::string> peers, Bytes bytes) {
  to.send(DriverInput{TransportCommand{command::SendPreview{std::move(peers), std::move(bytes)}}});
}
void send_broadcast_control(const Sender<DriverInput>& to, Bytes bytes) {
  to.send(DriverInput{TransportCommand{command::BroadcastControl{std::move(bytes)}}});
}
// The peer's name is copied, as the driver reads the command later, when the caller's text may be
// gone.
void send_peer_control(const Sender<DriverInput>& to, std::string_view peer, Bytes bytes) {
  to.send(DriverInput{TransportCommand{command::SendControl{std::string(peer), std::move(bytes)}}});
}

}  // namespace vq::transport
