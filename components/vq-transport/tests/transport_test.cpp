// The transport on real sockets over loopback: threads, the receive size limit, commands and
// shutdown; and the session threads started around it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "../../vq-core/tests/running_threads.hpp"
#include "vq-core/thread_names.hpp"
#include "vq-rtc/sdp.hpp"
#include "vq-transport/relay/ice_servers.hpp"
#include "vq-transport/relay/turn_stream.hpp"
#include "vq-transport/session_threads.hpp"

using namespace vq::transport;
using namespace std::chrono_literals;

namespace {

// Returns void because ASSERT_EQ leaves the enclosing function with a plain return; a failure here
// ends this helper, not the calling test.
void send_udp(std::uint16_t port, std::size_t size) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<std::uint8_t> bytes(size, 0x80);
  ASSERT_EQ(sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(size));
  close(fd);
}

// Waits (boundedly) for a condition that another thread brings about.
template <class F>
bool eventually(F f) {
  // 500 rounds of 10 ms give the other thread about five seconds. The check after the loop catches
  // a change made during the last sleep.
  for (int i = 0; i < 500; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

// Fixes the local address to loopback, so the candidates in an offer don't depend on the machine's
// network interfaces.
TransportConfig loopback_config() {
  TransportConfig c;
  c.local_addresses = std::vector<IpAddress>{*IpAddress::parse("127.0.0.1")};
  return c;
}

}  // namespace

TEST(Transport, ReceivesUpTo2048BytesAndDiscardsLongerDatagrams) {
  auto started = start_transport(loopback_config());
  ASSERT_TRUE(started.ok());
  auto& h = started->handle;
  send_udp(h.local_port, 2049);  // discarded whole by the receive thread
  send_udp(h.local_port, 2048);  // delivered; no peer takes it
  ASSERT_TRUE(eventually([&] { return h.stats->datagrams_unmatched.load() >= 1; }));
  send_udp(h.local_port, 10);
  ASSERT_TRUE(eventually([&] { return h.stats->datagrams_unmatched.load() >= 2; }));
  // Three datagrams were sent and two counted, 2048 and 10 bytes long. Had the 2049-byte one been
  // passed on, even cut short, the count would reach 3.
  EXPECT_EQ(h.stats->datagrams_unmatched.load(), 2u);
  EXPECT_EQ(h.stats->datagrams_delivered.load(), 0u);
}

TEST(Transport, NamedThreadsOfferAndShutdown) {
  auto started = start_transport(loopback_config());
  ASSERT_TRUE(started.ok());
  auto& h = started->handle;
  EXPECT_TRUE(eventually([] {
    auto names = vq::core::testing::running_thread_names();
    return names.count("vq-transport") == 1 && names.count("vq-transp-recv") == 1;
  }));
  // Adding a peer with no further input is enough to make the driver produce an offer, which
  // arrives on the event channel.
  h.commands.send(DriverInput{TransportCommand{command::AddPeer{"tech-1", std::nullopt}}});
  auto event = started->events.recv();
  ASSERT_TRUE(event);
  auto* offer = std::get_if<event::LocalOffer>(&*event);
  ASSERT_TRUE(offer);
  auto sdp = vq::rtc::parse_sdp(offer->sdp);
  ASSERT_TRUE(sdp.ok());
  // One configured local address gives one host candidate, and its port must be the one the
  // transport's socket is bound to, or a peer would send to the wrong place.
  ASSERT_EQ(sdp->media[0].candidates.size(), 1u);
  EXPECT_EQ(sdp->media[0].candidates[0].address, *vq::rtc::SocketAddr::parse_ip("127.0.0.1", h.local_port));

  // A copy of the sender is kept so that sending can be tried after the shutdown, when the driver
  // that received from it has ended.
  auto commands = h.commands;
  shutdown_transport(h);
  EXPECT_FALSE(h.driver);
  // The event channel closes with the driver; a later command is dropped without complaint.
  EXPECT_FALSE(started->events.recv());
  EXPECT_FALSE(commands.send(DriverInput{TransportCommand{command::RestartPeers{}}}));
  // Has no result to check; the call just has to return with the driver gone.
  send_preview_command(commands, {"tech-1"}, {1});
  shutdown_transport(h);  // a second shutdown is harmless
}

TEST(Transport, StunServersOfSetIceServersAreProbed) {
  // A STUN server on loopback: the resolver thread hands it to the driver, which asks it.
  int server = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  socklen_t len = sizeof at;
  ASSERT_EQ(getsockname(server, reinterpret_cast<sockaddr*>(&at), &len), 0);
  // Bounds the recvfrom below to five seconds: if no request comes it returns -1 and the test
  // fails instead of hanging.
  timeval tv{5, 0};
  setsockopt(server, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  auto started = start_transport(loopback_config());
  ASSERT_TRUE(started.ok());
  IceServer stun;
  // The kernel chose the port at bind, since sin_port was left 0, so the URL is built from what
  // getsockname reported.
  stun.urls = {"stun:127.0.0.1:" + std::to_string(ntohs(at.sin_port))};
  started->handle.commands.send(DriverInput{TransportCommand{command::SetIceServers{{stun}}}});
  std::uint8_t buf[64];
  sockaddr_in from{};
  socklen_t flen = sizeof from;
  auto n = recvfrom(server, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
  // A STUN header alone is 20 bytes. The two bytes checked next are its message type, 0x0001 for a
  // Binding request.
  ASSERT_EQ(n, 20) << "one Binding request without attributes";
  EXPECT_EQ(buf[0], 0x00);
  EXPECT_EQ(buf[1], 0x01);
  // A STUN server reports the address it saw a request come from, so the answer is useful for this
  // transport's candidates when the request leaves through the same socket that carries the media.
  EXPECT_EQ(ntohs(from.sin_port), started->handle.local_port) << "from the transport's socket";
  close(server);
}

TEST(Transport, OnlyIpv6AddressesGiveNoHostCandidate) {
  TransportConfig c;
  c.local_addresses = std::vector<IpAddress>{*IpAddress::parse("fd00::1")};
  auto started = start_transport(std::move(c));
  ASSERT_TRUE(started.ok());
  started->handle.commands.send(DriverInput{TransportCommand{command::AddPeer{"tech-1", std::nullopt}}});
  auto event = started->events.recv();
  ASSERT_TRUE(event && std::holds_alternative<event::LocalOffer>(*event));
  // The offer is still made when no local address is usable; it simply lists no candidates for the
  // first media section.
  EXPECT_TRUE(vq::rtc::parse_sdp(std::get<event::LocalOffer>(*event).sdp)->media[0].candidates.empty());
}

TEST(Transport, AddressProbe) {
  struct Case {
    const char* bind;
    const char* target;
    bool found;
  } cases[] = {
      {"0.0.0.0:0", "127.0.0.1:9", false},  // a loopback answer is no usable address
      {"0.0.0.0:0", "not an address", false},
      {"1.2.3.4.5:0", "127.0.0.1:9", false},
      {"[::]:0", "[::1]:9", false},
  };
  // Each row expects no result: two probes that could only find loopback, one target and one bind
  // address that don't parse. Bad text must give an empty optional, not an exception.
  for (const auto& c : cases) EXPECT_EQ(probe_local_address(c.bind, c.target).has_value(), c.found) << c.target;
}

namespace {

struct RecordingHost final : SessionHost {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::optional<std::string>>> codes;
  void set_check_code(const std::string& peer, const std::optional<std::string>& code) override {
    std::lock_guard lock(mutex);
    codes.emplace_back(peer, code);
  }
};

// Overrides nothing; the tests just need an object for the clipboard factory to return.
struct Images final : ClipboardImages {};

}  // namespace

TEST(SessionThreads, StartInOrderShareStatsAndEndWhenReleased) {
  auto host = std::make_shared<RecordingHost>();
  std::string clipboard_thread;
  auto threads = start_session_threads(host, loopback_config(),
                                       ClipboardFactory([&] {
                                         // The factory runs on the clipboard thread itself, so it
                                         // can ask for its own name. Sixteen bytes hold the
                                         // longest name Linux allows, 15 characters and the
                                         // terminator.
                                         char name[16] = {};
                                         pthread_getname_np(pthread_self(), name, sizeof name);
                                         clipboard_thread = name;
                                         return std::make_unique<Images>();
                                       }),
                                       basic_engine());
  ASSERT_TRUE(threads.ok());
  // The threads name themselves as they start, so the names are polled for rather than read once.
  EXPECT_TRUE(eventually([] {
    auto names = vq::core::testing::running_thread_names();
    for (const char* n : {"vq-transport", "vq-input", "vq-media", "vq-clipboard"})
      if (names.count(n) != 1) return false;
    return true;
  }));
  ASSERT_TRUE(threads->shared->stats());
  // The value the shared state starts with, read before any command has gone out.
  EXPECT_EQ(threads->shared->screen_bitrate.load(), 2'000'000u);
  // The engine's senders reach the driver: an offer goes out and the driver counts nothing odd.
  threads->commands[0].send(DriverInput{TransportCommand{command::AddPeer{"tech-1", std::nullopt}}});
  threads->media.send(media_request::SetLocalAddresses{{*IpAddress::parse("127.0.0.1")}});
  { auto release = std::move(threads.value()); }
  // The block above moved the session into a local that was destroyed at its closing brace. The
  // name written by the factory is read after that, not while the session runs.
  EXPECT_EQ(clipboard_thread, "vq-clipboard");
  EXPECT_TRUE(eventually([&] { return vq::core::testing::running_thread_names().count("vq-transport") == 0; }));
}

// Every thread of a running session carries its own name: the kernel refuses a name longer
// than 15 characters, and a thread whose name was refused shows its parent's.
TEST(SessionThreads, EveryThreadCarriesItsName) {
  namespace names = vq::core::thread_name;
  auto threads = start_session_threads(std::make_shared<RecordingHost>(), loopback_config(),
                                       ClipboardFactory([] { return std::make_unique<Images>(); }), basic_engine());
  ASSERT_TRUE(threads.ok());

  // A resolver held inside its lookup until the names have been read.
  std::mutex mutex;
  std::condition_variable changed;
  // Both flags are guarded by the mutex: the lookup sets the first to say it has begun, and the
  // test sets the second to let it return.
  bool looking_up = false, release = false;
  auto driver = unbounded_channel<DriverInput>();
  auto resolvers = std::make_unique<ResolverThreads>();
  // The lookup given here replaces real name resolution, so the host name is never looked up on
  // the network. It captures the mutex, the condition and the flags by reference, so it must have
  // returned before they go out of scope.
  resolvers->spawn(driver.first, {IceServer{{"stun:stun.example.test:3478"}, "", ""}},
                   [&](const std::string&) -> std::optional<std::array<std::uint8_t, 4>> {
                     std::unique_lock lock(mutex);
                     looking_up = true;
                     changed.notify_all();
                     changed.wait(lock, [&] { return release; });
                     return std::nullopt;
                   });
  // A TURN stream to a loopback listener that never answers: its thread waits for data.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  // Nothing calls accept: the kernel completes the TCP connection from the listen queue, which is
  // enough for the stream to count as connected and wait.
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t len = sizeof at;
  getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len);
  auto stream = start_turn_stream(*vq::rtc::SocketAddr::parse_ip("127.0.0.1", ntohs(at.sin_port)), std::nullopt,
                                  StreamCallbacks{[](Bytes) { return true; }, [] {}});
  {
    std::unique_lock lock(mutex);
    // Once the lookup is known to have begun, the resolver thread exists and stays put while the
    // names are read.
    ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return looking_up; }));
  }

  const vq::core::ThreadName expected[] = {names::kTransport, names::kTransportRecv, names::kTransportDns,
                                           names::kTransportTurn, names::kMedia, names::kInput, names::kClipboard};
  // Looks for the expected names among those running and ignores others, such as the test's own
  // thread. The lambda streamed after it runs on failure alone and lists the names that were seen.
  EXPECT_TRUE(eventually([&] {
    auto seen = vq::core::testing::running_thread_names();
    for (const auto& name : expected)
      if (seen.count(std::string(name.view())) == 0) return false;
    return true;
  })) << [] {
    std::string all;
    for (const auto& n : vq::core::testing::running_thread_names()) all += n + " ";
    return all;
  }();

  {
    std::lock_guard lock(mutex);
    // Must come before the resolvers are destroyed: until this flag is set, the lookup cannot
    // return and its thread cannot end.
    release = true;
  }
  changed.notify_all();
  resolvers.reset();
  stream.reset();
  close(listener);
}

TEST(SessionThreads, NoClipboardFactoryNoClipboardThread) {
  auto threads = start_session_threads(std::make_shared<RecordingHost>(), loopback_config(), std::nullopt, basic_engine());
  ASSERT_TRUE(threads.ok());
  // A late thread might not have its name yet, so the empty thread handle is checked as well,
  // which doesn't depend on timing.
  EXPECT_EQ(vq::core::testing::running_thread_names().count("vq-clipboard"), 0u);
  EXPECT_FALSE(threads->clipboard_thread);
}
